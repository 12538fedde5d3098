// The preview's parsers of found files' bytes as fuzz entries, shared by the
// libFuzzer targets fuzz_preview and fuzz_office (FUZZ=ON) and the replay
// test that every build runs over their seeds and saved crash inputs.
#pragma once

#include <cstddef>
#include <cstdint>

// The preview texts: the first byte picks the file's type (ZIP, RAR, PDF,
// plain text), the rest is its contents. False when a rich-text preview
// holds markup other than its line breaks.
bool RunPreview(const uint8_t* data, size_t size);

// The Office converter over the bytes. False when it hands over a text whose
// size does not count the text and its zero.
bool RunOffice(const uint8_t* data, size_t size);
