// qelmarn-report: the sysop's statistics of a catalogue (catalogue/export/
// report.h), from one walk of key 1 through the consistent walk, as an
// aligned text or one JSON document on standard output.
//
//   qelmarn-report [--mode D|M] [--format text|json] [--top N] FILEBLOCK
//
// Exit 0 on success; an engine failure prints its IsamError line on stderr
// and exits 1, as does output that cannot be written; bad usage exits 2.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "cli/options.h"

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

// The FILEBLOCK as typed. Run sets it before the first engine call, because the engine works with
// the base name left after the change of directory, while messages and the text report show the
// user's own path.
std::string fileblockArg;

cli::Outcome BadUsage(const std::string& message) { return cli::BadUsage(kReport, message); }

// Copies IsamError once, so that the path and the message speak of the same failure. It has to run
// before another engine call can change that global.
cli::Outcome EngineFailure(std::string_view ext = "") {
  int code = isam::IsamError;
  return cli::IsamFailure(kReport, code, cli::FailurePath(fileblockArg, code, ext));
}

// Where a walk or a wait did not come through.
cli::Outcome Check(catalogue::WalkResult r, std::string_view ext = "") {
  // An engine failure is read from isam::IsamError here, so Check has to follow directly on the
  // call it judges. The empty Outcome at the end lets QELMARN_RETURN_IF_ENDED go on.
  if (r == catalogue::WalkResult::kFailed) return EngineFailure(ext);
  if (r == catalogue::WalkResult::kTerminated) return cli::Terminated(platform::TerminationSignal());
  return {};
}

struct Options {
  isam::NetMode mode = isam::kNetSingleUser;
  bool json = false;
  uint32_t top = 10;
  const char* fileblock = nullptr;
};

// Fills o from left to right, so a repeated option overrides the earlier one: --top 5 --top 20
// leaves 20. A second FILEBLOCK is refused instead.
cli::Outcome ParseOptions(int argc, char** argv, Options* o) {
  cli::OptionScanner scan(kReport, argc, argv);
  while (scan.Next()) {
    std::string_view a = scan.Arg();
    // The option's value, or null (bad usage) when none follows.
    auto value = [&]() -> const char* { return scan.Value(); };
    if (scan.IsOperand()) {
      if (o->fileblock) return BadUsage("more than one FILEBLOCK given");
      o->fileblock = scan.Operand();
      continue;
    }
    if (a == "--mode") {
      const char* v = value();
      bool network = false;
      if (!v || !cli::ParseMode(v, &network)) return BadUsage(cli::kModeUsage);
      o->mode = network ? isam::kNetMsNet : isam::kNetSingleUser;
    } else if (a == "--format") {
      const char* v = value();
      // A missing value becomes the empty text, which matches neither name and so ends in the same
      // usage message.
      std::string_view f = v ? v : "";
      if (f == "text") {
        o->json = false;
      } else if (f == "json") {
        o->json = true;
      } else {
        return BadUsage("--format needs text or json");
      }
    } else if (a == "--top") {
      const char* v = value();
      if (!v) return BadUsage("--top needs a number");
      std::string_view n = v;
      // The end pointer has to reach the end of the text: "10x" stops at the x and is refused. As
      // top is unsigned, "-1" does not parse, and a number beyond 32 bits sets ec.
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), o->top);
      if (n.empty() || ec != std::errc() || p != n.data() + n.size() || o->top > 100000)
        return BadUsage("--top needs a number from 0 to 100000");
    } else {
      return scan.Unknown();
    }
  }
  // What the scanner itself ended with goes first, or a missing FILEBLOCK would be reported in its
  // place.
  QELMARN_RETURN_IF_ENDED(scan.Outcome());
  if (!o->fileblock || !*o->fileblock) return BadUsage("no FILEBLOCK given");
  return {};
}

// The whole report, from the command line to the text written.
cli::Outcome Run(int argc, char** argv) {
  Options o;
  QELMARN_RETURN_IF_ENDED(ParseOptions(argc, argv, &o));
  fileblockArg = o.fileblock;

  std::string base, error;
  if (!cli::EnterFileBlockDirectory(o.fileblock, &base, &error)) {
    // An empty base marks the argument itself as unusable (exit 2); with a base filled in, the
    // failure is one of the directory (exit 1).
    if (base.empty()) return BadUsage(error);
    return cli::Failure(kReport, error);
  }
  isam::InitIsam(o.mode);
  if (!isam::IsamSuccess) return EngineFailure();
  isam::FileBlock* fb = nullptr;
  const bool network = o.mode != isam::kNetSingleUser;
  const catalogue::WalkResult opened = catalogue::OpenFileBlockPatiently(fb, base, network);
  // A failed open is reported here because its message also depends on the mode; that leaves Check
  // the termination by a signal.
  if (opened == catalogue::WalkResult::kFailed) return cli::OpenFailure(kReport, isam::IsamError, fileblockArg, network);
  QELMARN_RETURN_IF_ENDED(Check(opened));

  exporting::CatalogueReport report(o.top);
  int32_t used = 0, deleted = 0;
  // The lambda stores the count and Patiently tells how the wait for it ended, so used means
  // something only once Check has passed.
  QELMARN_RETURN_IF_ENDED(Check(catalogue::Patiently([&] { used = isam::UsedRecords(fb); }), "DAT"));
  QELMARN_RETURN_IF_ENDED(Check(catalogue::Patiently([&] { deleted = isam::DeletedRecords(fb); }), "DAT"));
  report.SetRecordCounts(used, deleted);
  auto rec = std::make_unique<catalogue::FileRecord>();
  // The walk fills rec through this span, which ends at kFileRecordFieldsEnd, so rec has to live
  // until Forward is done.
  catalogue::CatalogueWalk walk(fb, 1, std::span<uint8_t>(rec->bytes, catalogue::kFileRecordFieldsEnd));
  if (o.mode == isam::kNetSingleUser) walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  // The same buffer serves all entries, and it is freed before report.Finish runs; Add therefore
  // has to take what it needs before it returns.
  catalogue::WalkResult r = walk.Forward(0, [&](const catalogue::WalkEntry& e) {
    report.Add(e.ref, e.key, *rec);
    return true;
  });
  QELMARN_RETURN_IF_ENDED(Check(r, walk.FailedFile()));
  rec.reset();
  report.Finish();
  // Closed before a byte is written, so a slow reader of the output does not keep the fileblock
  // open. A failed close means no report at all.
  isam::CloseFileBlock(fb);
  if (!isam::IsamSuccess) return EngineFailure();
  isam::ExitIsam();
  if (!isam::IsamSuccess) return EngineFailure();

  std::string out;
  if (o.json) {
    report.AppendJson(out);
  } else {
    report.AppendText(out, fileblockArg);
  }
  // fwrite may only fill the stdio buffer; a full disk can show first at the flush, so both
  // results count.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return cli::Failure(kReport, std::string("write error: ") + std::strerror(errno));
  return {};
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv).status(); }
