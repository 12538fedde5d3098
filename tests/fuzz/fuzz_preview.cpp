// libFuzzer target over the preview texts of found files (built with FUZZ=ON):
// the first byte picks the file's type, the rest is its contents. Seeds: any
// ZIP, RAR or PDF file behind a byte that selects its type (0, 1, 2).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvpreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const names[] = {"f.zip", "f.rar", "f.pdf", "f.txt"};
    const std::string name = names[data[0] % 4];
    auto* block = new KVNTFSResidentDataBlock;
    block->SetData(data + 1, size - 1);
    KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(block)};
    KVFileDescriptor file(7, 0, false, name, static_cast<int64_t>(size - 1), 0, 0, false, blocks, true);

    KVPreview preview;
    std::string out;
    if (preview.GeneratePreviewString(&file, 1024, out) != 0 || name == "f.txt")
        return 0;
    // Rich-text previews hold no markup but their line breaks; the PDF text
    // may end inside its last one.
    for (size_t at = out.find("<br>"); at != std::string::npos; at = out.find("<br>", at))
        out.erase(at, 4);
    if (name == "f.pdf") {
        const size_t lt = out.rfind('<');
        if (lt != std::string::npos && std::string("<br>").compare(0, out.size() - lt, out, lt, out.size() - lt) == 0)
            out.resize(lt);
    }
    if (out.find_first_of("<>") != std::string::npos)
        abort();
    return 0;
}
