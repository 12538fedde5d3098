#include "kvntfsutils.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "kverror.h"
#include "ntfs3g.h"

int NTFSUcsToMbs(const uint16_t* ins, int count, char** out, int outSize)
{
    int len = 0;
    if (ins != nullptr)
        while (len < count && ins[len] != 0)
            ++len;
    // The library's conversion writes UTF-8 whatever the process locale is,
    // so no locale is switched (that would be process-wide, and the GUI runs beside).
    errno = 0;
    int r = (ins == nullptr || out == nullptr)
                ? (errno = EINVAL, -1)
                : ntfs_ucstombs(reinterpret_cast<const ntfschar*>(ins), len, out, *out ? outSize : 0);
    if (r >= 0)
        return r;
    const char* why;
    switch (errno) {
    case ENOMEM: why = "Not enough memory to allocate destination buffer."; break;
    case EINVAL: why = "Invalid arguments (e.g. @ins or @outs is NULL)."; break;
    case ENAMETOOLONG: why = "Destination buffer is too small for input string."; break;
    case EILSEQ:
        why = "The input string cannot be represented as a multibyte sequence according to the current locale.";
        break;
    default: why = "ntfs_ucstpmsb unknown fault!"; break;
    }
    ReportWarning(std::string("无法完成转码，恢复出的文件名可能出现乱码! ntfs_ucstombs 报错：") + why, true, true, 1);
    return -1;
}
