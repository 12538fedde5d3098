/*
 * Runs the signature carver over a whole disk or one partition and hands back what it found as
 * file descriptors, which can then be sorted into a tree by extension. CarveDisk and
 * CarvePartition pack their arguments for a plain function pointer; run calls it and then collects
 * the files. In between, the two area functions build a list of extents, which carve_passes_disk
 * aligns to a block size, carves and frees.
 */
#include "kvcarving.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "block_size.h"
#include "carve_loop.h"
#include "file_hint.h"
#include "kvdisk.h"
#include "kvpartition.h"
#include "logger.h"
#include "search_space.h"
#include "signature.h"
#include "vfile.h"

namespace {

const char* const kRule = "==================================\n";

carve_options make_options(int paranoid)
{
    carve_options options{};
    options.paranoid = paranoid;
    options.verbose = 3;
    options.file_type_list = file_type_list;
    return options;
}

// The files do not come back through `carve`, whose result is ignored: they are fetched with
// kvcollect_descriptors, which therefore has to follow the call. A null collection becomes an
// empty list, so the result is never null.
boost::shared_ptr<KVFileList> run(KVDisk* disk, const char* what, int (*carve)(void*), void* context)
{
    log_trace(std::string("carving run begins: ") + what + " " + (disk ? disk->GetDeviceName() : ""));
    log_debug(kRule);
    log_debug("Start Scanning Partition\n");
    log_debug(kRule);
    carve(context);
    boost::shared_ptr<KVFileList> files = kvcollect_descriptors();
    if (!files)
        files.reset(new KVFileList);
    log_debug(kRule);
    log_debug("End of Scan: " + std::to_string(files->size()) + " files found! \n");
    log_debug(kRule);
    log_trace(std::string("carving run ends: ") + what);
    return files;
}

}  // namespace

// Takes over the extents of `head` and frees them, so the caller must not use the list afterwards.
// A block_size of 0 in `params` asks for detection; any other value is kept as given.
int carve_passes_disk(carve_params* params, carve_options* options, space_extent* head, KVDisk* disk)
{
    const uint32_t preset = params->block_size;
    params->statistics = build_format_statistics(options->file_type_list);
    if (params->block_size == 0)
        params->block_size = params->disk->sector_size;
    log_debug("========================================\n blocksize: " + std::to_string(params->block_size) +
              "\n======================================\n");
    uint64_t grid = 0;
    if (preset != 0) {
        // The grid is the first extent's offset within a block: a start of 1050624 with blocks of
        // 4096 gives 2048, so blocks are counted from where the space begins. An empty list has no
        // first extent to take it from.
        grid = search_space_is_empty(head) ? 0 : head->next->first % params->block_size;
        params->block_size = preset;
    } else {
        detect_block_size(params, options, head);
        params->block_size = search_space_guess_block_size(head, params->disk->sector_size, &grid);
    }
    search_space_align_to_blocks(params->block_size, head, grid);
    kvset_source_disk(disk);
    carve_search_space(params, options, head);
    search_space_log(head, nullptr, params->disk->sector_size, options->verbose);
    search_space_free(head);
    free(params->statistics);
    // `params` belongs to the caller, so the freed pointer is not left in it.
    params->statistics = nullptr;
    free_signature_index();
    return 0;
}

int carve_passes_partition(carve_params* params, carve_options* options, space_extent* head, KVDisk* disk)
{
    return carve_passes_disk(params, options, head, disk);
}

int carve_whole_disk(KVDisk* disk, int paranoid, uint32_t block_size)
{
    carve_options options = make_options(paranoid);
    carve_params params{};
    params.disk = disk->GetDiskRecord();
    params.partition = nullptr;
    params.block_size = block_size;
    space_extent head{};
    search_space_init(&head);
    search_space_from_disk(&head, params.disk);
    return carve_passes_disk(&params, &options, &head, disk);
}

int carve_partition_area(KVDisk* disk, KVPartition* partition, int free_space_only, int paranoid,
                         uint32_t block_size)
{
    carve_options options = make_options(paranoid);
    carve_params params{};
    params.disk = disk->GetDiskRecord();
    params.partition = partition->GetPartRecord();
    params.block_size = block_size;
    space_extent head{};
    search_space_init(&head);
    search_space_from_partition(&head, params.disk, params.partition);
    // Used space can only be dropped once the extents are filled in. The returned size replaces
    // the caller's block_size, and a 0 there leads to detection in carve_passes_disk.
    if (free_space_only > 0)
        params.block_size = search_space_drop_used(params.disk, params.partition, &head);
    std::ostringstream os;
    os << "Scan settings:\n\tparanoid: " << paranoid << "\n\tcarve_free_space_only: " << free_space_only
       << "\n\tpreset blocksize: " << params.block_size << "\n";
    log_debug(os.str());
    return carve_passes_partition(&params, &options, &head, disk);
}

boost::shared_ptr<KVFileList> CarveDisk(KVDisk* disk, uint32_t block_size)
{
    // A lambda without captures converts to the function pointer that run takes, so the arguments
    // travel through the context. They may live on this stack frame because run calls back before
    // it returns.
    struct Args {
        KVDisk* disk;
        uint32_t block_size;
    } args{disk, block_size};
    return run(disk, "disk",
               [](void* c) {
                   auto* a = static_cast<Args*>(c);
                   return carve_whole_disk(a->disk, 0, a->block_size);
               },
               &args);
}

boost::shared_ptr<KVFileList> CarvePartition(KVDisk* disk, KVPartition* partition, int free_space_only,
                                             uint32_t block_size)
{
    struct Args {
        KVDisk* disk;
        KVPartition* partition;
        int free_space_only;
        uint32_t block_size;
    } args{disk, partition, free_space_only, block_size};
    return run(disk, "partition",
               [](void* c) {
                   auto* a = static_cast<Args*>(c);
                   return carve_partition_area(a->disk, a->partition, a->free_space_only, 0, a->block_size);
               },
               &args);
}

int GroupCarvedFilesByExtension(KVDirTree* tree, boost::shared_ptr<KVFileList> files)
{
    std::map<std::string, int64_t> folders;
    if (files) {
        for (const auto& file : *files) {
            const std::string name = file->GetName();
            const size_t dot = name.rfind('.');
            // Only the part after the last dot counts, with its case kept: "a.tar.gz" goes to
            // "gz", while "x.JPG" and "y.jpg" get separate folders.
            const std::string ext = dot == std::string::npos ? "___" : name.substr(dot + 1);
            auto it = folders.find(ext);
            if (it == folders.end()) {
                // The folder is made at the first file of its extension and inserted before that
                // file; later files find its ID in the map.
                boost::shared_ptr<KVFileDescriptor> folder(new KVFileDescriptor(
                    KVDirTree::NewId(), 0, true, ext, 0, 0, 0, false, KVDataBlockList(), false));
                it = folders.emplace(ext, folder->GetID()).first;
                tree->InsertFile(folder);
            }
            // Changes the caller's own descriptor, since the list shares it: whatever parent it
            // had is replaced.
            file->SetParentID(it->second);
            tree->InsertFile(file);
        }
    }
    // Runs for a null or empty list too, so the tree is linked in every case.
    tree->BuildDirTree();
    return 0;
}
