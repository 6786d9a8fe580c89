// Network set-up and read locks. Single-user fileblocks never take a read
// lock: they have no NetInfo. Until the network procedures are built no
// fileblock has one either, so a read-lock call is a misuse and fails as a
// refused lock.
#include "isam/netlock.h"

#include "isam/dosfile.h"
#include "isam/fileblock.h"

namespace qelmarn {

LockRegionProc LockRegion = SingleUserLockRegion;
UnlockRegionProc UnlockRegion = SingleUserUnlockRegion;
EndNetSupportProc EndNetSupport = SingleUserEndNetSupport;

bool SingleUserLockRegion(platform::DosHandle, int64_t, int64_t, uint16_t, uint16_t) { return true; }

bool SingleUserUnlockRegion(platform::DosHandle, int64_t, int64_t) { return true; }

bool SingleUserEndNetSupport() {
  RemoveNetworkHook();
  return true;
}

bool SetUpNetSupport(NetMode mode) {
  switch (mode) {
    case kNetSingleUser:
      InstallNetworkHook();
      LockRegion = SingleUserLockRegion;
      UnlockRegion = SingleUserUnlockRegion;
      EndNetSupport = SingleUserEndNetSupport;
      MaxStations = 0;
      return true;
    case kNetMsNet:
      // MS-Net: the sharing-retry setting, the network hook, the byte-range
      // lock procedures and 250 stations come with the network support.
      return false;
    default:
      // Novell NetWare and anything else: not offered.
      return false;
  }
}

bool TakeReadLock(FileBlock*) {
  SetIsamError(kDosError);
  return false;
}

bool ReleaseReadLock(FileBlock*) { return false; }

}  // namespace qelmarn
