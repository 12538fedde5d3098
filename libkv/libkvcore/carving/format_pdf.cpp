// (in progress: registers no signature yet)
#include "formats.h"

void pdf_register(format_stats*) {}
