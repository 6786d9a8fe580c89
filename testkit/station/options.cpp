// qelmarn-station: the option list (--help) and the command line parsed
// into Options.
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

#include "cli/options.h"
#include "testkit/station/station.h"

namespace qelmarn::station {

// Turns the command line into Options and holds the help text that describes it. ParseCommandLine
// walks the arguments once, storing each value after checking its own range through ParseInt,
// ParseBitList or a check in place, and only then tests which options go together, so their order
// on the command line does not matter for those tests. The first fault ends the parse with an
// Outcome and leaves Options partly filled. The help repeats limits and default waits that the
// code takes from constants, so the two must be changed together.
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

// A const at namespace scope is local to its file unless declared extern before; the declaration
// in station.h is what lets BadUsage in outcomes.cpp use this object.
const cli::Command kStation = {"qelmarn-station", kUsage};

namespace {

// Accepts s only as a whole decimal number within lo..hi and leaves *out alone otherwise.
// from_chars takes no leading blank or plus sign and reports overflow through ec.
bool ParseInt(std::string_view s, long long lo, long long hi, long long* out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, else "12x" would pass as 12.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at commas and needs a number in every place, so success means at least one bit. For
// "0,2,5" start moves 0, 2, 4 and the last search finds no comma. "3," fails, because the item
// after its comma is empty. Duplicates are kept.
Outcome ParseBitList(const std::string& text, const char* option, std::vector<int>* out) {
  // A repeated option replaces the earlier list instead of adding to it.
  out->clear();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item(text.data() + start,
                          (comma == std::string::npos ? text.size() : comma) - start);
    long long v;
    // Bits 0..15: the widest slot (10 keys) has 2 bytes.
    if (!ParseInt(item, 0, 8 * kMaxSlotSize - 1, &v))
      return BadUsage(std::string(option) + " needs bit numbers like 0,2,5");
    out->push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}

}  // namespace

Outcome ParseCommandLine(int argc, char** argv, Options* out) {
  // Most options simply overwrite an earlier value, so the last one counts. The exceptions are
  // --lock-record, which collects, and the four changes and FILEBLOCK, which refuse a second.
  Options& o = *out;
  cli::OptionScanner scan(kStation, argc, argv);
  std::string valueText;
  while (scan.Next()) {
    const std::string a(scan.Arg());
    // The option's value; null (bad usage: "A needs a value") when none follows.
    auto value = [&]() -> const std::string* {
      const char* v = scan.Value();
      if (!v) return nullptr;
      // One string serves the whole loop, so a pointer from value() holds its text only until the
      // next call. --set-bits-of calls it twice, and has the station number in n by then.
      valueText = v;
      return &valueText;
    };
    auto missing = [&] { return BadUsage(a + " needs a value"); };
    // A whole number lo..hi as the option's value, or bad usage naming what.
    long long n = 0;
    auto number = [&](long long lo, long long hi, const char* what) -> Outcome {
      const std::string* v = value();
      if (!v) return missing();
      if (!ParseInt(*v, lo, hi, &n)) return BadUsage(a + " needs " + what);
      return {};
    };
    auto setChange = [&](Change c) -> Outcome {
      // Giving the same change twice is refused too. The callers run this before they take the
      // value, so a second change is reported even when its value is missing or wrong.
      if (o.change != Change::kNone)
        return BadUsage("only one of --rewrite-tsv, --rewrite-random, --delete-name, --add-random");
      o.change = c;
      return {};
    };
    if (scan.IsOperand()) {
      // An empty operand leaves base empty and so ends as "no FILEBLOCK given" if nothing follows.
      if (!o.base.empty()) return BadUsage("more than one FILEBLOCK given");
      o.base = a;
    } else if (a == "--station") {
      // The range starts at 1 because 0 in Options stands for any free number.
      QELMARN_RETURN_IF_ENDED(number(1, kMaxStations, "a station number 1..250"));
      o.station = static_cast<int>(n);
    } else if (a == "--all-numbers") {
      o.allNumbers = true;
    } else if (a == "--open-lock") {
      o.openLock = true;
    } else if (a == "--read-lock") {
      o.readLock = true;
    } else if (a == "--all-slots") {
      o.allSlots = true;
    } else if (a == "--lock-record") {
      // Only the reference is limited here; the record length is not known yet, so TakeHeldLocks
      // checks the resulting offset.
      QELMARN_RETURN_IF_ENDED(number(0, INT32_MAX, "a record number"));
      o.records.push_back(static_cast<int32_t>(n));
    } else if (a == "--hold") {
      const std::string* v = value();
      if (!v) return missing();
      char* end = nullptr;
      double d = std::strtod(v->c_str(), &end);
      // strtod also accepts "nan" and "inf", which isfinite turns away. An empty text needs its
      // own test, since end then points at the terminator just as after a good number. The upper
      // limit of one day keeps the conversion to microseconds in Hold far from overflow.
      if (v->empty() || *end != '\0' || !std::isfinite(d) || d < 0 || d > 86400)
        return BadUsage("--hold needs seconds (0..86400)");
      // A flag of its own, because 0 seconds is a valid hold that ends at once, while no --hold
      // means waiting on stdin or a signal.
      o.holdGiven = true;
      o.holdSeconds = d;
    } else if (a == "--rewrite-tsv") {
      QELMARN_RETURN_IF_ENDED(setChange(Change::kRewriteTsv));
      const std::string* v = value();
      if (!v) return missing();
      o.tsv = *v;
    } else if (a == "--rewrite-random") {
      QELMARN_RETURN_IF_ENDED(setChange(Change::kRewriteRandom));
      // Zero is allowed here, unlike for --add-random: a rewrite may ask for no random records at
      // all.
      QELMARN_RETURN_IF_ENDED(number(0, 10000000, "a record count"));
      o.count = n;
    } else if (a == "--delete-name") {
      QELMARN_RETURN_IF_ENDED(setChange(Change::kDeleteName));
      const std::string* v = value();
      if (!v) return missing();
      o.name = *v;
      if (o.name.empty()) return BadUsage("--delete-name needs a name");
    } else if (a == "--add-random") {
      QELMARN_RETURN_IF_ENDED(setChange(Change::kAddRandom));
      QELMARN_RETURN_IF_ENDED(number(1, 10000000, "a record count 1..10000000"));
      o.count = n;
    } else if (a == "--seed") {
      const std::string* v = value();
      if (!v) return missing();
      unsigned long long seed = 0;
      // Not read through number(), whose signed type stops at 2^63 - 1: a seed may use all 64
      // bits. For an unsigned type from_chars refuses a minus sign.
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seed);
      if (v->empty() || ec != std::errc() || p != v->data() + v->size()) return BadUsage("--seed needs a number");
      o.seed = seed;
    } else if (a == "--reclen") {
      // The lower limit also keeps out 0, which in Options means the current length. The message
      // spells out both limits and must follow the constants.
      QELMARN_RETURN_IF_ENDED(number(catalogue::kFileRecordFieldsEnd, kMaxRecordLength, "a record length 145..65520"));
      o.recLen = static_cast<int32_t>(n);
    } else if (a == "--items-per-page") {
      QELMARN_RETURN_IF_ENDED(number(1, mkdb::kMaxItemsPerPage, "a number 1..62"));
      o.itemsPerPage = static_cast<int>(n);
    } else if (a == "--save-log") {
      const std::string* v = value();
      if (!v) return missing();
      if (*v == "end-only") o.log = LogKind::kEndOnly;
      else if (*v == "headers") o.log = LogKind::kHeaders;
      else if (*v == "index") o.log = LogKind::kIndex;
      else if (*v == "log-only") o.log = LogKind::kLogOnly;
      else if (*v == "cut") o.log = LogKind::kCut;
      else if (*v == "bad") o.log = LogKind::kBad;
      else return BadUsage("--save-log needs end-only, headers, index, log-only, cut or bad");
    } else if (a == "--set-bits") {
      const std::string* v = value();
      if (!v) return missing();
      o.setBits = true;
      QELMARN_RETURN_IF_ENDED(ParseBitList(*v, "--set-bits", &o.bits));
    } else if (a == "--set-bits-of") {
      QELMARN_RETURN_IF_ENDED(number(1, kMaxStations, "a station number 1..250"));
      // A station other than 0 is what marks this option as given, so the range above must not
      // admit 0.
      o.bitsOfStation = static_cast<int>(n);
      const std::string* v = value();
      if (!v) return missing();
      QELMARN_RETURN_IF_ENDED(ParseBitList(*v, "--set-bits-of", &o.bitsOf));
    } else if (a == "--lock-wait") {
      // 0 is a real value, one attempt for each waited lock; only the initial -1 makes
      // Options::Wait fall back to the default of the lock.
      QELMARN_RETURN_IF_ENDED(number(0, 600000, "milliseconds 0..600000"));
      o.lockWait = static_cast<int>(n);
    } else if (a == "--prepare") {
      o.prepare = true;
    } else if (a == "--print-area") {
      o.printArea = true;
    } else {
      return scan.Unknown();
    }
  }
  // Asked before the checks below, so that what the scanner has to report comes ahead of a
  // complaint about a missing FILEBLOCK.
  QELMARN_RETURN_IF_ENDED(scan.Outcome());
  if (o.base.empty()) return BadUsage("no FILEBLOCK given");
  if (o.station != 0 && o.allNumbers) return BadUsage("--station and --all-numbers exclude each other");
  // cut and bad appear neither here nor in the next check, because they work with a change or
  // without one.
  if ((o.log == LogKind::kIndex || o.log == LogKind::kLogOnly) && o.change == Change::kNone)
    return BadUsage("--save-log index and log-only need a change (--delete-name, --add-random)");
  if ((o.log == LogKind::kEndOnly || o.log == LogKind::kHeaders) && o.change != Change::kNone)
    return BadUsage("--save-log end-only and headers take no change");
  // A log carries pages and headers, never records: a rewrite changes the
  // records the old index points at before any log could be written.
  if (o.log != LogKind::kNone && (o.change == Change::kRewriteTsv || o.change == Change::kRewriteRandom))
    return BadUsage("a rewrite cannot be logged (its records change in place); log --delete-name or --add-random");
  // 0 means that --reclen was not given, as its range excludes that value.
  if (o.recLen != 0 && o.change != Change::kRewriteTsv && o.change != Change::kRewriteRandom)
    return BadUsage("--reclen belongs to a rewrite");
  return {};
}

}  // namespace qelmarn::station
