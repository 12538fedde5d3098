// The Office-document text converter the preview calls. There is no such
// converter on this platform: the one in place reports every conversion as
// failed, so Office files are shown by their type's icon.
#pragma once

// Receives the extracted text on the converting thread: the text and its
// length in bytes, the terminating zero included.
using KVOfficeTextSink = void (*)(const char* text, int size);

// Converts the file at `path` (8-bit, zero-terminated), handing the text to
// `sink`; negative on failure. The last two arguments are 0.
using KVOfficeConverter = int (*)(const char* path, KVOfficeTextSink sink, int, int);

// Fails every conversion without calling the sink.
int All2TxtBufCvt(const char* path, KVOfficeTextSink sink, int, int);

// The converter the Office preview calls: All2TxtBufCvt unless replaced.
// Replaced only while no conversion runs (tests put their own in its place).
extern KVOfficeConverter g_OfficeConverter;
