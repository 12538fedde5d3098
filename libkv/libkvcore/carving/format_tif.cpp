// (in progress: registers no signature yet)
#include "formats.h"

void tif_register(format_stats*) {}
