// Replay of a save log: a program that updates a fileblock (the BBS) may
// leave page images and header images in the fileblock's DIA file; the
// replay writes them into the index and data files and then cuts the log
// off. It is the only writer of index pages and key headers in this system.
// The record layout is at the top of savelog.cpp.
#pragma once

#include "isam/fileblock.h"

namespace qelmarn {

// Replays the save log of fb's DIA file (open, read and write). Success: the
// log was applied up to its end record, or up to a record cut short (the
// records before it stay applied), and the log has been reset. Failure
// 10180: the log could not be replayed and stays in place; a failed reset of
// the log reports its own code. The fileblock's page buffers are all free
// afterwards.
bool ReplaySaveLog(FileBlock* fb);

}  // namespace qelmarn
