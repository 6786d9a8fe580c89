// The DIA file of a fileblock as the check reads it. Its layout and the save
// log's records: docs/FORMAT.md, "The DIA file" and "The save log".
//
// A file of the marker byte alone is fresh. The program replays a log when
// it opens the fileblock; the check only reports what the replay would meet.
// The replay reads the whole log before it writes anything: a complete log
// (up to its end record) is applied; an unfinished one (cut inside a record,
// or without an end record) is discarded with nothing applied; a record it
// cannot use (an unknown word, a key or descriptor that does not exist, no
// page number, a header image the open would refuse, a free-list link
// outside the slots) refuses the whole log and fails the open. The check
// stops reading where the replay's first reading stops.
#include "check/diacheck.h"

#include <utility>
#include <vector>

#include "isam/datafile.h"
#include "isam/savelog.h"
#include "isam/status.h"

namespace qelmarn::check::detail {

namespace {

constexpr uint16_t kHeaderWord = 1000;
constexpr uint16_t kEndWord = 2000;
constexpr int kMaxItems = 62;
constexpr int32_t kNoFreeLink = isam::kSaveLogNoFreeLink;
constexpr int kHeaderRecordSize = 2 + 2 + 26 + 4;
constexpr size_t kWindow = 1 << 16;

class LogReader {
 public:
  // What the replay would do with the log.
  enum class Verdict { kApplied, kDiscarded, kRefused, kNotJudged, kUnreadable };

  LogReader(WindowReader& rd, int64_t size, int keyCount, const int* keyLengths)
      : rd_(rd), size_(size), keyCount_(keyCount), keyLengths_(keyLengths) {}

  // Frames and checks every record from offset 1 on.
  Verdict Run() {
    for (int rec = 1;; ++rec) {
      at_ = Cat("dia: save log: record ", rec, " at offset ", pos_);
      const uint8_t* p = rd_.At(pos_, 2);
      if (!p) {
        if (pos_ >= size_ && !rd_.failed()) {
          Unfinished("dia: save log: no end record");
          return verdict_;
        }
        CutOff();
        return verdict_;
      }
      const uint16_t word = isam::Get16(p);
      if (word == kEndWord) return verdict_;
      bool goOn = false;
      if (word >= 1 && word <= kMaxItems) {
        goOn = PageRecord(word);
      } else if (word == kHeaderWord) {
        goOn = HeaderRecord();
      } else {
        Stop(Cat("unknown record word ", word));
      }
      if (!goOn) return verdict_;
    }
  }

  // The findings of the walk, in the order met.
  const std::vector<std::pair<Kind, std::string>>& Lines() const { return lines_; }

 private:
  void Add(const std::string& what) { lines_.emplace_back(Kind::kSaveLog, Cat(at_, ": ", what)); }
  void Unfinished(const std::string& line) {
    lines_.emplace_back(Kind::kSaveLog, line + ": unfinished, would be discarded");
    verdict_ = Verdict::kDiscarded;
  }
  // A record the replay cannot use: it refuses the whole log.
  bool Stop(const std::string& what) {
    Add(what + ": the replay refuses the log, writes nothing and the open fails (IsamError 10180)");
    verdict_ = Verdict::kRefused;
    return false;
  }
  // The rest of the log is not read; what the replay would do stays open.
  bool NotJudged(const std::string& what) {
    Add(what);
    verdict_ = Verdict::kNotJudged;
    return false;
  }
  bool CutOff() {
    if (rd_.failed()) {
      lines_.emplace_back(Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", isam::IsamError));
      isam::ClearIsamStatus();
      verdict_ = Verdict::kUnreadable;
    } else {
      Unfinished(Cat(at_, " is cut off"));
    }
    return false;
  }

  bool PageRecord(uint16_t count) {
    const uint8_t* head = rd_.At(pos_, 6);
    if (!head) return CutOff();
    const int k = isam::Get16(head + 2);
    if (keyCount_ < 0) {
      return NotJudged(Cat("page record for key ", k, ", but the fileblock's key count is unknown; the rest is not read"));
    }
    if (k < 1 || k > keyCount_) return Stop(Cat("key number ", k, " outside 1..", keyCount_));
    const int L = keyLengths_[k];
    if (L < 1) {
      return NotJudged(Cat("page record for key ", k, ", whose layout is unknown; the rest is not read"));
    }
    const int itemSize = L + 9;
    const int64_t length = 6 + int64_t{count} * itemSize + 8;
    const uint8_t* r = rd_.At(pos_, static_cast<size_t>(length));
    if (!r) return CutOff();
    const uint8_t* items = r + 6;
    const int32_t page = isam::Get32(items + count * itemSize);
    const int32_t left = isam::Get32(items + count * itemSize + 4);
    if (page <= 0) return Stop(Cat("page ", page, " of key ", k, " is not a page"));
    // Written as they are, such pages fail every later read of them.
    if (left < 0) Add(Cat("negative left child ", left));
    for (int i = 0; i < count; ++i) {
      const uint8_t* item = items + i * itemSize;
      if (item[8] > L) {
        Add(Cat("item ", i + 1, ": key length ", int{item[8]}, " above ", L));
        break;
      }
      if (isam::Get32(item + 4) < 0) {
        Add(Cat("item ", i + 1, ": negative child page ", isam::Get32(item + 4)));
        break;
      }
    }
    pos_ += length;
    return true;
  }

  bool HeaderRecord() {
    const uint8_t* r = rd_.At(pos_, kHeaderRecordSize);
    if (!r) return CutOff();
    const int d = isam::Get16(r + 2);
    const uint8_t* image = r + 4;
    const int32_t firstFree = isam::Get32(image);
    const int32_t link = isam::Get32(r + 30);
    const int imageKeys = static_cast<int8_t>(image[16]);
    // Without the fileblock's key count only a data file header can be judged.
    if (keyCount_ >= 0 || d == 0) {
      // The replay's own rules decide which header images it refuses.
      const int keys = keyCount_ >= 0 ? keyCount_ : imageKeys;
      const int L = d >= 1 && d <= keys ? keyLengths_[d] : 0;
      const int32_t pageSize = L >= 1 ? 6 + kMaxItems * (L + 9) : isam::Get32(image + 12);
      switch (isam::JudgeHeaderImage(d, image, link, keys, pageSize)) {
        case isam::HeaderImageVerdict::kAccepted:
          break;
        case isam::HeaderImageVerdict::kNoSuchDescriptor:
          return Stop(Cat("descriptor number ", d, " outside 0..", keyCount_));
        case isam::HeaderImageVerdict::kOtherKeyCount:
          return Stop(Cat("data file header with ", imageKeys, " keys, the fileblock has ", keyCount_));
        case isam::HeaderImageVerdict::kImplausibleHeader:
          return Stop("a data file header that cannot describe a data file");
        case isam::HeaderImageVerdict::kOtherPageSize:
          return Stop(Cat("header of key ", d, " with page size ", isam::Get32(image + 12), ", the key's is ", pageSize));
        case isam::HeaderImageVerdict::kNegativeValue:
          return Stop(Cat("header of key ", d, " with a negative page number or count"));
        case isam::HeaderImageVerdict::kLinkOutside:
          return Stop(Cat("free-list link ", link, " for slot ", firstFree, ", which is not a slot (the header names ",
                          isam::Get32(image + 8), ")"));
      }
    } else if (link != kNoFreeLink && firstFree <= 0) {
      Add(Cat("free-list link ", link, " for slot ", firstFree, ", which is not a slot"));
    }
    pos_ += kHeaderRecordSize;
    return true;
  }

  WindowReader& rd_;
  int64_t size_;
  int keyCount_;
  const int* keyLengths_;
  std::vector<std::pair<Kind, std::string>> lines_;
  Verdict verdict_ = Verdict::kApplied;
  int64_t pos_ = 1;
  std::string at_;
};

// The line that names the pending log, by what the replay would do with it.
std::string PendingLine(LogReader::Verdict v) {
  switch (v) {
    case LogReader::Verdict::kApplied:
      return "dia: save log pending: the next open of the fileblock applies it; this check saw the files before that";
    case LogReader::Verdict::kDiscarded:
      return "dia: save log pending, unfinished, would be discarded: the next open of the fileblock applies none "
             "of it and resets it";
    case LogReader::Verdict::kRefused:
      return "dia: save log pending: the next open of the fileblock refuses it";
    case LogReader::Verdict::kNotJudged:
    case LogReader::Verdict::kUnreadable:
      break;
  }
  return "dia: save log pending: the next open of the fileblock replays it; this check saw the files before that";
}

}  // namespace

void CheckDiaFile(const std::string& diaPath, int keyCount, const int* keyLengths, Findings& out) {
  isam::DosFile dia;
  isam::MakeDosFile(dia, diaPath);
  if (!isam::OpenDosFile(dia, false, isam::DosOpenKind::kReadOnly)) {
    if (isam::IsamError != isam::kFileNotFound) out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", isam::IsamError));
    isam::ClearIsamStatus();
    return;
  }
  int64_t size = 0;
  if (!isam::DosFileSize(dia, size)) {
    out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", isam::IsamError));
  } else if (size == 0) {
    out.Add(0, Kind::kSaveLogPending,
            "dia: the file is empty, not even its marker byte: the next open replays it as a save log");
  } else if (size > 1) {
    WindowReader rd(dia, size, kWindow);
    const uint8_t* w = rd.At(1, 2);
    if (rd.failed()) {
      out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", isam::IsamError));
    } else if (!w || isam::Get16(w) != kEndWord) {
      // Anything but 2000 at offset 1 is a save log (2000 alone, or before a
      // station area, leaves nothing to apply).
      LogReader log(rd, size, keyCount, keyLengths);
      out.Add(0, Kind::kSaveLogPending, PendingLine(log.Run()));
      for (const auto& [kind, line] : log.Lines()) out.Add(0, kind, line);
    }
  }
  isam::ClearIsamStatus();
  isam::CloseDosFile(dia);
  isam::ClearIsamStatus();
}

}  // namespace qelmarn::check::detail
