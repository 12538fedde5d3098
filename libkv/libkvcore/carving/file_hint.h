// The carvable formats: one constant hint per format and the fixed list that
// pairs each hint with its run-time enable flag.
#pragma once

#include <cstdint>
#include <string>

struct format_stats;

struct file_hint {
    const char* extension;         // the key by which the format is found; unique
    const char* description;
    uint64_t min_header_distance;  // no new header is looked for while the file is not larger
    uint64_t max_filesize;         // a file reaching this size is finished; 0 = no limit
    int32_t recover;               // 1: carved files become found files
    uint32_t enable_by_default;
    void (*register_fn)(format_stats* stats);
};

// One entry of `file_type_list`; non-zero `enable` means enabled.
struct file_type_entry {
    const file_hint* hint;
    uint32_t enable;
};

constexpr unsigned kFileTypeCount = 36;

// The 36 formats in their fixed order, then the terminator {NULL, 0}.
// Every flag is 0 at program start.
extern file_type_entry file_type_list[kFileTypeCount + 1];

// "The format of this file" is recognised by comparing addresses with these.
extern const file_hint txhdr_hint;  // "tx?"
extern const file_hint txt_hint;
extern const file_hint dwg_hint;
extern const file_hint asf_hint;
extern const file_hint bmp_hint;
extern const file_hint chm_hint;
extern const file_hint crw_hint;
extern const file_hint fatdir_hint;
extern const file_hint doc_hint;
extern const file_hint exe_hint;
extern const file_hint exs_hint;
extern const file_hint fat_hint;
extern const file_hint flv_hint;
extern const file_hint gif_hint;
extern const file_hint ico_hint;
extern const file_hint jpg_hint;
extern const file_hint mft_hint;
extern const file_hint mkv_hint;
extern const file_hint mov_hint;
extern const file_hint mp3_hint;
extern const file_hint mpg_hint;
extern const file_hint pcx_hint;
extern const file_hint pdf_hint;
extern const file_hint png_hint;
extern const file_hint ps_hint;
extern const file_hint psd_hint;
extern const file_hint rar_hint;
extern const file_hint raw_hint;
extern const file_hint riff_hint;
extern const file_hint rm_hint;
extern const file_hint swf_hint;
extern const file_hint tar_hint;
extern const file_hint tif_hint;
extern const file_hint x3f_hint;
extern const file_hint zip_hint;
extern const file_hint fatseg_hint;

void EnableAllFileTypes();
void DisableAllFileTypes();

// Stores `value` in the flag of the first format whose extension equals
// `extension` exactly (case-sensitive; "?" is an ordinary character).
// 1 when found, 0 (nothing changed) otherwise.
int SetFileTypeEnabled(const std::string& extension, unsigned char value);

// The first entry whose extension equals `extension`, whatever its flag;
// NULL when no format has it (also for a NULL text).
file_type_entry* find_file_type(const char* extension);

// Number of entries whose flag is non-zero.
unsigned count_enabled_file_types();
