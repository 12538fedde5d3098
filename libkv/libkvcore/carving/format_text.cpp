// (in progress: registers no signature yet)
#include "formats.h"

void txhdr_register(format_stats*) {}
void txt_register(format_stats*) {}
