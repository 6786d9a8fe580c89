// The fileblock writer: makes data files (.DAT) and B-tree index files (.IX)
// byte for byte in the BBS's on-disk form, for the tests, the benchmarks and
// the demo. The program itself never writes an index; this is the project's
// own maker of such files, independent of the engine that reads them. It
// writes with plain POSIX I/O and can also place deliberate oddities (free
// pages, deleted slots, a non-zero index state, any key count) and tells
// where every page lies, so that tests can damage a chosen spot.
//
// The files' bytes: docs/FORMAT.md. The choices the format leaves to the
// writer, as this one makes them:
// - Data file: records are slots 1.. in the order appended; the file is
//   (S + 1) * RecLen bytes for S record slots. The chain of deleted records
//   ends with 0 (slot 0 is the header, never a record).
// - Index file: a key's page slot count is its highest page number. Pages
//   are numbered from 1, level by level from the root, left to right, around
//   the free slots, which are spread evenly among them.
//   The free list runs from the highest free page down (each freed in
//   ascending order: the freed slot's first 4 bytes get the current head);
//   0 ends it. Every byte not given a meaning is 0.
// - Trees: every page holds 1..M items (M chosen per key), all leaves lie at
//   one depth, items of inner pages are real entries. Equal keys of a
//   duplicates key are ordered by RecordRef.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isam/bytes.h"
#include "isam/keystring.h"

namespace qelmarn::mkdb {

// ---- little-endian helpers ------------------------------------------------
// Single values are written and read with Put16/Put32/Get16/Get32 of
// isam/bytes.h.

void AppendLE16(std::string* out, uint16_t v);
void AppendLE32(std::string* out, int32_t v);

// ---- sizes ----------------------------------------------------------------

constexpr int kMaxKeys = 10;
constexpr int kMaxItemsPerPage = 62;
constexpr int kMaxTreeDepth = 8;        // deepest tree the engine walks
constexpr int kDataHeaderSize = 21;
constexpr int kKeyHeaderSize = 26;
constexpr int32_t kMinRecordLength = 4;
constexpr int32_t kMaxRecordLength = 65520;
// The largest data file: record positions are 32-bit signed offsets.
constexpr int64_t kMaxDataFileBytes = INT32_MAX;

// Page size PS of a key of length L: 6 + 62 * (L + 9).
constexpr int32_t PageSize(int keyLength) { return 6 + 62 * (keyLength + 9); }
// Size of one packed item on disk: L + 9.
constexpr int ItemSize(int keyLength) { return keyLength + 9; }

// ---- header images --------------------------------------------------------

// The data file header (the first 21 bytes of slot 0).
struct DataHeaderImage {
  isam::RecordRef firstDeleted = 0;
  int32_t deletedCount = 0;
  int32_t slotCount = 0;
  int32_t recordLength = 0;
  int32_t keyCount = 0;    // 32 bits at 16; the engine reads its low byte
  uint8_t indexState = 0;  // byte 20: 0 = index usable
  std::array<uint8_t, kDataHeaderSize> Encode() const;
};

// A key's header (26 bytes at the start of its slot in index record 0).
struct KeyHeaderImage {
  isam::PageRef firstFree = 0;
  int32_t freeCount = 0;
  int32_t pageSlots = 0;
  int32_t pageSize = 0;
  isam::PageRef root = 0;
  uint8_t duplicates = 0;
  uint8_t reserved = 0;
  int32_t counter = 0;  // offset 22
  std::array<uint8_t, kKeyHeaderSize> Encode() const;
};

// ---- key pages ------------------------------------------------------------

// One item of a key page: the record it points to, the child page holding the
// keys between it and the next item (0 in a leaf), and its key.
struct PageItem {
  isam::RecordRef ref = 0;
  isam::PageRef child = 0;
  isam::KeyString key;
};

// The items packed for a key of length L, L + 9 bytes each: ref, child,
// length byte (as given), the first min(len, L) key bytes, zeros.
std::string PackItems(int keyLength, const std::vector<PageItem>& items);
// A whole page in disk form, PS bytes: item count, left child, packed items,
// zeros. The count is the number of items given.
std::string PackPage(int keyLength, isam::PageRef leftChild, const std::vector<PageItem>& items);

// ---- data file ------------------------------------------------------------

struct DataFileOptions {
  int32_t recordLength = 2339;
  int32_t keyCount = 0;    // written at offset 16 as 32 bits
  uint8_t indexState = 0;  // written at offset 20
};

// Where things are in a written data file.
struct DataFileLayout {
  int32_t recordLength = 0;
  int32_t slotCount = 0;     // record slots 1..slotCount
  int32_t deletedCount = 0;
  isam::RecordRef firstDeleted = 0;
  std::vector<isam::RecordRef> deletedChain;  // from the head along the links
  int64_t SlotOffset(isam::RecordRef r) const { return static_cast<int64_t>(r) * recordLength; }
};

// Streams a data file to disk with large buffered writes: records are
// appended one after another; the header goes in when it is finished. The
// first failure is kept and reported by Finish.
class DataFileWriter {
 public:
  DataFileWriter();
  ~DataFileWriter();
  DataFileWriter(const DataFileWriter&) = delete;
  DataFileWriter& operator=(const DataFileWriter&) = delete;

  bool Open(const std::string& path, const DataFileOptions& options, std::string* error);
  // A record in use: the bytes as given, cut or zero-padded to the record
  // length (its first 4 bytes are not forced to 0). Returns its RecordRef.
  isam::RecordRef Append(std::string_view bytes);
  // A deleted slot: formerBytes as content, then freed at once by the
  // freeing rule (its first 4 bytes get the current head of the chain).
  isam::RecordRef AppendDeleted(std::string_view formerBytes = {});
  // Frees an already appended slot by the freeing rule.
  void FreeSlot(isam::RecordRef ref);
  int32_t SlotCount() const { return slots_; }
  // Writes the header and closes the file.
  bool Finish(DataFileLayout* layout, std::string* error);

 private:
  bool Flush();
  void Fail(const std::string& message);

  int fd_ = -1;
  std::string path_;
  DataFileOptions options_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int32_t slots_ = 0;
  isam::RecordRef head_ = 0;
  std::vector<isam::RecordRef> freed_;                       // in freeing order
  std::vector<std::pair<isam::RecordRef, isam::RecordRef>> links_;  // (slot, link) still to write
  std::vector<bool> deleted_;
  bool failed_ = false;
  std::string error_;
};

// ---- index file -----------------------------------------------------------

struct KeyShape {
  int length = 9;          // L: 1..30
  bool duplicates = true;  // header byte 20
  int itemsPerPage = kMaxItemsPerPage;  // M: at most this many items a page, 1..62
  int depth = 0;           // levels of the tree; 0 = the fewest that hold the entries
  int maxDepth = kMaxTreeDepth;  // refuse deeper trees (raise it to make a damaged file)
  int freePages = 0;       // free page slots on the key's free list
  uint8_t reserved = 0;    // header byte 21
  int32_t counter = 0;     // header offset 22
};

struct IndexEntry {
  isam::KeyString key;
  isam::RecordRef ref = 0;
};

// Where one key's pages are.
struct KeyLayout {
  int keyNr = 0;
  int length = 0;
  int32_t pageSize = 0;
  int64_t slotOffset = 0;  // O(k)
  isam::PageRef root = 0;
  int depth = 0;           // 0 for an empty key
  int32_t pageSlots = 0;
  int64_t entryCount = 0;
  std::vector<std::vector<isam::PageRef>> levels;  // levels[0] = {root}, the last = leaves
  std::vector<isam::PageRef> freeList;             // from the head along the links
};

struct IndexLayout {
  int64_t recordLength = 0;  // R
  int64_t recordCount = 0;   // index records in the file, record 0 included
  std::vector<KeyLayout> keys;  // keys[k - 1] for key k
  const KeyLayout& Key(int keyNr) const { return keys.at(static_cast<size_t>(keyNr - 1)); }
  // File offset of page N of key k: N * R + O(k).
  int64_t PageOffset(int keyNr, isam::PageRef page) const {
    return static_cast<int64_t>(page) * recordLength + Key(keyNr).slotOffset;
  }
  // File offset of key k's header.
  int64_t HeaderOffset(int keyNr) const { return Key(keyNr).slotOffset; }
};

// Collects entries per key in memory, builds each key's tree with a sort and
// a bulk load, and writes the whole index file.
class IndexFileWriter {
 public:
  // Adds the next key (numbered from 1); returns its number.
  int AddKey(const KeyShape& shape);
  int KeyCount() const { return static_cast<int>(keys_.size()); }
  const KeyShape& Shape(int keyNr) const { return keys_.at(static_cast<size_t>(keyNr - 1)).shape; }
  void Reserve(int keyNr, size_t count);
  // Entries may come in any order. A key longer than the key length, an
  // unknown key number or equal keys on a unique key fail the Write.
  void AddEntry(int keyNr, const isam::KeyString& key, isam::RecordRef ref);
  void AddEntry(int keyNr, std::string_view keyBytes, isam::RecordRef ref);
  bool Write(const std::string& path, IndexLayout* layout, std::string* error);

 private:
  struct Key {
    KeyShape shape;
    std::vector<IndexEntry> entries;
  };
  std::vector<Key> keys_;
  std::string pendingError_;
};

// ---- a whole fileblock ----------------------------------------------------

struct FileBlockContents {
  DataFileOptions data;       // keyCount is taken from keys unless overridden
  bool overrideKeyCount = false;
  std::vector<std::string> records;  // slots 1, 2, ... in this order
  std::vector<isam::RecordRef> freed;      // slots then freed, in this order
  std::vector<KeyShape> keys;
  std::vector<std::vector<IndexEntry>> entries;  // entries[k - 1] for key k
};

struct FileBlockLayout {
  std::string dataPath;
  std::string indexPath;
  DataFileLayout data;
  IndexLayout index;
};

// Writes BASE.DAT and BASE.IX (the index file also when there are no keys:
// then it is empty).
bool WriteFileBlock(const std::string& basePath, const FileBlockContents& contents,
                    FileBlockLayout* layout, std::string* error);

// ---- odds and ends --------------------------------------------------------

// Overwrites bytes of an existing file at offset (a test's damage).
bool PatchFile(const std::string& path, int64_t offset, std::string_view bytes,
               std::string* error);
// Writes a whole file.
bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string* error);
// count slot numbers out of 1..total, spread evenly, ascending; all of them
// when count >= total.
std::vector<int32_t> SpreadPositions(int32_t total, int32_t count);

}  // namespace qelmarn::mkdb
