// (in progress: registers no signature yet)
#include "formats.h"

void mov_register(format_stats*) {}
