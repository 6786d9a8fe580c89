// qelmarn-dump: exports a fileblock through the engine, one line per index
// entry of a key in key order, or the record counts.
//
//   qelmarn-dump [--key N] [--mode D|M] [--counts] FILEBLOCK
//
// FILEBLOCK is the host path of the fileblock without extension; the tool
// changes into its directory and opens the base name, as the program opens
// allfiles. Each line holds 12 tab-separated fields in UTF-8: RecordRef, the
// key bytes in lowercase hex, record state, area, file name, size, file date,
// last-accessed date, downloads, flags, uploader, description. The password
// is never written. Inside a field a tab, CR, LF and backslash become \t, \r,
// \n and \\. --counts prints "used<TAB>deleted" instead.
//
// In network mode (--mode M) the dump is a station beside the BBS: it reads
// through the consistent walk (tools/common/catalogue_walk.h), a batch of
// entries under each read lock, and writes each batch's lines only after
// letting go of the lock, so that a reader that pauses the pipe never keeps
// the BBS from writing. Lock conflicts are waited out for a few seconds.
// A termination signal ends the dump at once, as any filter; its locks go
// with the process.
//
// Exit 0 on success; an engine failure prints "qelmarn-dump: IsamError NNNN",
// its meaning and the file concerned on stderr and exits 1; bad usage exits 2.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/filerecord.h"
#include "isam/isam.h"
#include "platform/cp437.h"
#include "platform/signals.h"
#include "tools/cli/cli.h"
#include "tools/common/catalogue_walk.h"
#include "tools/fileblock_arg.h"

namespace {

using namespace qelmarn;

const tools::Command kDump = {
    "qelmarn-dump",
    "Usage: qelmarn-dump [--key N] [--mode D|M] [--counts] FILEBLOCK\n"
    "\n"
    "Exports the fileblock FILEBLOCK (a host path without extension, for example\n"
    "db/allfiles) through the engine: one tab-separated UTF-8 line per index\n"
    "entry of a key, in key order: reference, key bytes in hex, record state,\n"
    "area, name, size, file date, last access, downloads, flags, uploader,\n"
    "description. The password is never written.\n"
    "\n"
    "  --key N       the key to follow (default 1: by file name; 2: by area)\n"
    "  --mode D|M    open single-user (D, the default) or in network mode (M),\n"
    "                next to the BBS and other stations\n"
    "  --counts      print records used and deleted (\"used<TAB>deleted\") instead\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "Exit status: 0 success, 1 the engine or the output failed, 2 bad usage.\n"};

std::string fileblockArg;

[[noreturn]] void BadUsage(const std::string& message) { tools::ExitBadUsage(kDump, message); }

// ext: the file the failing operation reads, where the code does not tell.
[[noreturn]] void EngineFailure(std::string_view ext = "") {
  int code = IsamError;
  tools::ReportIsamFailure(kDump, code, tools::FailurePath(fileblockArg, code, ext));
  std::exit(1);
}

// Where a walk or a wait gave way to a termination signal.
[[noreturn]] void Terminated() { std::exit(128 + platform::TerminationSignal()); }

void Check(tools::WalkResult r, std::string_view ext = "") {
  if (r == tools::WalkResult::kFailed) EngineFailure(ext);
  if (r == tools::WalkResult::kTerminated) Terminated();
}

// An engine call that may meet another station's lock: waited out.
template <typename Call>
void Patiently(Call&& call, std::string_view ext) {
  tools::ConflictWait wait;
  for (;;) {
    call();
    if (IsamSuccess) return;
    switch (wait.AfterFailure()) {
      case tools::ConflictWait::kRetry: break;
      case tools::ConflictWait::kGiveUp: EngineFailure(ext);
      case tools::ConflictWait::kTerminated: Terminated();
    }
  }
}

// Lines of the dump written at once, and entries under one read lock.
constexpr int kBatch = 256;

class Output {
 public:
  ~Output() { Flush(); }
  std::string& Line() { return buf_; }
  void EndLine() { buf_ += '\n'; }
  // Also empties the stream's own buffer: a write that fails there must
  // still end the dump with exit 1, not at exit unseen.
  void Flush() {
    if ((!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size()) ||
        std::fflush(stdout) != 0) {
      tools::ReportFailure(kDump, std::string("write error: ") + std::strerror(errno));
      std::exit(1);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

// A code page 437 text field in UTF-8, with the four escapes.
void AppendField(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: platform::AppendCp437AsUtf8(static_cast<uint8_t>(c), &out); break;
    }
  }
}

void AppendHex(std::string& out, const KeyString& key) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < key.len; ++i) {
    out += kDigits[key.ch[i] >> 4];
    out += kDigits[key.ch[i] & 15];
  }
}

void AppendRow(std::string& out, RecordRef ref, const KeyString& key, const FileRecord& rec) {
  auto num = [&](long long v) {
    out += std::to_string(v);
    out += '\t';
  };
  auto text = [&](std::string_view s, bool last = false) {
    AppendField(out, s);
    if (!last) out += '\t';
  };
  num(ref);
  AppendHex(out, key);
  out += '\t';
  num(rec.State());
  num(rec.Area());
  text(rec.Name());
  num(rec.Size());
  text(FormatDate("mm/dd/yy", rec.FileDate()));
  text(FormatDate("mm/dd/yy", rec.LastAccessed()));
  num(rec.Downloads());
  num(rec.Flags());
  text(rec.Uploader());
  text(rec.Description(), true);
}

// Any whole number is a key number: whether the fileblock has that key is
// the engine's to say, with its code.
bool ParseKeyNumber(const char* s, int* key) {
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, *key);
  return s != end && ec == std::errc() && p == end;
}

}  // namespace

int main(int argc, char** argv) {
  int key = 1;
  bool counts = false;
  NetMode mode = kNetSingleUser;
  const char* fileblock = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    tools::HandleInfoOption(kDump, a);
    if (a == "--key") {
      if (++i >= argc || !ParseKeyNumber(argv[i], &key)) BadUsage("--key needs a whole number");
    } else if (a == "--mode") {
      if (++i >= argc) BadUsage("--mode needs D or M");
      std::string_view m = argv[i];
      if (m == "D" || m == "d") {
        mode = kNetSingleUser;
      } else if (m == "M" || m == "m") {
        mode = kNetMsNet;
      } else {
        BadUsage("--mode needs D or M");
      }
    } else if (a == "--counts") {
      counts = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      BadUsage("unknown option " + std::string(a));
    } else if (fileblock) {
      BadUsage("more than one FILEBLOCK given");
    } else {
      fileblock = argv[i];
    }
  }
  if (!fileblock || !*fileblock) BadUsage("no FILEBLOCK given");
  fileblockArg = fileblock;

  std::string base, error;
  if (!tools::EnterFileBlockDirectory(fileblock, &base, &error)) {
    if (base.empty()) BadUsage(error);
    tools::ReportFailure(kDump, error);
    return 1;
  }

  InitIsam(mode);
  if (!IsamSuccess) EngineFailure();
  FileBlock* fb = nullptr;
  Check(tools::OpenFileBlockPatiently(fb, base, mode != kNetSingleUser));

  Output out;
  if (counts) {
    int32_t used = 0, deleted = 0;
    Patiently([&] { used = UsedRecords(fb); }, "DAT");
    Patiently([&] { deleted = DeletedRecords(fb); }, "DAT");
    out.Line() += std::to_string(used) + "\t" + std::to_string(deleted);
    out.EndLine();
  } else {
    auto* rec = new FileRecord;
    tools::CatalogueWalk walk(fb, key, rec->bytes);
    walk.SetBatchSize(kBatch);
    for (;;) {
      tools::WalkResult r = walk.Forward(kBatch, [&](const tools::WalkEntry& e) {
        AppendRow(out.Line(), e.ref, e.key, *rec);
        out.EndLine();
        return true;
      });
      // Written with no lock held: a full pipe holds up only the dump.
      out.Flush();
      if (r == tools::WalkResult::kEnd) break;
      if (r != tools::WalkResult::kStopped) Check(r, walk.FailedFile());
    }
    delete rec;
  }
  out.Flush();
  CloseFileBlock(fb);
  if (!IsamSuccess) EngineFailure();
  ExitIsam();
  if (!IsamSuccess) EngineFailure();
  return 0;
}
