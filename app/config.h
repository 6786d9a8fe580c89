// The reader of the BBS's configuration file Vazizare.dat: the only thing
// taken from it is the directory of the file database.
#pragma once

#include <string>

namespace qelmarn::app {

// The directory string of Vazizare.dat (code page 437 bytes, at most 67),
// exactly as stored. A missing, unreadable or short file gives what the
// zeroed buffer holds: usually an empty directory. Never fails visibly.
std::string ReadVazizareConfig();

// Sets the open mode of the next file open: kind 3 read-only with deny-none
// sharing, kind 2 read/write (the mode in effect before the reader runs).
void SetShareMode(int kind);

}  // namespace qelmarn::app
