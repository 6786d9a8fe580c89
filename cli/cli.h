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
#pragma once

#include <string>
#include <string_view>

namespace qelmarn::cli {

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

// Ends the tool for an info option: does nothing for any other argument.
void HandleInfoOption(const Command& cmd, std::string_view arg);

// The bad-usage lines on standard error; returns 2, the exit code.
int ReportBadUsage(const Command& cmd, const std::string& message);
[[noreturn]] void ExitBadUsage(const Command& cmd, const std::string& message);

// "NAME: MESSAGE" on standard error.
void ReportFailure(const Command& cmd, const std::string& message);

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

}  // namespace qelmarn::cli
