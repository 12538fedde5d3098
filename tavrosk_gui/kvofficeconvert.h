// The Office-document text converter the preview calls. It reads the text of
// Word, presentation and workbook packages (DOCX, PPTX, XLSX: the ZIP members
// holding the document, the slides in their numbered order, the shared strings
// and the sheets' own values) and of their older compound-file forms (DOC,
// PPT, XLS: the piece table's main text, the text atoms, the shared strings),
// as UTF-8, telling the kind by the content and not the name. Unpacking and
// the text are bounded; a damaged, encrypted or unknown file fails.
#pragma once

#include <cstdint>
#include <memory>

// Receives the extracted text on the converting thread: the text and its
// length in bytes, the terminating zero included.
using KVOfficeTextSink = void (*)(const char* text, int size);

// Converts the file at `path` (8-bit, zero-terminated), handing the text to
// `sink`; negative on failure. The last two arguments are 0.
using KVOfficeConverter = int (*)(const char* path, KVOfficeTextSink sink, int, int);

// Calls the sink once with the document's text; -1, without calling it,
// when the file is no document it can read.
int All2TxtBufCvt(const char* path, KVOfficeTextSink sink, int, int);
// The same over the document's `size` bytes in memory, taken over.
int OfficeDocumentText(std::unique_ptr<uint8_t[]> data, uint64_t size, KVOfficeTextSink sink);

// The converter the Office preview calls: All2TxtBufCvt unless replaced.
// Replaced only while no conversion runs (tests put their own in its place).
extern KVOfficeConverter g_OfficeConverter;
