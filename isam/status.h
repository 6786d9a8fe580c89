// The engine's outcome convention. Every engine operation leaves its outcome
// in IsamSuccess and IsamError instead of returning an error or throwing;
// callers test them right after the call. ClassifyIsamError sorts a code into
// the classes callers act on (nothing there, try again, fatal);
// IsamCodeMeaning says in words what a code means; an IsamStatusGuard keeps
// an outcome across work whose own outcome must not replace it.
#pragma once

#include <cstdint>

namespace qelmarn::isam {

extern bool IsamSuccess;
extern int16_t IsamError;

enum IsamCode : int16_t {
  kIsamOk = 0,
  kPathNotFound = 9900,        // DOS error 3 at open, create or delete
  kTooManyOpenFiles = 9901,    // DOS error 4 at open or create
  kAccessDenied = 9902,        // DOS error 5: no permission, or a read-only file system
  kFileNotFound = 9903,        // DOS error 2 at open or delete
  kInvalidHandle = 9904,       // DOS error 6
  kInvalidAccess = 9908,       // DOS error 12 at open
  kTooFewPageBuffers = 10000,
  kIndexDefective = 10010,     // index file cannot be opened, or marked not usable
  kDataHeaderDefective = 10020,  // data file header cannot describe a real file
  kIndexPageDamaged = 10025,   // a key page or the shape of a key's tree is damaged
  kNoHeapForDescriptors = 10030,
  kTooManyKeys = 10060,        // key count above 10, or negative
  kShortRead = 10070,
  kShortWrite = 10075,         // a write wrote less than asked: also a full disk
  kNotInOpenList = 10080,
  kNoHeapForFileBlock = 10100,
  kDriveNotReady = 10110,
  kPageSizeNotWhole = 10120,
  kKeyLengthOutOfRange = 10121,
  kDosError = 10140,           // any other DOS error; a refused lock
  kCloseFailed = 10160,
  kBadKeyNumber = 10164,
  kSaveLogFailed = 10180,
  kSaveLogNeedsWrite = 10185,  // a reader's open: a save log waits, and the files cannot be written
  kNoKeyAtLeast = 10210,
  kEndOfIndex = 10250,
  kNextPositionLost = 10255,
  kStartOfIndex = 10260,
  kPreviousPositionLost = 10265,
  kEntryNotFound = 10270,
  kNoStationNumber = 10306,
  kNetModeUnavailable = 10310,
  kReleaseFileBlockLockFailed = 10322,
  kRebuildWhileActive = 10330,
  kReadLockRefused = 10332,
  kStationLockRefused = 10335,  // not set by this engine; a station's lock refused, to be tried again
  kUnlockFailed = 10340,
  kTemporaryUnlockFailed = 10341,
  kOpenLockReleaseFailed = 10342,
  kNetOpenRefused = 10355,
  kNoHeapForNetInfo = 10356,
  kInUseByStations = 10357,    // single-user open: network stations have the fileblock open
  kNetDosError = 10397,
  kTemporaryReadLockRefused = 10399,
  kNoSuchRecord = 10410,       // not set by this engine; nothing there, like a key not found
  kBadFileBlock = 10445,
  kAlreadyStarted = 10450,
  kNotStarted = 10455,
};

// IsamSuccess := true, IsamError := 0, both critical-error flags cleared.
void ClearIsamStatus();

// IsamError := code, IsamSuccess := (code == 0): a code sets a failure, 0
// sets success again.
void SetIsamError(int16_t code);

// Run after every file call: true (and the status set to 10110 or 10140)
// when a critical error decided the outcome of the call.
bool CheckCriticalError();

// Keeps the outcome of an operation across work done after it whose own
// outcome must not replace it: the clean-up after a failure (closing a file,
// giving back a lock), giving back a read lock after a read, the look that
// explains a failure. The status at construction is put back when the guard
// goes out of scope; Dismiss lets the later work's outcome stand instead
// (for the work after a success, whose failure is then the one to report).
//
//   {
//     IsamStatusGuard keep;  // the failed write's code
//     CloseDosFile(f);       // may fail too: the write's failure stands
//   }
class IsamStatusGuard {
 public:
  IsamStatusGuard() : success_(IsamSuccess), error_(IsamError) {}
  ~IsamStatusGuard() {
    if (!restore_) return;
    IsamSuccess = success_;
    IsamError = error_;
  }
  IsamStatusGuard(const IsamStatusGuard&) = delete;
  IsamStatusGuard& operator=(const IsamStatusGuard&) = delete;

  void Dismiss() { restore_ = false; }

 private:
  bool success_;
  int16_t error_;
  bool restore_ = true;
};

// The classes callers act on, in rising order of gravity (callers compare
// them: above kNotFound is a failure of the engine).
enum class IsamClass {
  kSuccess = 0,   // the operation did what was asked
  kNotFound = 1,  // nothing there: file or key not found, end or start of the index
  kLocked = 2,    // another station, a lock, a drive or path not available: trying again may succeed
  kError = 3,     // the reserved codes 10001 to 10009
  kFatal = 4,     // anything else: trying again cannot help
};

// The class of IsamError. Any failure while a file server has lost this
// station's locks (its lease ran out) is fatal: no retry can bring the locks
// back.
IsamClass ClassifyIsamError();
IsamClass ClassifyIsamCode(int code);

// True when a file server has lost this station's locks (its lease ran
// out): the fileblock must be closed and opened again.
bool IsamServerLocksLost();

// What a code means, in a few lower-case words ("file not found"); "unknown
// code" for a number the engine does not set.
const char* IsamCodeMeaning(int code);

}  // namespace qelmarn::isam
