// The engine's start-up and shutdown: its own start when the program loads,
// InitIsam and ExitIsam around the application's use of it, and the exit
// procedure that closes whatever is still open when the program ends.
#include "isam/startup.h"

#include <cstdlib>

#include "isam/dosfile.h"
#include "isam/fileblock.h"
#include "isam/netlock.h"
#include "isam/pagecache.h"
#include "isam/status.h"
#include "platform/clock.h"

namespace qelmarn {

bool IsamSingleUser = false;

namespace {

NetMode gNetMode = kNetSingleUser;
// One bit per network mode offered (1 shl mode): MS-Net only.
uint8_t gSupportedNetModes = 0;
bool gProgramStarted = false;
bool gExitProcedureInstalled = false;

// Runs at every program end, whether the application stopped the engine or
// not: a single-user fileblock still open gets its data header written.
void ExitProcedure() {
  if (IsamStarted) {
    CloseEveryFileBlock();
    ClearIsamStatus();
  }
  RemoveUnitHook();
}

// The exit procedure joins the program's exit chain at the first start of
// the engine. By then the file layer's own static data (its handle table)
// exists, so the procedure runs before that data is destroyed.
void InstallExitProcedure() {
  if (gExitProcedureInstalled) return;
  if (std::atexit(ExitProcedure) == 0) gExitProcedureInstalled = true;
}

// The engine starts itself before the application's code runs.
struct ProgramStart {
  ProgramStart() { IsamProgramStart(); }
} gProgramStart;

}  // namespace

void IsamProgramStart() {
  if (gProgramStarted) return;
  gProgramStarted = true;
  platform::Delay(0);
  InstallUnitHook();
  IsamStarted = false;
  gSupportedNetModes = 1u << kNetMsNet;
}

void InitIsam(NetMode mode) {
  IsamProgramStart();
  if (IsamStarted) {
    SetIsamError(kAlreadyStarted);
    return;
  }
  ClearIsamStatus();
  // The list of open fileblocks starts empty (a stopped engine has none open).
  while (OpenList) RemoveOpenFileBlock(OpenList->fileBlock);
  if (!SetUpNetSupport(mode)) {
    SetIsamError(kNetModeUnavailable);
    return;
  }
  IsamSingleUser = mode == kNetSingleUser;
  gNetMode = mode;
  if (!CreatePagePool()) {
    int16_t code = IsamError;
    EndNetSupport();
    SetIsamError(code);
    return;
  }
  InstallExitProcedure();
  IsamStarted = true;
}

void ExitIsam() {
  ClearIsamStatus();
  if (!IsamStarted) {
    SetIsamError(kNotStarted);
    return;
  }
  CloseEveryFileBlock();
  if (!IsamSuccess) return;  // a fileblock would not close: the engine stays started
  IsamStarted = false;
  ReleasePagePool();
  EndNetSupport();
}

NetMode IsamNetMode() {
  IsamEnter(NoFileBlock(), 0);
  NetMode mode = gNetMode;
  IsamLeave(NoFileBlock());
  return mode;
}

bool NoNetSupport() {
  IsamEnter(NoFileBlock(), 0);
  IsamLeave(NoFileBlock());
  return false;
}

uint8_t SupportedNetModes() {
  IsamProgramStart();
  return gSupportedNetModes;
}

}  // namespace qelmarn
