// The DOS file services the engine was written against, on Linux.
//
// Paths are DOS-form: '\' and '/' both separate components, "X:" names a
// drive mapped to the host directory in $QELMARN_DRIVE_X (a local folder, or
// an nfs:// URL of a folder on an NFSv4 server: platform/nfs/nfsfs.h), and
// every component is matched case-insensitively (an exact match first, else
// the first entry in byte order that equals it ignoring case). A path
// without a drive is relative to the current directory, or absolute when it
// starts with a separator.
//
// Every call returns a DOS error code (0 = success): 2 file not found, 3 path
// not found, 4 too many open files, 5 access denied (also a read-only file
// system and a refused permission), 6 invalid handle, 12 invalid access code,
// 29 write fault (no space left on the disk, a quota or file size limit),
// 31 general failure, 32 sharing violation, 33 lock violation (DosLock and
// DosUnlock: another open holds a lock in the range). Errors that DOS would
// raise as critical errors are passed to the installed critical-error
// handler first: not-ready errors (EIO, ENXIO, ENODEV, ENOMEDIUM, ETIMEDOUT,
// EHOSTDOWN, EHOSTUNREACH, ESTALE) as kDriveNotReady, sharing and lock
// violations (EAGAIN, EBUSY, ETXTBSY, EDEADLK) as kShareViolation; a lock
// that DosLock finds held by another open is no critical error, only 33.
//
// Handles are small numbers owned by this layer; each keeps its own file
// position, as a DOS handle does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files/hostfs.h"

namespace qelmarn::platform {

using DosHandle = uint16_t;
constexpr DosHandle kNoHandle = 0xFFFF;

enum DosError : int {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosInvalidAccess = 12,
  kDosSharingViolation = 32,
  kDosLockViolation = 33,
  kDosWriteFault = 29,
  kDosGeneralFailure = 31,
};

enum class CriticalError { kDriveNotReady, kShareViolation };
// The critical-error hook: called in the middle of a failing call, before it
// returns. It must only record what happened.
using CriticalErrorHandler = void (*)(CriticalError);
CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler h);  // returns the previous one

// The host directory that paths without a drive and without a leading
// separator start from: "" (the default) is the process's current directory;
// it may be an nfs:// URL (tools given an nfs:// FILEBLOCK set it).
void SetDosCurrentDirectory(const std::string& hostDir);

// Maps an errno of a file call to its DOS error code (at open, EINVAL is 12).
int DosErrorFromErrno(int err, bool atOpen);

// Resolves a DOS path to a host path. forCreate: the last component may be
// missing (it then keeps the case it was given). Returns 0, 2 or 3.
int MapDosPath(const std::string& dosPath, bool forCreate, std::string* hostPath);

// Where a DOS path points on the host, for a message about a path that was
// not found: its drive letter (0 for none) and the variable that maps that
// drive, whether the variable is set, and the host path (empty for a drive
// that is not mapped) with the components that exist as found and the rest
// as given.
struct DosPathMapping {
  char drive = 0;
  std::string variable;
  bool driveMapped = false;
  std::string hostPath;
};
DosPathMapping DescribeDosPath(const std::string& dosPath);
// The host directory a DOS path starts from (its drive's mapping, an
// nfs:// URL for a drive on a file server), found without any file call;
// "" for a path without a drive or a drive that is not mapped.
std::string DosDriveRoot(const std::string& dosPath);

enum class DosAccess { kReadWrite, kReadOnly };
int DosOpen(const std::string& dosPath, DosAccess access, DosHandle* h);
// Files about to be opened with DosOpen, in this order: on a file server the
// paths as written are opened ahead, together (HostFileSystem::PrepareOpens),
// and each DosOpen of one takes what was made. DosForgetPreparedOpens gives
// back what no DosOpen took.
void DosPrepareOpens(const std::vector<std::string>& dosPaths, DosAccess access);
void DosForgetPreparedOpens();
int DosCreate(const std::string& dosPath, DosHandle* h);
int DosClose(DosHandle h);
int DosRead(DosHandle h, void* buf, uint32_t count, uint32_t* done);
// A write of 0 bytes cuts the file at the current position.
int DosWrite(DosHandle h, const void* buf, uint32_t count, uint32_t* done);
int DosSeek(DosHandle h, int64_t pos);                 // from the start
int DosSeekEnd(DosHandle h, int64_t* size);            // position := end; size := length
int DosCommit(DosHandle h);
int DosDuplicate(DosHandle h, DosHandle* dup);
int DosDelete(const std::string& dosPath);
int DosGetAttributes(const std::string& dosPath);      // 0 when the file exists
int DosLock(DosHandle h, int64_t start, int64_t length);
int DosUnlock(DosHandle h, int64_t start, int64_t length);
// A read-only mapping of the first length bytes of an open file (see
// HostFileSystem::MapReadOnly). Neither reports a critical error.
int DosMapReadOnly(DosHandle h, int64_t length, const void** addr);
int DosUnmap(const void* addr, int64_t length);
// *held := whether another open of the file holds a lock over any byte of the
// range; nothing is locked.
int DosTestLock(DosHandle h, int64_t start, int64_t length, bool* held);
// Reads under locks of their own (HostFileSystem::LockedReads); the items
// keep their errno outcomes. A drive that is not ready (a file server that
// does not answer, for the batch or for one item) is reported as DosLock
// would report it, and its code returned: nothing more is worth sending.
// Any other item that failed a reader reads again the usual way.
int DosLockedReads(DosHandle h, LockedRead* items, size_t n);
// Writes at positions of their own (HostFileSystem::WriteMany), sent to a
// file server together; the handle's position stays. The items must not
// overlap. A short write with no error of its own is 29 (write fault).
int DosWriteMany(DosHandle h, BlockWrite* items, size_t n);
// Reads (and sizes) the caller makes next, in this order and with nothing in
// between (HostFileSystem::ReadAhead): a file server is sent them together.
// Nothing is reported; a handle not open is left out.
struct DosAheadRead {
  DosHandle handle;
  int64_t pos = 0;
  size_t count = 0;
  bool size = false;
};
void DosReadAhead(const DosAheadRead* items, size_t n);
// The same reads, made right after the caller's next call, a write
// (HostFileSystem::ReadAheadAfterWrite): a file server gets them in that
// write's request.
void DosReadAheadAfterWrite(const DosAheadRead* items, size_t n);
// Whether the handle's file is on a file server (each call a round trip).
bool DosOnFileServer(DosHandle h);
// Number of handles currently open through this layer (tests: nothing leaks).
int DosOpenHandleCount();

}  // namespace qelmarn::platform
