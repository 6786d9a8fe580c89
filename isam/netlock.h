// The engine's network procedures. InitIsam chooses them for its network
// mode through SetUpNetSupport: single-user mode gets procedures that lock
// nothing and succeed at once; a network mode gets byte-range locks on the
// shared files. The engine calls them only through the three references of
// its state (Engine.LockRegion, Engine.UnlockRegion, Engine.EndNetSupport,
// engine.h, with what each does), so no caller needs to know which mode runs.
#pragma once

#include <cstdint>

#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/files/dos.h"

namespace qelmarn::isam {

// Sets up the network support of a mode: records the mode (and with it
// MaxStations), installs its procedures and the network critical-error hook.
// Returns false (and changes nothing) when the mode is not available here.
bool SetUpNetSupport(NetMode mode);

// The MS-Net procedures: open file description locks.
bool MsNetLockRegion(platform::DosHandle handle, int64_t start, int64_t length, uint16_t timeOut, uint16_t delay);
bool MsNetUnlockRegion(platform::DosHandle handle, int64_t start, int64_t length);
bool MsNetEndNetSupport();

// Records a lock that could not be taken or given back: code, unless the
// call met a file server that does not answer (its critical error, or the
// status it left, on a handle of a file on a server): then 10110, which says
// what happened; a lock that could not be given back ends with the server's
// lease.
void LockCallFailed(platform::DosHandle handle, int16_t code);

// Station numbers of a network fileblock: claimed at open (10306 when all
// are taken), given back at close (10341 when the unlock is refused).
bool ClaimStationNumber(FileBlock* fb);
bool GiveBackStationNumber(FileBlock* fb);

// Applies a change bitmap read from this station's slot (bit n + 1 set:
// re-read the headers and drop the keys that changed). A failure leaves the
// next read lock to reload everything.
bool ApplyChangeBitmap(FileBlock* fb, const uint8_t* bitmap);

// Whether bit k of this station's change bitmap is set, read under a short
// lock of the own slot; false when the DIA file is not clean. Reading does
// not clear the bit.
bool PeekChangeBit(FileBlock* fb, int k);

// Lock timing of the network modes, in milliseconds.
constexpr uint16_t kReadLockTimeOut = 768;
constexpr uint16_t kOpenLockFactor = 4;  // the open lock waits 4 * 768 ms
constexpr uint16_t kLockRetryDelay = 64;

}  // namespace qelmarn::isam
