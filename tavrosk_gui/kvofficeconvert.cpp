#include "kvofficeconvert.h"

int All2TxtBufCvt(const char*, KVOfficeTextSink, int, int)
{
    return -1;
}

KVOfficeConverter g_OfficeConverter = All2TxtBufCvt;
