// The program's entry and exit: the command line with its usage text, the
// start-up from Vazizare.dat to the main loop, and the exit handler that
// releases the engine's locks, closes every fileblock, stops the engine and
// puts back the start attribute on every end.
//
// main() is ProgramMain; RunProgram is the part after the terminal is up,
// which tests drive on the virtual screen with scripted keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "isam/isam.h"

namespace qelmarn::app {

struct CommandLine {
  enum Action { kRun, kUsage, kInvalid };
  Action action = kUsage;
  isam::NetMode netMode = isam::kNetSingleUser;
  std::string argument;  // the first argument, cut to 128 characters
};

// Looks at the first argument only: /D single-user, /M MS-Net, /N Novell
// (the second character upper-cased, the rest ignored); /? or none gives the
// usage text, anything else an invalid option.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text; the /M and /N lines only for the network modes the engine
// supports (bit 4 MS-Net, bit 2 Novell).
std::string UsageText(uint8_t supportedNetModes);
// What the program writes for a command line that does not start it: the
// usage text, after "Invalid Option: " and the argument for a bad one.
std::string CommandLineOutput(const CommandLine& cl);

// Start-up after the screen and keyboard are up: reads Vazizare.dat, chooses
// the colours, installs the exit handler, shows the title screen, starts the
// engine, opens the database and runs the main loop. Returns the exit code,
// 0 on every way out.
int RunProgram(isam::NetMode mode);

// Registers ExitHandler with the process's exit chain (once).
void InstallExitHandler();
// Releases all read locks, closes every fileblock, stops the engine and puts
// back the start attribute; results are not examined, so a second run, or a
// run before the engine started, does no harm.
void ExitHandler();

// Notes that the program is ending after it showed message because of the
// engine failure code (the engine did not start, the database did not open,
// the browser failed). Once the terminal is restored, ProgramMain writes the
// line of AbortReport to standard error, so that the reason stays to be read.
void NoteProgramAbort(std::string_view message, int16_t code);
// That line, without its end (empty when nothing was noted): "qelmarn: ",
// the message (none when it was the code itself), "IsamError N: " and the
// code's meaning; for a path or file not
// found also the DOS path of the data file, the host path it maps to, and
// the QELMARN_DRIVE_X variable of its drive (or that it is not set).
std::string AbortReport();
// The end of a run whose database did not open (at the start, or again as a
// new station after the file server lost the locks): "Files could not be
// opened. Program aborting. " on the status line for a moment, and the abort
// line with the open's code (IsamError).
void ReportFailedOpen();

// The whole program: the command line (its texts go to out, the terminal
// untouched), then the terminal, the browser's key reader and RunProgram.
int ProgramMain(int argc, const char* const* argv, std::FILE* out);

}  // namespace qelmarn::app
