// The ISAM engine's public operations: start and stop the engine, open and
// close fileblocks (a data file, a B-tree index file and a coordination file),
// read records, walk and search keys, and share a fileblock with other
// stations through read locks.
//
// Every operation leaves its outcome in IsamSuccess/IsamError (status.h):
// IsamSuccess true and IsamError 0 on success, IsamSuccess false and the
// code on failure. The codes each operation names below are its own; besides
// them every operation on an open fileblock may fail with
//   kNotStarted (10455)         the engine is not started
//   kBadFileBlock (10445)       fb is null or not an open fileblock
//   kBadKeyNumber (10164)       keyNr is not 1..n (operations on a key)
//   the file layer's codes      9900..9908, kShortRead, kDriveNotReady,
//                               kDosError (10140; kNetDosError 10397 on a
//                               shared fileblock)
// and, on a shared fileblock, an operation that reads the fileblock without
// this station's read lock takes and gives back a read lock of its own:
//   kTemporaryReadLockRefused (10399), kTemporaryUnlockFailed (10341).
// A failed operation leaves the caller's variables (refs, keys, buffers,
// fileblock handles) as they were, unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "isam/keystring.h"
#include "isam/status.h"

namespace qelmarn::isam {

using NetMode = uint8_t;  // 0 single-user, 1 Novell NetWare (unsupported), 2 MS-Net
constexpr NetMode kNetSingleUser = 0;
constexpr NetMode kNetNovell = 1;
constexpr NetMode kNetMsNet = 2;

struct FileBlock;

// Start-up and shutdown.
// Starts the engine in a network mode: kNetSingleUser, or kNetMsNet for
// fileblocks shared through byte-range locks. Fails with kAlreadyStarted
// (10450), kNetModeUnavailable (10310) for a mode not offered, or
// kTooFewPageBuffers (10000) when the page pool cannot be had.
void InitIsam(NetMode mode);
// Closes every open fileblock and stops the engine. kNotStarted when it is
// not started; a fileblock that would not close leaves its code and the
// engine started.
void ExitIsam();
// The mode the engine was started in.
NetMode IsamNetMode();
// Always false: a started engine has its network support.
bool NoNetSupport();
uint8_t SupportedNetModes();  // one bit per mode: 1 << mode; needs no start

// Fileblocks.
// Opens the fileblock name ("DATA" or "DATA;INDEX"; the extensions .DAT, .IX
// and .DIA are forced), shared when the engine runs a network mode. A DIA
// file carrying a save log is replayed first. On success fb is the open
// fileblock; on failure fb is unchanged and nothing of the open remains.
// Codes: kNetModeUnavailable (shared does not fit the engine's mode), the
// file layer's codes for the data or DIA file, kIndexDefective (10010),
// kDataHeaderDefective (10020), kTooManyKeys (10060), kPageSizeNotWhole
// (10120), kKeyLengthOutOfRange (10121), kNoHeapForFileBlock (10100),
// kNoHeapForDescriptors (10030), kSaveLogFailed (10180) for a save log that
// cannot be replayed, kInUseByStations (10357) for a single-user open while
// network stations hold the fileblock; shared: kNetOpenRefused (10355),
// kNoStationNumber (10306), kNoHeapForNetInfo (10356),
// kOpenLockReleaseFailed (10342).
void OpenFileBlock(FileBlock*& fb, std::string_view name, bool shared);
// Opens the fileblock for a program that only reads it. Shared, the same as
// OpenFileBlock: a station coordinates through the DIA file. Single-user,
// the data and index files are opened read-only, a DIA file is left as it
// is and the close writes nothing, so every file keeps its bytes and its
// modification time. Only a save log waiting in the DIA file makes it the
// updating open of OpenFileBlock, which replays the log (and deletes the DIA
// file); when the files cannot be written for that, the open fails with
// kSaveLogNeedsWrite (10185) before any record is read. Other codes as for
// OpenFileBlock.
void OpenFileBlockToRead(FileBlock*& fb, std::string_view name, bool shared);
// Gives back the read lock, writes the data and key headers back
// (single-user), gives back the station number and closes the files; fb
// becomes null. kNotInOpenList (10080), or kReleaseFileBlockLockFailed
// (10322) and a header's write failure, leave the fileblock open; a failure
// after those has closed it all the same and gives kCloseFailed (10160).
void CloseFileBlock(FileBlock*& fb);
// Closes every open fileblock; the first failure's code is left.
void CloseAllFileBlocks();

// Told when a save log that another program left in the DIA file is being
// replayed (true, before it is read) and when the replay is over (false),
// from the thread that opens or refreshes the fileblock: on a file server a
// long log takes a while, and the program says so.
using SaveLogReplayObserver = void (*)(bool replaying);
SaveLogReplayObserver SetSaveLogReplayObserver(SaveLogReplayObserver observer);  // returns the previous one

// Records. GetRecord fills at most bufferSize bytes of the record in slot
// ref; a record shorter than the buffer leaves the rest of the buffer zero,
// a longer one is cut. On a shared fileblock the record's lock is tried once:
// another station rewriting the record gives kDosError (as kNetDosError,
// 10397) and leaves the buffer as it was. noReadLock reads without the
// temporary read lock.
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
// A hint for a walk that knows the next entries: the first length bytes of
// the record in slot ref are brought towards the processor's cache from the
// data file's mapping, where GetRecordInWalk will copy them, so that the
// copy of each record need not wait for memory. Nothing when there is no
// mapping yet; never fails, never touches IsamError.
void PrefetchRecordInWalk(FileBlock* fb, RecordRef ref, size_t length);
// Several records as GetRecord reads them on a shared fileblock, each under
// its record lock for the whole of its read, all under one read lock (the
// temporary one unless held), the reads handed to the file layer together so
// that a file server gets them in a round trip or two. Record i goes to
// buffers + i * bufferSize; read[i] tells whether it was read whole. A record
// that was not (a refused lock, a short read, any failure) is left for the
// caller to read again with GetRecord, which tells what happened. On a
// single-user fileblock nothing is read here. The status is that of the read
// lock and the file layer as a whole: a failure there (a conflict over the
// read lock, a file server that does not answer) is what each GetRecord
// would meet first.
void GetRecords(FileBlock* fb, const RecordRef* refs, size_t n, uint8_t* buffers, size_t bufferSize, bool* read);
// Several records as GetRecordInWalk reads them, with GetRecords' outcome
// rules: where no other station can change the data file (single-user, or
// the read lock held), from the mapping, or on a file server in plain reads
// sent together; otherwise as GetRecords, each under its record lock.
void GetRecordsInWalk(FileBlock* fb, const RecordRef* refs, size_t n, uint8_t* buffers, size_t bufferSize,
                      bool* read);
// The counts of the data file header: records in use, records deleted; 0 on
// failure.
int32_t UsedRecords(FileBlock* fb);
int32_t DeletedRecords(FileBlock* fb);

// Keys. Each key keyNr (1..n) of a fileblock has one current position: an
// entry (key, ref), or none, which is before the first entry and after the
// last at once. An entry is returned in ref and key. Any read of a key page
// may also fail with kIndexPageDamaged (10025) for a damaged page or tree.
//
// Sets the position to none.
void ResetKeyPosition(FileBlock* fb, int keyNr);
// The entry after the position, which it becomes. From none: the first
// entry. Past the last: kEndOfIndex (10250), position none. A position lost
// (another station changed the key, or a failed step) is found again from
// (key, ref) when resync is on, else kNextPositionLost (10255).
void GetNextKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
// The entry before the position, as GetNextKey backwards: kStartOfIndex
// (10260) before the first, kPreviousPositionLost (10265) when lost without
// resync.
void GetPreviousKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
// The first entry whose key is at least key: ref and key receive it. When
// there is none, kNoKeyAtLeast (10210); on any failure ref is 0 and key is
// unchanged.
void FindKeyAtLeast(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key);
// The entry (key, ref) itself (on a key without duplicates, key alone; ref
// receives the entry's ref). When it is not there, direction says what is
// found instead: > 0 the next greater entry (kEndOfIndex when none), < 0 the
// next smaller entry (kStartOfIndex when none), 0 nothing: kEntryNotFound
// (10270).
void LocateKeyEntry(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key, int direction);
// Whether a lost position is found again from the caller's entry (on, the
// default) or reported as lost. GetKeyResync gives false on failure.
void SetKeyResync(FileBlock* fb, int keyNr, bool on);
bool GetKeyResync(FileBlock* fb, int keyNr);
// Whether another station changed the key since this station last looked;
// only a shared fileblock without this station's read lock can tell (false
// otherwise, and on failure). The station's own slot is locked only for the
// look.
bool KeyChangedElsewhere(FileBlock* fb, int keyNr);
// A number that moves whenever another station changed the fileblock: twice
// the read locks that took in such a change, plus one while a change waits
// in this station's change bitmap (looked at only when this station holds no
// read lock). A reader that keeps results made from the fileblock makes them
// again once the number differs from the one it had when it began them.
// 0 on a single-user fileblock, which no other station changes.
uint64_t ChangeGeneration(FileBlock* fb);

// Network locking. A read lock keeps other stations from changing a shared
// fileblock until it is given back; on a single-user fileblock these
// succeed and do nothing.
// Whether fb is an open shared fileblock (false on failure).
bool IsNetFileBlock(FileBlock* fb);
// Takes the read lock (held already: nothing happens). Another station
// changing the fileblock gives kReadLockRefused (10332), a rebuild of it
// kRebuildWhileActive (10330). Taking it brings in what other stations
// changed.
void ReadLockFileBlock(FileBlock* fb);
// As ReadLockFileBlock, but a station changing the fileblock at that moment
// refuses it at the first attempt (kReadLockRefused) instead of being
// waited for, for a caller that waits out conflicts with pauses of its own
// (the catalogue walk's, which start shorter).
void ReadLockFileBlockOnce(FileBlock* fb);
// Gives back the read lock; kUnlockFailed (10340) when it cannot.
void UnlockFileBlock(FileBlock* fb);
// Gives back every read lock; the last failure's code is left.
void UnlockAllFileBlocks();

// The pacer of this station's read locks: called before each attempt to
// take the own slot of a shared fileblock (the read lock, explicit or for
// one operation, and the brief look at the change bitmap), so that a
// station that reads many times a second can hold off for a moment and
// leave the stations that lock every slot a time in which it holds none.
// It may sleep; it must not call the engine. It returns false to refuse the
// attempt for now: without a lock call, the read lock (explicit or for one
// operation) is then refused as when another station changes the
// fileblock, and the look at the change bitmap fails the same way.
// nullptr (the default): none.
// Returns the previous one.
using ReadLockPacer = bool (*)();
ReadLockPacer SetReadLockPacer(ReadLockPacer pacer);

}  // namespace qelmarn::isam
