// Start-up, command line and shutdown.
#include "app/program.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/appstate.h"
#include "app/config.h"
#include "app/mainloop.h"
#include "app/opendb.h"
#include "app/screen.h"
#include "app/screens.h"
#include "catalogue/textcase.h"
#include "app/waitnotice.h"
#include "browser/settings.h"
#include "isam/names.h"
#include "isam/status.h"
#include "platform/files/dos.h"
#include "platform/files/fileserver.h"
#include "platform/console/screen.h"
#include "platform/console/terminal.h"

namespace qelmarn::app {

namespace {

constexpr size_t kMaxArgument = 128;
constexpr size_t kMaxDatabasePath = 192;
constexpr uint8_t kNovellBit = 1u << isam::kNetNovell;  // 2
constexpr uint8_t kMsNetBit = 1u << isam::kNetMsNet;    // 4
constexpr const char* kOpenFailedMessage = "Files could not be opened. Program aborting. ";

bool exitHandlerInstalled = false;
std::string gAbortReport;

// Where the data file of the database would be, for a report of a path or
// file not found.
std::string WhereTheDataFileIs() {
  const std::string dosPath = isam::ForceExtension(App.DatabasePath, "DAT");
  platform::DosPathMapping m = platform::DescribeDosPath(dosPath);
  std::string out = "; the data file " + dosPath;
  if (m.drive != 0 && !m.driveMapped) {
    out += " is on drive ";
    out += m.drive;
    out += ": and " + m.variable + " is not set to the host directory of that drive";
    return out;
  }
  std::string host = m.hostPath;
  // A drive mapped to a file server: the host path is the URL itself.
  if (!host.empty() && host[0] != '/' && !platform::IsFileServerPath(host)) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) host = std::string(cwd) + "/" + host;
  }
  out += " is " + host + " on this host";
  if (m.drive != 0) {
    const char* root = std::getenv(m.variable.c_str());
    if (!root || !*root) {
      std::string lower = m.variable;
      lower.back() = static_cast<char>(lower.back() + 32);
      root = std::getenv(lower.c_str());
    }
    out += " (" + m.variable + "=" + (root ? root : "") + ")";
  } else {
    out += " (a path without a drive is relative to the current directory; QELMARN_DRIVE_X maps drive X:)";
  }
  return out;
}

void ExitHandlerAtExit() { ExitHandler(); }

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  if (argc < 2 || argv[1] == nullptr) return cl;  // no argument: usage
  cl.argument = std::string(argv[1]).substr(0, kMaxArgument);
  cl.action = CommandLine::kInvalid;
  if (cl.argument.size() < 2 || cl.argument[0] != '/') return cl;
  switch (catalogue::NationalUpCase(static_cast<uint8_t>(cl.argument[1]))) {
    case 'D':
      cl.action = CommandLine::kRun;
      cl.netMode = isam::kNetSingleUser;
      break;
    case 'M':
      cl.action = CommandLine::kRun;
      cl.netMode = isam::kNetMsNet;
      break;
    case 'N':
      cl.action = CommandLine::kRun;
      cl.netMode = isam::kNetNovell;
      break;
    case '?':
      cl.action = CommandLine::kUsage;
      break;
    default:
      break;
  }
  return cl;
}

std::string UsageText(uint8_t supportedNetModes) {
  std::string t =
      "Qelmarn v1.0\n"
      "Usage: Qelmarn /opt\n"
      "\n"
      "where opt is:\n"
      "  /D     - Single-Line DOS, no network\n";
  if (supportedNetModes & kMsNetBit) t += "  /M     - MS-Net or compatible <Not Netware Compatible>\n";
  if (supportedNetModes & kNovellBit) t += "  /N     - Novell's Advanced NetWare\n";
  return t;
}

std::string CommandLineOutput(const CommandLine& cl) {
  std::string out;
  if (cl.action == CommandLine::kInvalid) out = "Invalid Option: " + cl.argument + "\n\n";
  if (cl.action != CommandLine::kRun) out += UsageText(isam::SupportedNetModes());
  return out;
}

void NoteProgramAbort(std::string_view message, int16_t code) {
  std::string m(message);
  while (!m.empty() && m.back() == ' ') m.pop_back();
  if (!m.empty() && m.back() != '.') m += '.';
  if (!m.empty()) m += ' ';
  gAbortReport = "qelmarn: " + m + "IsamError " + std::to_string(code) + ": " + isam::IsamCodeMeaning(code);
  // A file server that could not be reached: what kept the program from it,
  // naming the server (where the data file would be is not looked up then:
  // that would wait for the server once more).
  const std::string trouble = code == isam::kDriveNotReady || code == isam::kPathNotFound || code == isam::kFileNotFound
                                  ? platform::FileServerTrouble()
                                  : std::string();
  if (!trouble.empty()) gAbortReport += "; " + trouble;
  else if (code == isam::kPathNotFound || code == isam::kFileNotFound) gAbortReport += WhereTheDataFileIs();
}

std::string AbortReport() { return gAbortReport; }

void ReportFailedOpen() {
  const int16_t code = isam::IsamError;
  ReportTimed(kOpenFailedMessage, kReportMs);
  NoteProgramAbort(kOpenFailedMessage, code);
}

void ExitHandler() {
  // On an end before the engine started these fail inside the engine.
  isam::UnlockAllFileBlocks();
  isam::CloseAllFileBlocks();
  isam::ExitIsam();
  platform::SetCurrentAttr(platform::StartAttr());
}

void InstallExitHandler() {
  if (exitHandlerInstalled) return;
  exitHandlerInstalled = true;
  // The exit chain runs in reverse order of registration: this runs before
  // the terminal's restore, which was registered when the terminal started.
  std::atexit(ExitHandlerAtExit);
}

int RunProgram(isam::NetMode mode) {
  App.NetMode = mode;
  std::string path = ReadVazizareConfig();
  path += "allfiles";  // the directory must end with its separator
  App.DatabasePath = path.substr(0, kMaxDatabasePath);
  ChooseColours();
  platform::SetCurrentAttr(App.NormalAttr);
  InstallExitHandler();
  // Ctrl-Break never ends the program: the terminal is in raw mode, so the
  // interrupt key arrives as an ordinary key.
  platform::ClearScreen(App.NormalAttr);
  App.CurrentRef = 0;
  App.CurrentKeyNr = 1;
  App.CurrentKey = isam::KeyString{};
  ShowTitleScreen();
  ShowHeader(" Initializing ");
  isam::InitIsam(App.NetMode);
  if (!isam::IsamSuccess) {
    const int16_t code = isam::IsamError;
    ShowIsamError(code);
    NoteProgramAbort("", code);  // the message shown was the code itself
    return 0;
  }
  InstallWaitNotice();
  if (!OpenDatabase()) {
    ReportFailedOpen();
    return 0;
  }
  return MainLoop();
}

int ProgramMain(int argc, const char* const* argv, std::FILE* out) {
  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.action != CommandLine::kRun) {
    std::string text = CommandLineOutput(cl);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return 0;
  }
  std::string error;
  if (!platform::StartTerminal(&error)) {
    std::fprintf(stderr, "qelmarn: %s\n", error.c_str());
    return 1;
  }
  browse::InitBrowserKeyReader();
  gAbortReport.clear();
  try {
    int code = RunProgram(cl.netMode);
    if (!gAbortReport.empty()) {
      // The reason goes to standard error once the terminal shows the
      // normal screen again; the exit code stays as it is.
      ExitHandler();
      platform::StopTerminal();
      std::fprintf(stderr, "%s\n", gAbortReport.c_str());
    }
    return code;
  } catch (const std::exception& e) {
    // A run-time failure: the exit chain still releases the locks and closes
    // the fileblocks, then the terminal is restored and the reason shown.
    ExitHandler();
    platform::StopTerminal();
    std::fprintf(stderr, "qelmarn: %s\n", e.what());
    return 1;
  }
}

}  // namespace qelmarn::app
