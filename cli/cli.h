// The command-line conventions the tools share: --help and --version, bad
// usage, and the error lines that say what failed.
//
//   --help, -h    the tool's help text (usage with every option and the exit
//                 status) on standard output; exit 0
//   --version     "NAME (Qelmarn) VERSION" on standard output; exit 0
//   bad usage     "NAME: MESSAGE" and "Try 'NAME --help' for the options."
//                 on standard error; exit 2
//   an engine failure
//                 "NAME: IsamError NNNN: MEANING: PATH" on standard error,
//                 for example "qelmarn-dump: IsamError 9903: file not found:
//                 db/allfiles.DAT"; the tool then exits 1
//   other failures
//                 "NAME: MESSAGE" on standard error
//
// The version is the build's project version, the same for every tool.
//
// A tool has one way out: every helper that can end the run returns an
// Outcome up to main, which returns its exit status. Nothing below main
// calls exit, so the output file's clean-up and the engine's close run in
// one order whatever ends the run:
//
//   cli::Outcome out = ParseOptions(argc, argv, &o);
//   if (out.ended()) return out.status();
//
// and in a helper, QELMARN_RETURN_IF_ENDED(ReadHeader(fd, &header));
#pragma once

#include <string>
#include <string_view>

namespace qelmarn::cli {

// Whether the run goes on, or ends with an exit status (its message, if
// any, already written).
class [[nodiscard]] Outcome {
 public:
  // The run goes on.
  constexpr Outcome() = default;
  // The run ends with this exit status.
  static constexpr Outcome End(int status) { return Outcome(status); }

  constexpr bool ended() const { return status_ >= 0; }
  // The exit status of an ended run; 0 for one that goes on.
  constexpr int status() const { return ended() ? status_ : 0; }

 private:
  constexpr explicit Outcome(int status) : status_(status < 0 ? 1 : status) {}
  int status_ = -1;
};

// Returns the outcome of expr from the calling function when it ended the
// run; goes on otherwise.
#define QELMARN_RETURN_IF_ENDED(expr)                                    \
  do {                                                                   \
    if (::qelmarn::cli::Outcome ended_ = (expr); ended_.ended()) return ended_; \
  } while (0)

struct Command {
  const char* name;  // "qelmarn-dump"
  const char* help;  // the whole --help text, ending in a newline
};

// "qelmarn-dump (Qelmarn) 1.0".
std::string VersionLine(const Command& cmd);

// True for --help, -h and --version.
bool IsInfoOption(std::string_view arg);

// Prints the help text or the version line for an info option on standard
// output; returns the exit code: 0, or 1 when standard output cannot be
// written.
int PrintInfo(const Command& cmd, std::string_view arg);

// For an info option: the text printed and the run ended with PrintInfo's
// exit code. Any other argument: the run goes on.
Outcome InfoOption(const Command& cmd, std::string_view arg);

// The bad-usage lines on standard error; returns 2, the exit code.
int ReportBadUsage(const Command& cmd, const std::string& message);
// The bad-usage lines; the run ends with exit status 2.
Outcome BadUsage(const Command& cmd, const std::string& message);

// "NAME: MESSAGE" on standard error.
void ReportFailure(const Command& cmd, const std::string& message);
// "NAME: MESSAGE"; the run ends with exit status 1.
Outcome Failure(const Command& cmd, const std::string& message);

// The value of --mode: D (or d) single-user, M (or m) network mode. False
// for anything else.
bool ParseMode(std::string_view value, bool* network);
// What bad usage of --mode says, a missing value as a wrong one.
inline constexpr const char kModeUsage[] = "--mode needs D or M";

// The file of the fileblock an engine failure concerns: FILEBLOCK.DAT,
// FILEBLOCK.IX or FILEBLOCK.DIA where the code tells (9903 at open: the data
// file; 10010: the index), else the extension the caller knows from the
// operation that failed (ext, without the dot; "" for none), else FILEBLOCK
// itself. fileblock is the path as the user gave it.
std::string FailurePath(const std::string& fileblock, int code, std::string_view ext = "");

// "IsamError NNNN: MEANING: PATH" (without ": PATH" when path is empty).
std::string DescribeIsamFailure(int code, const std::string& path);

// The engine failure's line on standard error.
void ReportIsamFailure(const Command& cmd, int code, const std::string& path);
// The engine failure's line; the run ends with exit status 1.
Outcome IsamFailure(const Command& cmd, int code, const std::string& path);

// The exit status of a run that a termination signal ended: 128 + the
// signal's number.
constexpr Outcome Terminated(int signal) { return Outcome::End(128 + signal); }

// A failed open of fileblock (as the user gave it): the engine failure's
// line and, where the files could not be written, a line on what to do:
//   a save log waits (single-user reader): replay it once with write access,
//   network mode without write access: it needs write access to the three
//     files and their folder; --mode D reads without it while the BBS is down.
void ReportOpenFailure(const Command& cmd, int code, const std::string& fileblock, bool network);
// The same lines; the run ends with exit status 1.
Outcome OpenFailure(const Command& cmd, int code, const std::string& fileblock, bool network);

}  // namespace qelmarn::cli
