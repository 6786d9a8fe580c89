// qelmarn-dump: exports a fileblock through the engine, one record per index
// entry of a key, in key order or sorted, in the fixed TSV or as CSV, JSON
// Lines, the printed listing's layout, the BBS's file list or an SQLite
// database; or the record counts.
//
//   qelmarn-dump [--key N] [--mode D|M] [--counts] [--format F] [--output FILE]
//                [filters] [--sort S] [--reverse] [--limit N] FILEBLOCK
//
// FILEBLOCK is the host path of the fileblock without extension; the tool
// changes into its directory and opens the base name, as the program opens
// allfiles. The TSV (the default, fixed) holds 12 tab-separated fields in
// UTF-8 per line: RecordRef, the key bytes in lowercase hex, record state,
// area, file name, size, file date, last-accessed date, downloads, flags,
// uploader, description; inside a field a tab, CR, LF and backslash become
// \t, \r, \n and \\. The other formats are those of catalogue/export/format.h.
// The password is never written. --counts prints "used<TAB>deleted" instead.
//
// The file list (catalogue/export/filelist.h) walks key 2; its body is
// spooled to an unnamed file, since the generation line before it holds the
// totals, and written after the header file and that line. On a terminal a
// progress line (cli/progress.h) shows on standard error after 2 s.
//
// Where the machine has a second core, text formats are formatted and
// written by a thread of their own: the walk copies each entry's record
// fields into a batch and hands the batch over between walk batches, with
// no lock held, so the output stays in the walk's order byte for byte.
//
// Filters (catalogue/export/filter.h) that key 1 (a name prefix) or key 2 (an
// area, with a name prefix for a single area) can serve make the walk cover
// only that stretch of the key; every record read is still tested. A sort
// other than the key's order keeps only (sort value, reference) pairs
// (catalogue/export/sort.h) and reads the records again in the sorted order.
//
// In network mode (--mode M) the dump is a station beside the BBS: it reads
// through the consistent walk (catalogue/catalogue_walk.h), a batch of
// entries under each read lock, and writes each batch only after letting go
// of the lock, so that a reader that pauses the pipe never keeps the BBS
// from writing; a sorted dump reads its records again in batches under the
// read lock too. Lock conflicts are waited out for a few seconds. A
// termination signal ends the dump at once, as any filter; its locks go with
// the process. With --output the dump writes a temporary file beside FILE
// and renames it at the end; a failure or a termination signal removes it.
//
// Exit 0 on success; an engine failure prints "qelmarn-dump: IsamError NNNN",
// its meaning and the file concerned on stderr and exits 1, as does an
// output that cannot be written; bad usage exits 2.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "platform/base/signals.h"
#include "cli/cli.h"
#include "catalogue/catalogue_walk.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "catalogue/export/areas.h"
#include "catalogue/export/filelist.h"
#include "catalogue/export/sqlite_writer.h"
#include "catalogue/export/filter.h"
#include "catalogue/export/format.h"
#include "catalogue/export/sort.h"
#include "cli/fileblock_arg.h"
#include "cli/options.h"

namespace {

using namespace qelmarn;
using exporting::Format;

const cli::Command kDump = {
    "qelmarn-dump",
    "Usage: qelmarn-dump [OPTIONS] FILEBLOCK\n"
    "\n"
    "Exports the fileblock FILEBLOCK (a host path without extension, for example\n"
    "db/allfiles) through the engine, one record per index entry of a key. The\n"
    "default is the fixed tab-separated UTF-8 dump, in key order: reference, key\n"
    "bytes in hex, record state, area, name, size, file date, last access,\n"
    "downloads, flags, uploader, description. The password is never written.\n"
    "\n"
    "  --key N          the key to follow (default 1: by file name; 2: by area)\n"
    "  --mode D|M       open single-user (D, the default) or in network mode (M),\n"
    "                   next to the BBS and other stations\n"
    "  --counts         print records used and deleted (\"used<TAB>deleted\") instead\n"
    "\n"
    "Formats:\n"
    "  --format tsv|csv|jsonl|listing|sqlite|filelist\n"
    "                   tsv: the fixed dump above (the default). csv: RFC 4180\n"
    "                   with a header line and CR LF line ends. jsonl: one JSON\n"
    "                   object per line. Their columns: ref, state, area, name,\n"
    "                   size, file_date, last_access, downloads, flags,\n"
    "                   password_required, on_cdrom, offline, uploader,\n"
    "                   description; dates YYYY-MM-DD (none: empty or null).\n"
    "                   listing: the printed listing's heading and lines (CR LF).\n"
    "                   sqlite: a database with the table files and indexes on\n"
    "                   name, area, file_date and uploader (needs --output);\n"
    "                   its rows are written in reference order, which costs\n"
    "                   what a sort costs (below); beside files, the full-text\n"
    "                   table files_fts (name, uploader, description; rowid\n"
    "                   ref) and the table meta (source, export time, mode,\n"
    "                   counts, version).\n"
    "                   filelist: the BBS's file list, area by area in key 2's\n"
    "                   order, with whole descriptions and totals (CR LF).\n"
    "  --output FILE    write FILE instead of standard output: a temporary file\n"
    "                   beside it, renamed at the end, so that a failed export\n"
    "                   leaves no file (and an older FILE as it was)\n"
    "                   (- is standard output; not for sqlite)\n"
    "  --encoding utf-8|cp437\n"
    "                   the listing's and the file list's characters (default\n"
    "                   utf-8), as the printer's\n"
    "  --spreadsheet-safe\n"
    "                   csv: a text cell starting with =, +, -, @, a tab or CR\n"
    "                   gets a leading ' so that a spreadsheet does not run it\n"
    "  --quiet          no progress line (shown on a terminal after 2 seconds)\n"
    "\n"
    "The file list (--format filelist):\n"
    "  --title TEXT     its first line (default Files)\n"
    "  --areas FILE     area names, lines N<TAB>name (# comments)\n"
    "  --days N         only files dated within the last N days, today counted\n"
    "  --width W        line width, 60 to 200 (default 79)\n"
    "  --header FILE    bytes written before the list, unchanged\n"
    "  --footer FILE    bytes written after the list, unchanged\n"
    "\n"
    "Filters (all that are given must hold):\n"
    "  --area N|N-M     file area N, or N to M\n"
    "  --name PREFIX    file names that begin with PREFIX, ignoring case\n"
    "  --since DATE     file date on or after DATE (YYYY-MM-DD)\n"
    "  --until DATE     file date on or before DATE (YYYY-MM-DD)\n"
    "  --uploader TEXT  uploaded by TEXT (the whole name, ignoring case)\n"
    "  --text WORDS     every word in the name, the uploader or the description,\n"
    "                   ignoring case\n"
    "A name prefix in key 1, and an area in key 2, walk only the part of the key\n"
    "that holds them (a single area without --key too: key 2 holds it in key 1's\n"
    "order); the other filters read every record of the walk.\n"
    "\n"
    "Order:\n"
    "  --sort key|name|area|date|downloads|size\n"
    "                   default key: the order of --key. Another sort walks the\n"
    "                   key (key 2 when --area is given without --key and\n"
    "                   --name, else key 1), keeps 24 bytes of memory for each\n"
    "                   record that passes the filters (for at most N records\n"
    "                   with --limit N) and reads those records a second time,\n"
    "                   in the sorted order. Equal values keep the key's order.\n"
    "  --reverse        the sort backwards (date: newest first)\n"
    "  --limit N        at most N records\n"
    "\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit status: 0 success, 1 the engine or the output failed, 2 bad usage.\n"};

std::string fileblockArg;
// The progress line, cleared before any error line.
cli::ProgressLine* gProgress = nullptr;

cli::Outcome BadUsage(const std::string& message) { return cli::BadUsage(kDump, message); }

cli::Outcome Failure(const std::string& message) {
  if (gProgress) gProgress->Stop();
  return cli::Failure(kDump, message);
}

// ext: the file the failing operation reads, where the code does not tell.
cli::Outcome EngineFailure(std::string_view ext = "") {
  int code = isam::IsamError;
  if (gProgress) gProgress->Stop();
  return cli::IsamFailure(kDump, code, cli::FailurePath(fileblockArg, code, ext));
}

// Where a walk or a wait gave way to a termination signal.
cli::Outcome Terminated() {
  if (gProgress) gProgress->Stop();
  return cli::Terminated(platform::TerminationSignal());
}

// What a walk, a wait or the rereads came to: the run goes on after kEnd and
// kStopped.
cli::Outcome Check(catalogue::WalkResult r, std::string_view ext = "") {
  if (r == catalogue::WalkResult::kFailed) return EngineFailure(ext);
  if (r == catalogue::WalkResult::kTerminated) return Terminated();
  return {};
}

// Entries under one read lock.
constexpr int kBatch = 256;

struct Options {
  int key = 1;
  bool keyGiven = false;
  bool counts = false;
  isam::NetMode mode = isam::kNetSingleUser;
  Format format = Format::kTsv;
  bool formatGiven = false;
  std::string output;
  bool outputGiven = false;
  exporting::ListingEncoding encoding = exporting::ListingEncoding::kUtf8;
  bool encodingGiven = false;
  exporting::RecordFilter filter;
  exporting::SortField sort = exporting::SortField::kKey;
  bool sortGiven = false;
  bool reverse = false;
  uint32_t limit = 0;
  bool quiet = false;
  exporting::CsvCells csvCells = exporting::CsvCells::kExact;
  // The file list's.
  exporting::FileListOptions list;
  bool listOptionGiven = false;
  std::string areasPath, headerPath, footerPath;
  exporting::AreaNames areaNames;
  std::string listHeader, listFooter;
  const char* fileblock = nullptr;
};

// Any whole number is a key number: whether the fileblock has that key is
// the engine's to say, with its code.
bool ParseKeyNumber(const char* s, int* key) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, *key);
  return s != end && ec == std::errc() && p == end;
}

bool ParseWhole(const char* s, int lo, int hi, int* n) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, *n);
  return s != end && ec == std::errc() && p == end && *n >= lo && *n <= hi;
}

bool ParseLimit(const char* s, uint32_t* n) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, *n);
  return s != end && ec == std::errc() && p == end && *n > 0;
}

cli::Outcome ParseOptions(int argc, char** argv, Options* out) {
  Options& o = *out;
  cli::OptionScanner scan(kDump, argc, argv);
  while (scan.Next()) {
    std::string_view a = scan.Arg();
    // The option's value, or null (bad usage) when none follows.
    auto value = [&]() -> const char* { return scan.Value(); };
    if (scan.IsOperand()) {
      if (o.fileblock) return BadUsage("more than one FILEBLOCK given");
      o.fileblock = scan.Operand();
      continue;
    }
    if (a == "--key") {
      const char* v = value();
      if (!v || !ParseKeyNumber(v, &o.key)) return BadUsage("--key needs a whole number");
      o.keyGiven = true;
    } else if (a == "--mode") {
      const char* v = value();
      bool network = false;
      if (!v || !cli::ParseMode(v, &network)) return BadUsage(cli::kModeUsage);
      o.mode = network ? isam::kNetMsNet : isam::kNetSingleUser;
    } else if (a == "--counts") {
      o.counts = true;
    } else if (a == "--format") {
      const char* v = value();
      if (!v || !exporting::ParseFormat(v, &o.format))
        return BadUsage("--format needs tsv, csv, jsonl, listing, sqlite or filelist");
      o.formatGiven = true;
    } else if (a == "--output") {
      const char* v = value();
      if (!v || !*v) return BadUsage("--output needs a file name");
      o.output = v;
      o.outputGiven = true;
    } else if (a == "--encoding") {
      const char* v = value();
      if (!v || !exporting::ParseListingEncoding(v, &o.encoding)) return BadUsage("--encoding needs utf-8 or cp437");
      o.encodingGiven = true;
    } else if (a == "--area") {
      const char* v = value();
      if (!v) return BadUsage("--area needs N or N-M");
      if (!o.filter.SetArea(v)) return BadUsage("--area needs an area N or a range N-M (0..65535)");
    } else if (a == "--name") {
      const char* v = value();
      if (!v) return BadUsage("--name needs a name prefix");
      if (!o.filter.SetNamePrefix(v)) return BadUsage("--name: text that is not UTF-8 or has characters code page 437 lacks");
    } else if (a == "--since") {
      const char* v = value();
      if (!v || !o.filter.SetSince(v)) return BadUsage("--since needs a date YYYY-MM-DD");
    } else if (a == "--until") {
      const char* v = value();
      if (!v || !o.filter.SetUntil(v)) return BadUsage("--until needs a date YYYY-MM-DD");
    } else if (a == "--uploader") {
      const char* v = value();
      if (!v) return BadUsage("--uploader needs a name");
      if (!o.filter.SetUploader(v)) return BadUsage("--uploader: text that is not UTF-8 or has characters code page 437 lacks");
    } else if (a == "--text") {
      const char* v = value();
      if (!v) return BadUsage("--text needs words");
      if (!o.filter.SetText(v)) return BadUsage("--text: text that is not UTF-8 or has characters code page 437 lacks");
    } else if (a == "--sort") {
      const char* v = value();
      if (!v || !exporting::ParseSortField(v, &o.sort))
        return BadUsage("--sort needs key, name, area, date, downloads or size");
      o.sortGiven = true;
    } else if (a == "--reverse") {
      o.reverse = true;
    } else if (a == "--limit") {
      const char* v = value();
      if (!v) return BadUsage("--limit needs a number");
      if (!ParseLimit(v, &o.limit)) return BadUsage("--limit needs a number of at least 1");
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--spreadsheet-safe") {
      o.csvCells = exporting::CsvCells::kSpreadsheetSafe;
    } else if (a == "--title") {
      const char* v = value();
      if (!v) return BadUsage("--title needs a text");
      o.list.title = v;
      o.listOptionGiven = true;
    } else if (a == "--areas") {
      const char* v = value();
      if (!v || !*v) return BadUsage("--areas needs a file name");
      o.areasPath = v;
      o.listOptionGiven = true;
    } else if (a == "--days") {
      const char* v = value();
      if (!v || !ParseWhole(v, 1, 65535, &o.list.days)) return BadUsage("--days needs a number from 1 to 65535");
      o.listOptionGiven = true;
    } else if (a == "--width") {
      const char* v = value();
      if (!v || !ParseWhole(v, exporting::kFileListMinWidth, exporting::kFileListMaxWidth, &o.list.width))
        return BadUsage("--width needs a number from 60 to 200");
      o.listOptionGiven = true;
    } else if (a == "--header" || a == "--footer") {
      const char* v = value();
      if (!v || !*v) return BadUsage(std::string(a) + " needs a file name");
      (a == "--header" ? o.headerPath : o.footerPath) = v;
      o.listOptionGiven = true;
    } else {
      return scan.Unknown();
    }
  }
  QELMARN_RETURN_IF_ENDED(scan.Outcome());
  if (!o.fileblock || !*o.fileblock) return BadUsage("no FILEBLOCK given");
  if (o.counts && (o.formatGiven || !o.filter.Empty() || o.sortGiven || o.reverse || o.limit))
    return BadUsage("--counts takes no format, filter or sort");
  if (o.format == Format::kSqlite && o.outputGiven && o.output == "-")
    return BadUsage("--format sqlite writes a database file: --output - (standard output) cannot hold one");
  if (o.format == Format::kSqlite && !o.outputGiven) return BadUsage("--format sqlite needs --output FILE");
  // "-" is standard output, as without --output.
  if (o.output == "-") {
    o.output.clear();
    o.outputGiven = false;
  }
  if (o.encodingGiven && o.format != Format::kListing && o.format != Format::kFilelist)
    return BadUsage("--encoding is for --format listing and filelist");
  if (o.csvCells != exporting::CsvCells::kExact && o.format != Format::kCsv)
    return BadUsage("--spreadsheet-safe is for --format csv");
  if (o.listOptionGiven && o.format != Format::kFilelist)
    return BadUsage("--title, --areas, --days, --width, --header and --footer are for --format filelist");
  if (o.format == Format::kFilelist) {
    // The list's order is fixed: areas ascending, in an area by name.
    if (o.keyGiven && o.key != 2) return BadUsage("--format filelist follows key 2");
    if ((o.sortGiven && o.sort != exporting::SortField::kKey) || o.reverse)
      return BadUsage("--format filelist takes no --sort or --reverse (its order is by area and name)");
    o.key = 2;
    o.list.encoding = o.encoding;
    std::string error;
    if (!exporting::CheckFileListOptions(o.list, &error)) return BadUsage(error);
  }
  return {};
}

// Writes every byte; false, with errno set, when the fd refuses one.
bool WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A file's whole content (a file list's header or footer).
bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// An unnamed file for the file list's body, which is written after the
// generation line that needs its totals: in the temporary directory, or in
// memory where that cannot hold one.
int MakeSpool(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  int fd = open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = memfd_create("qelmarn-filelist", MFD_CLOEXEC);
  if (fd < 0) *error = std::string("no file for the list's body: ") + std::strerror(errno);
  return fd;
}

// The day the dump runs, as the BBS counts days: the local calendar date.
catalogue::DayNumber Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int32_t d = catalogue::DateToDayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return d < 0 ? catalogue::kNoDate : static_cast<catalogue::DayNumber>(d);
}

// An entry as the walk hands it to the formatting thread: the bytes of the
// record's fields, copied out of the walk's buffer.
struct HandedEntry {
  isam::RecordRef ref;
  isam::KeyString key;
  uint8_t fields[catalogue::kFileRecordFieldsEnd];
};
using HandedBatch = std::vector<HandedEntry>;

// The formatting of text formats on a core of its own: the walk hands over
// batches of entries, the thread formats them in the order handed and
// writes the text to fd. At most two batches wait; the walk's hand-over
// waits for room only where it holds no lock (Sink::Flush). A write that
// fails ends the writing; Failed then tells, with the errno.
class FormatThread {
 public:
  using FormatFn = std::function<void(std::string&, const HandedEntry&, const catalogue::FileRecord&)>;

  FormatThread(int fd, std::string head, FormatFn format)
      : fd_(fd), buf_(std::move(head)), format_(std::move(format)) {
    buf_.reserve(1 << 17);
    thread_ = std::thread([this] { Run(); });
  }
  ~FormatThread() { Finish(); }

  void Hand(HandedBatch&& batch, HandedBatch* recycled) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return waiting_.size() < 2; });
    waiting_.push_back(std::move(batch));
    if (!spare_.empty()) {
      *recycled = std::move(spare_.back());
      spare_.pop_back();
    }
    recycled->clear();
    work_.notify_one();
  }

  // Formats and writes what was handed, and ends the thread; the errno of
  // a failed write, 0 when every byte was written.
  int Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_.load();
  }
  int Failed() const { return error_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    auto* rec = new catalogue::FileRecord;  // the bytes past the fields stay zero
    for (;;) {
      HandedBatch batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return done_ || !waiting_.empty(); });
        if (waiting_.empty()) break;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
        room_.notify_one();
      }
      for (const HandedEntry& e : batch) {
        std::memcpy(rec->bytes, e.fields, sizeof e.fields);
        format_(buf_, e, *rec);
        if (buf_.size() >= (1 << 16)) Write();
      }
      Write();
      if (gProgress) gProgress->Add(batch.size());
      std::lock_guard<std::mutex> lock(mu_);
      if (spare_.size() < 2) spare_.push_back(std::move(batch));
    }
    delete rec;
  }

  void Write() {
    if (!error_.load(std::memory_order_relaxed) && !WriteAll(fd_, buf_.data(), buf_.size()))
      error_.store(errno ? errno : EIO);
    buf_.clear();
  }

  int fd_;
  std::string buf_;
  FormatFn format_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<HandedBatch> waiting_;
  std::vector<HandedBatch> spare_;
  bool done_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;
};

// Where the records go: a text buffer written to standard output or the
// output file (a file list's body to its spool first), or the SQLite
// database. Text formats are formatted and written by a FormatThread where
// the machine has a core for it. A failure is reported once, and the dump
// stops at the next step that asks.
class Sink {
 public:
  Sink(const Options& o, cli::OutputFile* file) : o_(o), file_(file) {
    out_ = file ? file->fd() : 1;
    fd_ = out_;
    buf_.reserve(1 << 17);
  }
  ~Sink() {
    thread_.reset();
    if (fd_ != out_) close(fd_);
  }

  cli::Outcome Open() {
    if (o_.format == Format::kSqlite) {
      std::string error;
      if (!sqlite_.Open(file_->TemporaryPath(), &error)) return Fail(o_.output + ": " + error);
    } else if (o_.format == Format::kCsv) {
      exporting::AppendCsvHeader(buf_);
    } else if (o_.format == Format::kListing) {
      exporting::AppendListingHeading(buf_, o_.encoding);
    } else if (o_.format == Format::kFilelist) {
      std::string error;
      fd_ = MakeSpool(&error);
      if (fd_ < 0) {
        fd_ = out_;
        return Fail(error);
      }
      list_.emplace(o_.list);
    }
    if (o_.format != Format::kSqlite && std::thread::hardware_concurrency() > 1) {
      std::string head;
      head.swap(buf_);
      thread_.emplace(fd_, std::move(head),
                      [this](std::string& out, const HandedEntry& e, const catalogue::FileRecord& rec) {
                        Format(out, e.ref, e.key, rec);
                      });
      batch_.reserve(kHandOver);
    }
    return {};
  }

  // False once the sink failed (its outcome in failure()).
  bool Add(isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
    if (thread_) {
      batch_.emplace_back();
      HandedEntry& e = batch_.back();
      e.ref = ref;
      e.key = key;
      std::memcpy(e.fields, rec.bytes, sizeof e.fields);
      return true;
    }
    ++pending_;
    if (o_.format == Format::kSqlite) {
      std::string error;
      if (!sqlite_.Add(ref, rec, &error)) {
        failure_ = Failure(o_.output + ": " + error);
        return false;
      }
      return true;
    }
    Format(buf_, ref, key, rec);
    return true;
  }

  // Writes what is buffered, or hands it to the formatting thread; with
  // force false only a buffer worth a write. False once the sink failed.
  bool Flush(bool force) {
    if (failure_.ended()) return false;
    if (thread_) {
      if (!batch_.empty() && (force || batch_.size() >= kHandOver)) thread_->Hand(std::move(batch_), &batch_);
      if (int error = thread_->Failed()) return WriteFailed(fd_, error);
      return true;
    }
    if (!buf_.empty() && (force || buf_.size() >= (1 << 16))) {
      if (!Write(fd_, buf_)) return false;
      buf_.clear();
    }
    if (gProgress && (force || buf_.empty() || o_.format == Format::kSqlite)) {
      gProgress->Add(pending_);
      pending_ = 0;
    }
    return true;
  }

  cli::Outcome Finish(const exporting::SqliteExportFacts& facts) {
    if (!Flush(true)) return failure_;
    if (thread_) {
      const int error = thread_->Finish();
      thread_.reset();
      if (error) {
        WriteFailed(fd_, error);
        return failure_;
      }
    }
    std::string error;
    if (o_.format == Format::kSqlite && !sqlite_.Finish(facts, &error)) return Fail(o_.output + ": " + error);
    if (list_ && !FinishList()) return failure_;
    // A termination signal that came after the walk still leaves no file.
    if (platform::TerminationRequested()) return Terminated();
    if (file_ && !file_->Commit(&error)) return Fail(error);
    return {};
  }

  // How the sink failed (the run goes on while it has not).
  cli::Outcome failure() const { return failure_; }

 private:
  void Format(std::string& out, isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
    switch (o_.format) {
      case Format::kTsv: exporting::AppendTsvLine(out, ref, key, rec); break;
      case Format::kCsv: exporting::AppendCsvLine(out, ref, rec, o_.csvCells); break;
      case Format::kJsonl:
        exporting::AppendJsonObject(out, ref, rec);
        out.push_back('\n');
        break;
      case Format::kListing: exporting::AppendListingLine(out, rec, o_.encoding); break;
      case Format::kFilelist: list_->Add(out, rec); break;
      case Format::kSqlite: break;  // written by Add
    }
  }

  cli::Outcome Fail(const std::string& message) {
    failure_ = Failure(message);
    return failure_;
  }

  bool Write(int fd, const std::string& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size()) || WriteFailed(fd, errno);
  }

  bool WriteFailed(int fd, int error) {
    if (fd != out_) {
      failure_ = Failure(std::string("the list's body: ") + std::strerror(error));
    } else {
      failure_ = Failure((file_ ? o_.output : std::string("write error")) + ": " + std::strerror(error));
    }
    return false;
  }

  // The header file, the title and generation line, the spooled body and
  // the footer file, in this order.
  bool FinishList() {
    list_->Finish(buf_);
    if (!Write(fd_, buf_)) return false;
    buf_.clear();
    std::string head;
    exporting::AppendFileListPreamble(head, o_.list, list_->Totals());
    if (!Write(out_, o_.listHeader) || !Write(out_, head)) return false;
    if (lseek(fd_, 0, SEEK_SET) < 0) return WriteFailed(fd_, errno);
    std::string chunk(1 << 20, '\0');
    for (;;) {
      ssize_t n = read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WriteFailed(fd_, errno);
      if (n == 0) break;
      if (!WriteAll(out_, chunk.data(), static_cast<size_t>(n))) return WriteFailed(out_, errno);
    }
    return Write(out_, o_.listFooter);
  }

  // Entries handed to the formatting thread at once.
  static constexpr size_t kHandOver = 4096;

  const Options& o_;
  cli::OutputFile* file_;
  int out_;  // the output
  int fd_;   // where buffered text goes: the output or the list's spool
  std::string buf_;
  uint64_t pending_ = 0;  // entries added since the progress line was told
  std::optional<exporting::FileListBody> list_;
  exporting::SqliteCatalogueWriter sqlite_;
  cli::Outcome failure_;
  HandedBatch batch_;
  std::optional<FormatThread> thread_;
};

// The key a sort other than the key's order walks: the one that serves the
// filters best, unless --key chose.
int WalkKey(const Options& o) {
  if (o.keyGiven || !o.sortGiven || o.sort == exporting::SortField::kKey) return o.key;
  return o.filter.HasArea() && o.filter.NamePrefix().empty() ? 2 : 1;
}

// The sorted records read again (catalogue::RecordRereads: a batch under
// each read lock, as the walk reads them).
cli::Outcome WriteSorted(isam::FileBlock* fb, const Options& o, int walkKey, exporting::RecordSorter& sorter,
                         const std::vector<isam::KeyString>& keys, catalogue::FileRecord* rec, Sink& sink) {
  std::vector<exporting::SortEntry> byRef;
  const std::vector<exporting::SortEntry>* list = &sorter.Sorted();
  if (o.format == Format::kSqlite) {
    byRef = *list;
    std::sort(byRef.begin(), byRef.end(),
              [](const exporting::SortEntry& a, const exporting::SortEntry& b) { return a.ref < b.ref; });
    list = &byRef;
  }
  const std::vector<exporting::SortEntry>& entries = *list;
  const bool shared = isam::IsNetFileBlock(fb);
  catalogue::RecordRereads rereads(fb, rec, catalogue::kFileRecordFieldsEnd);
  rereads.SetBatchSize(kBatch);
  if (!shared) rereads.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  const catalogue::WalkResult r = rereads.Read(
      entries.size(), [&](size_t i) { return entries[i].ref; },
      [&](size_t i, isam::RecordRef ref) {
        // Changed by another station since the walk: shown only if it still
        // passes the filters.
        if (!o.filter.Matches(*rec)) return true;
        isam::KeyString key = walkKey == 1 || walkKey == 2 ? catalogue::BuildKey(*rec, walkKey) : keys[entries[i].seq];
        return sink.Add(ref, key, *rec);
      },
      // Written with no lock held: a full pipe holds up only the dump.
      [&] { return sink.Flush(shared); });
  if (sink.failure().ended()) return sink.failure();
  return Check(r, rereads.FailedFile());
}

// The dump of an open fileblock: the counts, or the records.
cli::Outcome DumpRecords(isam::FileBlock* fb, const Options& o, Sink& sink, catalogue::FileRecord* rec) {
  const bool shared = o.mode != isam::kNetSingleUser;
  // The database is written in reference order (rows appended to its
  // table instead of inserted all over it): its records too are collected
  // first and read again.
  const bool sorted =
      (o.sortGiven && !(o.sort == exporting::SortField::kKey && !o.reverse)) || o.format == Format::kSqlite;
  // A single area in key 1's order is the stretch of key 2 that holds it,
  // in the same order (key 2 is the area before key 1): that stretch is
  // walked instead of all of key 1, and each entry shown with its key 1
  // bytes, the rest of its key 2 bytes.
  const bool areaInKey2 = !sorted && !o.keyGiven && o.key == 1 && o.filter.HasArea() &&
                          o.filter.AreaFirst() == o.filter.AreaLast();
  const int walkKey = areaInKey2 ? 2 : WalkKey(o);
  const bool keepKeys = sorted && o.format == Format::kTsv && walkKey != 1 && walkKey != 2;
  std::optional<exporting::RecordSorter> sorter;
  if (sorted) sorter.emplace(o.sortGiven ? o.sort : exporting::SortField::kKey, o.reverse, o.limit);
  std::vector<isam::KeyString> keys;  // by walk position, for a sorted TSV of a key of unknown layout

  const exporting::KeyRange range = exporting::KeyRange::For(o.filter, walkKey);
  // Only the bytes the record's fields occupy are read; the rest of the
  // buffer stays zero.
  catalogue::CatalogueWalk walk(fb, walkKey, std::span<uint8_t>(rec->bytes, catalogue::kFileRecordFieldsEnd));
  walk.SetBatchSize(kBatch);
  // Alone, records come from the data file's mapping; as a station, each
  // under its record lock, a record another station holds being waited for.
  if (!shared) walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  if (!range.Whole()) walk.SeekBefore(range.First());
  uint32_t written = 0;
  bool done = false;
  while (!done) {
    catalogue::WalkResult r = walk.Forward(kBatch, [&](const catalogue::WalkEntry& e) {
      if (!range.Contains(e.key)) {
        done = true;
        return false;
      }
      if (!o.filter.Matches(*rec)) return true;
      if (sorter) {
        sorter->Add(*rec, e.ref);
        if (keepKeys) keys.push_back(e.key);
        return true;
      }
      bool added;
      if (areaInKey2) {
        isam::KeyString key1;
        key1.len = static_cast<uint8_t>(e.key.len > 2 ? e.key.len - 2 : 0);
        std::memcpy(key1.ch, e.key.ch + 2, key1.len);
        added = sink.Add(e.ref, key1, *rec);
      } else {
        added = sink.Add(e.ref, e.key, *rec);
      }
      if (!added) return false;
      if (o.limit && ++written >= o.limit) {
        done = true;
        return false;
      }
      return true;
    });
    // Written with no lock held: a full pipe holds up only the dump.
    if (!sink.Flush(shared)) return sink.failure();
    if (r == catalogue::WalkResult::kEnd) break;
    if (r != catalogue::WalkResult::kStopped) {
      QELMARN_RETURN_IF_ENDED(Check(r, walk.FailedFile()));
    }
  }
  if (sorter) return WriteSorted(fb, o, walkKey, *sorter, keys, rec, sink);
  return {};
}

cli::Outcome DumpCounts(isam::FileBlock* fb, const Options& o, cli::OutputFile* file) {
  int32_t used = 0, deleted = 0;
  QELMARN_RETURN_IF_ENDED(Check(catalogue::Patiently([&] { used = isam::UsedRecords(fb); }), "DAT"));
  QELMARN_RETURN_IF_ENDED(Check(catalogue::Patiently([&] { deleted = isam::DeletedRecords(fb); }), "DAT"));
  std::string line = std::to_string(used) + "\t" + std::to_string(deleted) + "\n";
  if (file) {
    if (write(file->fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return Failure(o.output + ": " + std::strerror(errno));
  } else if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    return Failure(std::string("write error: ") + std::strerror(errno));
  }
  std::string error;
  if (file && !file->Commit(&error)) return Failure(error);
  return {};
}

// The whole dump, from the command line to the fileblock closed.
cli::Outcome Run(int argc, char** argv) {
  Options o;
  QELMARN_RETURN_IF_ENDED(ParseOptions(argc, argv, &o));
  fileblockArg = o.fileblock;
  if (o.format == Format::kFilelist) {
    // Read before the dump changes into the fileblock's directory, where a
    // relative name would mean another file.
    std::string error;
    if (!o.areasPath.empty()) {
      if (!exporting::ReadAreaNames(o.areasPath, &o.areaNames, &error)) return Failure(error);
      o.list.areaNames = &o.areaNames;
      if (!exporting::CheckFileListOptions(o.list, &error)) return Failure(o.areasPath + ": " + error);
    }
    if (!o.headerPath.empty() && !ReadWholeFile(o.headerPath, &o.listHeader, &error)) return Failure(error);
    if (!o.footerPath.empty() && !ReadWholeFile(o.footerPath, &o.listFooter, &error)) return Failure(error);
    o.list.generated = Today();
    // The last N days, today counted: --since the first of them.
    if (o.list.days > 0 && o.list.generated != catalogue::kNoDate)
      o.filter.RequireSince(static_cast<int32_t>(o.list.generated) - (o.list.days - 1));
  }

  std::optional<cli::OutputFile> file;
  if (o.outputGiven) {
    // A termination signal only raises the flag: the walk ends at once and
    // the dump returns to main, the temporary file removed on the way out.
    platform::InstallTerminationSignals();
    std::string error;
    file.emplace();
    if (!file->Create(o.output, &error)) return Failure(error);
  }

  std::string base, error;
  if (!cli::EnterFileBlockDirectory(o.fileblock, &base, &error)) {
    if (base.empty()) return BadUsage(error);
    return Failure(error);
  }

  isam::InitIsam(o.mode);
  if (!isam::IsamSuccess) return EngineFailure();
  isam::FileBlock* fb = nullptr;
  const bool network = o.mode != isam::kNetSingleUser;
  const catalogue::WalkResult opened = catalogue::OpenFileBlockPatiently(fb, base, network);
  if (opened == catalogue::WalkResult::kFailed) return cli::OpenFailure(kDump, isam::IsamError, fileblockArg, network);
  QELMARN_RETURN_IF_ENDED(Check(opened));

  cli::Outcome out;
  if (o.counts) {
    out = DumpCounts(fb, o, file ? &*file : nullptr);
  } else {
    // What the database's meta table records, and the progress line's whole.
    exporting::SqliteExportFacts facts;
    out = Check(catalogue::Patiently([&] { facts.used = isam::UsedRecords(fb); }), "DAT");
    if (!out.ended()) out = Check(catalogue::Patiently([&] { facts.deleted = isam::DeletedRecords(fb); }), "DAT");
    facts.source = o.fileblock;
    facts.mode = o.mode != isam::kNetSingleUser ? "network" : "single-user";
    facts.version = cli::VersionLine(kDump);
    facts.exportedAt = exporting::IsoUtcTime(std::time(nullptr));
    cli::ProgressLine progress(2, !o.quiet, kDump.name);
    progress.SetTotal(static_cast<uint64_t>(facts.used > 0 ? facts.used : 0));
    gProgress = &progress;
    {
      Sink sink(o, file ? &*file : nullptr);
      auto rec = std::make_unique<catalogue::FileRecord>();
      if (!out.ended()) out = sink.Open();
      if (!out.ended()) out = DumpRecords(fb, o, sink, rec.get());
      if (!out.ended()) out = sink.Finish(facts);
    }
    progress.Stop();
    gProgress = nullptr;
  }
  // A failed dump leaves the fileblock as the failure found it: nothing is
  // written at a close; the process's end gives back its locks.
  if (out.ended()) return out;
  isam::CloseFileBlock(fb);
  if (!isam::IsamSuccess) return EngineFailure();
  isam::ExitIsam();
  if (!isam::IsamSuccess) return EngineFailure();
  return {};
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv).status(); }
