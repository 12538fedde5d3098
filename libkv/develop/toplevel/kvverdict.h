// The verdict on each found file of a scan: whether its bytes are its own,
// judged from what the disk says before anything is copied (KVVerdict).
#pragma once

#include <vector>

#include "kvdirtree.h"
#include "kvpartition.h"

// Which of a tree's files the live file system's allocation speaks for: a
// deleted file's clusters that the volume uses again hold another file's
// bytes; a live file's own clusters are in use by that file.
enum class KVJudgeScope {
    DeletedFiles,  // the deleted files of a volume read through its file system
    AllFiles,      // every file: traces of a volume that a new one replaced
};

// Judges every file of `tree`, found on `live` (null: no file system to ask):
//  - for deleted files, the reader of `live` settles its guesses once the
//    whole listing is known (KVPartition::SettleDeletedFiles);
//  - a file in scope with a run in space the live file system uses is
//    overwritten;
//  - two files whose runs share bytes are overwritten, but for a live file
//    whose claim a deleted one contests (the live one keeps its bytes), and
//    for names of one file (the same runs and size);
//  - a file whose runs do not cover its size is partial;
//  - a file whose format's own check fails on its bytes is damaged.
void JudgeFoundFiles(KVDirTree& tree, KVPartition* live, KVJudgeScope scope);
// The same for a list of files found on one volume.
void JudgeFoundFiles(const std::vector<KVFileDescriptor*>& files, KVPartition* live, KVJudgeScope scope);

// What the content check of the last step says of one file.
enum class KVContentJudgement {
    NotJudged,  // no checker speaks for it: another type, too large, a stop
    Whole,      // its format's checks end it at its size
    Damaged,    // they find its structure broken, or its end elsewhere
};
// The content check, installed by the layer that knows the formats. A file
// judged damaged is damaged. Of the traces of an earlier volume
// (KVJudgeScope::AllFiles), whose later clusters were guessed in one run
// from the first because no table of that volume is left, one that its
// format's checks end exactly at its size is whole: the checks placed its
// bytes.
using KVContentCheck = KVContentJudgement (*)(KVFileDescriptor& file);
void SetContentCheck(KVContentCheck check);
