// Network read locks. Single-user fileblocks never get here: they have no
// NetInfo. Until network mode is built no fileblock has one either, so a
// call is a misuse and fails as a refused lock.
#include "isam/fileblock.h"

namespace qelmarn {

bool TakeReadLock(FileBlock*) {
  SetIsamError(kDosError);
  return false;
}

bool ReleaseReadLock(FileBlock*) { return false; }

}  // namespace qelmarn
