/*
 * Holds the table of carvable formats and the switches that turn them on and off for a run. The
 * constant hints carry the limits and the register function of a format, while the mutable list
 * pairs the address of each hint with a flag. Flags start at 0, so nothing counts as enabled until
 * one of the setters, or a write through a found entry, changes them. The functions share this one
 * global list without locking and walk it from the front to the entry with a null hint.
 */
#include "file_hint.h"

#include <cstring>

#include "formats.h"

namespace {
// 2^41 - 1: the common limit that sets no practical bound.
constexpr uint64_t kNoLimit = 0x1FFFFFFFFFFull;
}  // namespace

// {extension, description, min_header_distance, max_filesize, recover, enable_by_default, register_fn}
const file_hint txhdr_hint = {"tx?", "Text files with header: rtf,xml,xhtml,mbox/imm,pm,ram,reg,sh,slk,stp,jad,url",
                              0, kNoLimit, 1, 1, txhdr_register};
// A const object at namespace scope is private to its source file unless an extern declaration
// comes first, so the declarations in the included header are what let other files link to these
// hints.
const file_hint txt_hint = {"txt", "Other text files: txt,html,asp,bat,C,jsp,perl,php,py/emlx... scripts",
                            0, kNoLimit, 1, 1, txt_register};
// 20971520 bytes is 20 MiB.
const file_hint dwg_hint = {"dwg", "AutoCAD", 0, 20971520, 1, 1, dwg_register};
// kNoLimit is still a finite number, one byte below 2 TiB; a max_filesize of 0 is the value that
// means no limit.
const file_hint asf_hint = {"asf", "ASF, WMA, WMV: Advanced Streaming Format used for Audio/Video",
                            0, kNoLimit, 1, 1, asf_register};
const file_hint bmp_hint = {"bmp", "BMP bitmap image", 0, kNoLimit, 1, 1, bmp_register};
const file_hint chm_hint = {"chm", "MS Windows HtmlHelp Data", 0, kNoLimit, 1, 1, chm_register};
const file_hint crw_hint = {"crw", "Canon Raw picture", 0, kNoLimit, 1, 1, crw_register};
// The only hint with recover 0, so its carved files do not become found files. With a limit of 1
// byte, the first block already reaches the size at which the file is finished.
const file_hint fatdir_hint = {"fatdir", "FAT subdirectory", 0, 1, 0, 1, fatdir_register};
const file_hint doc_hint = {"doc", "Microsoft Office Document (doc/xls/ppt/vsd/...), 3ds Max, MetaStock, Wilcom ES",
                            0, kNoLimit, 1, 1, doc_register};
// The extension is a lookup key, not always the ending of the result: exe_header_check names a PE
// library "dll", yet "dll" is no key, so such files are switched on and off through "exe".
const file_hint exe_hint = {"exe", "MS Windows executable", 0, kNoLimit, 1, 1, exe_register};
const file_hint exs_hint = {"exs", "Apple Logic", 0, 1048576, 1, 1, exs_register};
// "fat" is also the beginning of "fatdir" and "fatseg"; the lookups must compare whole strings to
// keep the three apart.
const file_hint fat_hint = {"fat", "FAT", 0, kNoLimit, 1, 1, fat_register};
const file_hint flv_hint = {"flv", "Macromedia", 0, 209715200, 1, 1, flv_register};
const file_hint gif_hint = {"gif", "Graphic Interchange Format", 0, kNoLimit, 1, 1, gif_register};
const file_hint ico_hint = {"ico", "Windows Icon", 0, kNoLimit, 1, 1, ico_register};
const file_hint jpg_hint = {"jpg", "JPG picture", 0, 52428800, 1, 1, jpg_register};
const file_hint mft_hint = {"mft", "mft on ntfs partition", 0, kNoLimit, 1, 1, mft_register};
const file_hint mkv_hint = {"mkv", "Matroska(mkv/rmvb)", 0, kNoLimit, 1, 1, mkv_register};
const file_hint mov_hint = {"mov", "mov/mod/mp4/3gp/3g2/jp2", 0, kNoLimit, 1, 1, mov_register};
const file_hint mp3_hint = {"mp3", "MP3 audio", 0, kNoLimit, 1, 1, mp3_register};
const file_hint mpg_hint = {"mpg", "Moving Picture Experts Group video", 0, kNoLimit, 1, 1, mpg_register};
const file_hint pcx_hint = {"pcx", "PCX bitmap image", 0, kNoLimit, 1, 1, pcx_register};
const file_hint pdf_hint = {"pdf", "Portable Document Format, Adobe Illustrator",
                            0, kNoLimit, 1, 1, pdf_register};
const file_hint png_hint = {"png", "Portable/JPEG/Multiple-Image Network Graphics",
                            0, kNoLimit, 1, 1, png_register};
const file_hint ps_hint = {"ps", "PostScript or Encapsulated PostScript document",
                           0, kNoLimit, 1, 1, ps_register};
const file_hint psd_hint = {"psd", "Adobe Photoshop Image", 0, kNoLimit, 1, 1, psd_register};
const file_hint rar_hint = {"rar", "Rar archive", 0, kNoLimit, 1, 1, rar_register};
const file_hint raw_hint = {"raw", "Contax picture RAW", 0, kNoLimit, 1, 1, raw_register};
const file_hint riff_hint = {"riff", "RIFF audio/video: wav, cdr, avi", 0, kNoLimit, 1, 1, riff_register};
const file_hint rm_hint = {"rm", "Real Audio", 0, kNoLimit, 1, 1, rm_register};
const file_hint swf_hint = {"swf", "Macromedia Flash (Compiled)", 0, kNoLimit, 1, 1, swf_register};
// While a tar file holds 512 bytes or fewer, the length of one tar header, no new header is looked
// for.
const file_hint tar_hint = {"tar", "tar archive", 512, kNoLimit, 1, 1, tar_register};
const file_hint tif_hint = {"tif", "Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)",
                            0, kNoLimit, 1, 1, tif_register};
const file_hint x3f_hint = {"x3f", "Sigma/Foveon X3 raw picture", 0, kNoLimit, 1, 1, x3f_register};
const file_hint zip_hint = {"zip", "zip archive including OpenOffice and MSOffice 2007",
                            0, kNoLimit, 1, 1, zip_register};
const file_hint fatseg_hint = {"fatseg", "FAT directory seg", 0, kNoLimit, 1, 1, fatseg_register};

// A new format needs its row before the terminator and a higher kFileTypeCount. Too many rows fail
// to compile, but too few compile silently, because the remaining entries are zero-filled and look
// like terminators.
file_type_entry file_type_list[kFileTypeCount + 1] = {
    {&txhdr_hint, 0}, {&txt_hint, 0}, {&dwg_hint, 0}, {&asf_hint, 0}, {&bmp_hint, 0}, {&chm_hint, 0},
    {&crw_hint, 0}, {&fatdir_hint, 0}, {&doc_hint, 0}, {&exe_hint, 0}, {&exs_hint, 0}, {&fat_hint, 0},
    {&flv_hint, 0}, {&gif_hint, 0}, {&ico_hint, 0}, {&jpg_hint, 0}, {&mft_hint, 0}, {&mkv_hint, 0},
    {&mov_hint, 0}, {&mp3_hint, 0}, {&mpg_hint, 0}, {&pcx_hint, 0}, {&pdf_hint, 0}, {&png_hint, 0},
    {&ps_hint, 0}, {&psd_hint, 0}, {&rar_hint, 0}, {&raw_hint, 0}, {&riff_hint, 0}, {&rm_hint, 0},
    {&swf_hint, 0}, {&tar_hint, 0}, {&tif_hint, 0}, {&x3f_hint, 0}, {&zip_hint, 0}, {&fatseg_hint, 0},
    {nullptr, 0},
};

// Sets every flag to 1 without consulting enable_by_default.
void EnableAllFileTypes()
{
    for (file_type_entry* e = file_type_list; e->hint != nullptr; ++e)
        e->enable = 1;
}

// Brings back the state at program start; calling it before SetFileTypeEnabled selects an exact
// subset.
void DisableAllFileTypes()
{
    for (file_type_entry* e = file_type_list; e->hint != nullptr; ++e)
        e->enable = 0;
}

int SetFileTypeEnabled(const std::string& extension, unsigned char value)
{
    for (file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        // std::string comparison: an embedded zero byte must not shorten the key
        if (extension == e->hint->extension) {
            // The value is stored as given, not reduced to 0 or 1, so 2 also counts as enabled.
            e->enable = value;
            return 1;
        }
    }
    return 0;
}

// Returns a pointer into the global list itself, so writing to its enable field changes the
// run-time flag. Unlike SetFileTypeEnabled, the text ends at its first zero byte here.
file_type_entry* find_file_type(const char* extension)
{
    // strcmp must not be given a null pointer.
    if (extension == nullptr)
        return nullptr;
    for (file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        if (strcmp(e->hint->extension, extension) == 0)
            return e;
    }
    return nullptr;
}

// Counts afresh on each call, giving 0 to 36. An array with one record per enabled format plus a
// closing one needs one element more than this, for example 37 when all are enabled.
unsigned count_enabled_file_types()
{
    unsigned n = 0;
    for (const file_type_entry* e = file_type_list; e->hint != nullptr; ++e) {
        if (e->enable != 0)
            ++n;
    }
    return n;
}
