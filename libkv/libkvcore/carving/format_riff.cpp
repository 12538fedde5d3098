// (in progress: registers no signature yet)
#include "formats.h"

void riff_register(format_stats*) {}
void mkv_register(format_stats*) {}
