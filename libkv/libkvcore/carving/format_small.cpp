// (in progress: registers no signature yet)
#include "formats.h"

void dwg_register(format_stats*) {}
void asf_register(format_stats*) {}
void chm_register(format_stats*) {}
void flv_register(format_stats*) {}
void rar_register(format_stats*) {}
void rm_register(format_stats*) {}
void swf_register(format_stats*) {}
