// DOS file services on Linux: DOS-form paths resolved case-insensitively,
// handles with their own file positions, errno turned into DOS error codes,
// and critical errors raised through the installed handler.
#include "platform/files/dos.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files/hostfs.h"
#include "platform/nfs/nfsfs.h"

namespace qelmarn::platform {

namespace {

CriticalErrorHandler gCriticalHandler = nullptr;
std::string gCurrentDirectory;  // "" = the process's own

struct HandleEntry {
  int fd = -1;
  int64_t pos = 0;
  bool used = false;
};
// DOS keeps handles 0-4 for the standard devices; ours start at 5.
constexpr int kFirstHandle = 5;
constexpr int kMaxHandles = 250;
std::vector<HandleEntry> gHandles;

HandleEntry* Lookup(DosHandle h) {
  int i = static_cast<int>(h) - kFirstHandle;
  if (i < 0 || i >= static_cast<int>(gHandles.size()) || !gHandles[static_cast<size_t>(i)].used) return nullptr;
  return &gHandles[static_cast<size_t>(i)];
}

int NewHandle(int fd, DosHandle* h) {
  for (size_t i = 0; i < gHandles.size(); ++i) {
    if (!gHandles[i].used) {
      gHandles[i] = {fd, 0, true};
      *h = static_cast<DosHandle>(i + kFirstHandle);
      return 0;
    }
  }
  if (gHandles.size() >= kMaxHandles) return kDosTooManyOpenFiles;
  gHandles.push_back({fd, 0, true});
  *h = static_cast<DosHandle>(gHandles.size() - 1 + kFirstHandle);
  return 0;
}

bool IsNotReady(int err) {
  switch (err) {
    case EIO: case ENXIO: case ENODEV: case ENOMEDIUM: case ETIMEDOUT:
    case EHOSTDOWN: case EHOSTUNREACH: case ESTALE:
      return true;
    default:
      return false;
  }
}

bool IsShareViolation(int err) {
  return err == EAGAIN || err == EBUSY || err == ETXTBSY || err == EDEADLK;
}

// The DOS error of a failed file call, with its critical error raised first.
int Fail(int err, bool atOpen) {
  if (gCriticalHandler) {
    if (IsNotReady(err)) gCriticalHandler(CriticalError::kDriveNotReady);
    else if (IsShareViolation(err)) gCriticalHandler(CriticalError::kShareViolation);
  }
  return DosErrorFromErrno(err, atOpen);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t n = a.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (y == 0) return false;
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return b[n] == 0;
}

// Finds the entry of dir that names component: the exact name when it exists,
// otherwise the first entry in byte order that equals it ignoring case.
// Returns false when there is none; *listError then gets the errno of a
// listing of dir that failed (0 when dir was listed). Nothing is cached:
// other stations may create and delete files at any time.
bool ResolveComponent(const std::string& dir, const std::string& component, std::string* found,
                      bool* isDirectory, int* listError = nullptr) {
  if (listError) *listError = 0;
  HostFileSystem* fs = CurrentHostFileSystem();
  bool exists = false, isDir = false;
  std::string exact = dir + component;
  if (fs->Stat(exact, &exists, &isDir) == 0 && exists) {
    *found = component;
    *isDirectory = isDir;
    return true;
  }
  std::vector<std::string> names;
  if (int err = fs->ListDirectory(dir, &names)) {
    if (listError) *listError = err;
    return false;
  }
  std::vector<std::string> matches;
  for (const auto& n : names) {
    if (EqualsIgnoringCase(component, n.c_str())) matches.push_back(n);
  }
  if (matches.empty()) return false;
  std::sort(matches.begin(), matches.end());
  *found = matches.front();
  exists = false;
  fs->Stat(dir + *found, &exists, &isDir);
  *isDirectory = isDir;
  return exists;
}

}  // namespace

CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler h) {
  CriticalErrorHandler old = gCriticalHandler;
  gCriticalHandler = h;
  return old;
}

void SetDosCurrentDirectory(const std::string& hostDir) {
  gCurrentDirectory = hostDir;
  if (!gCurrentDirectory.empty() && gCurrentDirectory.back() != '/') gCurrentDirectory += '/';
}

int DosErrorFromErrno(int err, bool atOpen) {
  switch (err) {
    case 0: return kDosOk;
    case ENOENT: return kDosFileNotFound;
    case ENOTDIR: return kDosPathNotFound;
    case EMFILE: case ENFILE: return kDosTooManyOpenFiles;
    case EACCES: case EPERM: case EROFS: case EISDIR: return kDosAccessDenied;
    case ENOSPC: case EDQUOT: case EFBIG: return kDosWriteFault;
    case EBADF: return kDosInvalidHandle;
    case EINVAL: return atOpen ? kDosInvalidAccess : kDosGeneralFailure;
    default:
      if (IsShareViolation(err)) return kDosSharingViolation;
      return kDosGeneralFailure;
  }
}

namespace {

// The host directory of drive letter (either case) from QELMARN_DRIVE_X or
// QELMARN_DRIVE_x, with a trailing '/'; "" when the drive is not mapped.
std::string DriveRoot(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  if (letter < 'A' || letter > 'Z') return "";
  std::string var = std::string("QELMARN_DRIVE_") + letter;
  const char* root = std::getenv(var.c_str());
  if (!root || !*root) {
    var.back() = static_cast<char>(letter + 32);
    root = std::getenv(var.c_str());
  }
  if (!root || !*root) return "";
  std::string dir = root;
  // A file server's URL maps the drive only when it names a server: the
  // folders of the path never stand in for one ("nfs://" alone would make
  // the path's first folder the host).
  if (nfsfs::IsNfsPath(dir + "/")) {
    std::string server, path;
    int port = 0;
    if (!nfsfs::ParseUrl(dir, &server, &port, &path)) return "";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool HasDrive(const std::string& dosPath) { return dosPath.size() >= 2 && dosPath[1] == ':'; }

}  // namespace

namespace {

// How MapPath treats the components: resolved one by one (the last may be
// missing when creating), or all taken as written.
enum class Resolve { kExisting, kForCreate, kAsWritten };

int MapPath(const std::string& dosPath, Resolve resolve, std::string* hostPath) {
  const bool forCreate = resolve == Resolve::kForCreate;
  std::string rest = dosPath;
  std::string dir;
  if (HasDrive(rest)) {
    dir = DriveRoot(rest[0]);
    if (dir.empty()) return kDosPathNotFound;
    rest.erase(0, 2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    dir = "/";
  } else {
    dir = gCurrentDirectory;
  }

  std::vector<std::string> parts;
  std::string cur;
  bool trailingSeparator = false;
  for (char c : rest) {
    if (IsSeparator(c)) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      trailingSeparator = true;
    } else {
      cur += c;
      trailingSeparator = false;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.empty() || trailingSeparator) return kDosPathNotFound;

  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == "." || part == "..") {
      if (last) return kDosPathNotFound;
      dir += part + "/";
      continue;
    }
    std::string found;
    bool isDir = false;
    int listError = 0;
    if (resolve == Resolve::kAsWritten) {
      dir += part;
      if (!last) dir += '/';
    } else if (ResolveComponent(dir, part, &found, &isDir, &listError)) {
      if (!last && !isDir) return kDosPathNotFound;
      dir += found;
      if (!last) dir += '/';
    } else if (listError == ENOENT || listError == ENOTDIR) {
      // The folder itself is not there (on a file server: not in its
      // export, or missing).
      return kDosPathNotFound;
    } else if (listError != 0) {
      // A folder that may not be read, or a server that does not answer, is
      // told as such, never as a file that is not there.
      return Fail(listError, false);
    } else if (last) {
      if (!forCreate) return kDosFileNotFound;
      dir += part;
    } else {
      return kDosPathNotFound;
    }
  }
  *hostPath = dir;
  return kDosOk;
}

}  // namespace

int MapDosPath(const std::string& dosPath, bool forCreate, std::string* hostPath) {
  return MapPath(dosPath, forCreate ? Resolve::kForCreate : Resolve::kExisting, hostPath);
}

std::string DosDriveRoot(const std::string& dosPath) {
  if (!HasDrive(dosPath)) return "";
  char letter = dosPath[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  return DriveRoot(letter);
}

DosPathMapping DescribeDosPath(const std::string& dosPath) {
  DosPathMapping m;
  std::string rest = dosPath;
  std::string dir;
  if (HasDrive(rest)) {
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    m.drive = letter;
    m.variable = std::string("QELMARN_DRIVE_") + letter;
    dir = DriveRoot(letter);
    if (dir.empty()) return m;
    m.driveMapped = true;
    rest.erase(0, 2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    dir = "/";
  }
  // The components that exist as the resolution finds them, the rest as
  // given, with '/' between them.
  std::string part;
  bool resolving = true;
  auto add = [&](bool last) {
    if (part.empty()) return;
    std::string found;
    bool isDir = false;
    if (resolving && part != "." && part != ".." && ResolveComponent(dir, part, &found, &isDir) &&
        (last || isDir)) {
      dir += found;
    } else {
      if (part != "." && part != "..") resolving = false;
      dir += part;
    }
    if (!last) dir += '/';
    part.clear();
  };
  for (char c : rest) {
    if (IsSeparator(c)) add(false);
    else part += c;
  }
  add(true);
  m.hostPath = dir;
  return m;
}

int DosOpen(const std::string& dosPath, DosAccess access, DosHandle* h) {
  // On a file server the path as written is opened first: the open itself
  // tells whether it names a file, so that an exact name costs no look at
  // its folders (each a round trip). Only a path missing as written is
  // looked for component by component, ignoring case, as always, and
  // opened when that finds another name.
  std::string host;
  int fd = -1;
  int err = ENOENT;
  bool tried = MapPath(dosPath, Resolve::kAsWritten, &host) == kDosOk && nfsfs::IsNfsPath(host);
  if (tried) err = CurrentHostFileSystem()->Open(host, access == DosAccess::kReadOnly, &fd);
  if (err == ENOENT || err == ENOTDIR) {
    std::string found;
    if (int e = MapDosPath(dosPath, false, &found)) return e;
    if (!tried || found != host) err = CurrentHostFileSystem()->Open(found, access == DosAccess::kReadOnly, &fd);
  }
  if (err) return Fail(err, true);
  if (int e = NewHandle(fd, h)) {
    CurrentHostFileSystem()->Close(fd);
    return e;
  }
  return kDosOk;
}

void DosPrepareOpens(const std::vector<std::string>& dosPaths, DosAccess access) {
  std::vector<std::string> hostPaths;
  for (const auto& p : dosPaths) {
    std::string host;
    if (MapPath(p, Resolve::kAsWritten, &host) == kDosOk && nfsfs::IsNfsPath(host)) hostPaths.push_back(host);
  }
  if (!hostPaths.empty()) CurrentHostFileSystem()->PrepareOpens(hostPaths, access == DosAccess::kReadOnly);
}

void DosForgetPreparedOpens() { CurrentHostFileSystem()->ForgetPreparedOpens(); }

int DosCreate(const std::string& dosPath, DosHandle* h) {
  std::string host;
  if (int e = MapDosPath(dosPath, true, &host)) return e == kDosFileNotFound ? kDosPathNotFound : e;
  int fd = -1;
  if (int err = CurrentHostFileSystem()->Create(host, &fd)) return Fail(err, true);
  if (int e = NewHandle(fd, h)) {
    CurrentHostFileSystem()->Close(fd);
    return e;
  }
  return kDosOk;
}

int DosClose(DosHandle h) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  int fd = e->fd;
  *e = HandleEntry{};
  if (int err = CurrentHostFileSystem()->Close(fd)) return Fail(err, false);
  return kDosOk;
}

int DosRead(DosHandle h, void* buf, uint32_t count, uint32_t* done) {
  *done = 0;
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  size_t got = 0;
  if (int err = CurrentHostFileSystem()->ReadAt(e->fd, buf, count, e->pos, &got)) return Fail(err, false);
  e->pos += static_cast<int64_t>(got);
  *done = static_cast<uint32_t>(got);
  return kDosOk;
}

int DosWrite(DosHandle h, const void* buf, uint32_t count, uint32_t* done) {
  *done = 0;
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (count == 0) {
    if (int err = CurrentHostFileSystem()->Truncate(e->fd, e->pos)) return Fail(err, false);
    return kDosOk;
  }
  size_t put = 0;
  if (int err = CurrentHostFileSystem()->WriteAt(e->fd, buf, count, e->pos, &put)) return Fail(err, false);
  e->pos += static_cast<int64_t>(put);
  *done = static_cast<uint32_t>(put);
  return kDosOk;
}

int DosSeek(DosHandle h, int64_t pos) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (int err = CurrentHostFileSystem()->Seek(e->fd, pos)) return Fail(err, false);
  e->pos = pos;
  return kDosOk;
}

int DosSeekEnd(DosHandle h, int64_t* size) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  int64_t s = 0;
  if (int err = CurrentHostFileSystem()->Size(e->fd, &s)) return Fail(err, false);
  e->pos = s;
  *size = s;
  return kDosOk;
}

int DosCommit(DosHandle h) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (int err = CurrentHostFileSystem()->Commit(e->fd)) return Fail(err, false);
  return kDosOk;
}

int DosDuplicate(DosHandle h, DosHandle* dup) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  int fd = -1;
  if (int err = CurrentHostFileSystem()->Dup(e->fd, &fd)) return Fail(err, false);
  int64_t pos = e->pos;
  if (int r = NewHandle(fd, dup)) {
    CurrentHostFileSystem()->Close(fd);
    return r;
  }
  Lookup(*dup)->pos = pos;
  return kDosOk;
}

int DosDelete(const std::string& dosPath) {
  std::string host;
  if (int e = MapDosPath(dosPath, false, &host)) return e;
  if (int err = CurrentHostFileSystem()->Delete(host)) return Fail(err, false);
  return kDosOk;
}

int DosGetAttributes(const std::string& dosPath) {
  std::string host;
  if (int e = MapDosPath(dosPath, false, &host)) return e;
  bool exists = false, isDir = false;
  if (int err = CurrentHostFileSystem()->Stat(host, &exists, &isDir)) return Fail(err, false);
  return exists ? kDosOk : kDosFileNotFound;
}

int DosLock(DosHandle h, int64_t start, int64_t length) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  int err = CurrentHostFileSystem()->Lock(e->fd, start, length);
  if (err == 0) return kDosOk;
  if (err == EAGAIN || err == EACCES) return kDosLockViolation;
  return IsNotReady(err) ? Fail(err, false) : DosErrorFromErrno(err, false);
}

int DosUnlock(DosHandle h, int64_t start, int64_t length) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  int err = CurrentHostFileSystem()->Unlock(e->fd, start, length);
  if (err == 0) return kDosOk;
  if (err == EAGAIN || err == EACCES) return kDosLockViolation;
  return IsNotReady(err) ? Fail(err, false) : DosErrorFromErrno(err, false);
}

int DosMapReadOnly(DosHandle h, int64_t length, const void** addr) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (int err = CurrentHostFileSystem()->MapReadOnly(e->fd, length, addr)) return DosErrorFromErrno(err, false);
  return kDosOk;
}

int DosUnmap(const void* addr, int64_t length) {
  if (int err = CurrentHostFileSystem()->Unmap(addr, length)) return DosErrorFromErrno(err, false);
  return kDosOk;
}

int DosLockedReads(DosHandle h, LockedRead* items, size_t n) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  // Any other failure of the batch is told by its items.
  if (int err = CurrentHostFileSystem()->LockedReads(e->fd, items, n); err && IsNotReady(err)) return Fail(err, false);
  for (size_t i = 0; i < n; ++i)
    if (items[i].error && IsNotReady(items[i].error)) return Fail(items[i].error, false);
  return kDosOk;
}

int DosWriteMany(DosHandle h, BlockWrite* items, size_t n) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (int err = CurrentHostFileSystem()->WriteMany(e->fd, items, n)) return Fail(err, false);
  return kDosOk;
}

void DosReadAhead(const DosAheadRead* items, size_t n) {
  std::vector<AheadRead> sent;
  for (size_t i = 0; i < n; ++i)
    if (HandleEntry* e = Lookup(items[i].handle)) sent.push_back(AheadRead{e->fd, items[i].pos, items[i].count, items[i].size});
  if (!sent.empty()) CurrentHostFileSystem()->ReadAhead(sent.data(), sent.size());
}

void DosReadAheadAfterWrite(const DosAheadRead* items, size_t n) {
  std::vector<AheadRead> sent;
  for (size_t i = 0; i < n; ++i)
    if (HandleEntry* e = Lookup(items[i].handle)) sent.push_back(AheadRead{e->fd, items[i].pos, items[i].count, items[i].size});
  if (!sent.empty()) CurrentHostFileSystem()->ReadAheadAfterWrite(sent.data(), sent.size());
}

bool DosOnFileServer(DosHandle h) {
  HandleEntry* e = Lookup(h);
  return e && nfsfs::IsNfsFd(e->fd);
}

int DosTestLock(DosHandle h, int64_t start, int64_t length, bool* held) {
  HandleEntry* e = Lookup(h);
  if (!e) return kDosInvalidHandle;
  if (int err = CurrentHostFileSystem()->TestLock(e->fd, start, length, held)) return Fail(err, false);
  return kDosOk;
}

int DosOpenHandleCount() {
  return static_cast<int>(std::count_if(gHandles.begin(), gHandles.end(), [](const HandleEntry& e) { return e.used; }));
}

}  // namespace qelmarn::platform
