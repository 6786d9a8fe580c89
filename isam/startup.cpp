// The engine's start-up and shutdown: its own start when the program loads,
// InitIsam and ExitIsam around the application's use of it, and the exit
// procedure that closes whatever is still open when the program ends.
#include "isam/startup.h"

#include <cstdlib>

#include "isam/dosfile.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/netlock.h"
#include "isam/pagecache.h"
#include "isam/status.h"
#include "platform/base/clock.h"

namespace qelmarn::isam {

namespace {

// Runs at every program end, whether the application stopped the engine or
// not: a single-user fileblock still open gets its data header written.
void ExitProcedure() {
  if (Engine.Started) {
    CloseEveryFileBlock();
    ClearIsamStatus();
  }
  RemoveUnitHook();
}

// The exit procedure joins the program's exit chain at the first start of
// the engine. By then the file layer's own static data (its handle table)
// exists, so the procedure runs before that data is destroyed.
void InstallExitProcedure() {
  if (Engine.exitProcedureInstalled) return;
  if (std::atexit(ExitProcedure) == 0) Engine.exitProcedureInstalled = true;
}

// The engine starts itself before the application's code runs.
struct ProgramStart {
  ProgramStart() { IsamProgramStart(); }
} gProgramStart;

}  // namespace

void IsamProgramStart() {
  if (Engine.programStarted) return;
  Engine.programStarted = true;
  platform::Delay(0);
  InstallUnitHook();
  Engine.Started = false;
  // MS-Net only: Novell NetWare is not offered.
  Engine.supportedNetModes = 1u << kNetMsNet;
}

void InitIsam(NetMode mode) {
  IsamProgramStart();
  if (Engine.Started) {
    SetIsamError(kAlreadyStarted);
    return;
  }
  ClearIsamStatus();
  // The list of open fileblocks starts empty (a stopped engine has none open).
  while (Engine.openList) RemoveOpenFileBlock(Engine.openList->fileBlock);
  if (!SetUpNetSupport(mode)) {
    SetIsamError(kNetModeUnavailable);
    return;
  }
  if (!CreatePagePool()) {
    IsamStatusGuard keep;  // the pool's 10000
    Engine.EndNetSupport();
    return;
  }
  InstallExitProcedure();
  Engine.Started = true;
}

void ExitIsam() {
  ClearIsamStatus();
  if (!Engine.Started) {
    SetIsamError(kNotStarted);
    return;
  }
  CloseEveryFileBlock();
  if (!IsamSuccess) return;  // a fileblock would not close: the engine stays started
  Engine.Started = false;
  ReleasePagePool();
  Engine.EndNetSupport();
}

NetMode IsamNetMode() {
  IsamEnter(NoFileBlock(), 0);
  NetMode mode = Engine.netMode;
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
  return Engine.supportedNetModes;
}

}  // namespace qelmarn::isam
