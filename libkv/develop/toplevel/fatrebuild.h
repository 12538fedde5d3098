// FAT volumes without a usable FAT: the old geometry guessed from directory
// heads found on the disk, heads and segments grown to whole clusters, the
// repair of deleted FAT32 folders whose first cluster lost its high half, and
// the rebuild of a formatted volume's folder trees from what was found.
//
// A directory head is a folder descriptor whose ID is the cluster in its "."
// entry, whose ParentID is the cluster in its ".." entry and whose first data
// block starts at the head's disk offset; a segment is a descriptor over a
// sector of directory entries (the "fatdir" and "fatseg" hits of a search).
#pragma once

#include <cstdint>
#include <list>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvfatpartition.h"
#include "kvfiledescriptor.h"

namespace FATUtils {

// The cluster size implied by the heads' disk offsets and clusters: a valid
// size, or -1 (fewer than two heads, the first and last naming the same
// cluster, or no valid size), -2 (a head without data, or of another data
// size than the one before it), -3 (a head that is no directory head).
int CalcClusterFromDirs(KVFileList& heads);
// Partition-relative byte offset of cluster 2 as `head` implies it; 0 when it
// cannot be computed.
uint64_t CalcDataStart(uint64_t partitionOffset, KVFileDescriptor& head, int clusterBytes);

// Grows each head, and each segment that starts a cluster, to a whole
// cluster, and drops the segments that then lie inside a grown item. 0, or -1
// when both lists are empty.
int MergeDirSectors(KVFATPartition& fat, KVFileList& heads, KVFileList& segments);
// Joins the clusters of one directory that the merged heads and segments
// (each a whole cluster) show to belong together, so that each directory
// piece is read as one stream of entries: a cluster whose last long name runs
// on is followed by the segment holding the rest of that name (the one right
// after it, else the nearest on the disk), and a full cluster by the segment
// right after it when that starts with an entry of its own. The following
// clusters are appended to the first piece of each chain and leave the
// segment list; a chain longer than the largest directory (kMaxDirBytes) is
// cut there, its rest a piece of its own. The number of clusters joined.
int LinkDirClusters(KVFATPartition& fat, KVFileList& heads, KVFileList& segments);

// Looks for the true directory of a deleted, corrupted FAT32 folder at the
// clusters that share the low 16 bits of its recorded first cluster. -1 when
// the folder does not qualify; else 0, with the folder moved there and no
// longer corrupted when its directory was found.
int FixCorruptedDir(KVFATPartition& fat, KVFileDescriptor& dir);
// Makes FixCorruptedDir the repair that FATUtils::ReadDirectory calls. Done
// when this unit is linked in, and again by every scan entry that reads FAT
// directories.
void InstallCorruptedDirFixer();

}  // namespace FATUtils

namespace KVFATUtils {
// Writes the geometry implied by the heads into `fat` (no FAT, every cluster
// free): 0, or -1 with `fat` unchanged. A lone head implies no cluster size:
// its geometry is the boot sector's of `volume` (the volume as it is now) when
// the head lies where its "." cluster does under it, or else a cluster size
// whose data start the head's entries confirm (their first clusters begin
// with a folder head or the header of their kind).
int FakeFATPart(KVFileList& heads, KVFATPartition& fat, KVFATPartition* volume = nullptr);
}  // namespace KVFATUtils

// The rebuild of a formatted FAT volume from the heads and segments found in
// its free space. The heads are split into parameter sets (runs of
// neighbouring heads that imply one cluster size, or a lone head on its own);
// each set is rebuilt on its own and its trees carry the prefix "<n># ". The state is process-wide and
// belongs to one run at a time.
class FATUnformat {
public:
    struct GuessFAT {
        KVFileList dirs;     // a consecutive run of the heads
        KVFileList segs;     // the segments lying in the set's range
        uint64_t start = 0;  // disk offsets of the range
        uint64_t end = 0;
    };
    using GuessFATList = std::list<boost::shared_ptr<GuessFAT>>;

    // Reset, Init, ClusterDirs, ClusterDirSegs, ConstructDirTrees. 0.
    static int Run(boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments, KVPartition* partition,
                   KVDirTreeList& out);
    // -1 unless there is a head and a segment list.
    static int Init(boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments,
                    KVPartition* partition);
    static void Reset();
    static int ClusterDirs();
    static int ClusterDirSegs();
    static int ConstructDirTrees(KVDirTreeList& out);

    static void SetDirList(boost::shared_ptr<KVFileList> heads) { dir_list_ = heads; }
    static void SetSegList(boost::shared_ptr<KVFileList> segments) { seg_list_ = segments; }
    static void SetPartition(KVPartition* partition) { partition_ = partition; }
    static const GuessFATList& GetFATList() { return fat_list_; }
    static bool IsInited() { return inited_; }

private:
    static boost::shared_ptr<KVFileList> dir_list_;
    static boost::shared_ptr<KVFileList> seg_list_;
    static KVPartition* partition_;
    static GuessFATList fat_list_;
    static bool inited_;
};

// Rebuilds the files of one parameter set: appends the trees "FAT/丢失的文件"
// (the heads' entries) and "FAT/文件碎片" (the segments' entries) and returns
// the sum of their file counts; -1 without a head, -2 when the geometry
// cannot be guessed (nothing appended).
int UnformatFAT32(KVDirTreeList& out, boost::shared_ptr<KVFileList> heads, boost::shared_ptr<KVFileList> segments,
                  KVPartition* partition);
// The candidate is a folder with the head's ID and ParentID.
bool IsSameDirectory(const KVFileDescriptor& head, const KVFileDescriptor& candidate);
