// The DIA file of a fileblock as the check reads it (little-endian):
//
//   0   1 byte   marker byte, not significant
//   1   2 bytes  2000 when no save log is present (a station area follows,
//                or nothing), else the first record word of a save log
//   the save log from offset 1 on, each record opened by a word T:
//     T = 1..62  page record: key number k (16), 2 unused bytes, T packed
//                items of L(k) + 9 bytes (RecordRef, child PageRef, length
//                byte, L key bytes), PageRef N of the page, its left child
//     T = 1000   header record: descriptor number d (16), 26-byte header
//                image (its first 32 bits: the first free slot A), free-list
//                link B (32, -2 = none; otherwise written into slot A)
//     T = 2000   end of the log
//
// A file of the marker byte alone is fresh. The program replays a log when
// it opens the fileblock; the check only reports what the replay would meet.
#include "tools/check/diacheck.h"

#include "isam/status.h"

namespace qelmarn::check::detail {

namespace {

constexpr uint16_t kHeaderWord = 1000;
constexpr uint16_t kEndWord = 2000;
constexpr int kMaxItems = 62;
constexpr int32_t kNoFreeLink = -2;
constexpr int kHeaderRecordSize = 2 + 2 + 26 + 4;
constexpr size_t kWindow = 1 << 16;

}  // namespace

void CheckDiaFile(const std::string& diaPath, int keyCount, const int* keyLengths, Findings& out) {
  DosFile dia;
  MakeDosFile(dia, diaPath);
  if (!OpenDosFile(dia, false, DosOpenKind::kReadOnly)) {
    if (IsamError != kFileNotFound) out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", IsamError));
    ClearIsamStatus();
    return;
  }
  int64_t size = 0;
  if (!DosFileSize(dia, size)) {
    out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", IsamError));
    ClearIsamStatus();
    CloseDosFile(dia);
    ClearIsamStatus();
    return;
  }
  WindowReader rd(dia, size, kWindow);
  auto fail = [&] {
    out.Add(0, Kind::kDiaUnreadable, Cat("dia: cannot be read: IsamError ", IsamError));
    ClearIsamStatus();
  };

  if (size == 0) {
    out.Add(0, Kind::kSaveLogPending, "dia: the file is empty, not even its marker byte: the next open replays it as a save log");
  } else if (size > 1) {
    const uint8_t* w = rd.At(1, 2);
    if (rd.failed()) {
      fail();
    } else if (!w || Get16(w) != kEndWord) {
      out.Add(0, Kind::kSaveLogPending,
              "dia: save log pending: the next open of the fileblock applies it; this check saw the files before that");
      int64_t pos = 1;
      bool ended = false;
      bool stopped = false;
      for (int rec = 1; !ended && !stopped; ++rec) {
        std::string at = Cat("dia: save log: record ", rec, " at offset ", pos);
        const uint8_t* p = rd.At(pos, 2);
        if (!p) {
          if (rd.failed()) {
            fail();
          } else if (pos < size) {
            out.Add(0, Kind::kSaveLog, Cat(at, " is cut off"));
          } else {
            out.Add(0, Kind::kSaveLog, "dia: save log: no end record");
          }
          break;
        }
        const uint16_t word = Get16(p);
        int64_t length = 0;
        if (word >= 1 && word <= kMaxItems) {
          const uint8_t* head = rd.At(pos, 6);
          if (!head) {
            if (rd.failed()) fail(); else out.Add(0, Kind::kSaveLog, Cat(at, " is cut off"));
            break;
          }
          const int k = Get16(head + 2);
          if (keyCount < 0) {
            out.Add(0, Kind::kSaveLog, Cat(at, ": page record for key ", k, ", but the fileblock's key count is unknown; the rest is not read"));
            break;
          }
          if (k < 1 || k > keyCount) {
            out.Add(0, Kind::kSaveLog, Cat(at, ": key number ", k, " outside 1..", keyCount, "; the rest cannot be read"));
            break;
          }
          const int L = keyLengths[k];
          if (L < 1) {
            out.Add(0, Kind::kSaveLog, Cat(at, ": page record for key ", k, ", whose layout is unknown; the rest is not read"));
            break;
          }
          const int itemSize = L + 9;
          length = 6 + int64_t{word} * itemSize + 8;
          const uint8_t* r = rd.At(pos, static_cast<size_t>(length));
          if (!r) {
            if (rd.failed()) fail(); else out.Add(0, Kind::kSaveLog, Cat(at, " is cut off"));
            break;
          }
          const uint8_t* items = r + 6;
          const int32_t page = Get32(items + word * itemSize);
          const int32_t left = Get32(items + word * itemSize + 4);
          if (page <= 0) out.Add(0, Kind::kSaveLog, Cat(at, ": page ", page, " of key ", k, " is not a page"));
          if (left < 0) out.Add(0, Kind::kSaveLog, Cat(at, ": negative left child ", left));
          for (int i = 0; i < word; ++i) {
            const uint8_t* item = items + i * itemSize;
            if (item[8] > L) {
              out.Add(0, Kind::kSaveLog, Cat(at, ": item ", i + 1, ": key length ", int{item[8]}, " above ", L));
              break;
            }
            if (Get32(item + 4) < 0) {
              out.Add(0, Kind::kSaveLog, Cat(at, ": item ", i + 1, ": negative child page ", Get32(item + 4)));
              break;
            }
          }
        } else if (word == kHeaderWord) {
          length = kHeaderRecordSize;
          const uint8_t* r = rd.At(pos, static_cast<size_t>(length));
          if (!r) {
            if (rd.failed()) fail(); else out.Add(0, Kind::kSaveLog, Cat(at, " is cut off"));
            break;
          }
          const int d = Get16(r + 2);
          if (keyCount >= 0 && d > keyCount) {
            out.Add(0, Kind::kSaveLog, Cat(at, ": descriptor number ", d, " outside 0..", keyCount));
          }
          const int32_t firstFree = Get32(r + 4);
          const int32_t link = Get32(r + 30);
          if (link != kNoFreeLink && firstFree <= 0) {
            out.Add(0, Kind::kSaveLog, Cat(at, ": free-list link ", link, " for slot ", firstFree, ", which is not a slot"));
          }
        } else if (word == kEndWord) {
          ended = true;
        } else {
          out.Add(0, Kind::kSaveLog, Cat(at, ": unknown record word ", word, ": the replay fails there (IsamError 10180) and so does the open"));
          stopped = true;
        }
        pos += length;
      }
    }
  }
  CloseDosFile(dia);
  ClearIsamStatus();
}

}  // namespace qelmarn::check::detail
