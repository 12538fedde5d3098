// (in progress: registers no signature yet)
#include "formats.h"

void jpg_register(format_stats*) {}
