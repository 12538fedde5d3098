#include "arch.h"

// (in progress: autodetection and the whole-disk reader come next)
const arch_record arch_none = {"None", "partition_none", nullptr};
