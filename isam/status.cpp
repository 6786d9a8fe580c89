// The engine-wide outcome variables, the critical-error check and the
// classification of codes.
#include "isam/status.h"

namespace qelmarn {

bool IsamSuccess = true;
int16_t IsamError = 0;
bool DriveNotReadySeen = false;
bool ShareConflictSeen = false;

void ClearIsamStatus() {
  IsamSuccess = true;
  IsamError = 0;
  DriveNotReadySeen = false;
  ShareConflictSeen = false;
}

void SetIsamError(int16_t code) {
  IsamError = code;
  IsamSuccess = code == 0;
}

bool CheckCriticalError() {
  if (DriveNotReadySeen) {
    DriveNotReadySeen = false;
    ShareConflictSeen = false;
    SetIsamError(kDriveNotReady);
    return true;
  }
  if (ShareConflictSeen) {
    ShareConflictSeen = false;
    SetIsamError(kDosError);
    return true;
  }
  return false;
}

int ClassifyIsamCode(int code) {
  if (code == 0) return 0;
  if (code == kFileNotFound || (code >= 10200 && code <= 10299) || code == 10410) return 1;
  switch (code) {
    case kPathNotFound: case kDriveNotReady: case kNoStationNumber: case kRebuildWhileActive:
    case kReadLockRefused: case 10335: case kNetOpenRefused: case kNetDosError:
    case kTemporaryReadLockRefused:
      return 2;
    default:
      break;
  }
  if (code >= 10001 && code <= 10009) return 3;
  return 4;
}

int ClassifyIsamError() { return ClassifyIsamCode(IsamError); }

}  // namespace qelmarn
