// kvprobe ntfs-records
#include <cstdio>

#include "kvprobe.h"

int cmd_ntfs_records(int, char**)
{
    fprintf(stderr, "kvprobe: not built yet\n");
    return 2;
}
