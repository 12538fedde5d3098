// KVFileType: one carvable format looked up by its extension, asked outside
// the carving loop whether a buffer begins a file of that format.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "carve.h"
#include "kvfiledescriptor.h"

struct file_hint;

class KVTypeChecker {
public:
    KVTypeChecker(const std::vector<uint8_t>& signature, uint32_t length, uint32_t offset, header_check_fn check,
                  const std::string& type_name, boost::shared_ptr<KVFileList> found_files);
    std::vector<uint8_t> signature;
    uint32_t length;
    uint32_t offset;
    header_check_fn check;
    std::string type_name;
    boost::shared_ptr<KVFileList> found_files;
};

class KVFileType {
public:
    explicit KVFileType(const std::string& extension);

    // Collects the format's header checks: 0 for an unknown type, else 1.
    int Init();
    // Runs header check number `n` (from 1) on `buffer`; null records stand
    // for scratch ones.
    bool CheckType(const uint8_t* buffer, uint32_t size, const carve_record* current, carve_record* candidate,
                   uint32_t safe_only, int n);
    // Whether `buffer` begins a file of this format: one of its checks whose
    // signature bytes are in place accepts it. `candidate`, when given, is
    // the record that check opened (cleared and filled by it).
    bool StartsFile(const uint8_t* buffer, uint32_t size, carve_record* candidate = nullptr);
    // Whether the signature bytes of one of its checks lie in place in
    // `buffer` (a check without signature bytes counts too): none of its
    // checks is asked.
    bool SignatureInPlace(const uint8_t* buffer, uint32_t size) const;
    // The format's hint; null for an unknown type.
    const file_hint* Hint() const { return hint; }
    int AddFile(boost::shared_ptr<KVFileDescriptor> file);
    int GetFileCount() const { return static_cast<int>(found_files->size()); }
    boost::shared_ptr<KVFileList>& GetFileList() { return found_files; }
    // The extension; empty for an unknown type.
    std::string GetName() const;

private:
    const file_hint* hint = nullptr;
    int checker_number_ = 0;
    std::vector<std::vector<uint8_t>> signatures;
    std::vector<uint32_t> signature_lengths;
    std::vector<uint32_t> signature_offsets;
    std::list<boost::shared_ptr<KVTypeChecker>> checkers;
    std::vector<header_check_fn> checks_;  // the checkers' checks, by number
    static const carve_record* NoOpenFile();
    bool InPlace(const KVTypeChecker& checker, const uint8_t* buffer, uint32_t size) const;
    boost::shared_ptr<KVFileList> found_files;
    std::string extension_;
};
