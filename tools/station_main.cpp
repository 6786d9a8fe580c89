// qelmarn-station: a second network station on a shared fileblock, for the
// tests and for trying the program by hand. It is a peer of its own, not a
// user of the engine's network code, so that tests can hold the engine to
// what another station does: it claims a station number, holds the locks it
// is asked to hold, and changes the fileblock the way the BBS does (under the
// locks of every other station's slot, then marking what changed in their
// change bitmaps, or leaving a save log in the DIA file).
//
//   qelmarn-station [OPTIONS] FILEBLOCK
//
// FILEBLOCK is the host path without extension; BASE.DAT, BASE.IX and
// BASE.DIA are taken by exact name, else the first directory entry equal to
// it ignoring case. The whole option list is in kUsage below.
//
// Order of work: open the files; under the open lock (as a station's open)
// read the data header, claim a station number ("station S" on stdout) and
// --prepare; the change (--rewrite-*, --delete-name, --add-random), read and
// made under the locks of every other slot, with its marks or --save-log; --set-bits; --set-bits-of; --print-area; then
// the held locks. Once every held lock is taken it prints "ready" (flushed)
// and holds them for --hold SECONDS, or without --hold until stdin reaches
// its end or brings a line "stop", or a SIGTERM/SIGINT/SIGHUP arrives. With
// --hold a line "stop" also ends the hold early. It then releases everything
// and exits 0. A run without any action holds its station number alone.
//
// Locks are open file description locks (fcntl F_OFD_SETLK, exclusive) on
// the DIA file and the data file, so they conflict with every other open of
// the file, in another process or this one, and vanish when the process dies.
// Lock targets (B = slot size = ((n + 1) div 8) + 1, n = number of keys):
//   open lock            DIA byte 3, 1 byte
//   station number s     DIA byte 2147483647 - s, 1 byte
//   slot s (read lock)   DIA 3 + s * B, B bytes
//   slots 1..250         DIA 3 + B, 250 * B bytes
//   other slots than S   DIA 3, S * B bytes and 3 + (S + 1) * B, (250 - S) * B
//   record r             data file r * RecLen, 4 bytes
//
// Layout of the DIA file as read and written here (little-endian): byte 0 a
// marker of no significance; at 1 the word 2000 when no save log is pending,
// otherwise the save log, which runs from offset 1 to the end of the file; at
// 3 the station area, 251 slots of B bytes (slot 0 belongs to nobody). A clean
// file is 3 + 251 * B bytes long with 2000 at offset 1; a fresh one is 1 byte.
// In a slot, bit 0 means the data file header changed, bit k (1..n) key k's
// index, bit n + 1 that some change was recorded for that station.
//
// The data file header (first 21 bytes): first deleted record, deleted count,
// slot count, RecLen, key count (low byte read), index state byte at 20.
// Record slots lie at r * RecLen; a record's first 4 bytes are 0 while in use.
//
// Exit status: 0 success, 1 other failures (files, damaged headers), 2 bad
// usage, 3 a lock refused or no station number free.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/filerecord.h"
#include "platform/hostfs.h"
#include "tools/cli/cli.h"
#include "tools/mkdb/catalogue.h"
#include "tools/mkdb/dia.h"
#include "tools/mkdb/writer.h"

namespace {

using namespace qelmarn;
using namespace qelmarn::mkdb;

const char kUsage[] =
    "Usage: qelmarn-station [OPTIONS] FILEBLOCK\n"
    "\n"
    "Acts as another network station on the fileblock FILEBLOCK (a host path\n"
    "without extension: FILEBLOCK.DAT, .IX and .DIA, names matched ignoring case).\n"
    "\n"
    "Station number (claimed unless --print-area is the only action):\n"
    "  --station N         claim number N (1..250); default: any free one, tried\n"
    "                      once each downwards from a random start\n"
    "  --all-numbers       claim every free number (the own one is the lowest)\n"
    "\n"
    "Locks held until the end of the hold:\n"
    "  --open-lock         the open lock, DIA byte 3 (waits like --lock-wait,\n"
    "                      default 3072 ms)\n"
    "  --read-lock         the own slot, the read lock (waits, default 768 ms)\n"
    "  --all-slots         the slots of stations 1..250 (one attempt)\n"
    "  --lock-record REF   the 4-byte lock of record REF in the data file (one\n"
    "                      attempt; may be given several times)\n"
    "  --hold SECONDS      hold for this long (a line \"stop\" on stdin ends it\n"
    "                      early); without it, until stdin ends or brings a line\n"
    "                      \"stop\", or SIGTERM. \"ready\" is printed once all\n"
    "                      held locks are taken.\n"
    "\n"
    "Changes, made under the locks of every other station's slot (waited for\n"
    "up to --lock-wait, default 3072 ms, retried every 64 ms); afterwards bit\n"
    "n + 1 and the bits of what changed (0 data header, k key k, found by\n"
    "comparing the files before and after) are ORed into every other station's\n"
    "slot and a line \"marked BITS\" is printed:\n"
    "  --rewrite-tsv FILE  rewrite BASE.DAT and BASE.IX in place from a catalogue\n"
    "                      file (the format of qelmarn-mkdb)\n"
    "  --rewrite-random N  rewrite them with N random records (see --seed)\n"
    "  --delete-name NAME  delete every record of this file name (ignoring case):\n"
    "                      its slot goes on the deleted chain, the index is rebuilt\n"
    "  --add-random K      append K random records after the last slot, rebuild\n"
    "                      the index\n"
    "  --seed S            seed of the random records (default 1)\n"
    "  --reclen L          record length of a rewrite (default: the current one)\n"
    "  --items-per-page M  at most M items a key page in the rebuilt index, 1..62\n"
    "                      (default 62)\n"
    "  --save-log KIND     leave a save log in the DIA file instead of marking\n"
    "                      bits (the station area goes; the file is no longer\n"
    "                      clean), written as the BBS writes one: new records\n"
    "                      into their slots first, then the whole log, and only\n"
    "                      then what it logs into the files. KIND: end-only (the\n"
    "                      end record alone), headers (the current data and key\n"
    "                      headers), index (with --add-random or --delete-name:\n"
    "                      the data header and every page and header of the new\n"
    "                      index, then the same into BASE.DAT and BASE.IX, as\n"
    "                      left by a program stopped before it reset its log),\n"
    "                      log-only (as index, but stopped right after the log:\n"
    "                      the files have only the new records), cut (as\n"
    "                      log-only or headers, without the end record and with\n"
    "                      the last record cut short), bad (as log-only or\n"
    "                      headers, then the unknown record word 63)\n"
    "  --set-bits LIST     OR the bits LIST (e.g. 0,2,5) into every other\n"
    "                      station's slot, under the same locks\n"
    "  --set-bits-of S LIST  OR the bits LIST into the slot of station S, under\n"
    "                      the lock of that slot\n"
    "  --lock-wait MS      how long the waited locks are retried\n"
    "  --prepare           make a missing or fresh DIA file clean as a station's\n"
    "                      open does (under the open lock; slots 1..250 locked;\n"
    "                      own slot zero, every other slot all ones); a DIA file\n"
    "                      holding a save log is refused\n"
    "\n"
    "Reports:\n"
    "  --print-area        print the DIA file's length, the word at offset 1, its\n"
    "                      state (fresh, clean, needs replay) and, when clean,\n"
    "                      one line \"slot S: hex bytes\" per station slot 1..250\n"
    "                      that is not zero\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Standard output: \"station S\" after the claim (\"numbers N\" with\n"
    "--all-numbers), \"marked BITS\" after a change, the area report, \"ready\".\n"
    "Exit status: 0 success, 1 failure, 2 bad usage, 3 a lock refused or no\n"
    "station number free.\n";

constexpr int kMaxStations = 250;
constexpr int kRetryDelayMs = 64;
constexpr int kReadLockWaitMs = 768;
constexpr int kOpenLockWaitMs = 3072;
constexpr int kChangeWaitMs = 3072;

// ---- outcomes -------------------------------------------------------------

struct Exit {
  int code;
};

[[noreturn]] void Quit(int code, const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "qelmarn-station: %s\n", message.c_str());
  throw Exit{code};
}
const tools::Command kStation = {"qelmarn-station", kUsage};

[[noreturn]] void BadUsage(const std::string& message) {
  tools::ReportBadUsage(kStation, message);
  throw Exit{2};
}
[[noreturn]] void Fail(const std::string& message) { Quit(1, message); }
[[noreturn]] void Refused(const std::string& message) { Quit(3, message); }

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- command line ---------------------------------------------------------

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

bool ParseInt(std::string_view s, long long lo, long long hi, long long* out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::vector<int> ParseBitList(const std::string& text, const char* option) {
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item(text.data() + start,
                          (comma == std::string::npos ? text.size() : comma) - start);
    long long v;
    // Bits 0..15: the widest slot (10 keys) has 2 bytes.
    if (!ParseInt(item, 0, 8 * kMaxSlotSize - 1, &v))
      BadUsage(std::string(option) + " needs bit numbers like 0,2,5");
    out.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto setChange = [&](Change c) {
    if (o.change != Change::kNone) BadUsage("only one of --rewrite-tsv, --rewrite-random, --delete-name, --add-random");
    o.change = c;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) BadUsage(a + " needs a value");
      return args[++i];
    };
    auto number = [&](long long lo, long long hi, const char* what) {
      long long v;
      if (!ParseInt(value(), lo, hi, &v)) BadUsage(a + " needs " + what);
      return v;
    };
    if (tools::IsInfoOption(a)) {
      throw Exit{tools::PrintInfo(kStation, a)};
    } else if (a == "--station") {
      o.station = static_cast<int>(number(1, kMaxStations, "a station number 1..250"));
    } else if (a == "--all-numbers") {
      o.allNumbers = true;
    } else if (a == "--open-lock") {
      o.openLock = true;
    } else if (a == "--read-lock") {
      o.readLock = true;
    } else if (a == "--all-slots") {
      o.allSlots = true;
    } else if (a == "--lock-record") {
      o.records.push_back(static_cast<int32_t>(number(0, INT32_MAX, "a record number")));
    } else if (a == "--hold") {
      const std::string& v = value();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !std::isfinite(d) || d < 0 || d > 86400)
        BadUsage("--hold needs seconds (0..86400)");
      o.holdGiven = true;
      o.holdSeconds = d;
    } else if (a == "--rewrite-tsv") {
      setChange(Change::kRewriteTsv);
      o.tsv = value();
    } else if (a == "--rewrite-random") {
      setChange(Change::kRewriteRandom);
      o.count = number(0, 10000000, "a record count");
    } else if (a == "--delete-name") {
      setChange(Change::kDeleteName);
      o.name = value();
      if (o.name.empty()) BadUsage("--delete-name needs a name");
    } else if (a == "--add-random") {
      setChange(Change::kAddRandom);
      o.count = number(1, 10000000, "a record count 1..10000000");
    } else if (a == "--seed") {
      const std::string& v = value();
      unsigned long long s = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) BadUsage("--seed needs a number");
      o.seed = s;
    } else if (a == "--reclen") {
      o.recLen = static_cast<int32_t>(number(kFileRecordFieldsEnd, kMaxRecordLength,
                                             "a record length 145..65520"));
    } else if (a == "--items-per-page") {
      o.itemsPerPage = static_cast<int>(number(1, mkdb::kMaxItemsPerPage, "a number 1..62"));
    } else if (a == "--save-log") {
      const std::string& v = value();
      if (v == "end-only") o.log = LogKind::kEndOnly;
      else if (v == "headers") o.log = LogKind::kHeaders;
      else if (v == "index") o.log = LogKind::kIndex;
      else if (v == "log-only") o.log = LogKind::kLogOnly;
      else if (v == "cut") o.log = LogKind::kCut;
      else if (v == "bad") o.log = LogKind::kBad;
      else BadUsage("--save-log needs end-only, headers, index, log-only, cut or bad");
    } else if (a == "--set-bits") {
      o.setBits = true;
      o.bits = ParseBitList(value(), "--set-bits");
    } else if (a == "--set-bits-of") {
      o.bitsOfStation = static_cast<int>(number(1, kMaxStations, "a station number 1..250"));
      o.bitsOf = ParseBitList(value(), "--set-bits-of");
    } else if (a == "--lock-wait") {
      o.lockWait = static_cast<int>(number(0, 600000, "milliseconds 0..600000"));
    } else if (a == "--prepare") {
      o.prepare = true;
    } else if (a == "--print-area") {
      o.printArea = true;
    } else if (!a.empty() && a[0] == '-') {
      BadUsage("unknown option " + a);
    } else if (o.base.empty()) {
      o.base = a;
    } else {
      BadUsage("more than one FILEBLOCK given");
    }
  }
  if (o.base.empty()) BadUsage("no FILEBLOCK given");
  if (o.station != 0 && o.allNumbers) BadUsage("--station and --all-numbers exclude each other");
  if ((o.log == LogKind::kIndex || o.log == LogKind::kLogOnly) && o.change == Change::kNone)
    BadUsage("--save-log index and log-only need a change (--delete-name, --add-random)");
  if ((o.log == LogKind::kEndOnly || o.log == LogKind::kHeaders) && o.change != Change::kNone)
    BadUsage("--save-log end-only and headers take no change");
  // A log carries pages and headers, never records: a rewrite changes the
  // records the old index points at before any log could be written.
  if (o.log != LogKind::kNone && (o.change == Change::kRewriteTsv || o.change == Change::kRewriteRandom))
    BadUsage("a rewrite cannot be logged (its records change in place); log --delete-name or --add-random");
  if (o.recLen != 0 && o.change != Change::kRewriteTsv && o.change != Change::kRewriteRandom)
    BadUsage("--reclen belongs to a rewrite");
  return o;
}

// ---- files ----------------------------------------------------------------

bool ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) {
  size_t got = 0;
  while (got < count) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, count - got, pos + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  *done = got;
  return true;
}

// Reads exactly count bytes or fails with a message naming what.
void ReadExactly(int fd, void* buf, size_t count, int64_t pos, const std::string& what) {
  size_t done = 0;
  if (!ReadAt(fd, buf, count, pos, &done)) Fail(Errno("cannot read " + what));
  if (done != count) Fail(what + " is cut short");
}

void WriteAt(int fd, const void* buf, size_t count, int64_t pos, const std::string& what) {
  size_t put = 0;
  while (put < count) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + put, count - put, pos + static_cast<int64_t>(put));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Fail(Errno("cannot write " + what));
    put += static_cast<size_t>(r);
  }
}

int64_t FileSize(int fd, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) Fail(Errno("cannot size " + what));
  return st.st_size;
}

// Opens a regular file of the fileblock; a FIFO, directory or device is
// refused without waiting on it.
int OpenFile(const std::string& path, int flags, const std::string& what = "cannot open ") {
  int fd = -1;
  if (int err = platform::OpenRegularFile(path, flags, &fd, 0644)) {
    errno = err;
    if (err == EACCES) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) Fail(what + path + ": not a regular file");
    }
    Fail(Errno(what + path));
  }
  return fd;
}

std::string ReadWholeFile(const std::string& path) {
  int fd = OpenFile(path, O_RDONLY);
  int64_t size = FileSize(fd, path);
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  bool ok = ReadAt(fd, bytes.data(), bytes.size(), 0, &done);
  int err = errno;
  ::close(fd);
  errno = err;
  if (!ok) Fail(Errno("cannot read " + path));
  bytes.resize(done);
  return bytes;
}

// BASE.EXT by exact name, else the first entry of BASE's directory (in byte
// order) whose name equals it ignoring case; "" when there is none.
std::string FindFile(const std::string& base, const std::string& ext) {
  std::string exact = base + "." + ext;
  struct stat st;
  if (::stat(exact.c_str(), &st) == 0) return exact;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
  std::string want = (slash == std::string::npos ? base : base.substr(slash + 1)) + "." + ext;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, want.c_str()) == 0 && (best.empty() || e->d_name < best))
      best = e->d_name;
  }
  ::closedir(d);
  if (best.empty()) return "";
  return (slash == std::string::npos ? "" : base.substr(0, slash + 1)) + best;
}

// ---- locks ----------------------------------------------------------------

enum class LockResult { kGranted, kRefused };

// One open file description lock call on a byte range; 0 or the errno.
int OfdLockCall(int fd, short type, int64_t start, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

LockResult TryLock(int fd, int64_t start, int64_t length) {
  int err = OfdLockCall(fd, F_WRLCK, start, length);
  if (err == 0) return LockResult::kGranted;
  if (err == EAGAIN || err == EACCES) return LockResult::kRefused;
  errno = err;
  Fail(Errno("cannot lock bytes " + std::to_string(start) + ".." + std::to_string(start + length - 1)));
}

void Unlock(int fd, int64_t start, int64_t length) {
  if (int err = OfdLockCall(fd, F_UNLCK, start, length)) {
    errno = err;
    Fail(Errno("cannot unlock bytes " + std::to_string(start)));
  }
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The waited lock of a station: add the delay to the total, try once, and
// pause while the total is below the time-out. A time-out of 0 is one attempt.
bool LockWaited(int fd, int64_t start, int64_t length, int timeoutMs) {
  int total = 0;
  while (true) {
    total += kRetryDelayMs;
    if (TryLock(fd, start, length) == LockResult::kGranted) return true;
    if (total >= timeoutMs) return false;
    Sleep(kRetryDelayMs);
  }
}

// ---- the fileblock ----------------------------------------------------------

struct DataHeader {
  RecordRef firstDeleted = 0;
  int32_t deletedCount = 0;
  int32_t slotCount = 0;
  int32_t recLen = 0;
  int keyCount = 0;  // low byte of offset 16, signed
  uint8_t indexState = 0;
};

DataHeader DecodeDataHeader(const uint8_t* b) {
  DataHeader h;
  h.firstDeleted = Get32(b);
  h.deletedCount = Get32(b + 4);
  h.slotCount = Get32(b + 8);
  h.recLen = Get32(b + 12);
  h.keyCount = static_cast<int8_t>(b[16]);
  h.indexState = b[20];
  return h;
}

struct Station {
  std::string datPath, ixPath, diaPath;
  int dat = -1;
  int dia = -1;
  DataHeader header;
  uint16_t B = 1;  // slot size
  uint16_t S = 0;  // own station number
  std::vector<uint16_t> numbers;  // every station number claimed

  int Keys() const { return header.keyCount; }
  int64_t CleanLength() const { return 3 + int64_t{kMaxStations + 1} * B; }
  int64_t SlotOffset(int s) const { return StationSlotOffset(B, s); }
};

DataHeader ReadDataHeader(int fd, const std::string& path) {
  uint8_t b[kDataHeaderSize];
  ReadExactly(fd, b, sizeof b, 0, "the header of " + path);
  return DecodeDataHeader(b);
}

// The data header read again under the locks of a change. The slot size and
// every lock offset follow from the key count read at the open.
void RereadDataHeader(Station& st) {
  DataHeader h = ReadDataHeader(st.dat, st.datPath);
  if (h.keyCount != st.header.keyCount)
    Fail(st.datPath + " now declares " + std::to_string(h.keyCount) + " keys, not " +
         std::to_string(st.header.keyCount) + " as at the open");
  st.header = h;
}

// The station number byte of s, one attempt.
bool ClaimNumber(Station& st, int s) {
  if (TryLock(st.dia, StationNumberByte(s), 1) != LockResult::kGranted)
    return false;
  st.numbers.push_back(static_cast<uint16_t>(s));
  return true;
}

void ClaimStation(Station& st, const Options& o) {
  if (o.station != 0) {
    if (!ClaimNumber(st, o.station))
      Refused("station number " + std::to_string(o.station) + " is taken");
    st.S = static_cast<uint16_t>(o.station);
    Say("station " + std::to_string(st.S));
    return;
  }
  if (o.allNumbers) {
    for (int s = 1; s <= kMaxStations; ++s) ClaimNumber(st, s);
    if (st.numbers.empty()) Refused("no free station number among 250");
    st.S = st.numbers.front();
    Say("station " + std::to_string(st.S));
    Say("numbers " + std::to_string(st.numbers.size()));
    return;
  }
  // Like a station's open: a random start, then downwards, each number once.
  std::mt19937 rng(static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(::getpid()));
  int s0 = 1 + static_cast<int>(rng() % kMaxStations);
  int s = s0;
  do {
    if (ClaimNumber(st, s)) {
      st.S = static_cast<uint16_t>(s);
      Say("station " + std::to_string(st.S));
      return;
    }
    s = s - 1 == 0 ? kMaxStations : s - 1;
  } while (s != s0);
  Refused("no free station number among 250");
}

// ---- the DIA file -----------------------------------------------------------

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

DiaState ReadDiaState(const Station& st) {
  DiaState d;
  d.length = FileSize(st.dia, st.diaPath);
  if (d.length >= 3) {
    uint8_t w[2];
    ReadExactly(st.dia, w, 2, 1, st.diaPath);
    d.hasWord = true;
    d.word = Get16(w);
  }
  return d;
}

// Holds the slots of every station but this one: slot 0 with the open lock
// byte up to the own slot, and the slots after it.
class OtherSlots {
 public:
  explicit OtherSlots(const Station& st) : st_(st) {}
  bool Take(int timeoutMs) {
    int64_t firstStart = 3, firstLen = int64_t{st_.S} * st_.B;
    int64_t secondStart = st_.SlotOffset(st_.S + 1), secondLen = int64_t{kMaxStations - st_.S} * st_.B;
    int total = 0;
    while (true) {
      total += kRetryDelayMs;
      if (TryLock(st_.dia, firstStart, firstLen) == LockResult::kGranted) {
        if (secondLen == 0 || TryLock(st_.dia, secondStart, secondLen) == LockResult::kGranted) {
          return true;
        }
        Unlock(st_.dia, firstStart, firstLen);
      }
      if (total >= timeoutMs) return false;
      Sleep(kRetryDelayMs);
    }
  }
  void Release() {
    Unlock(st_.dia, 3, int64_t{st_.S} * st_.B);
    if (st_.S < kMaxStations)
      Unlock(st_.dia, st_.SlotOffset(st_.S + 1), int64_t{kMaxStations - st_.S} * st_.B);
  }

 private:
  const Station& st_;
};

uint16_t BitMask(const std::vector<int>& bits) {
  uint16_t m = 0;
  for (int b : bits) m = static_cast<uint16_t>(m | (1u << b));
  return m;
}

std::string BitListText(uint16_t mask) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (!(mask & (1u << i))) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out.empty() ? "none" : out;
}

void CheckBitsFit(const Station& st, uint16_t mask, const char* option) {
  if (mask >> (8 * st.B))
    BadUsage(std::string(option) + ": a slot of this fileblock has " + std::to_string(8 * st.B) +
             " bits (0.." + std::to_string(8 * st.B - 1) + ")");
}

// ORs mask into the slots of the stations from..to (1..250), skipping the own
// one. The DIA file must be clean; the caller holds the locks of those slots.
void OrIntoSlots(const Station& st, int from, int to, uint16_t mask) {
  if (from > to) return;
  int64_t start = st.SlotOffset(from);
  std::vector<uint8_t> area(static_cast<size_t>(to - from + 1) * st.B);
  ReadExactly(st.dia, area.data(), area.size(), start, "the station area of " + st.diaPath);
  for (int s = from; s <= to; ++s) {
    if (s == st.S) continue;
    uint8_t* slot = &area[static_cast<size_t>(s - from) * st.B];
    for (int i = 0; i < st.B; ++i) slot[i] = static_cast<uint8_t>(slot[i] | (mask >> (8 * i)));
  }
  // Written around the own slot, which belongs to this station alone.
  auto put = [&](int a, int b) {
    if (a > b) return;
    WriteAt(st.dia, &area[static_cast<size_t>(a - from) * st.B], static_cast<size_t>(b - a + 1) * st.B,
            st.SlotOffset(a), "the station area of " + st.diaPath);
  };
  if (st.S >= from && st.S <= to) {
    put(from, st.S - 1);
    put(st.S + 1, to);
  } else {
    put(from, to);
  }
}

void RequireClean(const Station& st, const char* what) {
  DiaState d = ReadDiaState(st);
  if (!d.Clean(st))
    Fail(st.diaPath + " is not clean (" + d.Name(st) + "): cannot " + what);
}

// Writes the word 2000 and a station area in which the own slot is zero and
// every other station's slot all ones, and cuts the file to its clean length.
void WriteStationArea(const Station& st) {
  std::string bytes(static_cast<size_t>(st.CleanLength() - 1), '\xFF');
  Put16(reinterpret_cast<uint8_t*>(bytes.data()), kCleanMark);
  // Slot 0 belongs to nobody; written as zeros.
  std::fill_n(bytes.begin() + 2, st.B, '\0');
  std::fill_n(bytes.begin() + 2 + static_cast<ptrdiff_t>(st.S) * st.B, st.B, '\0');
  WriteAt(st.dia, bytes.data(), bytes.size(), 1, st.diaPath);
  if (::ftruncate(st.dia, st.CleanLength()) != 0) Fail(Errno("cannot cut " + st.diaPath));
}

// Runs under the open lock, as a station's open does.
void Prepare(const Station& st) {
  DiaState d = ReadDiaState(st);
  bool clean = d.Clean(st);
  // A file of the wrong length whose word at 1 is the end record holds an
  // empty log: making it clean loses nothing.
  if (!clean && d.length != 1 && !(d.hasWord && d.word == kLogEndWord))
    Fail(st.diaPath + " holds a save log; open the fileblock with the program to replay it");
  if (!clean) {
    if (TryLock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B) != LockResult::kGranted)
      Refused("another station holds its slot in " + st.diaPath);
    WriteStationArea(st);
    Unlock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B);
  }
}

void PrintArea(const Station& st) {
  DiaState d = ReadDiaState(st);
  Say("length " + std::to_string(d.length));
  Say(std::string("word ") + (d.hasWord ? std::to_string(d.word) : "-"));
  Say(std::string("state ") + d.Name(st));
  // Without the clean mark the bytes after offset 3 are a save log or of
  // another shape, not a station area.
  if (!d.Clean(st)) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(d.length - 3));
  ReadExactly(st.dia, bytes.data(), bytes.size(), 3, st.diaPath);
  for (int s = 1; s <= kMaxStations; ++s) {
    size_t at = static_cast<size_t>(s) * st.B;
    if (at + st.B > bytes.size()) break;
    if (std::all_of(&bytes[at], &bytes[at] + st.B, [](uint8_t b) { return b == 0; })) continue;
    std::string line = "slot " + std::to_string(s) + ":";
    char hex[4];
    for (int i = 0; i < st.B; ++i) {
      std::snprintf(hex, sizeof hex, " %02x", bytes[at + static_cast<size_t>(i)]);
      line += hex;
    }
    Say(line);
  }
}

// ---- changes ----------------------------------------------------------------

const int kAllfilesKeyLengths[] = {0, kNameKeyLength, kAreaKeyLength, kDateKeyLength,
                                   kUploaderKeyLength};

// Where the keys of an allfiles index lie: O(k) and R.
struct IndexShape {
  int keys = 0;
  int64_t recordLength = 0;
  int64_t offset[kAllfilesKeyCount + 1] = {};
  explicit IndexShape(int n) : keys(n) {
    for (int k = 1; k <= n; ++k) {
      offset[k] = recordLength;
      recordLength += PageSize(kAllfilesKeyLengths[k]);
    }
  }
};

// The checks before a change: an allfiles fileblock whose index has the
// allfiles key layout.
void CheckChangeable(const Station& st) {
  int n = st.Keys();
  if (n < 0 || n > kAllfilesKeyCount)
    Fail(st.datPath + " declares " + std::to_string(n) + " keys; only allfiles fileblocks (0..4 keys) can be changed");
  if (st.header.recLen < kFileRecordFieldsEnd || st.header.recLen > kMaxRecordLength)
    Fail(st.datPath + ": record length " + std::to_string(st.header.recLen) + " cannot hold a file record");
  if (n == 0) return;
  if (st.ixPath.empty()) Fail("no index file beside " + st.datPath);
  std::string ix = ReadWholeFile(st.ixPath);
  IndexShape shape(n);
  for (int k = 1; k <= n; ++k) {
    size_t at = static_cast<size_t>(shape.offset[k]);
    if (ix.size() < at + kKeyHeaderSize) Fail(st.ixPath + " is cut short in its key headers");
    int32_t ps = Get32(reinterpret_cast<const uint8_t*>(ix.data()) + at + 12);
    if (ps != PageSize(kAllfilesKeyLengths[k]))
      Fail(st.ixPath + ": key " + std::to_string(k) + " has page size " + std::to_string(ps) +
           ", not the allfiles layout");
  }
}

// A live record of the data file, with its slot.
struct LiveRecord {
  RecordRef ref;
  FileRecord rec;
};

// The records in use: state 0 and not on the chain of deleted records. The
// chain is walked for the header's deleted count, because the value that ends
// it may be 0, which is also the state of a record in use.
std::vector<LiveRecord> ReadLiveRecords(const Station& st, const DataHeader& h) {
  int64_t size = FileSize(st.dat, st.datPath);
  if (h.slotCount < 0 || (int64_t{h.slotCount} + 1) * h.recLen > size)
    Fail(st.datPath + " is shorter than its header's " + std::to_string(h.slotCount) + " slots");
  std::vector<bool> deleted(static_cast<size_t>(h.slotCount) + 1, false);
  RecordRef r = h.firstDeleted;
  for (int32_t i = 0; i < h.deletedCount; ++i) {
    if (r < 1 || r > h.slotCount || deleted[static_cast<size_t>(r)])
      Fail("the chain of deleted records in " + st.datPath + " is damaged at step " + std::to_string(i + 1));
    deleted[static_cast<size_t>(r)] = true;
    uint8_t link[4];
    ReadExactly(st.dat, link, 4, int64_t{r} * h.recLen, "record " + std::to_string(r));
    r = Get32(link);
  }
  std::vector<LiveRecord> out;
  size_t len = static_cast<size_t>(std::min<int32_t>(h.recLen, kRecordBufferSize));
  for (RecordRef ref = 1; ref <= h.slotCount; ++ref) {
    if (deleted[static_cast<size_t>(ref)]) continue;
    LiveRecord lr{ref, {}};
    ReadExactly(st.dat, lr.rec.bytes, len, int64_t{ref} * h.recLen, "record " + std::to_string(ref));
    if (lr.rec.State() == 0) out.push_back(lr);
  }
  return out;
}

IndexFileWriter IndexFor(int keys, int itemsPerPage) {
  IndexFileWriter w;
  for (int k = 1; k <= keys; ++k) w.AddKey(AllfilesKeyShape(k, itemsPerPage));
  return w;
}

std::string_view RecordBytes(const FileRecord& rec, int32_t recLen) {
  return {reinterpret_cast<const char*>(rec.bytes),
          static_cast<size_t>(std::min<int32_t>(recLen, kRecordBufferSize))};
}

// Rewrites the data file from entries (truncated and written again, so the
// file stays the one other stations hold open) and collects the index.
void RewriteData(const Station& st, const Options& o, const std::vector<CatalogueEntry>& entries,
                 IndexFileWriter* index) {
  DataFileOptions d;
  d.recordLength = o.recLen ? o.recLen : st.header.recLen;
  d.keyCount = st.Keys();
  DataFileWriter w;
  std::string error;
  if (!w.Open(st.datPath, d, &error)) Fail(error);
  for (const CatalogueEntry& e : entries) {
    FileRecord rec = MakeFileRecord(e);
    RecordRef ref = w.Append(RecordBytes(rec, d.recordLength));
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(rec, k), ref);
  }
  if (!w.Finish(nullptr, &error)) Fail(error);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

// What a delete or an add does to the data file beyond new records: the
// header it leaves and the slots it puts on the chain of deleted records,
// each with the head of the chain it links to. Written into the file at once
// (ApplyDataChange), or logged first (LogDataChange).
struct DataChange {
  DataHeader before, after;
  std::vector<std::pair<RecordRef, RecordRef>> freed;  // slot, link
};

void ApplyDataChange(const Station& st, const DataChange& c) {
  for (const auto& [slot, link] : c.freed) {
    uint8_t b[4];
    Put32(b, link);
    WriteAt(st.dat, b, 4, int64_t{slot} * c.after.recLen, st.datPath);
  }
  uint8_t head[12];
  Put32(head, c.after.firstDeleted);
  Put32(head + 4, c.after.deletedCount);
  Put32(head + 8, c.after.slotCount);
  WriteAt(st.dat, head, sizeof head, 0, st.datPath);
}

// Frees every slot holding a record of that name (the freed slot's first 4
// bytes get the chain's head, the slot becomes the head) and collects the
// index of the records left. Nothing is written yet.
DataChange DeleteByName(const Station& st, const Options& o, IndexFileWriter* index) {
  std::string name, error;
  if (!CatalogueTextToCp437(o.name, &name, &error)) BadUsage("--delete-name: " + error);
  DataChange c;
  c.before = c.after = ReadDataHeader(st.dat, st.datPath);
  DataHeader& h = c.after;
  std::vector<LiveRecord> live = ReadLiveRecords(st, h);
  for (const LiveRecord& lr : live) {
    if (!SameNameIgnoringCase(lr.rec.Name(), name)) {
      for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(lr.rec, k), lr.ref);
      continue;
    }
    c.freed.emplace_back(lr.ref, h.firstDeleted);
    h.firstDeleted = lr.ref;
    ++h.deletedCount;
  }
  if (c.freed.empty()) Fail("no record named " + o.name + " in " + st.datPath);
  return c;
}

// Appends count random records after the last slot and collects the index of
// all records in use. The records go into their new slots at once: nothing
// points at them until the header and the index do.
DataChange AddRandom(const Station& st, const Options& o, IndexFileWriter* index) {
  DataChange c;
  c.before = c.after = ReadDataHeader(st.dat, st.datPath);
  DataHeader& h = c.after;
  std::vector<LiveRecord> live = ReadLiveRecords(st, h);
  if (int64_t{h.slotCount} + o.count > INT32_MAX / h.recLen - 1)
    Fail("the data file would grow beyond 2 GiB");
  for (const LiveRecord& lr : live)
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(lr.rec, k), lr.ref);
  RandomCatalogue rnd(o.seed);
  std::string slot(static_cast<size_t>(h.recLen), '\0');
  for (long long i = 0; i < o.count; ++i) {
    FileRecord rec = MakeFileRecord(rnd.Next());
    RecordRef ref = h.slotCount + 1 + static_cast<RecordRef>(i);
    std::string_view bytes = RecordBytes(rec, h.recLen);
    std::copy(bytes.begin(), bytes.end(), slot.begin());
    WriteAt(st.dat, slot.data(), slot.size(), int64_t{ref} * h.recLen, st.datPath);
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(rec, k), ref);
  }
  h.slotCount += static_cast<int32_t>(o.count);
  return c;
}

// Does bytes [at, at + len) of a and b differ (a missing byte differs from a
// present one)?
bool RangeDiffers(const std::string& a, const std::string& b, int64_t at, int64_t len) {
  auto part = [&](const std::string& s) {
    if (at >= static_cast<int64_t>(s.size())) return std::string_view();
    return std::string_view(s).substr(static_cast<size_t>(at), static_cast<size_t>(len));
  };
  return part(a) != part(b);
}

// The bits of what a change touched: 0 when the data header's 21 bytes
// differ, k when key k's header or any of its page slots differ.
uint16_t ChangedBits(int keys, const std::string& oldHeader, const std::string& newHeader,
                     const std::string& oldIndex, const std::string& newIndex) {
  uint16_t mask = static_cast<uint16_t>(1u << (keys + 1));
  if (oldHeader != newHeader) mask |= 1;
  IndexShape shape(keys);
  for (int k = 1; k <= keys; ++k) {
    int64_t o = shape.offset[k];
    int32_t ps = PageSize(kAllfilesKeyLengths[k]);
    auto slots = [&](const std::string& ix) -> int64_t {
      if (static_cast<int64_t>(ix.size()) < o + kKeyHeaderSize) return 0;
      return std::max(0, Get32(reinterpret_cast<const uint8_t*>(ix.data()) + o + 8));
    };
    bool differs = RangeDiffers(oldIndex, newIndex, o, kKeyHeaderSize);
    int64_t last = std::max(slots(oldIndex), slots(newIndex));
    for (int64_t p = 1; p <= last && !differs; ++p)
      differs = RangeDiffers(oldIndex, newIndex, p * shape.recordLength + o, ps);
    if (differs) mask = static_cast<uint16_t>(mask | (1u << k));
  }
  return mask;
}

std::string DataHeaderBytes(const Station& st) {
  std::string b(kDataHeaderSize, '\0');
  ReadExactly(st.dat, b.data(), b.size(), 0, "the header of " + st.datPath);
  return b;
}

// A temporary file for an index that goes into a save log only.
std::string TempIndexPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qelmarn-station-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) Fail(Errno("cannot make a temporary file"));
  ::close(fd);
  return buf.data();
}

// Adds every page of the index in ix (laid out as layout says) and every key
// header as log records.
void LogIndex(SaveLogBuilder& log, const std::string& ix, const IndexLayout& layout) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(ix.data());
  for (const KeyLayout& key : layout.keys) {
    for (const auto& level : key.levels) {
      for (PageRef page : level) {
        int64_t at = layout.PageOffset(key.keyNr, page);
        if (at + key.pageSize > static_cast<int64_t>(ix.size())) Fail("the new index is cut short");
        uint16_t count = Get16(bytes + at);
        PageRef left = Get32(bytes + at + 2);
        std::string_view items(ix.data() + at + 6,
                               static_cast<size_t>(count) * static_cast<size_t>(ItemSize(key.length)));
        log.AddRawPage(count, static_cast<uint16_t>(key.keyNr), items, page, left);
      }
    }
  }
  for (const KeyLayout& key : layout.keys) {
    std::array<uint8_t, kKeyHeaderSize> h;
    std::copy_n(bytes + layout.HeaderOffset(key.keyNr), kKeyHeaderSize, h.begin());
    log.AddRawHeader(static_cast<uint16_t>(key.keyNr), h, kNoFreeLink);
  }
}

// The data file header as a log record.
void LogDataHeader(SaveLogBuilder& log, const Station& st) {
  std::string data = DataHeaderBytes(st);
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  DataHeader h = DecodeDataHeader(b);
  DataHeaderImage image;
  image.firstDeleted = h.firstDeleted;
  image.deletedCount = h.deletedCount;
  image.slotCount = h.slotCount;
  image.recordLength = h.recLen;
  image.keyCount = Get32(b + 16);
  log.AddDataHeader(image);
}

// The data file header a change leaves, as log records: one for each slot
// it put on the deleted chain (the replay writes the slot's link first), or
// one for the new header alone.
void LogDataChange(SaveLogBuilder& log, const Station& st, const DataChange& c) {
  std::string data = DataHeaderBytes(st);
  DataHeaderImage image;
  image.firstDeleted = c.after.firstDeleted;
  image.deletedCount = c.after.deletedCount;
  image.slotCount = c.after.slotCount;
  image.recordLength = c.after.recLen;
  image.keyCount = Get32(reinterpret_cast<const uint8_t*>(data.data()) + 16);
  if (c.freed.empty()) {
    log.AddDataHeader(image);
    return;
  }
  int32_t deleted = c.before.deletedCount;
  for (const auto& [slot, link] : c.freed) {
    image.firstDeleted = slot;
    image.deletedCount = ++deleted;
    log.AddDataHeader(image, link);
  }
}

// Every key's header in the index file as log records; the key slots are
// found through the page sizes in the headers (O(k + 1) = O(k) + PS(k)).
void LogKeyHeaders(SaveLogBuilder& log, const Station& st) {
  if (st.Keys() <= 0) return;
  if (st.ixPath.empty()) Fail("no index file beside " + st.datPath);
  std::string ix = ReadWholeFile(st.ixPath);
  const auto* bytes = reinterpret_cast<const uint8_t*>(ix.data());
  int64_t at = 0;
  for (int k = 1; k <= st.Keys(); ++k) {
    if (static_cast<int64_t>(ix.size()) < at + kKeyHeaderSize)
      Fail(st.ixPath + " is cut short in its key headers");
    std::array<uint8_t, kKeyHeaderSize> image;
    std::copy_n(bytes + at, kKeyHeaderSize, image.begin());
    log.AddRawHeader(static_cast<uint16_t>(k), image, kNoFreeLink);
    int32_t ps = Get32(bytes + at + 12);
    if (ps < PageSize(1) || ps > PageSize(kMaxKeyLength))
      Fail(st.ixPath + ": key " + std::to_string(k) + " has page size " + std::to_string(ps));
    at += ps;
  }
}

// Replaces the DIA file's content by the log (marker byte included).
void WriteLog(const Station& st, const SaveLogBuilder& log) {
  const std::string& bytes = log.Bytes();
  WriteAt(st.dia, bytes.data(), bytes.size(), 0, st.diaPath);
  if (::ftruncate(st.dia, static_cast<off_t>(bytes.size())) != 0) Fail(Errno("cannot cut " + st.diaPath));
  // On disk before anything it logs goes into the files.
  if (::fsync(st.dia) != 0) Fail(Errno("cannot flush " + st.diaPath));
}

void ApplyChange(Station& st, const Options& o) {
  std::vector<CatalogueEntry> entries;
  if (o.change == Change::kRewriteTsv) {
    std::string error;
    if (!ReadCatalogueFile(o.tsv, &entries, &error)) Fail(error);
  } else if (o.change == Change::kRewriteRandom) {
    RandomCatalogue rnd(o.seed);
    for (long long i = 0; i < o.count; ++i) entries.push_back(rnd.Next());
  }

  OtherSlots others(st);
  if (!others.Take(o.Wait(kChangeWaitMs)))
    Refused("another station holds its slot in " + st.diaPath + " (it is reading)");
  // Everything is read under the locks: another station may have changed
  // the fileblock since this one opened it.
  RereadDataHeader(st);
  if (o.change != Change::kNone) CheckChangeable(st);
  // A pending save log must be replayed before anything else changes; a
  // fresh DIA file makes every station reload everything anyway.
  DiaState dia = ReadDiaState(st);
  bool fresh = dia.length == 1;
  if (!fresh && !dia.Clean(st))
    Fail(st.diaPath + " needs replay (a save log is pending): change refused");

  const bool logged = o.log != LogKind::kNone;
  std::string oldHeader = DataHeaderBytes(st);
  std::string oldIndex = o.change != Change::kNone && st.Keys() > 0 && !logged ? ReadWholeFile(st.ixPath) : "";
  // A logged change builds its index beside the files; it reaches BASE.IX
  // only after the whole log, if at all.
  std::string tempIndex;
  IndexLayout layout;
  DataChange data;
  bool dataChanged = false;
  if (o.change != Change::kNone) {
    IndexFileWriter index = IndexFor(st.Keys(), o.itemsPerPage);
    if (o.change == Change::kDeleteName) {
      data = DeleteByName(st, o, &index);
      dataChanged = true;
    } else if (o.change == Change::kAddRandom) {
      data = AddRandom(st, o, &index);
      dataChanged = true;
    } else {
      RewriteData(st, o, entries, &index);
    }
    if (!logged && dataChanged) ApplyDataChange(st, data);
    if (st.Keys() > 0) {
      std::string indexPath = st.ixPath;
      if (logged) indexPath = tempIndex = TempIndexPath();
      std::string error;
      bool ok = index.Write(indexPath, &layout, &error);
      if (!ok) {
        if (!tempIndex.empty()) ::unlink(tempIndex.c_str());
        Fail(error);
      }
    }
  }

  if (!logged) {
    st.header = ReadDataHeader(st.dat, st.datPath);
    if (fresh) {
      Say("marked none");
    } else {
      uint16_t mask = ChangedBits(st.Keys(), oldHeader, DataHeaderBytes(st), oldIndex,
                                  st.Keys() > 0 ? ReadWholeFile(st.ixPath) : "");
      OrIntoSlots(st, 1, kMaxStations, mask);
      Say("marked " + BitListText(mask));
    }
  } else {
    std::string ix;
    if (!tempIndex.empty()) {
      ix = ReadWholeFile(tempIndex);
      ::unlink(tempIndex.c_str());
    }
    SaveLogBuilder log;
    if (o.log != LogKind::kEndOnly) {
      if (dataChanged) {
        LogDataChange(log, st, data);
      } else {
        LogDataHeader(log, st);
      }
      if (o.change != Change::kNone) {
        if (st.Keys() > 0) LogIndex(log, ix, layout);
      } else {
        LogKeyHeaders(log, st);
      }
    }
    if (o.log == LogKind::kCut) {
      log.CutLast(4);
    } else if (o.log == LogKind::kBad) {
      log.AddWord(63);
    } else {
      log.AddEnd();
    }
    WriteLog(st, log);
    Say("logged " + std::to_string(log.Bytes().size() - 1) + " bytes");
    // Only a complete log may be followed by what it logs.
    if (o.log == LogKind::kIndex) {
      if (dataChanged) ApplyDataChange(st, data);
      if (!ix.empty()) {
        // Written over the old index, as the replay writes it: what lies
        // beyond the new pages stays.
        int fd = OpenFile(st.ixPath, O_RDWR);
        WriteAt(fd, ix.data(), ix.size(), 0, st.ixPath);
        ::close(fd);
      }
    }
    st.header = ReadDataHeader(st.dat, st.datPath);
  }
  others.Release();
}

void SetBitsEverywhere(const Station& st, const Options& o) {
  uint16_t mask = BitMask(o.bits);
  CheckBitsFit(st, mask, "--set-bits");
  OtherSlots others(st);
  if (!others.Take(o.Wait(kChangeWaitMs)))
    Refused("another station holds its slot in " + st.diaPath + " (it is reading)");
  RequireClean(st, "set bits");
  OrIntoSlots(st, 1, kMaxStations, mask);
  others.Release();
}

void SetBitsOf(const Station& st, const Options& o) {
  uint16_t mask = BitMask(o.bitsOf);
  CheckBitsFit(st, mask, "--set-bits-of");
  int s = o.bitsOfStation;
  if (!LockWaited(st.dia, st.SlotOffset(s), st.B, o.Wait(kChangeWaitMs)))
    Refused("station " + std::to_string(s) + " holds its slot in " + st.diaPath);
  RequireClean(st, "set bits");
  // OrIntoSlots skips the own slot; a station's own slot is set directly.
  std::vector<uint8_t> slot(st.B);
  ReadExactly(st.dia, slot.data(), slot.size(), st.SlotOffset(s), st.diaPath);
  for (int i = 0; i < st.B; ++i) slot[static_cast<size_t>(i)] |= static_cast<uint8_t>(mask >> (8 * i));
  WriteAt(st.dia, slot.data(), slot.size(), st.SlotOffset(s), st.diaPath);
  Unlock(st.dia, st.SlotOffset(s), st.B);
}

// ---- holding ----------------------------------------------------------------

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  ssize_t r = ::write(g_signalPipe[1], &c, 1);
  (void)r;
  errno = saved;
}

void InstallSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) Fail(Errno("cannot make a pipe"));
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void TakeHeldLocks(const Station& st, const Options& o) {
  if (o.openLock && !LockWaited(st.dia, kOpenLockByte, 1, o.Wait(kOpenLockWaitMs)))
    Refused("the open lock of " + st.diaPath + " is held by another station");
  if (o.readLock && !LockWaited(st.dia, st.SlotOffset(st.S), st.B, o.Wait(kReadLockWaitMs)))
    Refused("the slot of station " + std::to_string(st.S) + " is locked by another station");
  if (o.allSlots &&
      TryLock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B) != LockResult::kGranted)
    Refused("another station holds its slot in " + st.diaPath);
  for (RecordRef r : o.records) {
    if (st.header.recLen <= 0) Fail(st.datPath + ": record length " + std::to_string(st.header.recLen));
    int64_t pos = int64_t{r} * st.header.recLen;
    if (pos > INT32_MAX) BadUsage("record " + std::to_string(r) + " lies beyond 2 GiB");
    if (TryLock(st.dat, pos, 4) != LockResult::kGranted)
      Refused("record " + std::to_string(r) + " is locked by another station");
  }
}

// Waits for the end of the hold: the time, a line "stop", the end of stdin
// (without --hold), or a signal.
void Hold(const Options& o) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(o.holdSeconds * 1e6));
  bool watchStdin = true;
  std::string line;
  while (true) {
    int timeout = -1;
    if (o.holdGiven) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(std::min<long long>(left + 1, 60000));
    }
    struct pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    int r = ::poll(fds, watchStdin ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) Fail(Errno("cannot wait"));
    if (r <= 0) continue;
    if (fds[0].revents) return;
    if (watchStdin && fds[1].revents) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (!o.holdGiven) return;
        watchStdin = false;
        continue;
      }
      line.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = line.find('\n')) != std::string::npos) {
        std::string one = line.substr(0, nl);
        line.erase(0, nl + 1);
        while (!one.empty() && (one.back() == '\r' || one.back() == ' ')) one.pop_back();
        if (one == "stop") return;
      }
      if (line.size() > 4096) line.clear();
    }
  }
}

int Run(int argc, char** argv) {
  Options o = ParseCommandLine(argc, argv);
  InstallSignals();
  Station st;
  st.datPath = FindFile(o.base, "DAT");
  if (st.datPath.empty()) Fail("no data file " + o.base + ".DAT");
  st.ixPath = FindFile(o.base, "IX");
  st.diaPath = FindFile(o.base, "DIA");
  bool readOnly = o.OnlyPrints();
  st.dat = OpenFile(st.datPath, readOnly ? O_RDONLY : O_RDWR);

  if (st.diaPath.empty()) {
    if (!o.prepare) Fail("no DIA file " + o.base + ".DIA (--prepare makes one)");
    st.diaPath = o.base + ".DIA";
    int fd = OpenFile(st.diaPath, O_RDWR | O_CREAT | O_EXCL, "cannot create ");
    char marker = 0;
    bool ok = ::write(fd, &marker, 1) == 1;
    ::close(fd);
    if (!ok) Fail(Errno("cannot write " + st.diaPath));
  }
  st.dia = OpenFile(st.diaPath, readOnly ? O_RDONLY : O_RDWR);

  // Like a station's open: the data header is read under the open lock,
  // which a station changing the fileblock holds with every other slot, and
  // the number is claimed and the DIA file prepared before it is let go. A
  // run that only prints reads without locks (it opens read-only).
  if (!readOnly && !LockWaited(st.dia, kOpenLockByte, 1, o.Wait(kOpenLockWaitMs)))
    Refused("the open lock of " + st.diaPath + " is held by another station");
  st.header = ReadDataHeader(st.dat, st.datPath);
  if (st.header.keyCount < 0 || st.header.keyCount > 10)
    Fail(st.datPath + " declares " + std::to_string(st.header.keyCount) + " keys (at most 10)");
  st.B = static_cast<uint16_t>(DiaSlotSize(st.header.keyCount));
  if (!readOnly) {
    ClaimStation(st, o);
    if (o.prepare) Prepare(st);
    Unlock(st.dia, kOpenLockByte, 1);
  }
  if (o.change != Change::kNone || o.log != LogKind::kNone) ApplyChange(st, o);
  if (o.setBits) SetBitsEverywhere(st, o);
  if (o.bitsOfStation != 0) SetBitsOf(st, o);
  if (o.printArea) PrintArea(st);
  if (o.Holds()) {
    TakeHeldLocks(st, o);
    Say("ready");
    Hold(o);
  }
  // Closing the files releases every lock of this station.
  ::close(st.dia);
  ::close(st.dat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Exit& e) {
    return e.code;
  }
}
