// qelmarn-report: the sysop's statistics of a catalogue (catalogue/export/
// report.h), from one walk of key 1 through the consistent walk, as an
// aligned text or one JSON document on standard output.
//
//   qelmarn-report [--mode D|M] [--format text|json] [--top N] FILEBLOCK
//
// Exit 0 on success; an engine failure prints its IsamError line on stderr
// and exits 1, as does output that cannot be written; bad usage exits 2.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "platform/base/signals.h"
#include "cli/cli.h"
#include "catalogue/catalogue_walk.h"
#include "catalogue/export/report.h"
#include "cli/fileblock_arg.h"

namespace {

using namespace qelmarn;

const cli::Command kReport = {
    "qelmarn-report",
    "Usage: qelmarn-report [--mode D|M] [--format text|json] [--top N] FILEBLOCK\n"
    "\n"
    "Statistics of the catalogue in the fileblock FILEBLOCK (a host path without\n"
    "extension, for example db/allfiles), from one walk of key 1: records in use\n"
    "and deleted, bytes and downloads; per area the files, bytes, downloads,\n"
    "newest file date and files never downloaded; the top N downloads; names\n"
    "found in more than one record (and those of the same size, likely one file\n"
    "uploaded twice); files offline, on CD-ROM and with a password. Only\n"
    "records in use count. The passwords are never shown.\n"
    "\n"
    "  --mode D|M          open single-user (D, the default) or in network mode\n"
    "                      (M), next to the BBS and other stations\n"
    "  --format text|json  an aligned text (the default) or one JSON document\n"
    "  --top N             the length of the top list (default 10, 0 for none)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 success, 1 the engine or the output failed, 2 bad usage.\n"};

std::string fileblockArg;

[[noreturn]] void BadUsage(const std::string& message) { cli::ExitBadUsage(kReport, message); }

[[noreturn]] void EngineFailure(std::string_view ext = "") {
  int code = isam::IsamError;
  cli::ReportIsamFailure(kReport, code, cli::FailurePath(fileblockArg, code, ext));
  std::exit(1);
}

[[noreturn]] void Terminated() { std::exit(128 + platform::TerminationSignal()); }

// Where a walk or a wait did not come through.
void Check(catalogue::WalkResult r, std::string_view ext = "") {
  if (r == catalogue::WalkResult::kFailed) EngineFailure(ext);
  if (r == catalogue::WalkResult::kTerminated) Terminated();
}

}  // namespace

int main(int argc, char** argv) {
  isam::NetMode mode = isam::kNetSingleUser;
  bool json = false;
  uint32_t top = 10;
  const char* fileblock = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    cli::HandleInfoOption(kReport, a);
    auto value = [&](const char* what) -> std::string_view {
      if (++i >= argc) BadUsage(std::string(a) + " needs " + what);
      return argv[i];
    };
    if (a == "--mode") {
      std::string_view m = value("D or M");
      if (m == "D" || m == "d") {
        mode = isam::kNetSingleUser;
      } else if (m == "M" || m == "m") {
        mode = isam::kNetMsNet;
      } else {
        BadUsage("--mode needs D or M");
      }
    } else if (a == "--format") {
      std::string_view f = value("text or json");
      if (f == "text") {
        json = false;
      } else if (f == "json") {
        json = true;
      } else {
        BadUsage("--format needs text or json");
      }
    } else if (a == "--top") {
      std::string_view n = value("a number");
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), top);
      if (n.empty() || ec != std::errc() || p != n.data() + n.size() || top > 100000)
        BadUsage("--top needs a number from 0 to 100000");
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
  if (!cli::EnterFileBlockDirectory(fileblock, &base, &error)) {
    if (base.empty()) BadUsage(error);
    cli::ReportFailure(kReport, error);
    return 1;
  }
  isam::InitIsam(mode);
  if (!isam::IsamSuccess) EngineFailure();
  isam::FileBlock* fb = nullptr;
  Check(catalogue::OpenFileBlockPatiently(fb, base, mode != isam::kNetSingleUser));

  exporting::CatalogueReport report(top);
  int32_t used = 0, deleted = 0;
  Check(catalogue::Patiently([&] { used = isam::UsedRecords(fb); }), "DAT");
  Check(catalogue::Patiently([&] { deleted = isam::DeletedRecords(fb); }), "DAT");
  report.SetRecordCounts(used, deleted);
  auto* rec = new catalogue::FileRecord;
  catalogue::CatalogueWalk walk(fb, 1, std::span<uint8_t>(rec->bytes, catalogue::kFileRecordFieldsEnd));
  if (mode == isam::kNetSingleUser) walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  catalogue::WalkResult r = walk.Forward(0, [&](const catalogue::WalkEntry& e) {
    report.Add(e.ref, e.key, *rec);
    return true;
  });
  Check(r, walk.FailedFile());
  delete rec;
  report.Finish();
  isam::CloseFileBlock(fb);
  if (!isam::IsamSuccess) EngineFailure();
  isam::ExitIsam();
  if (!isam::IsamSuccess) EngineFailure();

  std::string out;
  if (json) {
    report.AppendJson(out);
  } else {
    report.AppendText(out, fileblockArg);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    cli::ReportFailure(kReport, std::string("write error: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}
