// The ISAM engine's public operations: start and stop the engine, open and
// close fileblocks (a data file, a B-tree index file and a coordination file),
// read records, walk and search keys, and share a fileblock with other
// stations through read locks.
//
// Every operation leaves its outcome in IsamSuccess/IsamError (status.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "isam/keystring.h"
#include "isam/status.h"

namespace qelmarn {

using NetMode = uint8_t;  // 0 single-user, 1 Novell NetWare (unsupported), 2 MS-Net
constexpr NetMode kNetSingleUser = 0;
constexpr NetMode kNetNovell = 1;
constexpr NetMode kNetMsNet = 2;

struct FileBlock;

// Start-up and shutdown.
void InitIsam(NetMode mode);
void ExitIsam();
NetMode IsamNetMode();
bool NoNetSupport();
uint8_t SupportedNetModes();  // one bit per mode: 1 << mode

// Fileblocks.
void OpenFileBlock(FileBlock*& fb, std::string_view name, bool shared);
void CloseFileBlock(FileBlock*& fb);
void CloseAllFileBlocks();

// Records. GetRecord fills at most bufferSize bytes; a record shorter than the
// buffer leaves the rest of the buffer zero, a longer one is cut.
void GetRecord(FileBlock* fb, RecordRef ref, void* buffer, size_t bufferSize,
               bool noReadLock = false);
// The record as GetRecord reads it, for readers that walk many records.
// Single-user, and in network mode while this station holds the fileblock's
// read lock (ReadLockFileBlock), no other station can change the data file:
// the record is then copied from a read-only mapping of the data file,
// without a record lock and without a file call. Otherwise (no explicit read
// lock in network mode, no mapping to be had, a record beyond the file's
// end) it is exactly GetRecord.
void GetRecordInWalk(FileBlock* fb, RecordRef ref, void* buffer, size_t bufferSize);
int32_t UsedRecords(FileBlock* fb);
int32_t DeletedRecords(FileBlock* fb);

// Keys.
void ResetKeyPosition(FileBlock* fb, int keyNr);
void GetNextKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
void GetPreviousKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
void FindKeyAtLeast(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
void LocateKeyEntry(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key, int direction);
void SetKeyResync(FileBlock* fb, int keyNr, bool on);
bool GetKeyResync(FileBlock* fb, int keyNr);
bool KeyChangedElsewhere(FileBlock* fb, int keyNr);

// Network locking.
bool IsNetFileBlock(FileBlock* fb);
void ReadLockFileBlock(FileBlock* fb);
void UnlockFileBlock(FileBlock* fb);
void UnlockAllFileBlocks();

}  // namespace qelmarn
