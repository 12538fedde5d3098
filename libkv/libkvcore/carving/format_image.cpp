// (in progress: registers no signature yet)
#include "formats.h"

void bmp_register(format_stats*) {}
void gif_register(format_stats*) {}
void ico_register(format_stats*) {}
void pcx_register(format_stats*) {}
void png_register(format_stats*) {}
void psd_register(format_stats*) {}
void ps_register(format_stats*) {}
void raw_register(format_stats*) {}
void crw_register(format_stats*) {}
void x3f_register(format_stats*) {}
