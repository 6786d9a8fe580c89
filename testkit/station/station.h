// qelmarn-station: what the pieces of the station tool share. The tool is a
// peer of its own beside the engine (see programs/qelmarn-station.cpp for
// what it does and in which order); its parts are the command line
// (options.cpp), how a run ends (outcomes.cpp), file access (files.cpp),
// byte-range locks (locks.cpp), the data header and the station number
// (fileblock.cpp), the DIA file and its station area (dia.cpp), the changes
// (changes.cpp) and the hold (hold.cpp). The bytes and locks it works with:
// docs/FORMAT.md.
#ifndef QELMARN_TOOLS_STATION_STATION_H_
#define QELMARN_TOOLS_STATION_STATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "cli/cli.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::station {

using namespace qelmarn::mkdb;

constexpr int kMaxStations = kMsNetStations;
constexpr int kRetryDelayMs = 64;
constexpr int kReadLockWaitMs = 768;
constexpr int kOpenLockWaitMs = 3072;
constexpr int kChangeWaitMs = 3072;

// ---- outcomes (outcomes.cpp) ------------------------------------------------

// Every step that can end the run returns an Outcome up to main (cli/cli.h),
// which exits with its status; QELMARN_RETURN_IF_ENDED passes one on.
using cli::Outcome;

// Prints "qelmarn-station: MESSAGE" (when not empty) on stderr; the run ends
// with this exit status.
Outcome Quit(int code, const std::string& message);
// Bad usage: the message and a hint at --help, exit status 2.
Outcome BadUsage(const std::string& message);
// Exit status 1: files, damaged headers, other failures.
Outcome Fail(const std::string& message);
// Exit status 3: a lock refused or no station number free.
Outcome Refused(const std::string& message);
// One line on stdout, flushed at once (tests wait for them).
void Say(const std::string& line);
// "WHAT: the text of errno".
std::string Errno(const std::string& what);

// ---- command line (options.cpp) ---------------------------------------------

extern const char kUsage[];
extern const cli::Command kStation;

enum class Change { kNone, kRewriteTsv, kRewriteRandom, kDeleteName, kAddRandom };
enum class LogKind { kNone, kEndOnly, kHeaders, kIndex, kLogOnly, kCut, kBad };

struct Options {
  std::string base;
  int station = 0;  // 0 = any free one
  bool allNumbers = false;
  bool openLock = false;
  bool readLock = false;
  bool allSlots = false;
  std::vector<int32_t> records;
  bool holdGiven = false;
  double holdSeconds = 0;
  Change change = Change::kNone;
  std::string tsv;
  std::string name;
  long long count = 0;
  uint64_t seed = 1;
  int32_t recLen = 0;  // 0 = the current one
  int itemsPerPage = mkdb::kMaxItemsPerPage;
  LogKind log = LogKind::kNone;
  bool setBits = false;
  std::vector<int> bits;
  int bitsOfStation = 0;
  std::vector<int> bitsOf;
  int lockWait = -1;  // -1 = the default of each lock
  bool prepare = false;
  bool printArea = false;

  bool HoldsLocks() const { return openLock || readLock || allSlots || !records.empty() || allNumbers; }
  bool HasAction() const {
    return change != Change::kNone || log != LogKind::kNone || setBits || bitsOfStation != 0 ||
           prepare || printArea;
  }
  bool Holds() const { return HoldsLocks() || holdGiven || !HasAction(); }
  // A run that only prints the area reads the DIA file and claims nothing.
  bool OnlyPrints() const {
    return printArea && change == Change::kNone && log == LogKind::kNone && !setBits &&
           bitsOfStation == 0 && !prepare && !HoldsLocks() && !holdGiven;
  }
  int Wait(int fallback) const { return lockWait >= 0 ? lockWait : fallback; }
};

// The options of a run into *o; ends the run with --help, --version or bad
// usage.
Outcome ParseCommandLine(int argc, char** argv, Options* o);

// ---- files (files.cpp) ------------------------------------------------------

// Reads up to count bytes at pos; *done is how many came (fewer at the end
// of the file). False with errno on a read error.
bool ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done);
// Reads exactly count bytes or fails with a message naming what.
Outcome ReadExactly(int fd, void* buf, size_t count, int64_t pos, const std::string& what);
// Writes all count bytes at pos or fails.
Outcome WriteAt(int fd, const void* buf, size_t count, int64_t pos, const std::string& what);
Outcome FileSize(int fd, const std::string& what, int64_t* size);
// Opens a regular file of the fileblock into *fd; a FIFO, directory or
// device is refused without waiting on it.
Outcome OpenFile(const std::string& path, int flags, int* fd, const std::string& what = "cannot open ");
Outcome ReadWholeFile(const std::string& path, std::string* bytes);
// BASE.EXT by exact name, else the first entry of BASE's directory (in byte
// order) whose name equals it ignoring case; "" when there is none.
std::string FindFile(const std::string& base, const std::string& ext);

// ---- locks (locks.cpp) ------------------------------------------------------

enum class LockResult { kGranted, kRefused };

// One attempt at an exclusive lock; fails on any error but a conflict.
Outcome TryLock(int fd, int64_t start, int64_t length, LockResult* result);
Outcome Unlock(int fd, int64_t start, int64_t length);
void Sleep(int ms);
// The waited lock of a station: add the delay to the total, try once, and
// pause while the total is below the time-out. A time-out of 0 is one attempt.
// *granted tells whether it was had.
Outcome LockWaited(int fd, int64_t start, int64_t length, int timeoutMs, bool* granted);

// ---- the fileblock (fileblock.cpp) ------------------------------------------

struct DataHeader {
  isam::RecordRef firstDeleted = 0;
  int32_t deletedCount = 0;
  int32_t slotCount = 0;
  int32_t recLen = 0;
  int keyCount = 0;  // low byte of offset 16, signed
  uint8_t indexState = 0;
};

DataHeader DecodeDataHeader(const uint8_t* b);

struct Station {
  std::string datPath, ixPath, diaPath;
  int dat = -1;
  int dia = -1;
  DataHeader header;
  uint16_t B = 1;  // slot size
  uint16_t S = 0;  // own station number
  std::vector<uint16_t> numbers;  // every station number claimed

  int Keys() const { return header.keyCount; }
  // The clean file ends where a slot after the last one would begin.
  int64_t CleanLength() const { return StationSlotOffset(B, kMaxStations + 1); }
  int64_t SlotOffset(int s) const { return StationSlotOffset(B, s); }
};

Outcome ReadDataHeader(int fd, const std::string& path, DataHeader* header);
// The data header read again under the locks of a change. The slot size and
// every lock offset follow from the key count read at the open.
Outcome RereadDataHeader(Station& st);
// Claims --station N, every free number (--all-numbers) or any free one, and
// says "station S".
Outcome ClaimStation(Station& st, const Options& o);

// ---- the DIA file (dia.cpp) -------------------------------------------------

struct DiaState {
  int64_t length = 0;
  bool hasWord = false;
  uint16_t word = 0;
  const char* Name(const Station& st) const {
    if (length == 1) return "fresh";
    if (length == st.CleanLength() && hasWord && word == kCleanMark) return "clean";
    return "needs replay";
  }
  bool Clean(const Station& st) const { return std::strcmp(Name(st), "clean") == 0; }
};

Outcome ReadDiaState(const Station& st, DiaState* state);

// Holds the slots of every station but this one: slot 0 with the open lock
// byte up to the own slot, and the slots after it.
class OtherSlots {
 public:
  explicit OtherSlots(const Station& st) : st_(st) {}
  // Waits up to timeoutMs for both ranges; *taken tells whether they were had.
  Outcome Take(int timeoutMs, bool* taken) {
    int64_t firstStart = 3, firstLen = int64_t{st_.S} * st_.B;
    int64_t secondStart = st_.SlotOffset(st_.S + 1), secondLen = int64_t{kMaxStations - st_.S} * st_.B;
    int total = 0;
    *taken = false;
    while (true) {
      total += kRetryDelayMs;
      LockResult first = LockResult::kRefused;
      QELMARN_RETURN_IF_ENDED(TryLock(st_.dia, firstStart, firstLen, &first));
      if (first == LockResult::kGranted) {
        LockResult second = LockResult::kGranted;
        if (secondLen != 0) QELMARN_RETURN_IF_ENDED(TryLock(st_.dia, secondStart, secondLen, &second));
        if (second == LockResult::kGranted) {
          *taken = true;
          return {};
        }
        QELMARN_RETURN_IF_ENDED(Unlock(st_.dia, firstStart, firstLen));
      }
      if (total >= timeoutMs) return {};
      Sleep(kRetryDelayMs);
    }
  }
  Outcome Release() {
    QELMARN_RETURN_IF_ENDED(Unlock(st_.dia, 3, int64_t{st_.S} * st_.B));
    if (st_.S < kMaxStations)
      QELMARN_RETURN_IF_ENDED(Unlock(st_.dia, st_.SlotOffset(st_.S + 1), int64_t{kMaxStations - st_.S} * st_.B));
    return {};
  }

 private:
  const Station& st_;
};

uint16_t BitMask(const std::vector<int>& bits);
// "0,2,5", or "none".
std::string BitListText(uint16_t mask);
Outcome CheckBitsFit(const Station& st, uint16_t mask, const char* option);
// ORs mask into the slots of the stations from..to (1..250), skipping the own
// one. The DIA file must be clean; the caller holds the locks of those slots.
Outcome OrIntoSlots(const Station& st, int from, int to, uint16_t mask);
Outcome RequireClean(const Station& st, const char* what);
// --prepare; runs under the open lock, as a station's open does.
Outcome Prepare(const Station& st);
// --print-area.
Outcome PrintArea(const Station& st);

// ---- changes (changes.cpp) --------------------------------------------------

// The change of --rewrite-*, --delete-name, --add-random or --save-log, made
// under the locks of every other slot.
Outcome ApplyChange(Station& st, const Options& o);
// --set-bits.
Outcome SetBitsEverywhere(const Station& st, const Options& o);
// --set-bits-of.
Outcome SetBitsOf(const Station& st, const Options& o);

// ---- holding (hold.cpp) -----------------------------------------------------

// SIGTERM, SIGINT and SIGHUP end the hold; SIGPIPE is ignored.
Outcome InstallSignals();
Outcome TakeHeldLocks(const Station& st, const Options& o);
// Waits for the end of the hold: the time, a line "stop", the end of stdin
// (without --hold), or a signal.
Outcome Hold(const Options& o);

// The whole run; its outcome gives the exit status.
Outcome Run(int argc, char** argv);

}  // namespace qelmarn::station

#endif  // QELMARN_TOOLS_STATION_STATION_H_
