// The partition lists of a disk: each partition record wrapped in the class
// its file system needs.
#include <cstdlib>

#include "arch.h"
#include "kvdisk.h"
#include "kvfatpartition.h"
#include "kvntfspartition.h"
#include "kvpartition.h"
#include "part_search.h"

boost::shared_ptr<KVPartition> WrapPartition(partition_record* p, KVDisk* disk)
{
    if (RecordIsNTFS(p))
        return boost::shared_ptr<KVPartition>(new KVNTFSPartition(p, disk));
    if (RecordIsFAT(p))
        return boost::shared_ptr<KVPartition>(new KVFATPartition(p, disk));
    if (p->upart_type == UP_EXFAT)
        return boost::shared_ptr<KVPartition>(new KVExFATPartition(p, disk));
    return boost::shared_ptr<KVPartition>(new KVPartition(p, disk));
}

namespace {

// Hands every record of a record-layer list to a partition object and frees
// the list's nodes.
KVPartitionList WrapList(partition_list_node* list, KVDisk* disk)
{
    KVPartitionList parts;
    while (list != nullptr) {
        partition_list_node* next = list->next;
        parts.push_back(WrapPartition(list->part, disk));
        free(list);
        list = next;
    }
    return parts;
}

}  // namespace

KVPartitionList KVDisk::GetPartitions()
{
    disk_record* d = GetDiskRecord();
    if (d == nullptr || d->arch == nullptr || d->arch->read_part_table == nullptr)
        return {};
    return WrapList(d->arch->read_part_table(d, 0, 0), this);
}

KVPartitionList KVDisk::SearchPartitions()
{
    disk_record* d = GetDiskRecord();
    if (d == nullptr)
        return {};
    const part_list_ptr known(read_partition_table_auto(d));
    return WrapList(search_part_api(d, known.get(), 0, 0, 0, 1, 1), this);
}
