// The text of the older Office documents, which are OLE2 compound files: Word
// (the piece table's main text), presentations (the text atoms) and workbooks
// (the shared strings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The text of a compound document of `size` bytes (taken over) as UTF-8, at
// most about `limit` characters of it; -1 when the file is no Word,
// presentation or workbook file, is encrypted or its structures are damaged.
int KVCompoundDocumentText(std::unique_ptr<uint8_t[]> data, uint64_t size, size_t limit, std::string& text);
