// (in progress: registers no signature yet)
#include "formats.h"

void fat_register(format_stats*) {}
void fatdir_register(format_stats*) {}
void fatseg_register(format_stats*) {}
void mft_register(format_stats*) {}
