// The list of open fileblocks and the entry and exit checks that frame every
// public operation of the engine.
#include <new>

#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/netlock.h"

namespace qelmarn::isam {

FileBlock* NoFileBlock() {
  // All bits set: a value no allocation returns.
  return reinterpret_cast<FileBlock*>(~uintptr_t{0});
}

bool IsFileBlockOpen(const FileBlock* fb) {
  for (OpenListEntry* e = Engine.openList; e; e = e->next) {
    if (e->fileBlock == fb) return true;
  }
  return false;
}

bool AppendOpenFileBlock(FileBlock* fb) {
  auto* entry = new (std::nothrow) OpenListEntry{nullptr, fb};
  if (!entry) return false;
  OpenListEntry** tail = &Engine.openList;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  return true;
}

void RemoveOpenFileBlock(FileBlock* fb) {
  for (OpenListEntry** p = &Engine.openList; *p; p = &(*p)->next) {
    if ((*p)->fileBlock == fb) {
      OpenListEntry* gone = *p;
      *p = gone->next;
      delete gone;
      return;
    }
  }
}

void IsamEnter(FileBlock* fb, uint16_t flags) {
  ClearIsamStatus();
  if (!Engine.Started) {
    SetIsamError(kNotStarted);
    return;
  }
  if (fb == nullptr) {
    SetIsamError(kBadFileBlock);
    return;
  }
  if (fb == NoFileBlock()) return;
  // A reference that is not in the open list is never dereferenced: it may
  // point at a fileblock that was closed and freed.
  if (!IsFileBlockOpen(fb) || fb->signature2 != kSignature2 || fb->signature1 != kSignature1) {
    SetIsamError(kBadFileBlock);
    return;
  }
  if (flags & kKeyNumberGiven) {
    int k = flags & 0xFF;
    if (k < 1 || k > fb->keyCount) {
      SetIsamError(kBadKeyNumber);
      return;
    }
  }
  if (fb->net) {
    fb->net->temporaryReadLock = false;
    if ((flags & kNeedsReadLock) && !fb->net->readLockHeld) {
      if (!TakeReadLock(fb)) {
        if (IsamError == kDosError) SetIsamError(kTemporaryReadLockRefused);
        return;
      }
      fb->net->temporaryReadLock = true;
    }
  }
}

void IsamLeave(FileBlock* fb) {
  if (!Engine.Started || IsamError == kBadFileBlock) return;
  if (fb == NoFileBlock() || fb == nullptr) return;
  if (!IsFileBlockOpen(fb) || !fb->net) return;
  if (IsamError == kDosError) SetIsamError(kNetDosError);
  if (fb->net->temporaryReadLock) {
    if (ReleaseReadLock(fb)) {
      fb->net->temporaryReadLock = false;
    } else {
      LockCallFailed(fb->dia.handle, kTemporaryUnlockFailed);
    }
  }
}

}  // namespace qelmarn::isam
