// The content check of found files: the carving checkers of a file's format,
// run over its bytes as the carving loop runs them, say whether the format
// ends where the file does. Installed as the verdict's content check.
#pragma once

#include <cstdint>

#include "kvfiledescriptor.h"
#include "kvverdict.h"


// Files larger than this are not judged: the check reads every byte, and a
// picture or document is smaller (the carving of JPEG pictures ends at 50
// MiB); a larger one is mostly a video or an archive whose read alone would
// outlast the scan.
constexpr uint64_t kContentCheckLimit = 64ull * 1024 * 1024;

// The judgement of one file. Judged are the formats whose checks state their
// end: JPEG, PNG, GIF, BMP, TIFF, ZIP (and the documents made of one), PDF,
// OLE2 compound files, QuickTime/MP4, RIFF (AVI, WAV) and Matroska. The type
// is the one whose signature begins the file, and only when the file's
// extension names it too (a renamed file is not judged by its name); a file
// whose extension names one of these formats and whose first sector is all
// zeros has lost its start. After the end the checks find may follow zeros,
// whole files of judged formats (pictures or a movie appended, as cameras
// do; one cut short there is another file's start written over this one),
// or, where the format's readers pass over them (a JPEG's trailer, PDF,
// OLE2), any other bytes.
KVContentJudgement JudgeFileContent(KVFileDescriptor& file);

// Installs JudgeFileContent as the content check of JudgeFoundFiles. The
// scan-mode entries call it before they judge.
void InstallContentCheck();
