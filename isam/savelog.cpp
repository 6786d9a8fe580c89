// Save log replay. The log's records: docs/FORMAT.md, "The save log". In
// short: from offset 1 of the DIA file, records each opened by a 16-bit word
// T: a page record (T = 1..62 items of key k, its PageRef and left child), a
// header record (T = 1000: descriptor d, a 26-byte header image, a free-list
// link, -2 = none) and the end record (T = 2000). L(k) is the key length
// derived when the fileblock opened; a page goes to disk as its count, its
// left child and its items, 6 + c * (L + 9) bytes at N * R + O(k).
//
// A log is applied whole or not at all. The program that writes it writes
// the whole log, up to its end record, before it changes anything of the
// data or index file that a reader reaches (the records of an add go first
// into slots beyond the slot count, where nothing points at them); a log
// without its end record (the writer stopped, or its disk filled, while it
// wrote the log) therefore belongs to a change that was never begun on the
// files. The replay reads and checks every record first and writes nothing
// unless the log is complete: an unfinished log is discarded (reset) and the
// files stay as they are. Applying a complete log again after an
// interruption gives the same files, since every record is a whole image.
//
// Records that could only come from a damaged log refuse the whole log
// (10180, the log stays) before anything is written: an unknown record word,
// a key number outside 1..n, a descriptor above n, a page number below 1
// (page 0 is the record of the key headers), a data header image with
// another key count than the open fileblock's or one that cannot describe a
// real file, a key header image whose page size is not the key's or that
// holds a negative count or page reference, and a free-list link for a slot
// outside the image's slots: any of these would change the layout under the
// open descriptors, write outside the fileblock's records and pages, or
// leave headers that no open would accept.
#include "isam/savelog.h"

#include <cstring>
#include <memory>
#include <string>

#include "isam/bytes.h"
#include "isam/datafile.h"
#include "isam/diafile.h"
#include "isam/indexfile.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/pagecache.h"
#include "isam/status.h"
#include "platform/files/dos.h"
#include "platform/files/fileserver.h"

namespace qelmarn::isam {

namespace {

constexpr uint16_t kHeaderRecord = kSaveLogHeaderRecord;
constexpr uint16_t kEndRecord = kSaveLogEndRecord;
constexpr int32_t kNoFreeLink = kSaveLogNoFreeLink;
constexpr uint16_t kHeaderRecordSize = 32;

// A walk through the log either only reads and checks its records, or
// applies them to the files.
enum class Pass { kCheck, kApply };

enum class Outcome { kGoOn, kLogEnded, kCut, kFailed };

// The log as the check pass read it, kept for the apply pass while it is not
// longer than kLimit: the apply pass then applies the very bytes that were
// checked, without reading the log again.
struct KeptLog {
  static constexpr size_t kLimit = 32u << 20;
  std::string bytes;
  bool whole = true;  // every byte read so far is in bytes
};

// The log read in large pieces (a file server answers each request in a
// round trip): several reads of the next bytes go out together, as plain
// reads of one batch, and are handed out a record's field at a time. With
// keep, what is read is kept there; with fromKept, the bytes come from
// there instead of the file.
class LogReader {
 public:
  LogReader(FileBlock* fb, KeptLog* keep, const KeptLog* fromKept) : fb_(fb), keep_(keep), fromKept_(fromKept) {}
  // The next count bytes of the log. The log's end inside them means the
  // log ends inside a record.
  Outcome Read(void* buffer, uint16_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      if (next_ == filled_) {
        if (atEnd_) return Outcome::kCut;
        if (!Refill()) return Outcome::kFailed;
        if (filled_ == 0) return Outcome::kCut;
      }
      const size_t n = count < filled_ - next_ ? count : filled_ - next_;
      std::memcpy(out, piece_ + next_, n);
      out += n;
      next_ += n;
      count = static_cast<uint16_t>(count - n);
    }
    return Outcome::kGoOn;
  }

 private:
  static constexpr size_t kPart = 64 * 1024;
  static constexpr size_t kParts = 8;

  // The next piece from the log's position on, in as many parts as the
  // file's length asks for (at least one). A part that ends short is the
  // log's end; a part that failed ends the piece before it, and fails the
  // read when it is the first.
  bool Refill() {
    if (fromKept_) {
      const size_t at = static_cast<size_t>(pos_ - 1);
      const size_t left = fromKept_->bytes.size() - at;
      next_ = 0;
      filled_ = left < sizeof piece_ ? left : sizeof piece_;
      std::memcpy(piece_, fromKept_->bytes.data() + at, filled_);
      atEnd_ = filled_ == left;
      pos_ += static_cast<int64_t>(filled_);
      return true;
    }
    if (!ReadParts()) return false;
    if (keep_ && keep_->whole) {
      if (keep_->bytes.size() + filled_ <= KeptLog::kLimit) {
        keep_->bytes.append(reinterpret_cast<const char*>(piece_), filled_);
      } else {
        keep_->whole = false;
        keep_->bytes.clear();
        keep_->bytes.shrink_to_fit();
      }
    }
    return true;
  }

  bool ReadParts() {
    if (size_ < 0 && !DosFileSize(fb_->dia, size_)) return false;
    size_t wanted = 1;
    if (size_ > pos_) {
      const auto left = static_cast<uint64_t>(size_ - pos_);
      wanted = left >= kParts * kPart ? kParts : static_cast<size_t>((left + kPart - 1) / kPart);
    }
    platform::LockedRead parts[kParts];
    for (size_t i = 0; i < wanted; ++i) {
      parts[i].pos = pos_ + static_cast<int64_t>(i * kPart);
      parts[i].buf = piece_ + i * kPart;
      parts[i].count = kPart;
    }
    next_ = filled_ = 0;
    if (!LockedReadsDosFile(fb_->dia, parts, wanted)) return false;
    for (size_t i = 0; i < wanted; ++i) {
      if (parts[i].error != 0) {
        if (i > 0) break;
        SetIsamError(kDosError);
        return false;
      }
      filled_ += parts[i].done;
      if (parts[i].done < kPart) {
        atEnd_ = true;
        break;
      }
    }
    pos_ += static_cast<int64_t>(filled_);
    return true;
  }

  FileBlock* fb_;
  KeptLog* keep_;
  const KeptLog* fromKept_;
  uint8_t piece_[kParts * kPart];
  int64_t pos_ = 1;  // the log starts behind the marker byte
  int64_t size_ = -1;  // the DIA file's length, once asked
  size_t next_ = 0, filled_ = 0;
  bool atEnd_ = false;
};

Outcome PageRecord(FileBlock* fb, LogReader& log, uint16_t count, Pass pass) {
  uint8_t head[4];
  if (Outcome o = log.Read(head, sizeof head); o != Outcome::kGoOn) return o;
  int k = Get16(head);
  if (k < 1 || k > fb->keyCount) return Outcome::kFailed;
  const KeyDescriptor& key = fb->keys[k];
  // Applied, the page is staged in the least recently used buffer, in disk
  // form; checked, it is read into a buffer of its own and goes nowhere.
  uint8_t scratch[kMaxPageImage];
  uint8_t* page = pass == Pass::kApply ? BorrowLruBuffer() : scratch;
  if (page == nullptr) return Outcome::kFailed;
  auto items = static_cast<uint16_t>(count * (key.keyLength + 9));
  if (6u + items > kMaxPageImage) return Outcome::kFailed;
  if (Outcome o = log.Read(page + 6, items); o != Outcome::kGoOn) return o;
  uint8_t tail[8];
  if (Outcome o = log.Read(tail, sizeof tail); o != Outcome::kGoOn) return o;
  PageRef n = Get32(tail);
  if (n < 1) return Outcome::kFailed;
  if (pass == Pass::kCheck) return Outcome::kGoOn;
  Put16(page, count);
  std::memcpy(page + 2, tail + 4, 4);  // the left child
  if (!WriteBlock(fb->index, PagePosition(fb, k, n), 6u + items, page)) return Outcome::kFailed;
  return Outcome::kGoOn;
}

Outcome HeaderRecord(FileBlock* fb, LogReader& log, Pass pass) {
  uint8_t rec[kHeaderRecordSize];
  if (Outcome o = log.Read(rec, sizeof rec); o != Outcome::kGoOn) return o;
  int d = Get16(rec);
  const uint8_t* image = rec + 2;
  int32_t link = Get32(rec + 28);
  const int32_t pageSize = d >= 1 && d <= fb->keyCount ? fb->keys[d].pageSize : 0;
  if (JudgeHeaderImage(d, image, link, fb->keyCount, pageSize) != HeaderImageVerdict::kAccepted) {
    return Outcome::kFailed;
  }
  if (pass == Pass::kCheck) return Outcome::kGoOn;
  int32_t firstFree = Get32(image);
  uint8_t b[4];
  Put32(b, link);
  if (d == 0) {
    DataHeader h;
    h.firstDeleted = firstFree;
    h.deletedCount = Get32(image + 4);
    h.slotCount = Get32(image + 8);
    h.recLen = Get32(image + 12);
    if (link != kNoFreeLink && !WriteBlock(fb->data, RecordPosition(fb, firstFree), 4, b)) return Outcome::kFailed;
    fb->header = h;
    if (!WriteDataHeader(fb)) return Outcome::kFailed;
    return Outcome::kGoOn;
  }
  KeyDescriptor& key = fb->keys[d];
  if (link != kNoFreeLink && !WriteBlock(fb->index, PagePosition(fb, d, firstFree), 4, b)) return Outcome::kFailed;
  key.firstFree = firstFree;
  key.freePages = Get32(image + 4);
  key.pageSlots = Get32(image + 8);
  key.root = Get32(image + 16);
  key.duplicates = image[20] != 0;
  key.headerCounter = Get32(image + 22);
  if (!WriteKeyHeader(fb, d)) return Outcome::kFailed;
  key.headerDirty = false;
  return Outcome::kGoOn;
}

// One walk through the log from offset 1 up to its end record: the check
// pass keeps what it read in kept, the apply pass takes it from there when
// it is whole.
Outcome WalkLog(FileBlock* fb, Pass pass, KeptLog* kept) {
  auto log = pass == Pass::kCheck ? std::make_unique<LogReader>(fb, kept, nullptr)
                                  : std::make_unique<LogReader>(fb, nullptr, kept->whole ? kept : nullptr);
  for (;;) {
    uint8_t word[2];
    if (Outcome o = log->Read(word, sizeof word); o != Outcome::kGoOn) return o;
    uint16_t t = Get16(word);
    Outcome o;
    if (t >= 1 && t <= kMaxItemsPerPage) {
      o = PageRecord(fb, *log, t, pass);
    } else if (t == kHeaderRecord) {
      o = HeaderRecord(fb, *log, pass);
    } else if (t == kEndRecord) {
      return Outcome::kLogEnded;
    } else {
      return Outcome::kFailed;
    }
    if (o != Outcome::kGoOn) return o;
  }
}

// The code a failed replay reports: 10180, but for a file server that did
// not answer (10110; also when it let go of the station's locks for that),
// which leaves the log in place as any failure does and is no sign of a
// damaged log: the replay runs again at the next open once the server
// answers.
void ReplayFailed(FileBlock* fb) {
  if (platform::DosOnFileServer(fb->dia.handle) && (IsamError == kDriveNotReady || platform::FileServerLocksLost())) {
    SetIsamError(kDriveNotReady);
    return;
  }
  SetIsamError(kSaveLogFailed);
}

bool FlushFile(DosFile& f) {
  bool flushed = false;
  return FlushDosFile(f, flushed);
}

SaveLogReplayObserver gReplayObserver = nullptr;

// Tells the observer of the replay's start, and of its end when it goes.
struct ReplayTold {
  SaveLogReplayObserver observer = gReplayObserver;
  ReplayTold() {
    if (observer) observer(true);
  }
  ~ReplayTold() {
    if (observer) observer(false);
  }
};

}  // namespace

SaveLogReplayObserver SetSaveLogReplayObserver(SaveLogReplayObserver observer) {
  SaveLogReplayObserver old = gReplayObserver;
  gReplayObserver = observer;
  return old;
}

HeaderImageVerdict JudgeHeaderImage(int d, const uint8_t* image, int32_t freeLink, int keyCount,
                                    int32_t keyPageSize) {
  if (d > keyCount) return HeaderImageVerdict::kNoSuchDescriptor;
  // The link goes into the first 4 bytes of slot A; slot 0 holds the
  // headers, and a slot beyond the image's own count is no slot of the file.
  const int32_t firstFree = Get32(image);
  const int32_t slots = Get32(image + 8);
  const bool linkOutside = freeLink != kNoFreeLink && (firstFree < 1 || firstFree > slots);
  if (d == 0) {
    DataHeader h;
    h.firstDeleted = firstFree;
    h.deletedCount = Get32(image + 4);
    h.slotCount = slots;
    h.recLen = Get32(image + 12);
    if (static_cast<int8_t>(image[16]) != keyCount) return HeaderImageVerdict::kOtherKeyCount;
    if (!DataHeaderPlausible(h)) return HeaderImageVerdict::kImplausibleHeader;
    if (linkOutside) return HeaderImageVerdict::kLinkOutside;
    return HeaderImageVerdict::kAccepted;
  }
  // The page size fixes the key's layout under the open descriptors; the
  // counts and references must be ones the open would accept.
  if (Get32(image + 12) != keyPageSize) return HeaderImageVerdict::kOtherPageSize;
  if (firstFree < 0 || Get32(image + 4) < 0 || slots < 0 || Get32(image + 16) < 0) {
    return HeaderImageVerdict::kNegativeValue;
  }
  if (linkOutside) return HeaderImageVerdict::kLinkOutside;
  return HeaderImageVerdict::kAccepted;
}

bool ReplaySaveLog(FileBlock* fb) {
  ReplayTold told;
  ClearIsamStatus();
  DropFileBlockBuffers(fb);
  // The marker byte: the DIA file must take a write before anything else is.
  const uint8_t marker = 0;
  if (!WriteBlock(fb->dia, 0, 1, &marker)) {
    ReplayFailed(fb);
    return false;
  }
  KeptLog kept;
  switch (WalkLog(fb, Pass::kCheck, &kept)) {
    case Outcome::kLogEnded:
      break;
    case Outcome::kCut:
      // No end record: the change it began was never begun on the files.
      // The log is discarded and nothing is written.
      ClearIsamStatus();
      return ResetSaveLog(fb);
    case Outcome::kGoOn:
    case Outcome::kFailed:
      ReplayFailed(fb);
      return false;
  }
  // The log is complete and every record usable: apply it. A failure from
  // here on keeps the log, and the next replay applies it again whole. The
  // writes to each file are gathered and sent together, all of them written
  // before the files are flushed and the log is reset: those two stay the
  // sync points, in that order.
  {
    WriteGather dataWrites(fb->data);
    std::unique_ptr<WriteGather> indexWrites;
    if (fb->keyCount > 0) indexWrites = std::make_unique<WriteGather>(fb->index);
    const bool local = fb->net == nullptr || Engine.SingleUser();
    if (WalkLog(fb, Pass::kApply, &kept) != Outcome::kLogEnded || (local && !WriteDataHeader(fb)) ||
        (indexWrites && !indexWrites->Send()) || !dataWrites.Send()) {
      ReplayFailed(fb);
      return false;
    }
  }
  if (fb->net == nullptr || Engine.SingleUser()) {
    if (!FlushFile(fb->data) || (fb->keyCount > 0 && !FlushFile(fb->index))) {
      ReplayFailed(fb);
      return false;
    }
  }
  return ResetSaveLog(fb);
}

}  // namespace qelmarn::isam
