// The integrity check of a fileblock behind qelmarn-check: reads the data
// file, the index file and the DIA file without changing a byte of them and
// reports everything that does not fit together (header values, the deleted
// chain, every key's tree and free list, index entries against the records,
// a save log left pending), one finding per line.
//
// The check is the one room outside the engine (tests, benchmarks and fuzz
// targets aside) that reads the engine's internals (the fileblock record,
// the key descriptors, the header and page readers of isam/): it judges the files with the engine's own readers, so
// that what it reports is what an open or a walk would meet. The bytes it
// reads: docs/FORMAT.md.
//
// Time is linear in the file sizes; memory grows by a few bits per page and
// per record slot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelmarn::check {

// What a finding is about. Findings of one kind and scope share their cap on
// printed lines.
enum class Kind : uint8_t {
  kRefused,         // the engine refuses the fileblock for a reason not found otherwise
  kDataHeader,      // a value of the data file header
  kDataSize,        // the data file's size against its header
  kDeletedChain,    // the chain of deleted records
  kStrayDeleted,    // a slot marked deleted that is not on the chain
  kReadError,       // a read that failed in the middle of the check
  kKeyHeader,       // a value of a key header, or a key whose layout is unknown
  kKeyShape,        // a key that is not the catalogue's (--keys-of-allfiles)
  kPageUnreadable,  // a page the file does not hold whole
  kPageDamaged,     // item count, key length byte, negative or mixed children
  kChildOutside,    // a child reference outside the key's pages
  kPageTwice,       // a page reached a second time in the tree
  kOrder,           // items not in strict key order
  kLeafDepth,       // a leaf at another depth than the first leaf
  kTooDeep,         // a page below the deepest level the engine walks
  kFreeList,        // the free list of a key
  kLostPage,        // a page neither in the tree nor free
  kEntryOutside,    // an index entry pointing outside the data file
  kEntryDeleted,    // an index entry pointing at a deleted slot
  kRecordTwice,     // a record listed twice in key 1 or 2
  kRecordMissing,   // a record in use missing from key 1 or 2
  kKeyMismatch,     // an entry whose key is not what the record makes of it
  kSaveLogPending,  // the DIA file carries a save log not yet applied
  kSaveLog,         // a record of that save log that is not well formed
  kDiaUnreadable,   // a DIA file that cannot be read
  kKindCount
};

// Scope of a finding: 0 for the fileblock as a whole (data file, DIA file),
// k for key k.
constexpr int kScopeCount = 11;

struct Finding {
  Kind kind = Kind::kRefused;
  int scope = 0;
  std::string text;  // the whole line, e.g. "key 2: page 417: items out of order at 12"
};

struct CheckOptions {
  // Keys 1 and 2 are the BBS catalogue's: every record in use is listed
  // exactly once in each, under the key BuildKey makes of it.
  bool keysOfAllfiles = false;
  // Lines printed per kind and scope; the rest are counted only.
  int linesPerKind = 20;
};

struct CheckResult {
  bool readable = false;  // false: the files could not be read at all
  std::string failure;    // why not, e.g. "cannot open allfiles: IsamError 9903"
  int16_t failureCode = 0;  // the engine's code of that failure, 0 for none
  int64_t problems = 0;   // every finding, printed or not
  std::vector<Finding> lines;            // the printed findings, in the order found
  std::vector<std::string> omitted;      // "key 1: ... and 40 more lost pages"
  std::array<std::array<int64_t, static_cast<size_t>(Kind::kKindCount)>, kScopeCount> counts{};

  int64_t Count(Kind kind) const;
  int64_t Count(Kind kind, int scope) const {
    return counts[static_cast<size_t>(scope)][static_cast<size_t>(kind)];
  }
  bool Sound() const { return readable && problems == 0; }
};

// Checks the fileblock `name` as OpenFileBlock names it (a path without
// extension, relative to the current directory). Starts the engine in
// single-user mode for the check when it is not running, and stops it again.
CheckResult CheckFileBlock(std::string_view name, const CheckOptions& options);

// The tool's output for a readable fileblock: the printed findings, the
// omitted counts, then "ok" or "N problems"; every line ends with a newline.
std::string FormatReport(const CheckResult& result);

// Exit code of the tool: 0 sound, 1 problems, 2 unreadable.
int ExitCode(const CheckResult& result);

}  // namespace qelmarn::check
