// (in progress: registers no signature yet)
#include "formats.h"

void zip_register(format_stats*) {}
