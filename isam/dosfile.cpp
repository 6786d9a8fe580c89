// The engine's file layer on top of the platform's DOS services.
#include "isam/dosfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "isam/engine.h"
#include "isam/status.h"

namespace qelmarn::isam {

namespace dos = platform;

namespace {

// After a DOS call: a critical error decides first; otherwise a DOS error is
// turned into the code of the call's table.
enum class CallKind { kOpen, kCreate, kClose, kDelete, kTransfer };

// The code of a DOS error. A refused permission (or a read-only file system)
// and a full disk are told as what they are, at any call: they are no lock
// conflict, and trying again does not help.
int16_t CodeOf(int dosError, CallKind kind) {
  // Errors that the table does not list for the given call keep the general code: file-not-found
  // from an open becomes kFileNotFound, but the same error from a transfer stays kDosError.
  int16_t code = kDosError;
  switch (dosError) {
    case dos::kDosFileNotFound:
      if (kind == CallKind::kOpen || kind == CallKind::kDelete) code = kFileNotFound;
      break;
    case dos::kDosPathNotFound:
      if (kind == CallKind::kOpen || kind == CallKind::kCreate || kind == CallKind::kDelete) code = kPathNotFound;
      break;
    case dos::kDosTooManyOpenFiles:
      if (kind == CallKind::kOpen || kind == CallKind::kCreate) code = kTooManyOpenFiles;
      break;
    case dos::kDosInvalidAccess:
      if (kind == CallKind::kOpen) code = kInvalidAccess;
      break;
    case dos::kDosInvalidHandle:
      if (kind == CallKind::kClose || kind == CallKind::kTransfer) code = kInvalidHandle;
      break;
    case dos::kDosAccessDenied:
      code = kAccessDenied;
      break;
    case dos::kDosWriteFault:
      code = kShortWrite;
      break;
    default:
      break;
  }
  return code;
}

// The critical error check comes first even when the DOS call itself returned kDosOk, so a call
// that worked can still count as failed. A caller that was given a handle must then release it, as
// OpenDosFile and CreateDosFile do.
bool Failed(int dosError, CallKind kind) {
  if (CheckCriticalError()) return true;
  if (dosError == dos::kDosOk) return false;
  SetIsamError(CodeOf(dosError, kind));
  return true;
}

// Notes the failure and then passes every critical error on to the handler that was installed
// before this one.
void UnitHook(dos::CriticalError e) {
  if (e == dos::CriticalError::kDriveNotReady) Engine.DriveNotReadySeen = true;
  if (Engine.beforeUnitHook) Engine.beforeUnitHook(e);
}

// Only a not-ready drive is passed down the chain. This hook does not set DriveNotReadySeen
// itself; that happens when UnitHook is the handler below it.
void NetworkHook(dos::CriticalError e) {
  if (e == dos::CriticalError::kDriveNotReady) {
    if (Engine.beforeNetworkHook) Engine.beforeNetworkHook(e);
    return;
  }
  // A refused sharing or lock conflict fails the call instead of asking.
  Engine.ShareConflictSeen = true;
}

}  // namespace

// Opens nothing. A name longer than kMaxDosPath is cut without an error, and the zero fill leaves
// nothing of an earlier path behind a shorter one.
void MakeDosFile(DosFile& f, std::string_view name) {
  size_t n = name.size() > kMaxDosPath ? kMaxDosPath : name.size();
  std::memset(f.path, 0, sizeof f.path);
  std::memcpy(f.path, name.data(), n);
  f.handle = dos::kNoHandle;
}

bool OpenDosFile(DosFile& f, bool /*shared: deny-none is Linux's natural state*/, DosOpenKind kind) {
  dos::DosHandle h = dos::kNoHandle;
  int e = dos::DosOpen(f.path, kind == DosOpenKind::kReadOnly ? dos::DosAccess::kReadOnly : dos::DosAccess::kReadWrite, &h);
  if (Failed(e, CallKind::kOpen)) {
    if (e == dos::kDosOk) dos::DosClose(h);  // a critical error decided: keep nothing
    return false;
  }
  f.handle = h;
  return true;
}

// The names go through MakeDosFile so that they are cut exactly as for the later open. The
// preparation ends with this object, so it has to stay in scope until those opens are done.
PreparedDosFileOpens::PreparedDosFileOpens(std::initializer_list<std::string_view> names, DosOpenKind kind) {
  std::vector<std::string> paths;
  for (std::string_view name : names) {
    DosFile f;  // the path as OpenDosFile will name it
    MakeDosFile(f, name);
    paths.emplace_back(f.path);
  }
  dos::DosPrepareOpens(paths, kind == DosOpenKind::kReadOnly ? dos::DosAccess::kReadOnly : dos::DosAccess::kReadWrite);
}

PreparedDosFileOpens::~PreparedDosFileOpens() { dos::DosForgetPreparedOpens(); }

bool CreateDosFile(DosFile& f) {
  dos::DosHandle h = dos::kNoHandle;
  int e = dos::DosCreate(f.path, &h);
  if (Failed(e, CallKind::kCreate)) {
    if (e == dos::kDosOk) dos::DosClose(h);
    return false;
  }
  f.handle = h;
  return true;
}

// The handle is cleared only after a close that counts as successful; on failure it stays in f.
bool CloseDosFile(DosFile& f) {
  int e = dos::DosClose(f.handle);
  if (Failed(e, CallKind::kClose)) return false;
  f.handle = dos::kNoHandle;
  return true;
}

bool DeleteDosFile(const DosFile& f) { return !Failed(dos::DosDelete(f.path), CallKind::kDelete); }

bool SeekDosFile(const DosFile& f, int64_t pos) { return !Failed(dos::DosSeek(f.handle, pos), CallKind::kTransfer); }

// The size comes from a seek to the end, so do not rely on the file position after this call. On
// failure size is left as it was.
bool DosFileSize(const DosFile& f, int64_t& size) {
  int64_t s = 0;
  if (Failed(dos::DosSeekEnd(f.handle, &s), CallKind::kTransfer)) return false;
  size = s;
  return true;
}

// A short read is no error here: done tells how many bytes came. ReadExact is the variant that
// refuses one with kShortRead.
bool ReadDosFile(const DosFile& f, void* buffer, uint16_t count, uint16_t& done) {
  uint32_t got = 0;
  if (Failed(dos::DosRead(f.handle, buffer, count, &got), CallKind::kTransfer)) return false;
  done = static_cast<uint16_t>(got);
  return true;
}

// After a short read the buffer may already hold the bytes that did arrive, so its contents must
// not be used when this returns false.
bool ReadExact(const DosFile& f, void* buffer, uint16_t count) {
  uint32_t got = 0;
  if (Failed(dos::DosRead(f.handle, buffer, count, &got), CallKind::kTransfer)) return false;
  if (got != count) {
    SetIsamError(kShortRead);
    return false;
  }
  return true;
}

bool WriteDosFile(const DosFile& f, const void* buffer, uint16_t count) {
  uint32_t put = 0;
  if (Failed(dos::DosWrite(f.handle, buffer, count, &put), CallKind::kTransfer)) return false;
  if (put != count) {
    SetIsamError(kShortWrite);
    return false;
  }
  return true;
}

namespace {

// The blocks of open files, as the file layer takes them.
std::vector<platform::DosAheadRead> AheadReads(const AheadBlock* blocks, size_t n) {
  // Blocks without a file or with a closed one are left out, so the result can be shorter than n.
  // When it is empty the callers below make no platform call.
  std::vector<platform::DosAheadRead> ahead;
  for (size_t i = 0; i < n; ++i)
    if (blocks[i].file && blocks[i].file->handle != platform::kNoHandle)
      ahead.push_back(platform::DosAheadRead{blocks[i].file->handle, blocks[i].pos, blocks[i].length, blocks[i].size});
  return ahead;
}

}  // namespace

void ReadAheadDosFiles(const AheadBlock* blocks, size_t n) {
  const std::vector<platform::DosAheadRead> ahead = AheadReads(blocks, n);
  if (!ahead.empty()) platform::DosReadAhead(ahead.data(), ahead.size());
}

void ReadAheadDosFilesAfterWrite(const AheadBlock* blocks, size_t n) {
  const std::vector<platform::DosAheadRead> ahead = AheadReads(blocks, n);
  if (!ahead.empty()) platform::DosReadAheadAfterWrite(ahead.data(), ahead.size());
}

// True means only that the batch as a whole ran. Each item still carries its own error, done count
// and unlocked flag, which the caller has to check before using its bytes.
bool LockedReadsDosFile(const DosFile& f, platform::LockedRead* items, size_t n) {
  return !Failed(dos::DosLockedReads(f.handle, items, n), CallKind::kTransfer);
}

bool TestLockDosFile(const DosFile& f, int64_t start, int64_t length, bool& held) {
  bool h = false;
  if (Failed(dos::DosTestLock(f.handle, start, length, &h), CallKind::kTransfer)) return false;
  held = h;
  return true;
}

// A missing file is an ordinary answer here, so the DOS error does not go through Failed and sets
// no code in the status.
bool DosFileExists(std::string_view name) {
  std::string path(name.substr(0, kMaxDosPath));
  int e = dos::DosGetAttributes(path);
  if (CheckCriticalError()) return false;
  return e == dos::kDosOk;
}

bool SetSharingRetry(int /*retries*/, int /*delayLoops*/) {
  // Linux has no sharing-retry count: a refused lock is retried by the lock
  // procedures themselves.
  return true;
}

bool ReadBlock(const DosFile& f, int64_t pos, uint32_t length, void* buffer) {
  if (pos < 0) {
    SetIsamError(kShortRead);
    return false;
  }
  if (!SeekDosFile(f, pos)) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  // ReadExact takes a 16-bit count, so a long block is read in pieces after one seek. A length of
  // 2 * kMaxTransfer + 10 gives two full pieces and one of 10 bytes.
  while (length > kMaxTransfer) {
    if (!ReadExact(f, p, static_cast<uint16_t>(kMaxTransfer))) return false;
    p += kMaxTransfer;
    length -= kMaxTransfer;
  }
  return ReadExact(f, p, static_cast<uint16_t>(length));
}

bool WriteBlock(const DosFile& f, int64_t pos, uint32_t length, const void* buffer) {
  if (pos < 0) {
    SetIsamError(kShortWrite);
    return false;
  }
  // With a gather attached the bytes are only kept in memory, and true does not yet mean written.
  // ReadBlock does not look into the gather, so it sees them only after a Send.
  if (f.gather) return f.gather->Add(pos, length, buffer);
  if (!SeekDosFile(f, pos)) return false;
  auto* p = static_cast<const uint8_t*>(buffer);
  // The comparison must stay strict. With >=, a length of exactly kMaxTransfer would end in an
  // extra write of 0 bytes, and such a write cuts the file at the current position, which is what
  // ResetSaveLog uses it for.
  while (length > kMaxTransfer) {
    if (!WriteDosFile(f, p, static_cast<uint16_t>(kMaxTransfer))) return false;
    p += kMaxTransfer;
    length -= kMaxTransfer;
  }
  return WriteDosFile(f, p, static_cast<uint16_t>(length));
}

bool WriteManyDosFile(const DosFile& f, platform::BlockWrite* items, size_t n) {
  if (Failed(dos::DosWriteMany(f.handle, items, n), CallKind::kTransfer)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (items[i].done != items[i].count) {
      SetIsamError(kShortWrite);
      return false;
    }
  }
  return true;
}

// The gather hooks itself into the file, and WriteBlock finds it there, so the DosFile must
// outlive this object.
WriteGather::WriteGather(DosFile& f) : f_(f) { f_.gather = this; }

// Nothing is sent here: bytes still gathered are dropped, so the owner must call Send first. The
// test leaves alone a gather that was attached to the file later.
WriteGather::~WriteGather() {
  if (f_.gather == this) f_.gather = nullptr;
}

bool WriteGather::Add(int64_t pos, uint32_t length, const void* bytes) {
  if (length == 0) return true;
  const auto* in = static_cast<const char*>(bytes);
  int64_t start = pos, end = pos + length;
  // The runs that overlap or touch the new bytes are joined with them.
  auto first = runs_.upper_bound(pos);
  // Since runs are kept apart, only the nearest one starting at or before pos can reach the new
  // bytes.
  if (first != runs_.begin()) {
    auto before = std::prev(first);
    if (before->first + static_cast<int64_t>(before->second.size()) >= pos) first = before;
  }
  auto last = first;
  while (last != runs_.end() && last->first <= end) ++last;
  if (first != last) {
    start = std::min(start, first->first);
    auto back = std::prev(last);
    end = std::max(end, back->first + static_cast<int64_t>(back->second.size()));
  }
  // None of the zero filling remains: any gap between the joined runs lies inside the new bytes.
  std::string run(static_cast<size_t>(end - start), '\0');
  for (auto it = first; it != last; ++it) {
    run.replace(static_cast<size_t>(it->first - start), it->second.size(), it->second);
    bytes_ -= it->second.size();
  }
  // The new bytes go in after the old runs, so that the later write wins where they overlap.
  run.replace(static_cast<size_t>(pos - start), length, in, length);
  runs_.erase(first, last);
  bytes_ += run.size();
  runs_.emplace(start, std::move(run));
  // Reaching the limit sends everything at once, so false here may concern bytes from earlier
  // calls.
  return bytes_ < kGatherLimit || Send();
}

bool WriteGather::Send() {
  if (runs_.empty()) return true;
  std::vector<platform::BlockWrite> items;
  items.reserve(runs_.size());
  // The items point into the strings of runs_, which must therefore stay unchanged until the write
  // has returned.
  for (const auto& r : runs_) {
    platform::BlockWrite w;
    w.pos = r.first;
    w.buf = r.second.data();
    w.count = r.second.size();
    items.push_back(w);
  }
  const bool ok = WriteManyDosFile(f_, items.data(), items.size());
  // The runs are dropped after a failure too. A second Send would find nothing and return true, so
  // the first result is the one to act on.
  runs_.clear();
  bytes_ = 0;
  return ok;
}

// Tries up to three ways in turn: a commit, closing a duplicate of the handle, and closing and
// reopening the file itself.
bool FlushDosFile(DosFile& f, bool& flushed) {
  if (Engine.useDosCommit) {
    // The commit's critical errors do not go through CheckCriticalError. A
    // not-ready failure is still reported: falling back to closing a
    // duplicate writes nothing to disk here, so it would hide lost data.
    bool notReadyBefore = Engine.DriveNotReadySeen, conflictBefore = Engine.ShareConflictSeen;
    // Cleared so that the flag afterwards speaks of this commit alone; the earlier values of both
    // flags are then put back for the next CheckCriticalError.
    Engine.DriveNotReadySeen = false;
    int e = dos::DosCommit(f.handle);
    bool notReady = Engine.DriveNotReadySeen;
    Engine.DriveNotReadySeen = notReadyBefore;
    Engine.ShareConflictSeen = conflictBefore;
    if (e == dos::kDosOk) {
      flushed = true;
      return true;
    }
    if (e == dos::kDosInvalidHandle || e == dos::kDosWriteFault || notReady) {
      // A full disk found by the commit has lost data just as a not-ready
      // drive has; neither may be hidden by the fallback.
      flushed = false;
      SetIsamError(notReady ? int16_t{kDriveNotReady} : CodeOf(e, CallKind::kTransfer));
      return false;
    }
    // Any other failure (a file that cannot be committed) falls through.
  }
  dos::DosHandle dup = dos::kNoHandle;
  bool notReady = Engine.DriveNotReadySeen, conflict = Engine.ShareConflictSeen;
  int e = dos::DosDuplicate(f.handle, &dup);
  if (e == dos::kDosOk) {
    flushed = true;
    int c = dos::DosClose(dup);
    Engine.DriveNotReadySeen = notReady;
    Engine.ShareConflictSeen = conflict;
    if (c != dos::kDosOk) {
      SetIsamError(CodeOf(c, CallKind::kClose));
      return false;
    }
    return true;
  }
  Engine.DriveNotReadySeen = notReady;
  Engine.ShareConflictSeen = conflict;
  flushed = false;
  // This way f.handle may change, so copies of the old handle are stale. If the reopen fails, f is
  // left without a handle.
  if (!CloseDosFile(f)) return false;
  return OpenDosFile(f, false);
}

void RemoveBlanks(std::string& s) { std::erase(s, ' '); }

// Without a semicolon both parts receive the whole name; FileBlockPathsOf relies on this to give
// all files one base. "A B;C" gives "AB" and "C".
void SplitAtSemicolon(std::string_view s, std::string& first, std::string& rest) {
  std::string copy(s.substr(0, 192));
  RemoveBlanks(copy);
  size_t p = copy.find(';');
  if (p != std::string::npos) {
    first = copy.substr(0, p);
    rest = copy.substr(p + 1);
  } else {
    first = copy;
    rest = copy;
  }
}

// dot is the position just after the last dot, or 0 without one. It is set even when the result is
// false: "DIR.X/FILE" gives 4, but the dot belongs to the directory.
bool HasExtension(std::string_view name, size_t& dot) {
  size_t p = name.rfind('.');
  dot = p == std::string_view::npos ? 0 : p + 1;
  if (dot == 0) return false;
  return name.find_first_of("\\/", p) == std::string_view::npos;
}

std::string ForceExtension(std::string_view name, std::string_view ext) {
  size_t dot = 0;
  std::string r;
  if (HasExtension(name, dot)) {
    r = std::string(name.substr(0, dot));
  } else {
    r = std::string(name) + ".";
  }
  r += ext;
  // The cut comes after the extension is added, so an overlong name can lose part or all of it.
  if (r.size() > kMaxDosPath) r.resize(kMaxDosPath);
  return r;
}

// The DIA file goes with the data file: "D1/FB;D2/FB" gives D1/FB.DAT, D2/FB.IX and D1/FB.DIA.
// Anything after a second semicolon is ignored.
FileBlockPaths FileBlockPathsOf(std::string_view name) {
  std::string dataPart, rest, indexPart, ignored;
  SplitAtSemicolon(name, dataPart, rest);
  SplitAtSemicolon(rest, indexPart, ignored);
  return {ForceExtension(dataPart, "DAT"), ForceExtension(indexPart, "IX"), ForceExtension(dataPart, "DIA")};
}

void InstallUnitHook() {
  // Installing twice would save UnitHook as its own predecessor, and it would then call itself
  // without end.
  if (Engine.unitHookInstalled) return;
  Engine.beforeUnitHook = dos::SetCriticalErrorHandler(UnitHook);
  Engine.unitHookInstalled = true;
}

void RemoveUnitHook() {
  if (!Engine.unitHookInstalled) return;
  // Puts back the handler saved at installation, whatever is current now, so hooks must be removed
  // in the reverse order of their installation.
  dos::SetCriticalErrorHandler(Engine.beforeUnitHook);
  Engine.unitHookInstalled = false;
}

void InstallNetworkHook() {
  if (Engine.networkHookInstalled) return;
  Engine.beforeNetworkHook = dos::SetCriticalErrorHandler(NetworkHook);
  Engine.networkHookInstalled = true;
}

void RemoveNetworkHook() {
  if (!Engine.networkHookInstalled) return;
  dos::SetCriticalErrorHandler(Engine.beforeNetworkHook);
  Engine.networkHookInstalled = false;
}

}  // namespace qelmarn::isam
