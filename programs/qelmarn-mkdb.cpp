// qelmarn-mkdb: writes the allfiles fileblock (and, on request, its DIA file)
// from a catalogue file or from seeded random records, and writes
// Vazizare.dat files. Used by the tests, the benchmarks and the demo.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace {

using namespace qelmarn::mkdb;

// Turns a command line into a fileblock, with a DIA file on request, or into a single
// Vazizare.dat. main collects the options through one scanner, and almost every check of them runs
// before any output is opened, so bad usage ends the run with nothing written. The --vazizare form
// is the exception: it does its work inside the option loop and returns from there. Records come
// either from a catalogue read whole into memory or from a seeded generator that feeds the writer
// one record at a time. The DIA file comes last, once the fileblock has been written.
const qelmarn::cli::Command kMkdb = {
    "qelmarn-mkdb",
    "Usage: qelmarn-mkdb [OPTIONS] BASE\n"
    "       qelmarn-mkdb --vazizare DIR OUTFILE\n"
    "\n"
    "Writes the allfiles fileblock BASE.DAT and BASE.IX (BASE is a host path\n"
    "without extension), and BASE.DIA with --dia. Without --random and --tsv\n"
    "the fileblock holds no records.\n"
    "\n"
    "  --random N          N random records of realistic shape\n"
    "  --seed S            seed of the random records and of the former content\n"
    "                      of deleted slots (default 1)\n"
    "  --tsv FILE          records from a catalogue file (see below)\n"
    "  --reclen L          record length, at least 145 (default 2339, the BBS's)\n"
    "  --deleted K         K deleted slots spread among the records\n"
    "  --items-per-page M  at most M items in a key page, 1..62 (default 62)\n"
    "  --free-pages F      F free page slots on each key's free list (default 0)\n"
    "  --keys N            keys 0..4: 1 by name, 2 by area, 3 by file date,\n"
    "                      4 by uploader (default 4; all allow duplicates)\n"
    "  --dia fresh|clean   also write BASE.DIA: fresh (1 byte), or clean for\n"
    "                      network use with 250 station slots\n"
    "  --vazizare DIR OUTFILE\n"
    "                      write a Vazizare.dat whose database directory is DIR,\n"
    "                      taken as typed (C:\\BBS\\; \"\" for the current directory)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Catalogue file: UTF-8 text, one record a line, 10 columns separated by tabs:\n"
    "  1 area (0..65535)\n"
    "  2 file name (at most 12 characters)\n"
    "  3 size in bytes\n"
    "  4 file date mm/dd/yyyy, empty for none\n"
    "  5 last-accessed date mm/dd/yyyy, empty for none\n"
    "  6 uploader (at most 25 characters)\n"
    "  7 downloads (0..65535)\n"
    "  8 flags, decimal: 8 password required, 32 on CD-ROM, 64 offline\n"
    "  9 password (at most 14 characters)\n"
    " 10 description (at most 62 characters)\n"
    "Empty lines and lines starting with # are skipped. Text is converted to\n"
    "code page 437; \\t \\r \\n \\\\ and \\xHH stand for those bytes.\n"
    "\n"
    "Exit status: 0 written, 1 a file could not be written or read, 2 bad usage.\n"};

// Hands back the exit status, so that a caller can report and leave main in one return statement.
int Usage(const std::string& message) { return qelmarn::cli::ReportBadUsage(kMkdb, message); }

// Accepts s only if the whole of it is a decimal number within lo..hi, both included. On failure
// *out keeps its old value.
bool ParseNumber(std::string_view s, long long lo, long long hi, long long* out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 with p short
  // of the end and is refused here. It skips no leading blanks and takes no plus sign, so " 12"
  // and "+12" fail too, and a number too big for long long sets ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int Fail(const std::string& message) {
  qelmarn::cli::ReportFailure(kMkdb, message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  AllfilesOptions opts;
  // -1 means that --random was not given, which keeps it apart from --random 0.
  long long randomCount = -1;
  std::string tsv, base, dia;
  qelmarn::cli::OptionScanner scan(kMkdb, argc, argv);
  // Buffer behind the pointer that value() returns. The next call overwrites it, so a branch that
  // needs the text later copies it.
  std::string valueText;
  // An option given twice takes its last value; a second BASE is refused.
  for (bool first = true; scan.Next(); first = false) {
    const std::string a(scan.Arg());
    // The option's value; null when there is none.
    auto value = [&]() -> const std::string* {
      const char* v = scan.Value();
      if (!v) return nullptr;
      valueText = v;
      return &valueText;
    };
    // False for a missing value as well as for a bad one, so each option needs just one message.
    auto number = [&](long long lo, long long hi, long long* out) {
      const std::string* v = value();
      return v && ParseNumber(*v, lo, hi, out);
    };
    long long n;
    if (scan.IsOperand()) {
      if (!base.empty()) return Usage("more than one BASE given");
      base = a;
    } else if (a == "--vazizare") {
      const char* dosDir = scan.Value();
      // OUTFILE is fetched only after DIR was found. An empty DIR is still a non-null pointer and
      // passes as the current directory.
      const char* outFile = dosDir ? scan.Value() : nullptr;
      if (!outFile) return Usage("--vazizare needs DIR and OUTFILE");
      if (!first || scan.Next()) return Usage("--vazizare takes no other options");
      // DIR is a DOS directory as typed (C:\BBS\): its backslashes are the
      // path's separators, so the catalogue's escapes do not apply to it.
      std::string typed, dir, error;
      for (char c : std::string_view(dosDir)) typed += c == '\\' ? std::string("\\\\") : std::string(1, c);
      if (!CatalogueTextToCp437(typed, &dir, &error)) return Usage("DIR: " + error);
      if (!WriteVazizareConfig(outFile, dir, &error)) return Fail(error);
      return 0;
    } else if (a == "--random") {
      if (!number(0, 100000000, &randomCount)) return Usage("--random needs a count");
    } else if (a == "--seed") {
      const std::string* v = value();
      unsigned long long s = 0;
      if (!v) return Usage("--seed needs a number");
      // Parsed apart from ParseNumber because a seed may use the full unsigned range, above what
      // long long holds. A minus sign is refused.
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), s);
      if (v->empty() || ec != std::errc() || p != v->data() + v->size())
        return Usage("--seed needs a number");
      opts.seed = s;
    } else if (a == "--tsv") {
      const std::string* v = value();
      if (!v) return Usage("--tsv needs a file");
      tsv = *v;
    } else if (a == "--reclen") {
      // The limits are typed out in the message and in the help text, so a change to either
      // constant has to be carried over there.
      if (!number(qelmarn::catalogue::kFileRecordFieldsEnd, qelmarn::mkdb::kMaxRecordLength, &n))
        return Usage("--reclen needs a length 145..65520");
      opts.recordLength = static_cast<int32_t>(n);
    } else if (a == "--deleted") {
      if (!number(0, 100000000, &n)) return Usage("--deleted needs a count");
      // The upper limit of 100000000 keeps this cast from losing digits.
      opts.deleted = static_cast<int32_t>(n);
    } else if (a == "--items-per-page") {
      if (!number(1, qelmarn::mkdb::kMaxItemsPerPage, &n))
        return Usage("--items-per-page needs a number 1..62");
      opts.itemsPerPage = static_cast<int>(n);
    } else if (a == "--free-pages") {
      if (!number(0, 1000000, &n)) return Usage("--free-pages needs a count");
      opts.freePagesPerKey = static_cast<int>(n);
    } else if (a == "--keys") {
      if (!number(0, kAllfilesKeyCount, &n)) return Usage("--keys needs a number 0..4");
      opts.keyCount = static_cast<int>(n);
    } else if (a == "--dia") {
      const std::string* v = value();
      if (!v || (*v != "fresh" && *v != "clean")) return Usage("--dia needs fresh or clean");
      dia = *v;
    } else {
      return scan.Unknown().status();
    }
  }
  // Tested before the BASE check, so that a run the scanner has already ended returns its status
  // instead of a complaint about a missing BASE.
  if (scan.Outcome().ended()) return scan.Outcome().status();
  if (base.empty()) return Usage("no BASE given");
  // Even --random 0 counts as given here and clashes with --tsv.
  if (randomCount >= 0 && !tsv.empty()) return Usage("--random and --tsv exclude each other");

  std::string error;
  FileBlockLayout layout;
  if (!tsv.empty()) {
    std::vector<CatalogueEntry> entries;
    if (!ReadCatalogueFile(tsv, &entries, &error)) return Fail(error);
    if (!WriteAllfiles(base, opts, entries, &layout, &error)) return Fail(error);
  } else {
    AllfilesWriter w;
    // With neither source the count is 0, and Open and Finish still run to produce a fileblock
    // without records.
    long long count = randomCount < 0 ? 0 : randomCount;
    if (!w.Open(base, opts, count, &error)) return Fail(error);
    // The same seed gives the same sequence of records, so a run can be repeated.
    RandomCatalogue rnd(opts.seed);
    for (long long i = 0; i < count; ++i) w.Add(rnd.Next());
    if (!w.Finish(&layout, &error)) return Fail(error);
  }
  if (dia == "fresh") {
    if (!WriteWholeFile(base + ".DIA", FreshDiaBytes(), &error)) return Fail(error);
  } else if (dia == "clean") {
    // Takes the key count so that the DIA content is built for the same number of keys as the
    // fileblock just written.
    if (!WriteWholeFile(base + ".DIA", CleanDiaBytes(opts.keyCount), &error)) return Fail(error);
  }
  return 0;
}
