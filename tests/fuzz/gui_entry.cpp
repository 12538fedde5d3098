#include "gui_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kvfiledescriptor.h"
#include "kvntfsmftrecord.h"
#include "kvofficeconvert.h"
#include "kvpreview.h"

namespace {

bool g_sink_sound = true;

void Sink(const char* text, int size)
{
    g_sink_sound = g_sink_sound && size >= 1 && text[size - 1] == '\0' &&
                   memchr(text, '\0', static_cast<size_t>(size - 1)) == nullptr;
}

}  // namespace

bool RunPreview(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    static const char* const names[] = {"f.zip", "f.rar", "f.pdf", "f.txt"};
    const std::string name = names[data[0] % 4];
    auto* block = new KVNTFSResidentDataBlock;
    block->SetData(data + 1, size - 1);
    KVDataBlockList blocks{boost::shared_ptr<KVFileDataBlock>(block)};
    KVFileDescriptor file(7, 0, false, name, static_cast<int64_t>(size - 1), 0, 0, false, blocks, true);

    KVPreview preview;
    std::string out;
    if (preview.GeneratePreviewString(&file, 1024, out) != 0 || name == "f.txt")
        return true;
    // Rich-text previews hold no markup but their line breaks; the PDF text
    // may end inside its last one.
    for (size_t at = out.find("<br>"); at != std::string::npos; at = out.find("<br>", at))
        out.erase(at, 4);
    if (name == "f.pdf") {
        const size_t lt = out.rfind('<');
        if (lt != std::string::npos && std::string("<br>").compare(0, out.size() - lt, out, lt, out.size() - lt) == 0)
            out.resize(lt);
    }
    return out.find_first_of("<>") == std::string::npos;
}

bool RunOffice(const uint8_t* data, size_t size)
{
    // A file in memory: the converter opens it by its /proc name.
    const int fd = memfd_create("office", MFD_CLOEXEC);
    if (fd < 0)
        return true;
    bool ok = true;
    if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        g_sink_sound = true;
        All2TxtBufCvt(path.c_str(), Sink, 0, 0);
        ok = g_sink_sound;
    }
    close(fd);
    return ok;
}
