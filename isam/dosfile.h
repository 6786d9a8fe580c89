// The engine's file layer: one DosFile per open file of a fileblock, block
// transfers of any length at a position, the flush that forces a file to
// disk, and the critical-error hooks; the names of the files are in names.h.
// Every operation reports through IsamSuccess/IsamError without clearing the
// status first, so a later success leaves an earlier failure standing; each
// also returns whether this call itself succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "isam/names.h"
#include "platform/files/dos.h"

namespace qelmarn::isam {

constexpr int kMaxDosPath = 64;

struct DosFile {
  platform::DosHandle handle = platform::kNoHandle;
  char path[kMaxDosPath + 1] = {};
};

// Open modes: read/write normally; read-only opens are for tools that must
// never write (and for Vazizare.dat).
enum class DosOpenKind { kReadWrite, kReadOnly };

void MakeDosFile(DosFile& f, std::string_view name);
bool OpenDosFile(DosFile& f, bool shared, DosOpenKind kind = DosOpenKind::kReadWrite);
bool CreateDosFile(DosFile& f);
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

// Largest transfer of one call; longer blocks are split.
constexpr uint32_t kMaxTransfer = 65520;
// Positions are 64-bit, so no product of a record number overflows; a
// position below 0 fails as a short read (10070) or short write (10075), and
// a block beyond the end of the file reads short.
bool ReadBlock(const DosFile& f, int64_t pos, uint32_t length, void* buffer);
bool WriteBlock(const DosFile& f, int64_t pos, uint32_t length, const void* buffer);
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
