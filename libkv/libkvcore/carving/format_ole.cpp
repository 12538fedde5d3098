// (in progress: registers no signature yet)
#include "formats.h"

void doc_register(format_stats*) {}
