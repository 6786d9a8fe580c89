// Search by file name, and the forward step with wrap-around.
#include "app/search.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "app/appstate.h"
#include "app/fieldedit.h"
#include "catalogue/filerecord.h"
#include "app/prompts.h"
#include "app/screen.h"
#include "catalogue/textcase.h"
#include "browser/page.h"
#include "isam/names.h"
#include "isam/status.h"
#include "app/waitnotice.h"
#include "platform/base/signals.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/files/dos.h"
#include "platform/files/fileserver.h"

namespace qelmarn::app {

namespace {

constexpr int kNameKey = 1;
constexpr int kSearchTextWidth = 25;

// A record in use whose name, upper-cased, begins with the search text
// (already upper-cased by the field editor; done again for safety).
bool Matches(const catalogue::FileRecord& rec, const std::string& text) {
  if (rec.State() != 0) return false;
  if (text.empty()) return true;
  return catalogue::UpperCaseText(rec.Name()).starts_with(catalogue::UpperCaseText(text));
}

// Index order of two entries of a key: by key, then by RecordRef (the order
// of equal keys in a key that allows duplicates).
int CompareEntries(const isam::KeyString& a, isam::RecordRef aRef, const isam::KeyString& b, isam::RecordRef bRef) {
  int c = isam::CompareKeys(a, b);
  if (c != 0) return c;
  return aRef < bRef ? -1 : aRef > bRef ? 1 : 0;
}

// Runs reads under one read lock of the fileblock: no other station changes
// a shared fileblock meanwhile, so the index and the data file are read in
// the same state (on a single-user fileblock the lock does nothing). The
// outcome is that of the reads; that of taking the lock when another
// station refused it, or of giving it back when only that failed.
template <typename Reads>
void UnderOneReadLock(isam::FileBlock* fb, Reads reads) {
  isam::ReadLockFileBlock(fb);
  if (!isam::IsamSuccess) return;
  reads();
  isam::IsamStatusGuard keep;
  if (isam::IsamSuccess) keep.Dismiss();  // after reads that succeeded, a failed unlock is reported
  isam::UnlockFileBlock(fb);
}

// After the record read of ref failed: when another station cut the record
// off the data file (rewrote the catalogue shorter) since the index step
// gave ref, that step is made again, and the record read with it, under one
// read lock, each time from the same place (step must restore its own
// starting point): ref and the buffer then come from the catalogue as it is
// now. The same when another station held up the look at the data file's
// length: the step and the read under one read lock tell either way (a
// record still short there is damage, and its short read the outcome).
// Does nothing after any other outcome. False when the operator abandoned;
// IsamSuccess/IsamError tell the outcome.
template <typename Step>
bool ReadAgainIfCutOff(isam::FileBlock* fb, isam::RecordRef& ref, uint8_t* buffer, Step step) {
  if (isam::IsamSuccess) return true;
  if (!browse::RecordCutOffElsewhere(fb, ref) && isam::ClassifyIsamError() != isam::IsamClass::kLocked) return true;
  return LockRetry([&] {
    UnderOneReadLock(fb, [&] {
      step();
      if (isam::IsamSuccess) isam::GetRecord(fb, ref, buffer, catalogue::kRecordBufferSize);
    });
  });
}

// Whether key k begins with the first `bits` bits of key of. Every name
// that begins with the search text packs, in key 1, to a key that begins with
// the six bits of each of the text's first 12 characters: the packing gives
// a character and its upper case the same code, and the match compares the
// upper cases. Such keys are one run in key order, from the search key (the
// text's bits followed by zeros, the least of them) on.
bool BeginsWithBits(const isam::KeyString& k, const isam::KeyString& of, int bits) {
  if (k.len * 8 < bits || of.len * 8 < bits) return false;
  const int whole = bits / 8;
  if (std::memcmp(k.ch, of.ch, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (k.ch[whole] & mask) == (of.ch[whole] & mask);
}

// A walk through the index keeps an eye on the operator: every 50 ms or so
// it looks at the keyboard, which also runs the termination handler once a
// termination signal came. Esc gives the walk up; other keys are dropped.
// After a second it tells that it is still searching.
class WalkWatch {
 public:
  // True when the operator gave the walk up.
  bool GivenUp() {
    const auto now = Clock::now();
    if (now < nextLook_) return false;
    nextLook_ = now + std::chrono::milliseconds(50);
    if (!told_ && now - start_ >= std::chrono::seconds(1)) {
      told_ = true;
      ShowStatusLine("Searching...  <Esc to stop>");
    }
    bool esc = false;
    while (platform::KeyPressed()) esc = (platform::ReadKeyWord() & 0xFF) == 27 || esc;
    return esc;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  Clock::time_point nextLook_ = start_ + std::chrono::milliseconds(50);
  bool told_ = false;
};

}  // namespace

bool NextRecord(isam::FileBlock* fb, uint8_t* buffer, int keyNr, isam::RecordRef& ref, isam::KeyString& key) {
  bool result = false;
  if (!LockRetry([&] { isam::GetNextKey(fb, keyNr, ref, key); })) return false;
  if (!isam::IsamSuccess && isam::IsamError == isam::kEndOfIndex) {
    // The end was passed and the position reset: the next step is the first
    // entry.
    if (!LockRetry([&] { isam::GetNextKey(fb, keyNr, ref, key); })) return false;
  } else {
    result = true;
  }
  if (isam::IsamSuccess) {
    // The walk's read: from the mapping of the data file where no other
    // station can change it, else exactly GetRecord.
    if (!LockRetry([&] { isam::GetRecordInWalk(fb, ref, buffer, catalogue::kRecordBufferSize); })) return result;
    // A record cut off: the step goes on from the entry it had reached,
    // which is gone, to the next one in the index as it is now.
    const isam::RecordRef cutRef = ref;
    const isam::KeyString cutKey = key;
    bool wrapped = false;
    if (!ReadAgainIfCutOff(fb, ref, buffer, [&] {
          ref = cutRef;
          key = cutKey;
          isam::LocateKeyEntry(fb, keyNr, ref, key, +1);
          wrapped = !isam::IsamSuccess && isam::IsamError == isam::kEndOfIndex;
          if (wrapped) isam::GetNextKey(fb, keyNr, ref, key);
        }))
      return result;
    if (wrapped) result = false;
  }
  return result;
}

namespace {

// Whether the data file of the database opened lies on a file server (a
// drive mapped to an nfs:// URL).
bool DatabaseOnFileServer() {
  const std::string dosPath = isam::ForceExtension(App.DatabasePath, "DAT");
  return platform::IsFileServerPath(platform::DescribeDosPath(dosPath).hostPath);
}

}  // namespace

IndexSteps::IndexSteps(isam::FileBlock* fb, int keyNr)
    : fb_(fb),
      keyNr_(keyNr),
      batched_(fb == App.fileblock && DatabaseOnFileServer()),
      record_(catalogue::kFileRecordFieldsEnd),
      walk_(fb, keyNr, record_) {
  // A lock conflict is waited out as long as the lock-retry rule waits
  // before it asks; the records are read under their record locks, as
  // NextRecord reads them without a read lock.
  walk_.SetPatience(isam::kLongestLockWaitMs);
  walk_.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kLocked);
}

void IndexSteps::StartAfter(const isam::KeyString& key, isam::RecordRef ref) {
  walk_.SeekAfter(key, ref);
  entries_.clear();
  next_ = 0;
  ended_ = false;
}

bool IndexSteps::Fill() {
  constexpr size_t kBatch = catalogue::CatalogueWalk::kDefaultBatch;
  constexpr size_t kSize = catalogue::kFileRecordFieldsEnd;
  entries_.clear();
  records_.resize(kBatch * kSize);
  next_ = 0;
  TakeWaitGivenUp();
  App.LockBlocked = false;
  for (;;) {
    const catalogue::WalkResult r = walk_.Forward(kBatch, [&](const catalogue::WalkEntry& e) {
      std::memcpy(records_.data() + entries_.size() * kSize, e.record.data(), kSize);
      entries_.push_back(Entry{e.ref, e.key});
      return true;
    });
    switch (r) {
      case catalogue::WalkResult::kEnd:
        ended_ = true;
        [[fallthrough]];
      case catalogue::WalkResult::kStopped:
        isam::ClearIsamStatus();
        App.LockBlocked = false;
        return true;
      case catalogue::WalkResult::kTerminated:
        // The keyboard runs the termination handler; should it come back,
        // the walk ends as one the operator gave up.
        platform::KeyPressed();
        App.LockBlocked = true;
        return false;
      case catalogue::WalkResult::kFailed:
        break;
    }
    // What was delivered before the failure comes first; the failure shows
    // at the step after them, when the walk fails again there.
    if (!entries_.empty()) {
      isam::ClearIsamStatus();
      App.LockBlocked = false;
      return true;
    }
    // The lock-retry rule: a conflict that outlasted the wait asks; a wait
    // given up with Esc counts as the answer Y.
    if (isam::ClassifyIsamError() == isam::IsamClass::kLocked && TakeWaitGivenUp()) {
      App.LockBlocked = true;
      return false;
    }
    if (LockPrompt()) return false;
    if (!App.LockBlocked) return false;  // not a conflict: the outcome stays
  }
}

bool IndexSteps::Next(uint8_t* buffer, isam::RecordRef& ref, isam::KeyString& key) {
  if (!batched_) return NextRecord(fb_, buffer, keyNr_, ref, key);
  bool wrapped = false;
  while (next_ == entries_.size()) {
    if (ended_) {
      if (wrapped) {
        // The index is empty: the step fails as NextRecord's does.
        isam::IsamSuccess = false;
        isam::IsamError = isam::kEndOfIndex;
        return false;
      }
      walk_.SeekStart();
      ended_ = false;
      wrapped = true;
    }
    if (!Fill()) return false;
  }
  const Entry& e = entries_[next_];
  constexpr size_t kSize = catalogue::kFileRecordFieldsEnd;
  std::memcpy(buffer, records_.data() + next_ * kSize, kSize);
  std::memset(buffer + kSize, 0, catalogue::kRecordBufferSize - kSize);
  ref = e.ref;
  key = e.key;
  ++next_;
  isam::ClearIsamStatus();
  return !wrapped;
}

void SearchByName() {
  ShowHeader(" Search Key ");
  DrawFrame(2, 4, 43, 6);
  platform::ClearRect(3, 5, 42, 5, platform::CurrentAttr());
  WriteAt("Filename :                         ", 5, 5);

  catalogue::FileRecord pattern;
  catalogue::FileRecord found;
  std::string text;
  ShowStatusLine("<Esc> ends entry ");
  while (EditField(text, 17, 5, kSearchTextWidth, {13, 27, 72, 80}) != 27) {
  }
  ShowStatusLine("");
  if (text.empty()) return;

  ShowStatusLine("Searching... ");
  pattern.SetName(text);  // the first 12 characters make the search key
  const isam::KeyString searchKey = catalogue::BuildKey(pattern, kNameKey);
  isam::FileBlock* fb = App.fileblock;
  isam::RecordRef ref = 0;
  isam::KeyString key;
  auto find = [&] {
    key = searchKey;
    isam::FindKeyAtLeast(fb, kNameKey, ref, key);
  };
  if (!LockRetry(find)) return;
  if (isam::IsamSuccess) {
    if (!LockRetry([&] { isam::GetRecord(fb, ref, found.bytes, catalogue::kRecordBufferSize); })) return;
    // A record cut off: the first name at or after the text in the
    // catalogue as it is now.
    if (!ReadAgainIfCutOff(fb, ref, found.bytes, find)) return;
  }
  if (!isam::IsamSuccess) {
    if (isam::IsamError == isam::kNoKeyAtLeast)
      ShowMessage("No matching record found", true);
    else
      ShowIsamError(isam::IsamError);
    return;
  }

  // The starting entry: the first name at or after the search text.
  App.CurrentRef = ref;
  App.CurrentKey = catalogue::BuildKey(found, App.CurrentKeyNr);
  bool matched = Matches(found, text);
  // The walk ends as soon as the key order shows that no entry after this
  // one can match: an entry past the run of keys that begin with the text's
  // bits (see BeginsWithBits), and every entry before the search key, which
  // the walk meets after it wrapped around. That holds only while each
  // record read carries the key of its index entry; once one does not (an
  // index out of step with the data file), the order proves nothing and the
  // walk goes through the whole index as before.
  const int textBits = 6 * static_cast<int>(std::min<size_t>(text.size(), catalogue::FileRecordField::kNameMax));
  bool orderHolds = true;
  auto nothingLaterMatches = [&] {
    if (!(catalogue::BuildKey(found, kNameKey) == key)) orderHolds = false;
    return orderHolds && !BeginsWithBits(key, searchKey, textBits);
  };
  if (!matched && !nothingLaterMatches()) {
    // Walk once through the whole index in name order. Besides coming back
    // to the starting entry, the walk also ends once it has wrapped around
    // and reached the starting entry's place, so that it ends even when
    // another station deleted that entry meanwhile; and when it passes the
    // end of the index a second time, so that it ends even when every entry
    // left sorts before that place (another station cut the catalogue down).
    const isam::KeyString startKey = key;
    const isam::RecordRef startRef = ref;
    bool wrapped = false;
    WalkWatch watch;
    IndexSteps steps(fb, kNameKey);
    steps.StartAfter(startKey, startRef);
    for (;;) {
      if (watch.GivenUp()) return;  // silently, on the starting entry
      const bool passedEnd = !steps.Next(found.bytes, ref, key);
      if (!isam::IsamSuccess) {
        // A lock the operator gave up on ends the search silently; any
        // other failure of a step or a record read is shown, as at the start.
        if (!App.LockBlocked) ShowIsamError(isam::IsamError);
        return;
      }
      if (Matches(found, text)) {
        matched = true;
        break;
      }
      if (nothingLaterMatches()) break;
      if (ref == startRef || (passedEnd && wrapped)) break;
      wrapped = wrapped || passedEnd;
      if (wrapped && CompareEntries(key, ref, startKey, startRef) >= 0) break;
    }
  }
  if (matched) {
    App.CurrentRef = ref;
    App.CurrentKey = catalogue::BuildKey(found, App.CurrentKeyNr);
  } else {
    ShowMessage("No matching record found", true);
  }
}

}  // namespace qelmarn::app
