// (in progress: registers no signature yet)
#include "formats.h"

void mp3_register(format_stats*) {}
void mpg_register(format_stats*) {}
