// Start-up, command line and shutdown.
#include "app/program.h"

#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/appstate.h"
#include "app/config.h"
#include "app/mainloop.h"
#include "app/opendb.h"
#include "app/screen.h"
#include "app/screens.h"
#include "browser/settings.h"
#include "platform/screen.h"
#include "platform/terminal.h"

namespace qelmarn {

namespace {

constexpr size_t kMaxArgument = 128;
constexpr size_t kMaxDatabasePath = 192;
constexpr uint8_t kNovellBit = 1u << kNetNovell;  // 2
constexpr uint8_t kMsNetBit = 1u << kNetMsNet;    // 4

bool exitHandlerInstalled = false;

void ExitHandlerAtExit() { ExitHandler(); }

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  if (argc < 2 || argv[1] == nullptr) return cl;  // no argument: usage
  cl.argument = std::string(argv[1]).substr(0, kMaxArgument);
  cl.action = CommandLine::kInvalid;
  if (cl.argument.size() < 2 || cl.argument[0] != '/') return cl;
  switch (NationalUpCase(static_cast<uint8_t>(cl.argument[1]))) {
    case 'D':
      cl.action = CommandLine::kRun;
      cl.netMode = kNetSingleUser;
      break;
    case 'M':
      cl.action = CommandLine::kRun;
      cl.netMode = kNetMsNet;
      break;
    case 'N':
      cl.action = CommandLine::kRun;
      cl.netMode = kNetNovell;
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
  if (cl.action != CommandLine::kRun) out += UsageText(SupportedNetModes());
  return out;
}

void ExitHandler() {
  // On an end before the engine started these fail inside the engine.
  UnlockAllFileBlocks();
  CloseAllFileBlocks();
  ExitIsam();
  platform::SetCurrentAttr(platform::StartAttr());
}

void InstallExitHandler() {
  if (exitHandlerInstalled) return;
  exitHandlerInstalled = true;
  // The exit chain runs in reverse order of registration: this runs before
  // the terminal's restore, which was registered when the terminal started.
  std::atexit(ExitHandlerAtExit);
}

int RunProgram(NetMode mode) {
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
  App.CurrentKey = KeyString{};
  ShowTitleScreen();
  ShowHeader(" Initializing ");
  InitIsam(App.NetMode);
  if (!IsamSuccess) {
    ShowIsamError(IsamError);
    return 0;
  }
  if (!OpenDatabase()) {
    ReportTimed("Files could not be opened. Program aborting. ", kReportMs);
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
  InitBrowserKeyReader();
  try {
    return RunProgram(cl.netMode);
  } catch (const std::exception& e) {
    // A run-time failure: the exit chain still releases the locks and closes
    // the fileblocks, then the terminal is restored and the reason shown.
    ExitHandler();
    platform::StopTerminal();
    std::fprintf(stderr, "qelmarn: %s\n", e.what());
    return 1;
  }
}

}  // namespace qelmarn
