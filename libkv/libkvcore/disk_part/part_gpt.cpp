#include "arch.h"

// (in progress: the table reader comes next)
const arch_record arch_gpt = {"EFI GPT", "partition_gpt", "                P=Primary  D=Deleted"};
