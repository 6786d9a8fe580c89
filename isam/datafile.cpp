// Data file access. The file's layout: docs/FORMAT.md, "The data file". In
// short: slot r at r * RecLen; slot 0 begins with the 21-byte header (deleted
// chain head and count, slot count, RecLen, key count, index state); a
// record's first 4 bytes are its state (0 in use, else the deleted chain's
// link) and the target of its record lock.
#include "isam/datafile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "isam/bytes.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/netlock.h"
#include "platform/files/dos.h"

namespace qelmarn::isam {

namespace {

}  // namespace

bool ReadDataHeader(FileBlock* fb, uint8_t* indexState) {
  uint8_t b[kDataHeaderSize];
  if (!ReadBlock(fb->data, 0, kDataHeaderSize, b)) return false;
  fb->header.firstDeleted = Get32(b + 0);
  fb->header.deletedCount = Get32(b + 4);
  fb->header.slotCount = Get32(b + 8);
  fb->header.recLen = Get32(b + 12);
  fb->keyCount = static_cast<int8_t>(b[16]);
  if (indexState) *indexState = b[20];
  return true;
}

bool WriteDataHeader(FileBlock* fb) {
  uint8_t b[kDataHeaderSize];
  Put32(b + 0, fb->header.firstDeleted);
  Put32(b + 4, fb->header.deletedCount);
  Put32(b + 8, fb->header.slotCount);
  Put32(b + 12, fb->header.recLen);
  Put32(b + 16, fb->keyCount);
  b[20] = 0;
  return WriteBlock(fb->data, 0, kDataHeaderSize, b);
}

bool DataHeaderPlausible(const DataHeader& h) {
  // The head of the deleted chain is not judged: the value that ends the
  // chain (and so the head of an empty one) is the writing program's choice.
  return h.recLen >= 4 && h.recLen <= kMaxRecordLength && h.deletedCount >= 0 && h.slotCount >= 0 &&
         h.deletedCount <= h.slotCount;
}

void GetRecord(FileBlock* fb, RecordRef ref, void* buffer, size_t bufferSize, bool noReadLock) {
  IsamEnter(fb, noReadLock ? 0 : kNeedsReadLock);
  if (IsamSuccess) {
    // Only what fits the caller's buffer is read; a shorter record leaves
    // nothing of an earlier one behind. A refused lock leaves the buffer as
    // it was.
    uint32_t want = static_cast<uint32_t>(fb->header.recLen);
    if (want > bufferSize) want = static_cast<uint32_t>(bufferSize);
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t pos = RecordPosition(fb, ref);
    // On a shared fileblock another station may hold the record's 4-byte
    // lock while it rewrites the record: one attempt, no waiting.
    bool locked = false;
    if (fb->net && pos >= 0) {
      if (Engine.LockRegion(fb->data.handle, pos, 4, 0, 0)) {
        locked = true;
      } else {
        SetIsamError(kDosError);
      }
    }
    if (IsamSuccess && ReadBlock(fb->data, pos, want, out) && want < bufferSize) {
      std::memset(out + want, 0, bufferSize - want);
    }
    if (locked && !Engine.UnlockRegion(fb->data.handle, pos, 4)) LockCallFailed(fb->data.handle, kTemporaryUnlockFailed);
  }
  IsamLeave(fb);
}

void DropRecordMap(FileBlock* fb) {
  RecordMap& m = fb->recordMap;
  if (m.base) platform::DosUnmap(m.base, m.length);
  m = RecordMap{};
}

namespace {

// Whether the record map holds length bytes at pos, after bringing it up to
// the file's present size if it was not checked since the read lock was
// last taken. A file that cannot be sized or mapped leaves no map: the
// reads then go to the file.
bool RecordMapHolds(FileBlock* fb, int64_t pos, uint32_t length) {
  RecordMap& m = fb->recordMap;
  if (!m.checked) {
    int64_t size = 0;
    if (platform::DosSeekEnd(fb->data.handle, &size) != platform::kDosOk) size = -1;
    if (size != m.length) {
      DropRecordMap(fb);
      const void* base = nullptr;
      if (size > 0 && platform::DosMapReadOnly(fb->data.handle, size, &base) == platform::kDosOk) {
        m.base = static_cast<const uint8_t*>(base);
        m.length = size;
      }
    }
    m.checked = true;
  }
  return m.base && pos >= 0 && pos <= m.length && length <= m.length - pos;
}

}  // namespace

void GetRecordInWalk(FileBlock* fb, RecordRef ref, void* buffer, size_t bufferSize) {
  IsamEnter(fb, 0);
  if (!IsamSuccess) {
    IsamLeave(fb);
    return;
  }
  uint32_t want = static_cast<uint32_t>(fb->header.recLen);
  if (want > bufferSize) want = static_cast<uint32_t>(bufferSize);
  const int64_t pos = RecordPosition(fb, ref);
  const bool alone = !fb->net || fb->net->readLockHeld;
  if (alone && platform::DosOnFileServer(fb->data.handle)) {
    // No other station writes meanwhile: a plain read, as a walk's batch
    // makes them. A record not read whole that way is read as ever, which
    // tells what happened.
    IsamLeave(fb);
    bool read = false;
    GetRecordsInWalk(fb, &ref, 1, static_cast<uint8_t*>(buffer), bufferSize, &read);
    if (!read) GetRecord(fb, ref, buffer, bufferSize);
    return;
  }
  if (!alone || !RecordMapHolds(fb, pos, want)) {
    IsamLeave(fb);
    GetRecord(fb, ref, buffer, bufferSize);
    return;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, fb->recordMap.base + pos, want);
  if (want < bufferSize) std::memset(out + want, 0, bufferSize - want);
  IsamLeave(fb);
}

void PrefetchRecordInWalk(FileBlock* fb, RecordRef ref, size_t length) {
  const RecordMap& m = fb->recordMap;
  if (!m.base || ref <= 0) return;
  const int64_t pos = RecordPosition(fb, ref);
  if (pos < 0 || pos >= m.length) return;
  const int64_t end = std::min<int64_t>(pos + static_cast<int64_t>(length), m.length);
  // One touch per cache line; a prefetch never faults.
  for (int64_t at = pos & ~int64_t{63}; at < end; at += 64) __builtin_prefetch(m.base + at, 0, 0);
}

void GetRecords(FileBlock* fb, const RecordRef* refs, size_t n, uint8_t* buffers, size_t bufferSize, bool* read) {
  for (size_t i = 0; i < n; ++i) read[i] = false;
  if (n == 0) return;
  IsamEnter(fb, kNeedsReadLock);
  if (IsamSuccess && fb->net) {
    uint32_t want = static_cast<uint32_t>(fb->header.recLen);
    if (want > bufferSize) want = static_cast<uint32_t>(bufferSize);
    std::vector<platform::LockedRead> items;
    std::vector<size_t> of;  // the record of each item
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const int64_t pos = RecordPosition(fb, refs[i]);
      if (pos < 0) continue;
      platform::LockedRead r;
      r.lockStart = pos;
      r.lockLength = 4;
      r.pos = pos;
      r.buf = buffers + i * bufferSize;
      r.count = want;
      items.push_back(r);
      of.push_back(i);
    }
    // A record read in part is read again: the buffer is the caller's
    // either way. A file layer that failed as a whole leaves its status.
    if (!items.empty() && LockedReadsDosFile(fb->data, items.data(), items.size())) {
      for (size_t k = 0; k < items.size(); ++k) {
        const platform::LockedRead& r = items[k];
        if (r.error != 0 || !r.unlocked || r.done != want) continue;
        if (want < bufferSize) std::memset(buffers + of[k] * bufferSize + want, 0, bufferSize - want);
        read[of[k]] = true;
      }
    }
  }
  IsamLeave(fb);
  // A temporary read lock not given back: every record is read again, and
  // the status tells.
  if (!IsamSuccess)
    for (size_t i = 0; i < n; ++i) read[i] = false;
}

void GetRecordsInWalk(FileBlock* fb, const RecordRef* refs, size_t n, uint8_t* buffers, size_t bufferSize,
                      bool* read) {
  for (size_t i = 0; i < n; ++i) read[i] = false;
  if (n == 0) return;
  IsamEnter(fb, 0);
  if (!IsamSuccess) {
    IsamLeave(fb);
    return;
  }
  if (fb->net && !fb->net->readLockHeld) {
    IsamLeave(fb);
    GetRecords(fb, refs, n, buffers, bufferSize, read);
    return;
  }
  uint32_t want = static_cast<uint32_t>(fb->header.recLen);
  if (want > bufferSize) want = static_cast<uint32_t>(bufferSize);
  std::vector<platform::LockedRead> items;
  std::vector<size_t> of;
  const bool server = platform::DosOnFileServer(fb->data.handle);
  for (size_t i = 0; i < n; ++i) {
    const int64_t pos = RecordPosition(fb, refs[i]);
    uint8_t* out = buffers + i * bufferSize;
    if (!server) {
      if (!RecordMapHolds(fb, pos, want)) continue;
      std::memcpy(out, fb->recordMap.base + pos, want);
      if (want < bufferSize) std::memset(out + want, 0, bufferSize - want);
      read[i] = true;
      continue;
    }
    if (pos < 0) continue;
    platform::LockedRead r;  // a plain read: no other station writes meanwhile
    r.pos = pos;
    r.buf = out;
    r.count = want;
    items.push_back(r);
    of.push_back(i);
  }
  if (!items.empty() && LockedReadsDosFile(fb->data, items.data(), items.size())) {
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k].error != 0 || items[k].done != want) continue;
      if (want < bufferSize) std::memset(buffers + of[k] * bufferSize + want, 0, bufferSize - want);
      read[of[k]] = true;
    }
  }
  IsamLeave(fb);
  if (!IsamSuccess)
    for (size_t i = 0; i < n; ++i) read[i] = false;
}

int32_t UsedRecords(FileBlock* fb) {
  IsamEnter(fb, kNeedsReadLock);
  int32_t n = 0;
  if (IsamSuccess) n = fb->header.slotCount - fb->header.deletedCount;
  IsamLeave(fb);
  return IsamSuccess ? n : 0;
}

int32_t DeletedRecords(FileBlock* fb) {
  IsamEnter(fb, kNeedsReadLock);
  int32_t n = 0;
  if (IsamSuccess) n = fb->header.deletedCount;
  IsamLeave(fb);
  return IsamSuccess ? n : 0;
}

}  // namespace qelmarn::isam
