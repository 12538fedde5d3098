#include "arch.h"

// (in progress: the table reader comes next)
const arch_record arch_intel = {"Intel", "partition_i386",
                                "*=Primary bootable  P=Primary  L=Logical  E=Extended  D=Deleted"};
