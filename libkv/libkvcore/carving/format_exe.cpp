// (in progress: registers no signature yet)
#include "formats.h"

void exe_register(format_stats*) {}
void exs_register(format_stats*) {}
