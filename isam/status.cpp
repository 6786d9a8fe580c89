// The engine-wide outcome variables, the critical-error check and the
// classification of codes.
#include "isam/status.h"

#include "isam/engine.h"
#include "platform/files/fileserver.h"

namespace qelmarn::isam {

// Holds the outcome of the last engine operation as a success flag and a code, and turns codes
// into classes and words. Critical errors arrive by another path: two flags in Engine stay pending
// until CheckCriticalError turns them into a code or ClearIsamStatus drops them. The classifiers
// and the wording only read this state, so they can be called repeatedly without disturbing the
// outcome.
bool IsamSuccess = true;
int16_t IsamError = 0;

void ClearIsamStatus() {
  IsamSuccess = true;
  IsamError = 0;
  // Pending flags go too; one left set would make the next CheckCriticalError fail a call that had
  // nothing to do with it.
  Engine.DriveNotReadySeen = false;
  Engine.ShareConflictSeen = false;
}

// Leaves the critical-error flags alone, so even after code 0 a pending flag still turns into a
// failure at the next CheckCriticalError.
void SetIsamError(int16_t code) {
  IsamError = code;
  IsamSuccess = code == 0;
}

// Consumes the flags it reports, so a second call in a row returns false. With no flag set, the
// status stays as the file call left it.
bool CheckCriticalError() {
  if (Engine.DriveNotReadySeen) {
    Engine.DriveNotReadySeen = false;
    // Drive not ready outranks a share conflict; dropping both here keeps the lesser one from
    // surfacing after a later, unrelated call.
    Engine.ShareConflictSeen = false;
    SetIsamError(kDriveNotReady);
    return true;
  }
  if (Engine.ShareConflictSeen) {
    Engine.ShareConflictSeen = false;
    SetIsamError(kDosError);
    return true;
  }
  return false;
}

IsamClass ClassifyIsamCode(int code) {
  if (code == kIsamOk) return IsamClass::kSuccess;
  // The whole range 10200 to 10299 counts, so the lost positions 10255 and 10265 land here along
  // with end of index, 10250.
  if (code == kFileNotFound || (code >= 10200 && code <= 10299) || code == kNoSuchRecord) return IsamClass::kNotFound;
  switch (code) {
    case kPathNotFound: case kDriveNotReady: case kNoStationNumber: case kRebuildWhileActive:
    case kReadLockRefused: case kStationLockRefused: case kNetOpenRefused: case kNetDosError:
    case kTemporaryReadLockRefused:
      return IsamClass::kLocked;
    default:
      break;
  }
  // 10000 lies just outside this range and is therefore fatal, as is 10140.
  if (code >= 10001 && code <= 10009) return IsamClass::kError;
  return IsamClass::kFatal;
}

bool IsamServerLocksLost() { return platform::FileServerLocksLost(); }

IsamClass ClassifyIsamError() {
  // The code is tested first, so a success stays kSuccess even with the locks lost. With them
  // lost, 10250 gives kFatal instead of kNotFound.
  if (IsamError != 0 && platform::FileServerLocksLost()) return IsamClass::kFatal;
  return ClassifyIsamCode(IsamError);
}

// Returns string literals, which the caller must not free. The texts are not unique: 10255 and
// 10265 read the same. 10335 and 10410 have a class above but no text here, so they come out as
// unknown.
const char* IsamCodeMeaning(int code) {
  switch (code) {
    case kIsamOk: return "success";
    case kPathNotFound: return "path not found";
    case kTooManyOpenFiles: return "too many open files";
    case kAccessDenied: return "access denied (no permission, a read-only disk, or not a regular file)";
    case kFileNotFound: return "file not found";
    case kInvalidHandle: return "invalid file handle";
    case kInvalidAccess: return "invalid access code";
    case kTooFewPageBuffers: return "too few page buffers";
    case kIndexDefective: return "index file defective";
    case kDataHeaderDefective: return "data file header defective";
    case kIndexPageDamaged: return "index page damaged";
    case kNoHeapForDescriptors: return "no memory for the key descriptors";
    case kTooManyKeys: return "too many keys";
    case kShortRead: return "file ends before the data read";
    case kShortWrite: return "write failure (the disk is full, or the write came up short)";
    case kNotInOpenList: return "fileblock not open";
    case kNoHeapForFileBlock: return "no memory for the fileblock";
    case kDriveNotReady: return "drive not ready";
    case kPageSizeNotWhole: return "key page size does not fit the key length";
    case kKeyLengthOutOfRange: return "key length out of range";
    case kDosError: return "file error or lock refused";
    case kCloseFailed: return "close failed";
    case kBadKeyNumber: return "no such key";
    case kSaveLogFailed: return "save log cannot be replayed";
    case kSaveLogNeedsWrite: return "a save log waits to be replayed and the files cannot be written";
    case kNoKeyAtLeast: return "no key at or after the one sought";
    case kEndOfIndex: return "end of index";
    case kNextPositionLost: return "key position lost";
    case kStartOfIndex: return "start of index";
    case kPreviousPositionLost: return "key position lost";
    case kEntryNotFound: return "key entry not found";
    case kNoStationNumber: return "no free station number";
    case kNetModeUnavailable: return "network mode not available";
    case kReleaseFileBlockLockFailed: return "fileblock lock release failed";
    case kRebuildWhileActive: return "DIA file needs rebuilding while another station is active";
    case kReadLockRefused: return "read lock refused";
    case kUnlockFailed: return "lock release failed";
    case kTemporaryUnlockFailed: return "temporary lock release failed";
    case kOpenLockReleaseFailed: return "open lock release failed";
    case kNetOpenRefused: return "network open refused";
    case kNoHeapForNetInfo: return "no memory for the network state";
    case kInUseByStations: return "in use by network stations; use /M";
    case kNetDosError: return "locked by another station";
    case kTemporaryReadLockRefused: return "temporary read lock refused";
    case kBadFileBlock: return "not an open fileblock";
    case kAlreadyStarted: return "engine already started";
    case kNotStarted: return "engine not started";
    default: return "unknown code";
  }
}

}  // namespace qelmarn::isam
