// The in-memory form of an open fileblock, shared by the engine's modules:
// its three files, the data file header's mirror, one descriptor per key with
// the key's layout and current position, and the network state. The
// application (app/, browser/) never includes it: it holds a fileblock only
// as the opaque FileBlock* of isam.h. The integrity check, the tests and the
// fuzz targets include it to look at the engine's own state.
#pragma once

#include <cstdint>

#include "isam/dosfile.h"
#include "isam/engine.h"
#include "isam/isam.h"

namespace qelmarn::isam {

constexpr int kMaxKeys = 10;
constexpr int kMaxTreeDepth = 8;
constexpr int kMaxItemsPerPage = 62;
constexpr uint16_t kSignature1 = 0x5851;
constexpr uint16_t kSignature2 = 0x1119;

// Descriptor 0: the mirror of the data file header.
struct DataHeader {
  int32_t firstDeleted = 0;  // head of the chain of deleted records
  int32_t deletedCount = 0;
  int32_t slotCount = 0;     // data record slots 1..slotCount, deleted ones included
  int32_t recLen = 0;
};

struct KeyPathEntry {
  PageRef page = 0;
  uint8_t index = 0;  // 0 = left child; j >= 1 = item j (or the child of item j)
};

struct KeyDescriptor {
  // The key's header in the index file.
  int32_t headerCounter = 0;
  int32_t firstFree = 0;
  int32_t freePages = 0;
  int32_t pageSlots = 0;
  int32_t pageSize = 0;
  PageRef root = 0;
  bool duplicates = false;
  bool headerDirty = false;
  // Position and behaviour of the key.
  bool keyResync = true;
  bool positionValid = false;
  uint8_t keyLength = 0;     // L, derived from the page size at open
  int32_t slotOffset = 0;    // O(k) inside every index record
  KeyPathEntry path[kMaxTreeDepth + 1];  // entries 1..8 are used
  uint8_t pathDepth = 0;
};

struct NetInfo {
  bool readLockHeld = false;
  bool temporaryReadLock = false;
  bool reloadPending = false;
  // Read locks that took in another station's change (bit n + 1 set).
  uint64_t changesTakenIn = 0;
  uint32_t stationAreaSize = 0;  // (MaxStations + 1) * B
  uint16_t slotSize = 0;         // B = ((n + 1) div 8) + 1
  uint16_t stationNumber = 0;    // S, 1..MaxStations
};

// A read-only mapping of the data file for readers that walk many records
// (GetRecordInWalk). Used only while no other station can change the data
// file: single-user, or while this station holds the fileblock's read lock.
// Every release of the read lock marks it unchecked; the next use compares
// the file's size with the mapped length and maps the file anew when they
// differ, so a record is never read from a page beyond the file's end.
struct RecordMap {
  const uint8_t* base = nullptr;
  int64_t length = 0;
  bool checked = false;
};

struct FileBlock {
  uint16_t signature1 = 0;
  uint16_t signature2 = 0;
  DosFile data;
  DosFile index;
  DosFile dia;
  int8_t keyCount = 0;                 // n, 0..10
  int32_t indexRecordLength = 0;       // R
  DataHeader header;                   // descriptor 0
  KeyDescriptor* keys = nullptr;       // keys[1..n]; keys[0] unused
  NetInfo* net = nullptr;              // null in single-user mode
  bool readOnly = false;               // opened for a tool that never writes
  RecordMap recordMap;
};

// Stands for "no fileblock" in the entry check of operations that concern
// none (start-up queries, open, close-all). Never handed out of the engine:
// an operation on one fileblock would take it for a real one.
FileBlock* NoFileBlock();

// The list of open fileblocks, in order of opening.
bool IsFileBlockOpen(const FileBlock* fb);

// The frame of every public operation.
constexpr uint16_t kNeedsReadLock = 0x0200;
constexpr uint16_t kKeyNumberGiven = 0x0400;
void IsamEnter(FileBlock* fb, uint16_t flags);
void IsamLeave(FileBlock* fb);

}  // namespace qelmarn::isam

namespace qelmarn::isam {

// Maintenance of the open list (the open appends, the close removes). A
// failed allocation of the list entry returns false.
bool AppendOpenFileBlock(FileBlock* fb);
void RemoveOpenFileBlock(FileBlock* fb);
// The fileblocks in order of opening; the callback may close the one it gets.
template <typename F>
void ForEachOpenFileBlock(F f);

// One entry of the list of open fileblocks (its head is Engine.openList).
struct OpenListEntry {
  OpenListEntry* next;
  FileBlock* fileBlock;
};

template <typename F>
void ForEachOpenFileBlock(F f) {
  for (OpenListEntry* e = Engine.openList; e;) {
    OpenListEntry* next = e->next;  // read first: f may remove e
    f(e->fileBlock);
    e = next;
  }
}

}  // namespace qelmarn::isam

namespace qelmarn::isam {

// The read lock of a network fileblock (the station's own slot of the DIA
// file), taken and released around operations that read the fileblock.
// Both return whether they succeeded; a refusal of the own slot is 10140.
// With once set, another station holding the own slot refuses it at the
// first attempt instead of being waited for.
bool TakeReadLock(FileBlock* fb, bool once = false);
bool ReleaseReadLock(FileBlock* fb);

}  // namespace qelmarn::isam
