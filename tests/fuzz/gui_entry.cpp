#include "gui_entry.h"

#include <cstring>
#include <memory>
#include <string>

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
    static const char* const extensions[] = {"zip", "rar", "pdf", "txt"};
    const std::string extension = extensions[data[0] % 4];
    memory_source file(data + 1, size - 1);

    KVPreview preview;
    std::string out;
    if (preview.GeneratePreview(extension, file, 1024, out) != 0 || extension == "txt")
        return true;
    // Rich-text previews hold no markup but their line breaks; the PDF text
    // may end inside its last one.
    for (size_t at = out.find("<br>"); at != std::string::npos; at = out.find("<br>", at))
        out.erase(at, 4);
    if (extension == "pdf") {
        const size_t lt = out.rfind('<');
        if (lt != std::string::npos && std::string("<br>").compare(0, out.size() - lt, out, lt, out.size() - lt) == 0)
            out.resize(lt);
    }
    return out.find_first_of("<>") == std::string::npos;
}

bool RunOffice(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past them is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(bytes.get(), data, size);
    g_sink_sound = true;
    OfficeDocumentText(std::move(bytes), size, Sink);
    return g_sink_sound;
}
