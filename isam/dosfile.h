// The engine's file layer: one DosFile per open file of a fileblock, block
// transfers of any length at a position, the flush that forces a file to
// disk, and the critical-error hooks; the names of the files are in names.h.
// Every operation reports through IsamSuccess/IsamError without clearing the
// status first, so a later success leaves an earlier failure standing; each
// also returns whether this call itself succeeded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "isam/names.h"
#include "platform/files/dos.h"

namespace qelmarn::isam {

constexpr int kMaxDosPath = 64;

class WriteGather;

struct DosFile {
  platform::DosHandle handle = platform::kNoHandle;
  char path[kMaxDosPath + 1] = {};
  // While set, WriteBlock hands the file's writes to it (see WriteGather).
  WriteGather* gather = nullptr;
};

// Open modes: read/write normally; read-only opens are for tools that must
// never write (and for Vazizare.dat).
enum class DosOpenKind { kReadWrite, kReadOnly };

void MakeDosFile(DosFile& f, std::string_view name);
bool OpenDosFile(DosFile& f, bool shared, DosOpenKind kind = DosOpenKind::kReadWrite);
bool CreateDosFile(DosFile& f);
// The files an open is about to open, in the order it opens them: a file
// server opens them ahead, together, and each OpenDosFile of one takes what
// was made (its outcome told as ever). Given back, as far as not taken, when
// the object goes.
class PreparedDosFileOpens {
 public:
  PreparedDosFileOpens(std::initializer_list<std::string_view> names, DosOpenKind kind);
  ~PreparedDosFileOpens();
  PreparedDosFileOpens(const PreparedDosFileOpens&) = delete;
  PreparedDosFileOpens& operator=(const PreparedDosFileOpens&) = delete;
};
bool CloseDosFile(DosFile& f);
bool DeleteDosFile(const DosFile& f);
bool SeekDosFile(const DosFile& f, int64_t pos);
bool DosFileSize(const DosFile& f, int64_t& size);
bool ReadDosFile(const DosFile& f, void* buffer, uint16_t count, uint16_t& done);
bool ReadExact(const DosFile& f, void* buffer, uint16_t count);
bool WriteDosFile(const DosFile& f, const void* buffer, uint16_t count);
// held := whether another open of the file holds a lock over any byte of the
// range; nothing is locked.
bool TestLockDosFile(const DosFile& f, int64_t start, int64_t length, bool& held);
bool SetSharingRetry(int retries, int delayLoops);
// Reads under locks of their own (platform::DosLockedReads). False when the
// file layer failed as a whole (a drive not ready), with the status set; the
// items tell their own outcomes otherwise.
bool LockedReadsDosFile(const DosFile& f, platform::LockedRead* items, size_t n);
// Blocks (and, with size, the file's size) about to be read, in this order,
// with nothing else asked of the files in between: a file server is sent
// them together (platform::DosReadAhead). Each read still has its own
// outcome; nothing is reported here.
struct AheadBlock {
  const DosFile* file = nullptr;
  int64_t pos = 0;
  uint32_t length = 0;
  bool size = false;
};
void ReadAheadDosFiles(const AheadBlock* blocks, size_t n);
// The same blocks, read right after the caller's next call, a write
// (platform::DosReadAheadAfterWrite): a file server gets them with it.
void ReadAheadDosFilesAfterWrite(const AheadBlock* blocks, size_t n);

// Largest transfer of one call; longer blocks are split.
constexpr uint32_t kMaxTransfer = 65520;
// Positions are 64-bit, so no product of a record number overflows; a
// position below 0 fails as a short read (10070) or short write (10075), and
// a block beyond the end of the file reads short.
bool ReadBlock(const DosFile& f, int64_t pos, uint32_t length, void* buffer);
bool WriteBlock(const DosFile& f, int64_t pos, uint32_t length, const void* buffer);
// Writes at positions of their own, sent together (platform::DosWriteMany);
// the items must not overlap. A short write is 10075.
bool WriteManyDosFile(const DosFile& f, platform::BlockWrite* items, size_t n);

// The writes of one file gathered between two of its sync points and sent
// to it together, so that a file server gets them in few requests (joined
// where their bytes run on, several in one request, many requests in flight).
// While the gather lives, WriteBlock on the file only gathers: the later of
// two writes to the same bytes wins, and nothing is read back meanwhile.
// Send, and Add once the gathered bytes pass kGatherLimit, writes everything
// gathered and waits until all of it is written; the order in which the
// gathered writes reach the disk is not kept, so a caller whose order
// matters sends before the next sync point. Writes not sent when the gather
// ends are dropped (a failure on the way).
class WriteGather {
 public:
  explicit WriteGather(DosFile& f);
  ~WriteGather();
  WriteGather(const WriteGather&) = delete;
  WriteGather& operator=(const WriteGather&) = delete;

  bool Add(int64_t pos, uint32_t length, const void* bytes);
  bool Send();
  size_t Pending() const { return bytes_; }

  static constexpr size_t kGatherLimit = 1 << 20;

 private:
  DosFile& f_;
  std::map<int64_t, std::string> runs_;  // start -> bytes, no two touching
  size_t bytes_ = 0;
};

// Commits the file to disk; with the commit switched off
// (Engine.useDosCommit), or refused for this file, duplicates its handle and
// closes the duplicate instead. flushed := whether either reached the disk.
bool FlushDosFile(DosFile& f, bool& flushed);

// The critical-error hooks. The unit hook records drive-not-ready errors; the
// network hook, in front of it, records refused sharing and lock conflicts.
void InstallUnitHook();
void RemoveUnitHook();
void InstallNetworkHook();
void RemoveNetworkHook();

}  // namespace qelmarn::isam
