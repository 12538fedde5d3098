// kvprobe carve
#include <cstdio>

#include "kvprobe.h"

int cmd_carve(int, char**)
{
    fprintf(stderr, "kvprobe: not built yet\n");
    return 2;
}
