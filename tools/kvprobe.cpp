// kvprobe: runs the recovery engine without a window.
//
// Every output line is tab-separated, sizes and offsets in bytes, nothing else
// on stdout; messages go to stderr. Exit code 0 on success, 1 on a failure,
// 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk.h"
#include "disk_list.h"
#include "platform/device.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: kvprobe <command> [arguments]\n"
            "  devices    list the disks the device scan finds:\n"
            "             index, path, size, sector size, model\n"
            "Set KV_DEVICE_TABLE=<ini> to scan image files instead of the machine's disks.\n");
    return 2;
}

// The device scan as the engine runs it.
std::vector<disk_record*> scan(int verbose)
{
    std::string error;
    plat::scan_devices(&error);
    if (!error.empty())
        fprintf(stderr, "kvprobe: %s\n", error.c_str());
    disk_list_node* list = disk_scan_win32(nullptr, verbose, nullptr, DISK_MODE_READAHEAD_32K);
    std::vector<disk_record*> disks;
    for (disk_list_node* n = list; n != nullptr; n = n->next)
        disks.push_back(n->disk);
    disk_list_free_nodes(list);
    return disks;
}

int cmd_devices(int, char**)
{
    std::vector<disk_record*> disks = scan(0);
    int index = 0;
    for (disk_record* d : disks) {
        printf("%d\t%s\t%llu\t%u\t%s\n", index++, d->device, static_cast<unsigned long long>(d->disk_size),
               d->sector_size, d->model ? d->model : "");
        disk_record_free(d);
    }
    return 0;
}

struct command {
    const char* name;
    int (*run)(int argc, char** argv);
};

const command kCommands[] = {
    {"devices", cmd_devices},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    for (const command& c : kCommands)
        if (strcmp(argv[1], c.name) == 0)
            return c.run(argc - 2, argv + 2);
    fprintf(stderr, "kvprobe: unknown command '%s'\n", argv[1]);
    return usage();
}
