// Register functions of the carvable formats (each files its format's
// signatures with `register_signature`) and the header checks that the
// carving loop calls directly.
#pragma once

#include <cstdint>

struct carve_record;
struct format_stats;

void txhdr_register(format_stats* stats);
void txt_register(format_stats* stats);
void dwg_register(format_stats* stats);
void asf_register(format_stats* stats);
void bmp_register(format_stats* stats);
void chm_register(format_stats* stats);
void crw_register(format_stats* stats);
void fatdir_register(format_stats* stats);
void doc_register(format_stats* stats);
void exe_register(format_stats* stats);
void exs_register(format_stats* stats);
void fat_register(format_stats* stats);
void flv_register(format_stats* stats);
void gif_register(format_stats* stats);
void ico_register(format_stats* stats);
void jpg_register(format_stats* stats);
void mft_register(format_stats* stats);
void mkv_register(format_stats* stats);
void mov_register(format_stats* stats);
void mp3_register(format_stats* stats);
void mpg_register(format_stats* stats);
void pcx_register(format_stats* stats);
void pdf_register(format_stats* stats);
void png_register(format_stats* stats);
void ps_register(format_stats* stats);
void psd_register(format_stats* stats);
void rar_register(format_stats* stats);
void raw_register(format_stats* stats);
void riff_register(format_stats* stats);
void rm_register(format_stats* stats);
void swf_register(format_stats* stats);
void tar_register(format_stats* stats);
void tif_register(format_stats* stats);
void x3f_register(format_stats* stats);
void zip_register(format_stats* stats);
void fatseg_register(format_stats* stats);

// 1 when `buffer` is a tar member header that begins a new archive (never
// inside an open tar file); reads only bytes 257 to 264.
int tar_header_check(const uint8_t* buffer, uint32_t buffer_size, uint32_t safe_only,
                     const carve_record* current, carve_record* candidate);
// Bytes from the end of the open tar (its carved_size) on that the walk of
// its member headers has already passed over: member data. No file starts
// in a block that begins there, and the walk reads nothing in the blocks
// that lie wholly inside. 0 when `record` is no tar being walked.
uint64_t tar_data_ahead(const carve_record* record);
// True when the next block of the open tar lies in the data of the member
// being walked, after the block where that data begins, and no other file's
// header was found in that data yet: the loop looks the block up then (by
// signatures only, no guessed text), and a header found there is told to
// the walk with tar_note_foreign_header. The walk then takes the member as
// whole only when the next member's header follows it; otherwise the
// archive was cut short there and ends with its last whole member.
bool tar_foreign_header_due(const carve_record* record);
void tar_note_foreign_header(carve_record* record);
// Applied as the open file is finished, whatever ends it (a header at the
// end of the member's data, the end of the search space, a size limit): a
// tar whose member being walked holds another file's header ends with its
// last whole member (with none, right before the other file).
void tar_end_cut_short(carve_record* record);

// True while `current` is a PDF whose last judged block ends with a
// "stream" keyword: the next block begins the stream's data (a picture
// embedded in the document, not a file of its own).
bool pdf_stream_data_follows(const carve_record* current);

// True when `current` is a JPEG in the entropy-coded data of a scan and
// `buffer` (the bytes from the next block on) goes on with that data: its
// 0xFF bytes are all stuffed bytes or restart markers, up to the picture's
// end-of-image marker or the next segment between scans, and it holds one
// at least. A block of the picture's data that reads as text is then the
// picture's, not a text file's start.
bool jpg_scan_data_follows(const carve_record* current, const uint8_t* buffer, uint32_t buffer_size);

// True when the next block of the open ZIP archive `current` begins inside
// a stored member (its data or the rest of its local header), as the walk of
// its members knows them: a header there is the member's own bytes, a file
// kept whole in the archive, and starts no file. Inside a compressed member
// a plain header means the archive was cut short there, and one begins.
bool zip_stored_data_ahead(const carve_record* current);

// 1 while `current` is a ZIP archive, whose end is its end record or the
// comment after it: its stored members and its comment are part of it, and
// plain text in them starts no file.
int zip_is_open(const carve_record* current);
