// Network set-up, byte-range locks on the shared files, station numbers,
// the read lock with its change bitmap, and the public lock operations.
//
// Locks are open file description locks, so they belong to the fileblock's
// own open of the file: closing a duplicate (the flush does) keeps them, and
// a second open of the same file, in this process or another, is another
// station that they exclude. Single-user fileblocks have no NetInfo and
// never lock anything.
#include "isam/netlock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include "isam/bytes.h"
#include "isam/datafile.h"
#include "isam/diafile.h"
#include "isam/dosfile.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/lockwait.h"
#include "isam/pagecache.h"
#include "isam/savelog.h"
#include "isam/stations.h"
#include "platform/base/clock.h"

namespace qelmarn::isam {

bool SingleUserLockRegion(platform::DosHandle, int64_t, int64_t, uint16_t, uint16_t) { return true; }

bool SingleUserUnlockRegion(platform::DosHandle, int64_t, int64_t) { return true; }

bool SingleUserEndNetSupport() {
  RemoveNetworkHook();
  return true;
}

bool MsNetLockRegion(platform::DosHandle handle, int64_t start, int64_t length, uint16_t timeOut, uint16_t delay) {
  // A delay of 0 would never add up to the time-out: such a lock is tried once.
  uint32_t total = 0;
  // Begun at the first refusal; a termination request or the observer may
  // end it before the time-out, and the lock then counts as refused.
  std::optional<LockWait> wait;
  for (;;) {
    total += delay;
    int e = platform::DosLock(handle, start, length);
    if (e == platform::kDosOk) return true;
    // Only another station's lock is waited for: a lock that cannot be had
    // for any other reason (a file server that has lost this station's
    // locks, a bad handle) is refused at once.
    if (e != platform::kDosLockViolation || delay == 0 || total >= timeOut) return false;
    if (!wait) wait.emplace();
    if (!wait->Pause(delay)) return false;
  }
}

bool MsNetUnlockRegion(platform::DosHandle handle, int64_t start, int64_t length) {
  return platform::DosUnlock(handle, start, length) == platform::kDosOk;
}

void LockCallFailed(platform::DosHandle handle, int16_t code) {
  if (platform::DosOnFileServer(handle) &&
      (IsamError == kDriveNotReady || (Engine.DriveNotReadySeen && CheckCriticalError()))) {
    SetIsamError(kDriveNotReady);
    return;
  }
  SetIsamError(code);
}

bool MsNetEndNetSupport() {
  RemoveNetworkHook();
  return true;
}

bool SetUpNetSupport(NetMode mode) {
  switch (mode) {
    case kNetSingleUser:
      InstallNetworkHook();
      Engine.LockRegion = SingleUserLockRegion;
      Engine.UnlockRegion = SingleUserUnlockRegion;
      Engine.EndNetSupport = SingleUserEndNetSupport;
      Engine.netMode = mode;
      return true;
    case kNetMsNet:
      if (!SetSharingRetry(1, 0)) return false;
      InstallNetworkHook();
      Engine.LockRegion = MsNetLockRegion;
      Engine.UnlockRegion = MsNetUnlockRegion;
      Engine.EndNetSupport = MsNetEndNetSupport;
      Engine.netMode = mode;
      return true;
    default:
      // Novell NetWare and anything else: not offered.
      return false;
  }
}

namespace {

// A header changed by another station is read again. A change that would
// alter the fileblock's shape under its open descriptors (the number of
// keys, a key's page size) or that cannot describe a real file is refused;
// the old values stay.
bool ReloadDataHeader(FileBlock* fb) {
  const DataHeader oldHeader = fb->header;
  const int8_t oldKeys = fb->keyCount;
  uint8_t indexState = 0;
  if (!ReadDataHeader(fb, &indexState)) return false;
  if (fb->keyCount != oldKeys || !DataHeaderPlausible(fb->header)) {
    fb->header = oldHeader;
    fb->keyCount = oldKeys;
    SetIsamError(kDataHeaderDefective);
    return false;
  }
  return true;
}

// The headers of the keys marked in the bitmap, read together (one transfer
// of index record 0). A key whose page size changed keeps its old values,
// and so do the keys after it; the page buffers of the keys up to it are
// dropped. A read that failed leaves every header as it was and drops the
// buffers of every marked key (the reload stays pending).
bool ReloadKeyHeaders(FileBlock* fb, const uint8_t* bitmap) {
  const int n = fb->keyCount;
  bool which[kMaxKeys + 1] = {};
  KeyDescriptor old[kMaxKeys + 1];
  for (int k = 1; k <= n; ++k) {
    which[k] = BitmapBit(bitmap, k);
    old[k] = fb->keys[k];
  }
  if (!ReadKeyHeaders(fb, which)) {
    for (int k = 1; k <= n; ++k) {
      fb->keys[k] = old[k];
      if (!which[k]) continue;
      fb->keys[k].positionValid = false;
      DropKeyBuffers(fb, k);
    }
    return false;
  }
  for (int k = 1; k <= n; ++k) {
    if (!which[k]) continue;
    const bool sameShape = fb->keys[k].pageSize == old[k].pageSize;
    if (!sameShape)
      for (int j = k; j <= n; ++j) fb->keys[j] = old[j];
    fb->keys[k].positionValid = false;
    DropKeyBuffers(fb, k);
    if (!sameShape) {
      SetIsamError(kIndexDefective);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ClaimStationNumber(FileBlock* fb) {
  const uint16_t maxStations = Engine.MaxStations();
  if (maxStations == 0) {
    SetIsamError(kNoStationNumber);
    return false;
  }
  // The first number tried is drawn at random, so that stations starting
  // together do not all try the same numbers in the same order.
  if (!Engine.stationPicker) {
    Engine.stationPicker.emplace(static_cast<std::minstd_rand::result_type>(platform::MsSinceMidnight()) ^
                                 static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
  }
  std::uniform_int_distribution<int> first(1, maxStations);
  uint16_t s0 = static_cast<uint16_t>(first(*Engine.stationPicker));
  uint16_t s = s0;
  do {
    if (Engine.LockRegion(fb->dia.handle, StationNumberByte(s), 1, 0, 0)) {
      fb->net->stationNumber = s;
      return true;
    }
    s = static_cast<uint16_t>(s - 1);
    if (s == 0) s = maxStations;
  } while (s != s0);
  SetIsamError(kNoStationNumber);
  return false;
}

bool GiveBackStationNumber(FileBlock* fb) {
  if (Engine.UnlockRegion(fb->dia.handle, StationNumberByte(fb->net->stationNumber), 1)) return true;
  LockCallFailed(fb->dia.handle, kTemporaryUnlockFailed);
  return false;
}

bool ApplyChangeBitmap(FileBlock* fb, const uint8_t* bitmap) {
  const int n = fb->keyCount;
  if (!BitmapBit(bitmap, n + 1)) return true;
  ++fb->net->changesTakenIn;
  // The data header and the marked key headers, read once the own slot is
  // cleared: on a file server in the request that clears it, with the root
  // page of each marked key where its header last put it (a search reads it
  // next; a root that moved is read where the new header says).
  AheadBlock ahead[2 + kMaxKeys];
  size_t aheadCount = 0;
  if (BitmapBit(bitmap, 0)) ahead[aheadCount++] = {&fb->data, 0, kDataHeaderSize, false};
  int64_t from = -1, to = 0;
  for (int k = 1; k <= n; ++k) {
    if (!BitmapBit(bitmap, k)) continue;
    const int64_t at = fb->keys[k].slotOffset;
    if (from < 0 || at < from) from = at;
    if (at + kKeyHeaderSize > to) to = at + kKeyHeaderSize;
  }
  if (from >= 0 && to - from <= kHeaderRecordRoom) {
    ahead[aheadCount++] = {&fb->index, from, static_cast<uint32_t>(to - from), false};
    for (int k = 1; k <= n; ++k) {
      const uint16_t pageBytes = KeyPageBytes(fb, k);
      if (BitmapBit(bitmap, k) && fb->keys[k].root > 0 && pageBytes > 0)
        ahead[aheadCount++] = {&fb->index, PagePosition(fb, k, fb->keys[k].root), pageBytes, false};
    }
  }
  if (aheadCount > 0) ReadAheadDosFilesAfterWrite(ahead, aheadCount);
  if (!ClearOwnSlot(fb)) {
    fb->net->reloadPending = true;
    return false;
  }
  if ((BitmapBit(bitmap, 0) && !ReloadDataHeader(fb)) || !ReloadKeyHeaders(fb, bitmap)) {
    fb->net->reloadPending = true;
    return false;
  }
  return true;
}

namespace {

// On a file server, the own slot's lock and the look at the DIA file in one
// round trip: a read of the file from its start to the end of the own slot
// (the clean mark and the slot's change bitmap), made by the server once the
// lock is granted. kHeld: the lock is held (read tells whether the look was
// had; when not, the caller looks as usual). kRefused: not held, to be taken
// the usual way (waiting for another station). kFailed: the file layer
// failed (reported as a lock call's failure is).
enum class SlotLook { kHeld, kRefused, kFailed };
SlotLook OwnSlotLockAndLook(FileBlock* fb, uint8_t* bitmap, bool& clean, bool& read) {
  read = false;
  const int64_t slot = StationSlotOffset(fb->net->slotSize, fb->net->stationNumber);
  const int64_t end = slot + fb->net->slotSize;
  constexpr int64_t kLargestLook = 8192;
  if (Engine.LockRegion != MsNetLockRegion || end > kLargestLook || !platform::DosOnFileServer(fb->dia.handle))
    return SlotLook::kRefused;
  uint8_t look[kLargestLook];
  platform::LockedRead r;
  r.lockStart = slot;
  r.lockLength = fb->net->slotSize;
  r.pos = 0;
  r.buf = look;
  r.count = static_cast<size_t>(end);
  r.keepLock = true;
  {
    IsamStatusGuard keep;  // only a failure of the call itself is reported
    if (!LockedReadsDosFile(fb->dia, &r, 1)) {
      keep.Dismiss();
      return SlotLook::kFailed;
    }
  }
  if (r.unlocked) return r.error == EAGAIN || r.error == EACCES ? SlotLook::kRefused : SlotLook::kFailed;
  if (r.done == r.count && r.error == 0) {
    clean = Get16(look + 1) == kDiaCleanMark;
    if (clean) std::memcpy(bitmap, look + slot, fb->net->slotSize);
    read = true;
  } else {
    read = ReadOwnSlot(fb, bitmap, clean);
  }
  return SlotLook::kHeld;
}

// The installed pacer, asked before every attempt at the own slot.
ReadLockPacer Pacer = nullptr;

// False: the pacer refused this attempt, which fails as a lock call
// refused by another station does (kDosError, made kReadLockRefused or
// kTemporaryReadLockRefused by the caller).
bool PaceReadLock() {
  if (!Pacer || Pacer()) return true;
  SetIsamError(kDosError);
  return false;
}

// The own slot, retried every kLockRetryDelay ms for up to kReadLockTimeOut
// ms; with once, a single attempt.
bool OwnSlotLock(FileBlock* fb, bool once = false) {
  return Engine.LockRegion(fb->dia.handle, StationSlotOffset(fb->net->slotSize, fb->net->stationNumber),
                           fb->net->slotSize, once ? 0 : kReadLockTimeOut, once ? 0 : kLockRetryDelay);
}

// Locks every slot but the own one: two ranges, one attempt each.
bool LockOtherSlots(FileBlock* fb) {
  const uint16_t b = fb->net->slotSize, s = fb->net->stationNumber, maxStations = Engine.MaxStations();
  bool first = s == 0 || Engine.LockRegion(fb->dia.handle, 3, int64_t{s} * b, 0, 0);
  if (!first) return false;
  if (s < maxStations && !Engine.LockRegion(fb->dia.handle, StationSlotOffset(b, static_cast<uint16_t>(s + 1)),
                                            int64_t{maxStations - s} * b, 0, 0)) {
    if (s > 0) Engine.UnlockRegion(fb->dia.handle, 3, int64_t{s} * b);
    return false;
  }
  return true;
}

void UnlockOtherSlots(FileBlock* fb) {
  const uint16_t b = fb->net->slotSize, s = fb->net->stationNumber, maxStations = Engine.MaxStations();
  if (s > 0) Engine.UnlockRegion(fb->dia.handle, 3, int64_t{s} * b);
  if (s < maxStations) {
    Engine.UnlockRegion(fb->dia.handle, StationSlotOffset(b, static_cast<uint16_t>(s + 1)), int64_t{maxStations - s} * b);
  }
}

}  // namespace

bool ReleaseReadLock(FileBlock* fb) {
  // Other stations may change the data file from now on.
  fb->recordMap.checked = false;
  return Engine.UnlockRegion(fb->dia.handle, StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize);
}

bool TakeReadLock(FileBlock* fb, bool once) {
  if (!PaceReadLock()) return false;
  uint8_t bitmap[kMaxSlotSize] = {};
  bool clean = false;
  bool read = false;
  const SlotLook look = OwnSlotLockAndLook(fb, bitmap, clean, read);
  if (look == SlotLook::kFailed) {
    LockCallFailed(fb->dia.handle, kDosError);
    return false;
  }
  if (look == SlotLook::kRefused) {
    if (!OwnSlotLock(fb, once)) {
      LockCallFailed(fb->dia.handle, kDosError);
      return false;
    }
    read = ReadOwnSlot(fb, bitmap, clean);
  }
  if (!read && IsamError == kDosError) {
    ReleaseReadLock(fb);
    return false;
  }
  if (read && clean) {
    if (fb->net->reloadPending) {
      for (int i = 0; i < fb->net->slotSize; ++i) bitmap[i] = 0xFF;
      fb->net->reloadPending = false;
    }
    if (ApplyChangeBitmap(fb, bitmap)) return true;
    IsamStatusGuard keep;  // the apply's failure, not the release's
    ReleaseReadLock(fb);
    return false;
  }
  // The DIA file is not clean (fresh, or holding a save log), or could not be
  // read as a clean one: rebuild it while no other station reads.
  ClearIsamStatus();
  if (!LockOtherSlots(fb)) {
    ReleaseReadLock(fb);
    SetIsamError(kRebuildWhileActive);
    return false;
  }
  bool ok = ReplaySaveLog(fb);
  if (ok) {
    for (int i = 0; i < fb->net->slotSize; ++i) bitmap[i] = 0xFF;
    ok = ApplyChangeBitmap(fb, bitmap) && WriteStationArea(fb);
  }
  // The rebuild's outcome stands, whatever the unlocks give.
  IsamStatusGuard keep;
  UnlockOtherSlots(fb);
  if (!ok) ReleaseReadLock(fb);
  return ok;
}

bool PeekChangeBit(FileBlock* fb, int k) {
  if (!PaceReadLock()) return false;
  if (!OwnSlotLock(fb)) return false;
  uint8_t bitmap[kMaxSlotSize] = {};
  bool clean = false;
  bool changed = ReadOwnSlot(fb, bitmap, clean) && clean && BitmapBit(bitmap, k);
  IsamStatusGuard keep;  // the look's outcome, not the release's
  ReleaseReadLock(fb);
  return changed;
}

uint64_t ChangeGeneration(FileBlock* fb) {
  IsamEnter(fb, 0);
  uint64_t generation = 0;
  if (IsamSuccess && fb->net) {
    generation = 2 * fb->net->changesTakenIn;
    // A change still waiting in the bitmap counts as one more; once a read
    // lock takes it in, the count of those taken in has grown instead.
    if (!fb->net->readLockHeld && PeekChangeBit(fb, fb->keyCount + 1)) ++generation;
  }
  IsamLeave(fb);
  return generation;
}

bool IsNetFileBlock(FileBlock* fb) {
  IsamEnter(fb, 0);
  bool net = IsamSuccess && fb->net != nullptr;
  IsamLeave(fb);
  return net;
}

namespace {

void ReadLockWith(FileBlock* fb, bool once) {
  IsamEnter(fb, 0);
  if (IsamSuccess && fb->net && !fb->net->readLockHeld) {
    if (TakeReadLock(fb, once)) {
      fb->net->readLockHeld = true;
    } else if (IsamError == kDosError) {
      SetIsamError(kReadLockRefused);
    }
  }
  IsamLeave(fb);
}

}  // namespace

void ReadLockFileBlock(FileBlock* fb) { ReadLockWith(fb, false); }

ReadLockPacer SetReadLockPacer(ReadLockPacer pacer) {
  ReadLockPacer before = Pacer;
  Pacer = pacer;
  return before;
}

void ReadLockFileBlockOnce(FileBlock* fb) { ReadLockWith(fb, true); }

namespace {

bool UnlockWithoutEntryCheck(FileBlock* fb) {
  if (!fb->net || !fb->net->readLockHeld) return true;
  if (ReleaseReadLock(fb)) {
    fb->net->readLockHeld = false;
    return true;
  }
  LockCallFailed(fb->dia.handle, kUnlockFailed);
  return false;
}

}  // namespace

void UnlockFileBlock(FileBlock* fb) {
  IsamEnter(fb, 0);
  if (IsamSuccess) UnlockWithoutEntryCheck(fb);
  IsamLeave(fb);
}

void UnlockAllFileBlocks() {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) {
    int16_t last = 0;
    ForEachOpenFileBlock([&](FileBlock* fb) {
      if (!UnlockWithoutEntryCheck(fb)) last = IsamError;
    });
    SetIsamError(last);
  }
  IsamLeave(NoFileBlock());
}

}  // namespace qelmarn::isam
