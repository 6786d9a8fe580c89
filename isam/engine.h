// The engine's own state: everything the engine keeps from one call to the
// next, in one object (Engine) from program load to program end. Whether the
// engine is started, its network mode and the lock procedures chosen for it,
// the list of open fileblocks, the page buffer ring, the critical-error
// flags and hooks of the file layer, the state of a wait for another station,
// and the random source that picks the first station number to try.
//
// The outcome of the last operation is not in here: IsamSuccess and
// IsamError (status.h) are the engine's public face, read by every caller.
//
// Engine is constant-initialised, so it is in order before any code runs,
// the engine's own start at program load included. The engine is
// single-threaded; the critical-error hooks, which run in the middle of a
// file call, only set one of the two flags.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "isam/isam.h"
#include "isam/lockwait.h"
#include "platform/files/dos.h"

namespace qelmarn::isam {

struct OpenListEntry;  // fileblock.h
struct BufferEntry;    // pagecache.cpp

// The network procedures, chosen for the engine's mode (netlock.h).
// LockRegion locks length bytes at start of an open file; a refused lock is
// retried every delay ms until timeOut ms have passed (timeOut 0: one
// attempt), the pauses those of a LockWait (lockwait.h), so that a
// termination request or the wait observer ends the wait early, the lock
// then refused. UnlockRegion gives a range back. Neither touches
// IsamSuccess/IsamError: callers interpret the result. EndNetSupport ends
// the network support of the mode (removes the network critical-error hook).
using LockRegionProc = bool (*)(platform::DosHandle handle, int64_t start, int64_t length,
                                uint16_t timeOut, uint16_t delay);
using UnlockRegionProc = bool (*)(platform::DosHandle handle, int64_t start, int64_t length);
using EndNetSupportProc = bool (*)();

// The single-user procedures, which a stopped engine starts with: nothing
// is locked, every call succeeds.
bool SingleUserLockRegion(platform::DosHandle handle, int64_t start, int64_t length,
                          uint16_t timeOut, uint16_t delay);
bool SingleUserUnlockRegion(platform::DosHandle handle, int64_t start, int64_t length);
bool SingleUserEndNetSupport();

// MaxStations under MS-Net.
constexpr uint16_t kMsNetStations = 250;

// The outermost wait for another station in progress (lockwait.cpp): its
// start, whether the observer has been told of it (it is then told of its
// end), and whether it was given up.
struct OutermostWait {
  bool active = false;
  int64_t startMs = 0;
  bool observed = false;
  bool givenUp = false;
};

struct EngineState {
  // Start-up and shutdown (startup.cpp).
  bool programStarted = false;          // the engine's own start at program load has run
  bool exitProcedureInstalled = false;  // the exit procedure is in the program's exit chain
  bool Started = false;                 // InitIsam succeeded and ExitIsam has not run
  uint8_t supportedNetModes = 0;        // one bit per mode offered (1 << mode)

  // The network mode of the last successful set-up, kept here alone: the
  // station count and single-user mode follow from it. It stays after
  // ExitIsam (IsamNetMode still tells it).
  NetMode netMode = kNetSingleUser;
  uint16_t MaxStations() const { return netMode == kNetMsNet ? kMsNetStations : 0; }
  bool SingleUser() const { return netMode == kNetSingleUser; }
  // The network procedures of that mode.
  LockRegionProc LockRegion = SingleUserLockRegion;
  UnlockRegionProc UnlockRegion = SingleUserUnlockRegion;
  EndNetSupportProc EndNetSupport = SingleUserEndNetSupport;
  // Picks the first station number an open tries; seeded from the clock at
  // the first claim. The process's own rand() is left to the process.
  std::optional<std::minstd_rand> stationPicker;

  // The list of open fileblocks, in order of opening (frame.cpp).
  OpenListEntry* openList = nullptr;

  // The page buffer ring (pagecache.cpp): its least recently used entry and
  // the number of entries; no ring while the engine is stopped.
  BufferEntry* pageRing = nullptr;
  uint16_t pageEntryCount = 0;

  // The file layer (dosfile.cpp). The critical-error flags are set by the
  // hooks during a file call and consumed by CheckCriticalError after it.
  bool DriveNotReadySeen = false;
  bool ShareConflictSeen = false;
  // The flush commits a file; off, it duplicates and closes the handle.
  bool useDosCommit = true;
  // The handlers the unit hook and the network hook were put in front of.
  platform::CriticalErrorHandler beforeUnitHook = nullptr;
  platform::CriticalErrorHandler beforeNetworkHook = nullptr;
  bool unitHookInstalled = false;
  bool networkHookInstalled = false;

  // Waits for another station (lockwait.cpp).
  LockWaitObserver lockWaitObserver = nullptr;
  OutermostWait outermostWait;
};

extern constinit EngineState Engine;

}  // namespace qelmarn::isam
