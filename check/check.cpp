// The integrity check of a fileblock. It opens the fileblock with the
// engine's read-only open (or, when the engine refuses a header value, lays
// the fileblock out by hand with the engine's own header readers, so that
// the refusal can be explained), then:
//
//   1. the DIA file: a pending save log and the form of its records;
//   2. the data file: its header, its size against the slot count, the chain
//      of deleted records from its head (0 ends it), and one streaming pass
//      over every slot that marks the records in use;
//   3. every key: its header, a walk of its tree from the root that visits
//      every page once (item counts, key length bytes, children, depth, the
//      order of all items against the one before), the entries against the
//      records in use, its free list, and the pages neither in the tree nor
//      free;
//   4. with the catalogue's keys: every record in use exactly once in keys 1
//      and 2, each entry's key equal to what BuildKey makes of its record.
//
// Pages are read one at a time with ReadKeyPage into a private image, never
// through the page buffers or the key navigation. Per record slot and per
// page the check keeps a few bits; for the catalogue's keys it compares an
// order-independent sum over (RecordRef, key) of the entries with the same
// sum over the records, and reads the records of a key's entries one by one
// only when the sums differ, to name the entries that do not match.
#include "check/check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "catalogue/filerecord.h"
#include "isam/datafile.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/keystring.h"
#include "isam/pagecache.h"
#include "isam/startup.h"
#include "isam/status.h"
#include "isam/tools.h"
#include "check/diacheck.h"
#include "check/findings.h"

namespace qelmarn::check {

namespace {

using detail::Cat;

// Bytes read at a time when streaming through the data file: large reads,
// but a buffer that stays in the processor's cache.
constexpr size_t kStreamBytes = size_t{1} << 16;
constexpr int kCatalogueKeys = 2;

// An order-independent fingerprint of one index entry (or of what a record
// should be listed as): summed over all entries of a key, two sets of
// (RecordRef, key) agree when the sums do.
uint64_t EntryHash(isam::RecordRef ref, const uint8_t* key, int len) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  const auto u = static_cast<uint32_t>(ref);
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(u >> (8 * i)));
  mix(static_cast<uint8_t>(len));
  for (int i = 0; i < len; ++i) mix(key[i]);
  h ^= h >> 31;
  h *= 0x7fb5d329728ea185ull;
  h ^= h >> 27;
  h *= 0x81dadef4bc2dd44dull;
  h ^= h >> 33;
  return h;
}

// The sign of the 32-bit difference decides between equal keys of a
// duplicates key, as in the engine's item order.
int32_t RefDifference(isam::RecordRef a, isam::RecordRef b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

struct Frame {
  isam::PageRef page = 0;
  int depth = 0;
  int next = 0;   // 0: the left child comes next; i: item i comes next
  int count = 0;
  uint8_t image[isam::kMaxPageImage];
};

class Checker {
 public:
  Checker(const CheckOptions& options, CheckResult& result)
      : options_(options), result_(result), out_(result, options.linesPerKind) {}
  void Run(std::string_view name);

 private:
  // ---- opening -----------------------------------------------------------
  bool Open(std::string_view name);
  bool OpenByHand(const isam::FileBlockPaths& paths, int16_t engineCode);
  void Close();
  void Unreadable(std::string_view name, int16_t code) {
    result_.readable = false;
    result_.failure = Cat("cannot open ", name, ": IsamError ", code);
    result_.failureCode = code;
  }

  // ---- the data file -------------------------------------------------------
  void CheckDataHeader();
  void CheckDataFile();
  void FollowDeletedChain();
  void StreamRecords();

  // ---- the keys ------------------------------------------------------------
  struct KeyState {
    int k = 0;
    int32_t limit = 0;         // pages 1..limit exist in the header and in the file
    bool catalogue = false;    // key 1 or 2 of the catalogue, compared with the records
    std::vector<bool> inTree;  // per page: reached by the walk
    std::vector<bool> listed;  // per record slot: listed in this key (catalogue keys)
    uint64_t entrySum = 0;
    bool havePrevious = false;
    isam::RecordRef prevRef = 0;
    uint8_t prevLen = 0;
    uint8_t prevKey[isam::kMaxKeyLength] = {};
    int firstLeafDepth = 0;
  };
  void CheckKey(int k);
  bool CheckKeyHeader(KeyState& ks);
  // exact: the second walk of a catalogue key, which only reads each entry's
  // record and compares keys; it reports nothing else.
  void WalkTree(KeyState& ks, bool exact);
  void EnterPage(KeyState& ks, Frame* stack, isam::PageRef page, isam::PageRef from, int fromItem, int depth, bool exact,
                 bool* pushed);
  void ReportDamagedPage(const KeyState& ks, isam::PageRef page, const uint8_t* image);
  void VisitItem(KeyState& ks, isam::PageRef page, int i, const uint8_t* item);
  void CompareWithRecord(const KeyState& ks, isam::PageRef page, int i, const uint8_t* item);
  void FollowFreeList(KeyState& ks, std::vector<bool>& free);

  std::string KeyName(int k) const { return Cat("key ", k); }
  void Add(int scope, Kind kind, std::string text) { out_.Add(scope, kind, std::move(text)); }

  const CheckOptions& options_;
  CheckResult& result_;
  detail::Findings out_;

  isam::FileBlock* fb_ = nullptr;
  bool byEngine_ = false;
  bool indexOpen_ = false;  // the hand-made fileblock opened its index file
  int usableKeys_ = 0;      // keys 1..usableKeys_ have a known layout
  int16_t engineCode_ = 0;  // why the engine refused, 0 when it opened
  uint8_t indexState_ = 0;
  int64_t indexSize_ = 0;

  bool dataUsable_ = false;   // the header describes slots that can be found
  bool crossCheck_ = false;   // entries can be checked against the records
  int32_t slotsInFile_ = 0;   // record slots 1..slotsInFile_ are counted and whole in the file
  bool chainBroken_ = false;
  std::vector<bool> notInUse_;  // per slot 0..slotsInFile_: deleted, or not a record in use
  uint64_t recordSum_[kCatalogueKeys + 1] = {};
  // The record an entry is compared with; the bytes beyond a short record
  // stay zero.
  std::unique_ptr<catalogue::FileRecord> record_;
  bool catalogueKeys_ = false;  // --keys-of-allfiles with records long enough to hold the fields
};

// ---- opening -------------------------------------------------------------

bool Checker::Open(std::string_view name) {
  isam::FileBlock* fb = nullptr;
  isam::DiaFound dia = isam::DiaFound::kNone;
  isam::OpenFileBlockReadOnly(fb, name, &dia);
  if (isam::IsamSuccess) {
    fb_ = fb;
    byEngine_ = true;
    usableKeys_ = fb->keyCount;
    return true;
  }
  const int16_t code = isam::IsamError;
  isam::ClearIsamStatus();
  switch (code) {
    case isam::kTooManyKeys:
    case isam::kDataHeaderDefective:
    case isam::kIndexDefective:
    case isam::kPageSizeNotWhole:
    case isam::kKeyLengthOutOfRange:
      // A header value the engine refuses: read the headers by hand, so
      // that the findings say which one.
      if (OpenByHand(isam::FileBlockPathsOf(name), code)) return true;
      break;
    default:
      break;
  }
  Unreadable(name, code);
  return false;
}

bool Checker::OpenByHand(const isam::FileBlockPaths& paths, int16_t engineCode) {
  auto* fb = new (std::nothrow) isam::FileBlock;
  if (!fb) return false;
  fb->readOnly = true;
  isam::MakeDosFile(fb->data, paths.data);
  isam::MakeDosFile(fb->index, paths.index);
  isam::MakeDosFile(fb->dia, paths.dia);
  auto give_up = [&] {
    if (indexOpen_) isam::CloseDosFile(fb->index);
    if (fb->data.handle != platform::kNoHandle) isam::CloseDosFile(fb->data);
    isam::FreeKeyDescriptors(fb);
    delete fb;
    indexOpen_ = false;
    isam::ClearIsamStatus();
    return false;
  };
  if (!isam::OpenDosFile(fb->data, false, isam::DosOpenKind::kReadOnly)) return give_up();
  if (!isam::ReadDataHeader(fb, &indexState_)) return give_up();
  engineCode_ = engineCode;
  usableKeys_ = 0;
  if (fb->keyCount >= 0 && fb->keyCount <= isam::kMaxKeys) {
    if (!isam::AllocateKeyDescriptors(fb, fb->keyCount)) return give_up();
    if (fb->keyCount > 0) {
      if (!isam::OpenDosFile(fb->index, false, isam::DosOpenKind::kReadOnly)) return give_up();
      indexOpen_ = true;
    }
    // The key layout as the engine sets it up; a key whose page size gives
    // no key length leaves every page of every key without a place.
    int32_t r = 0;
    bool placed = true;
    for (int k = 1; k <= fb->keyCount && placed; ++k) {
      isam::KeyDescriptor& kd = fb->keys[k];
      kd.slotOffset = r;
      if (!isam::ReadKeyHeader(fb, k)) {
        Add(k, Kind::kKeyHeader, Cat(KeyName(k), ": header cannot be read: IsamError ", isam::IsamError,
                                     "; no page of any key can be placed"));
        isam::ClearIsamStatus();
        placed = false;
        break;
      }
      const int64_t body = int64_t{kd.pageSize} - 6;
      const int64_t length = body / isam::kMaxItemsPerPage - 9;
      if (body % isam::kMaxItemsPerPage != 0 || length < 1 || length > isam::kMaxKeyLength) {
        Add(k, Kind::kKeyHeader,
            body % isam::kMaxItemsPerPage != 0
                ? Cat(KeyName(k), ": header: page size ", kd.pageSize, " is not 6 + 62 * m; no page of any key can be placed")
                : Cat(KeyName(k), ": header: page size ", kd.pageSize, " gives key length ", length,
                      ", outside 1..30; no page of any key can be placed"));
        placed = false;
        break;
      }
      kd.keyLength = static_cast<uint8_t>(length);
      r += kd.pageSize;
    }
    if (placed) {
      fb->indexRecordLength = r;
      usableKeys_ = fb->keyCount;
    }
  }
  fb_ = fb;
  byEngine_ = false;
  return true;
}

void Checker::Close() {
  if (!fb_) return;
  if (byEngine_) {
    isam::CloseFileBlock(fb_);
  } else {
    if (indexOpen_) isam::CloseDosFile(fb_->index);
    isam::CloseDosFile(fb_->data);
    isam::FreeKeyDescriptors(fb_);
    delete fb_;
  }
  fb_ = nullptr;
  isam::ClearIsamStatus();
}

// ---- the data file -------------------------------------------------------

void Checker::CheckDataHeader() {
  const isam::DataHeader& h = fb_->header;
  const bool lengthOk = h.recLen >= 4 && h.recLen <= isam::kMaxRecordLength;
  if (!lengthOk) Add(0, Kind::kDataHeader, Cat("data: header: record length ", h.recLen, " outside 4..", isam::kMaxRecordLength));
  if (h.slotCount < 0) Add(0, Kind::kDataHeader, Cat("data: header: slot count ", h.slotCount, " is negative"));
  if (h.deletedCount < 0) {
    Add(0, Kind::kDataHeader, Cat("data: header: deleted count ", h.deletedCount, " is negative"));
  } else if (h.slotCount >= 0 && h.deletedCount > h.slotCount) {
    Add(0, Kind::kDataHeader,
        Cat("data: header: deleted count ", h.deletedCount, " above the slot count ", h.slotCount));
  }
  if (fb_->keyCount < 0 || fb_->keyCount > isam::kMaxKeys) {
    Add(0, Kind::kDataHeader, Cat("data: header: key count ", int{fb_->keyCount}, " outside 0..", isam::kMaxKeys));
  }
  if (indexState_ != 0) {
    Add(0, Kind::kDataHeader, Cat("data: header: index state ", int{indexState_}, ": the index is marked not usable"));
  }
  if (lengthOk && h.recLen < static_cast<int32_t>(isam::kDataHeaderSize)) {
    Add(0, Kind::kDataHeader, Cat("data: header: record length ", h.recLen, " is shorter than the ", isam::kDataHeaderSize,
                                  "-byte header, which runs on into the first record slots"));
  }
  dataUsable_ = lengthOk && h.slotCount >= 0;
  catalogueKeys_ = options_.keysOfAllfiles;
  if (options_.keysOfAllfiles && lengthOk && h.recLen < catalogue::kFileRecordFieldsEnd) {
    Add(0, Kind::kDataHeader, Cat("data: header: record length ", h.recLen, " is shorter than the ",
                                  catalogue::kFileRecordFieldsEnd, " bytes of a file record"));
  }
  if (options_.keysOfAllfiles && fb_->keyCount >= 0 && fb_->keyCount < kCatalogueKeys) {
    Add(0, Kind::kDataHeader, Cat("data: header: the catalogue has keys 1 and 2, this fileblock ",
                                  int{fb_->keyCount}, " keys"));
  }
}

void Checker::CheckDataFile() {
  if (!dataUsable_) return;
  const isam::DataHeader& h = fb_->header;
  int64_t size = 0;
  if (!isam::DosFileSize(fb_->data, size)) {
    Add(0, Kind::kReadError, Cat("data: size cannot be read: IsamError ", isam::IsamError));
    isam::ClearIsamStatus();
    return;
  }
  const int64_t need = (int64_t{h.slotCount} + 1) * h.recLen;
  // Whole slots beyond the count are sound: a station writes the records of
  // an add into their slots before its save log and the header, so a change
  // that never finished leaves them there, pointed at by nothing, and the
  // next add writes over them.
  if (size < need) {
    Add(0, Kind::kDataSize, Cat("data: file is ", size, " bytes, the header's ", h.slotCount, " slots of ", h.recLen,
                                " bytes need ", need));
  } else if (size % h.recLen != 0) {
    Add(0, Kind::kDataSize, Cat("data: file ends with a partial slot of ", size % h.recLen, " bytes"));
  }
  slotsInFile_ = static_cast<int32_t>(std::clamp<int64_t>(size / h.recLen - 1, 0, h.slotCount));
  notInUse_.assign(static_cast<size_t>(slotsInFile_) + 1, false);
  notInUse_[0] = true;
  FollowDeletedChain();
  crossCheck_ = true;
  StreamRecords();
}

void Checker::FollowDeletedChain() {
  const isam::DataHeader& h = fb_->header;
  int64_t length = 0;
  // The chain ends with 0 or -1: which one is the writing program's choice.
  for (isam::RecordRef r = h.firstDeleted; r != 0 && r != -1;) {
    if (r < 1 || r > slotsInFile_) {
      Add(0, Kind::kDeletedChain, Cat("data: deleted chain: slot ", r, " outside the file"));
      chainBroken_ = true;
      break;
    }
    if (notInUse_[static_cast<size_t>(r)]) {
      Add(0, Kind::kDeletedChain, Cat("data: deleted chain: cycle at slot ", r));
      chainBroken_ = true;
      break;
    }
    notInUse_[static_cast<size_t>(r)] = true;
    ++length;
    uint8_t link[4];
    if (!isam::ReadBlock(fb_->data, isam::RecordPosition(fb_, r), 4, link)) {
      Add(0, Kind::kReadError, Cat("data: deleted chain: slot ", r, " cannot be read: IsamError ", isam::IsamError));
      isam::ClearIsamStatus();
      chainBroken_ = true;
      break;
    }
    r = isam::Get32(link);
  }
  if (!chainBroken_ && length != h.deletedCount) {
    Add(0, Kind::kDeletedChain, Cat("data: deleted chain holds ", length, " slots, the header counts ", h.deletedCount));
  }
}

void Checker::StreamRecords() {
  const int32_t recLen = fb_->header.recLen;
  const int32_t perRead = static_cast<int32_t>(std::max<size_t>(1, kStreamBytes / static_cast<size_t>(recLen)));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(perRead) * static_cast<size_t>(recLen)]);
  if (!buf) {
    Add(0, Kind::kReadError, "data: no memory to read the records");
    crossCheck_ = false;
    return;
  }
  // The record fields beyond a short record stay zero, as GetRecord leaves them.
  auto rec = std::make_unique<catalogue::FileRecord>();
  const size_t fields = static_cast<size_t>(std::min(recLen, catalogue::kFileRecordFieldsEnd));
  for (int64_t first = 1; first <= slotsInFile_;) {
    const int64_t n = std::min<int64_t>(perRead, slotsInFile_ - first + 1);
    if (!isam::ReadBlock(fb_->data, first * recLen, static_cast<uint32_t>(n * recLen), buf.get())) {
      Add(0, Kind::kReadError, Cat("data: records from slot ", first, " cannot be read: IsamError ", isam::IsamError,
                                   "; entries are not checked against the records"));
      isam::ClearIsamStatus();
      crossCheck_ = false;
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* slot = buf.get() + i * recLen;
      const auto r = static_cast<size_t>(first + i);
      if (notInUse_[r]) continue;
      // A slot that shares its first bytes with the header (a record length
      // below 21) shows header bytes as its state; the header finding
      // stands for it.
      const bool underHeader = static_cast<int64_t>(r) * recLen < static_cast<int64_t>(isam::kDataHeaderSize);
      const int32_t state = underHeader ? 0 : isam::Get32(slot);
      if (state != 0) {
        // With a broken chain, the slots it did not reach would all show up
        // here; the chain's own finding stands for them.
        if (!chainBroken_) {
          Add(0, Kind::kStrayDeleted,
              Cat("data: slot ", r, " has record state ", state, " but is not on the deleted chain"));
        }
        notInUse_[r] = true;
        continue;
      }
      if (catalogueKeys_) {
        std::memcpy(rec->bytes, slot, fields);
        for (int k = 1; k <= kCatalogueKeys; ++k) {
          isam::KeyString key = catalogue::BuildKey(*rec, k);
          recordSum_[k] += EntryHash(static_cast<isam::RecordRef>(r), key.ch, key.len);
        }
      }
    }
    first += n;
  }
}

// ---- the keys ------------------------------------------------------------

bool Checker::CheckKeyHeader(KeyState& ks) {
  const int k = ks.k;
  const isam::KeyDescriptor& kd = fb_->keys[k];
  const std::string key = KeyName(k);
  const int64_t R = fb_->indexRecordLength;
  int64_t pagesInFile = 0;
  if (R > 0 && indexSize_ > kd.slotOffset) pagesInFile = (indexSize_ - kd.slotOffset - 1) / R;
  bool walkable = true;
  if (kd.pageSlots < 0) {
    Add(k, Kind::kKeyHeader, Cat(key, ": header: page slot count ", kd.pageSlots, " is negative"));
    walkable = false;
  } else if (kd.pageSlots > pagesInFile) {
    Add(k, Kind::kKeyHeader,
        Cat(key, ": header: ", kd.pageSlots, " page slots, but the index file ends after page ", pagesInFile));
  }
  ks.limit = static_cast<int32_t>(std::clamp<int64_t>(std::min<int64_t>(kd.pageSlots, pagesInFile), 0, INT32_MAX));
  if (kd.root < 0 || (kd.pageSlots >= 0 && kd.root > kd.pageSlots)) {
    Add(k, Kind::kKeyHeader, Cat(key, ": header: root page ", kd.root, " outside the ", kd.pageSlots, " page slots"));
    walkable = false;
  }
  if (kd.firstFree < 0 || (kd.pageSlots >= 0 && kd.firstFree > kd.pageSlots)) {
    Add(k, Kind::kKeyHeader,
        Cat(key, ": header: first free page ", kd.firstFree, " outside the ", kd.pageSlots, " page slots"));
  }
  if (kd.freePages < 0) {
    Add(k, Kind::kKeyHeader, Cat(key, ": header: free page count ", kd.freePages, " is negative"));
  } else if (kd.pageSlots >= 0 && kd.freePages > kd.pageSlots) {
    Add(k, Kind::kKeyHeader,
        Cat(key, ": header: free page count ", kd.freePages, " above the ", kd.pageSlots, " page slots"));
  }
  if (catalogueKeys_ && k <= kCatalogueKeys) {
    const int want = k == 1 ? catalogue::kNameKeyLength : catalogue::kAreaKeyLength;
    if (kd.keyLength != want) {
      Add(k, Kind::kKeyShape, Cat(key, ": key length ", int{kd.keyLength}, ", the catalogue's key ", k, " has ", want));
    } else {
      ks.catalogue = crossCheck_;
    }
  }
  return walkable;
}

void Checker::CheckKey(int k) {
  KeyState ks;
  ks.k = k;
  const bool walkable = CheckKeyHeader(ks);
  ks.inTree.assign(static_cast<size_t>(ks.limit) + 1, false);
  if (ks.catalogue) ks.listed.assign(static_cast<size_t>(slotsInFile_) + 1, false);
  if (walkable) WalkTree(ks, false);
  std::vector<bool> free(static_cast<size_t>(ks.limit) + 1, false);
  FollowFreeList(ks, free);
  for (int32_t p = 1; p <= ks.limit; ++p) {
    if (!ks.inTree[static_cast<size_t>(p)] && !free[static_cast<size_t>(p)]) {
      Add(k, Kind::kLostPage, Cat(KeyName(k), ": page ", p, " lost: neither in the tree nor free"));
    }
  }
  if (!ks.catalogue) return;
  for (int32_t r = 1; r <= slotsInFile_; ++r) {
    if (!notInUse_[static_cast<size_t>(r)] && !ks.listed[static_cast<size_t>(r)]) {
      Add(k, Kind::kRecordMissing, Cat(KeyName(k), ": record ", r, " missing"));
    }
  }
  // The sums agree when every record in use is listed once under its own
  // key; otherwise the entries are read against their records one by one.
  if (walkable && ks.entrySum != recordSum_[k]) {
    KeyState again;
    again.k = k;
    again.limit = ks.limit;
    again.catalogue = true;
    again.inTree.assign(static_cast<size_t>(ks.limit) + 1, false);
    WalkTree(again, true);
  }
}

void Checker::WalkTree(KeyState& ks, bool exact) {
  const isam::PageRef root = fb_->keys[ks.k].root;
  if (root == 0) return;
  std::unique_ptr<Frame[]> stack(new (std::nothrow) Frame[isam::kMaxTreeDepth]);
  if (!stack) {
    Add(ks.k, Kind::kReadError, Cat(KeyName(ks.k), ": no memory to walk the tree"));
    return;
  }
  int top = 0;  // frames 1..top are in use, stack[top - 1] the deepest
  bool pushed = false;
  EnterPage(ks, stack.get(), root, 0, 0, 1, exact, &pushed);
  if (pushed) top = 1;
  while (top > 0) {
    Frame& f = stack[static_cast<size_t>(top - 1)];
    if (f.next > f.count) {
      --top;
      continue;
    }
    isam::PageRef child = 0;
    const int at = f.next++;
    if (at == 0) {
      child = isam::PageLeftChild(f.image);
    } else {
      const uint8_t* item = isam::PageItem(f.image, at);
      if (exact) {
        CompareWithRecord(ks, f.page, at, item);
      } else {
        VisitItem(ks, f.page, at, item);
      }
      child = isam::ItemChild(item);
    }
    if (child != 0) {
      EnterPage(ks, stack.get(), child, f.page, at, f.depth + 1, exact, &pushed);
      if (pushed) ++top;
    }
  }
}

void Checker::EnterPage(KeyState& ks, Frame* stack, isam::PageRef page, isam::PageRef from, int fromItem, int depth, bool exact,
                        bool* pushed) {
  *pushed = false;
  const int k = ks.k;
  const std::string key = KeyName(k);
  auto report = [&](Kind kind, std::string text) {
    if (!exact) Add(k, kind, std::move(text));
  };
  if (page < 1 || page > ks.limit) {
    // A root outside the pages is the header's finding.
    if (from != 0) {
      report(Kind::kChildOutside,
             Cat(key, ": page ", from, ": ", fromItem == 0 ? std::string("left child") : Cat("item ", fromItem, ": child"),
                 " page ", page, " outside pages 1..", ks.limit));
    }
    return;
  }
  if (ks.inTree[static_cast<size_t>(page)]) {
    report(Kind::kPageTwice, Cat(key, ": page ", page, " reached twice (again from page ", from, ")"));
    return;
  }
  ks.inTree[static_cast<size_t>(page)] = true;
  if (depth > isam::kMaxTreeDepth) {
    report(Kind::kTooDeep, Cat(key, ": page ", page, ": deeper than ", isam::kMaxTreeDepth, " levels"));
    return;
  }
  Frame& f = stack[depth - 1];
  if (!isam::ReadKeyPage(fb_, k, page, f.image)) {
    if (isam::IsamError == isam::kIndexPageDamaged) {
      if (!exact) ReportDamagedPage(ks, page, f.image);
    } else {
      report(Kind::kPageUnreadable, Cat(key, ": page ", page, ": cannot be read: IsamError ", isam::IsamError,
                                        isam::IsamError == isam::kShortRead ? " (the index file ends inside it)" : ""));
    }
    isam::ClearIsamStatus();
    return;
  }
  f.page = page;
  f.depth = depth;
  f.next = 0;
  f.count = isam::PageItemCount(f.image);
  int withChild = isam::PageLeftChild(f.image) != 0 ? 1 : 0;
  for (int i = 1; i <= f.count; ++i) withChild += isam::ItemChild(isam::PageItem(f.image, i)) != 0 ? 1 : 0;
  if (withChild == 0) {
    if (ks.firstLeafDepth == 0) {
      ks.firstLeafDepth = depth;
    } else if (depth != ks.firstLeafDepth) {
      report(Kind::kLeafDepth, Cat(key, ": page ", page, ": leaf at depth ", depth, ", the first leaf at depth ",
                                   ks.firstLeafDepth));
    }
  } else if (withChild != f.count + 1) {
    report(Kind::kPageDamaged, Cat(key, ": page ", page, ": leaf and inner children mixed"));
  }
  *pushed = true;
}

void Checker::ReportDamagedPage(const KeyState& ks, isam::PageRef page, const uint8_t* image) {
  // ReadKeyPage refuses the item count before it unpacks, and the key
  // lengths and children after: with a usable count the image is unpacked.
  const std::string at = Cat(KeyName(ks.k), ": page ", page, ": ");
  const int L = fb_->keys[ks.k].keyLength;
  const uint16_t c = isam::PageItemCount(image);
  if (c < 1 || c > isam::kMaxItemsPerPage) {
    Add(ks.k, Kind::kPageDamaged, Cat(at, "item count ", c, " outside 1..", isam::kMaxItemsPerPage));
    return;
  }
  if (isam::PageLeftChild(image) < 0) {
    Add(ks.k, Kind::kPageDamaged, Cat(at, "negative left child ", isam::PageLeftChild(image)));
    return;
  }
  for (int i = 1; i <= c; ++i) {
    const uint8_t* item = isam::PageItem(image, i);
    if (isam::ItemKeyLength(item) > L) {
      Add(ks.k, Kind::kPageDamaged, Cat(at, "item ", i, ": key length ", int{isam::ItemKeyLength(item)}, " above ", L));
      return;
    }
    if (isam::ItemChild(item) < 0) {
      Add(ks.k, Kind::kPageDamaged, Cat(at, "item ", i, ": negative child page ", isam::ItemChild(item)));
      return;
    }
  }
  Add(ks.k, Kind::kPageDamaged, Cat(at, "damaged (IsamError ", isam::kIndexPageDamaged, ")"));
}

void Checker::VisitItem(KeyState& ks, isam::PageRef page, int i, const uint8_t* item) {
  const int k = ks.k;
  const uint8_t len = isam::ItemKeyLength(item);
  const uint8_t* bytes = isam::ItemKeyBytes(item);
  const isam::RecordRef ref = isam::ItemRef(item);
  if (ks.havePrevious) {
    const int c = isam::CompareKeyBytes(ks.prevKey, ks.prevLen, bytes, len);
    if (c > 0 || (c == 0 && fb_->keys[k].duplicates && RefDifference(ref, ks.prevRef) <= 0)) {
      Add(k, Kind::kOrder, Cat(KeyName(k), ": page ", page, ": items out of order at ", i));
    } else if (c == 0 && !fb_->keys[k].duplicates) {
      Add(k, Kind::kOrder, Cat(KeyName(k), ": page ", page, ": item ", i,
                               " repeats the key before it on a key without duplicates"));
    }
  }
  ks.havePrevious = true;
  ks.prevRef = ref;
  ks.prevLen = len;
  std::memcpy(ks.prevKey, bytes, len);

  if (!crossCheck_) return;
  if (ref < 1 || ref > slotsInFile_) {
    Add(k, Kind::kEntryOutside, Cat(KeyName(k), ": page ", page, ": item ", i, " points at slot ", ref, " outside the file"));
    return;
  }
  if (notInUse_[static_cast<size_t>(ref)]) {
    Add(k, Kind::kEntryDeleted, Cat(KeyName(k), ": page ", page, ": item ", i, " points at deleted slot ", ref));
    return;
  }
  if (!ks.catalogue) return;
  if (ks.listed[static_cast<size_t>(ref)]) {
    Add(k, Kind::kRecordTwice, Cat(KeyName(k), ": record ", ref, " listed twice (again at page ", page, " item ", i, ")"));
    return;
  }
  ks.listed[static_cast<size_t>(ref)] = true;
  ks.entrySum += EntryHash(ref, bytes, len);
}

void Checker::CompareWithRecord(const KeyState& ks, isam::PageRef page, int i, const uint8_t* item) {
  const isam::RecordRef ref = isam::ItemRef(item);
  if (ref < 1 || ref > slotsInFile_ || notInUse_[static_cast<size_t>(ref)]) return;
  if (!record_) record_ = std::make_unique<catalogue::FileRecord>();
  catalogue::FileRecord* rec = record_.get();
  const uint32_t fields = static_cast<uint32_t>(std::min(fb_->header.recLen, catalogue::kFileRecordFieldsEnd));
  if (!isam::ReadBlock(fb_->data, isam::RecordPosition(fb_, ref), fields, rec->bytes)) {
    Add(ks.k, Kind::kReadError, Cat(KeyName(ks.k), ": record ", ref, " cannot be read: IsamError ", isam::IsamError));
    isam::ClearIsamStatus();
    return;
  }
  const isam::KeyString want = catalogue::BuildKey(*rec, ks.k);
  if (isam::CompareKeyBytes(want.ch, want.len, isam::ItemKeyBytes(item), isam::ItemKeyLength(item)) != 0) {
    Add(ks.k, Kind::kKeyMismatch, Cat(KeyName(ks.k), ": page ", page, ": item ", i, ": key does not match record ", ref));
  }
}

void Checker::FollowFreeList(KeyState& ks, std::vector<bool>& free) {
  const int k = ks.k;
  const isam::KeyDescriptor& kd = fb_->keys[k];
  const std::string key = KeyName(k);
  if (kd.firstFree < 0 || (kd.pageSlots >= 0 && kd.firstFree > kd.pageSlots)) return;  // the header's finding
  int64_t length = 0;
  for (isam::PageRef p = kd.firstFree; p != 0;) {
    if (p < 1 || p > ks.limit) {
      Add(k, Kind::kFreeList, Cat(key, ": free list: page ", p, " outside pages 1..", ks.limit));
      return;
    }
    if (free[static_cast<size_t>(p)]) {
      Add(k, Kind::kFreeList, Cat(key, ": free list: cycle at page ", p));
      return;
    }
    if (ks.inTree[static_cast<size_t>(p)]) {
      Add(k, Kind::kFreeList, Cat(key, ": free list: page ", p, " is also in the tree"));
      return;
    }
    free[static_cast<size_t>(p)] = true;
    ++length;
    uint8_t link[4];
    if (!isam::ReadBlock(fb_->index, isam::PagePosition(fb_, k, p), 4, link)) {
      Add(k, Kind::kReadError, Cat(key, ": free list: page ", p, " cannot be read: IsamError ", isam::IsamError));
      isam::ClearIsamStatus();
      return;
    }
    p = isam::Get32(link);
  }
  if (length != kd.freePages) {
    Add(k, Kind::kFreeList, Cat(key, ": free list holds ", length, " pages, the header counts ", kd.freePages));
  }
}

// ---- the whole check -----------------------------------------------------

void Checker::Run(std::string_view name) {
  if (!Open(name)) return;
  result_.readable = true;
  const isam::FileBlockPaths paths = isam::FileBlockPathsOf(name);

  // The DIA file first: a pending save log explains much of what follows.
  int keyLengths[isam::kMaxKeys + 1] = {};
  const int keyCount = fb_->keyCount >= 0 && fb_->keyCount <= isam::kMaxKeys ? fb_->keyCount : -1;
  for (int k = 1; k <= usableKeys_; ++k) keyLengths[k] = fb_->keys[k].keyLength;
  detail::CheckDiaFile(paths.dia, keyCount, keyLengths, out_);

  CheckDataHeader();
  CheckDataFile();

  if (usableKeys_ > 0 && !isam::DosFileSize(fb_->index, indexSize_)) {
    Add(0, Kind::kReadError, Cat("index: size cannot be read: IsamError ", isam::IsamError));
    isam::ClearIsamStatus();
  } else {
    for (int k = 1; k <= usableKeys_; ++k) CheckKey(k);
  }

  // Whatever the engine refused must show in a finding.
  if (engineCode_ != 0 && result_.problems == 0) {
    Add(0, Kind::kRefused, Cat("fileblock: the engine refuses to open it: IsamError ", engineCode_));
  }
  Close();
}

}  // namespace

CheckResult CheckFileBlock(std::string_view name, const CheckOptions& options) {
  CheckResult result;
  const bool startedHere = !isam::Engine.Started;
  if (startedHere) {
    isam::InitIsam(isam::kNetSingleUser);
    if (!isam::IsamSuccess) {
      result.failure = Cat("the engine does not start: IsamError ", isam::IsamError);
      result.failureCode = isam::IsamError;
      return result;
    }
  }
  {
    Checker checker(options, result);
    checker.Run(name);
  }
  if (result.readable) {
    detail::Findings(result, options.linesPerKind).Finish();
  }
  if (startedHere) {
    isam::ExitIsam();
    isam::ClearIsamStatus();
  }
  return result;
}

std::string FormatReport(const CheckResult& result) {
  std::string s;
  for (const Finding& f : result.lines) s += f.text + "\n";
  for (const std::string& o : result.omitted) s += o + "\n";
  s += result.problems == 0 ? std::string("ok") : Cat(result.problems, " problems");
  s += "\n";
  return s;
}

int ExitCode(const CheckResult& result) {
  if (!result.readable) return 2;
  return result.problems == 0 ? 0 : 1;
}

}  // namespace qelmarn::check
