// Replay of a save log: a program that updates a fileblock (the BBS) may
// leave page images and header images in the fileblock's DIA file; the
// replay writes them into the index and data files and then cuts the log
// off. It is the only writer of index pages and key headers in this system.
// The record layout: docs/FORMAT.md, "The save log".
#pragma once

#include <cstdint>

#include "isam/fileblock.h"

namespace qelmarn::isam {

// Replays the save log of fb's DIA file (open, read and write). The whole log
// is read and checked before anything is written. Success: the log was
// complete up to its end record and has been applied, or it was unfinished
// (cut inside a record, or without an end record) and has been discarded
// with nothing applied; either way the log has been reset. Failure 10180: the
// log could not be replayed and stays in place (a damaged record refuses it
// before anything is written); a failed reset of the log reports its own
// code. The fileblock's page buffers are all free afterwards.
bool ReplaySaveLog(FileBlock* fb);

// Save-log record words and the header record's free-list link for "none".
constexpr uint16_t kSaveLogHeaderRecord = 1000;
constexpr uint16_t kSaveLogEndRecord = 2000;
constexpr int32_t kSaveLogNoFreeLink = -2;

// Whether the replay accepts the 26-byte header image of a header record for
// descriptor d (0 = the data file, 1..n = key d) with the free-list link
// freeLink, of a fileblock of keyCount keys, whose key d has the page size
// keyPageSize. A refused image would change the layout under the open
// descriptors, write a link outside the file's slots, or leave headers that
// no open would accept.
enum class HeaderImageVerdict {
  kAccepted,
  kNoSuchDescriptor,   // d above the number of keys
  kOtherKeyCount,      // a data file header with another number of keys
  kImplausibleHeader,  // a data file header that cannot describe a data file
  kOtherPageSize,      // a key header with another page size than the key's
  kNegativeValue,      // a key header with a negative page number or count
  kLinkOutside,        // a free-list link for a slot below 1 or beyond the image's slots
};
HeaderImageVerdict JudgeHeaderImage(int d, const uint8_t* image, int32_t freeLink, int keyCount,
                                    int32_t keyPageSize);

}  // namespace qelmarn::isam
