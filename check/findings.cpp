/*
 * Collects the findings of an integrity check and reads big files through a sliding buffer. Add
 * counts each finding by scope and kind but keeps the text of the first few, and Finish then turns
 * the surplus into summary lines. Both write into the CheckResult that the caller owns, so Finish
 * belongs after the last Add. The window reader stands apart from them and hands out pointers into
 * its own buffer.
 */
#include "check/findings.h"

#include <algorithm>

namespace qelmarn::check {

int64_t CheckResult::Count(Kind kind) const {
  int64_t n = 0;
  for (const auto& scope : counts) n += scope[static_cast<size_t>(kind)];
  return n;
}

namespace detail {

namespace {

// What the "... and N more" line calls findings of a kind.
const char* KindLabel(Kind kind) {
  switch (kind) {
    case Kind::kRefused: return "refusals";
    case Kind::kDataHeader: return "header findings";
    case Kind::kDataSize: return "size findings";
    case Kind::kDeletedChain: return "deleted chain findings";
    case Kind::kStrayDeleted: return "deleted slots off the chain";
    case Kind::kReadError: return "read errors";
    case Kind::kKeyHeader: return "header findings";
    case Kind::kKeyShape: return "key shape findings";
    case Kind::kPageUnreadable: return "unreadable pages";
    case Kind::kPageDamaged: return "damaged pages";
    case Kind::kChildOutside: return "child references outside the key's pages";
    case Kind::kPageTwice: return "pages reached twice";
    case Kind::kOrder: return "items out of order";
    case Kind::kLeafDepth: return "leaves at another depth";
    case Kind::kTooDeep: return "pages deeper than 8 levels";
    case Kind::kFreeList: return "free list findings";
    case Kind::kLostPage: return "lost pages";
    case Kind::kEntryOutside: return "entries pointing outside the data file";
    case Kind::kEntryDeleted: return "entries pointing at deleted slots";
    case Kind::kRecordTwice: return "records listed twice";
    case Kind::kRecordMissing: return "missing records";
    case Kind::kKeyMismatch: return "entries whose key does not match their record";
    case Kind::kSaveLogPending: return "pending save log findings";
    case Kind::kSaveLog: return "save log findings";
    case Kind::kDiaUnreadable: return "DIA file findings";
    case Kind::kKindCount: break;
  }
  return "findings";
}

// Scope 0 stands for what belongs to no single key, so its name follows from the kind; scopes from
// 1 up print as "key N".
const char* ScopeZeroName(Kind kind) {
  switch (kind) {
    case Kind::kSaveLogPending:
    case Kind::kSaveLog:
    case Kind::kDiaUnreadable: return "dia";
    case Kind::kRefused: return "fileblock";
    default: return "data";
  }
}

}  // namespace

void Findings::Add(int scope, Kind kind, std::string text) {
  // An out-of-range scope is counted at the nearest end, -1 under 0 for example, so the index
  // below stays inside the table.
  scope = std::clamp(scope, 0, kScopeCount - 1);
  int64_t& n = result_.counts[static_cast<size_t>(scope)][static_cast<size_t>(kind)];
  ++n;
  ++result_.problems;
  // n already includes this finding: with a cap of 20 the 20th is kept and the 21st is just
  // counted.
  if (n <= cap_) result_.lines.push_back({kind, scope, std::move(text)});
}

// Call it once: a second call would append the same lines again.
void Findings::Finish() {
  for (int scope = 0; scope < kScopeCount; ++scope) {
    for (size_t kind = 0; kind < static_cast<size_t>(Kind::kKindCount); ++kind) {
      int64_t n = result_.counts[static_cast<size_t>(scope)][kind];
      if (n <= cap_) continue;
      std::string where = scope == 0 ? ScopeZeroName(static_cast<Kind>(kind)) : Cat("key ", scope);
      // With a cap of 20 and 23 lost pages in key 2 this gives "key 2: ... and 3 more lost pages".
      result_.omitted.push_back(Cat(where, ": ... and ", n - cap_, " more ", KindLabel(static_cast<Kind>(kind))));
    }
  }
}

WindowReader::WindowReader(const isam::DosFile& file, int64_t size, size_t bufferSize)
    : file_(file), size_(size), buf_(bufferSize) {}

// The pointer is good until a later call refills the buffer.
const uint8_t* WindowReader::At(int64_t pos, size_t n) {
  // pos is known to lie within 0..size_ before the subtraction, so size_ - pos cannot go negative
  // or overflow.
  if (pos < 0 || n > buf_.size() || pos > size_ || static_cast<int64_t>(n) > size_ - pos) return nullptr;
  if (pos >= start_ && pos + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(length_)) {
    return buf_.data() + (pos - start_);
  }
  // A failed read is final: later calls return null without trying the file again.
  if (failed_) return nullptr;
  // The window starts at pos and is cut at the end of the file: a 65536-byte buffer at 90000 of
  // 100000 bytes reads 10000. The first check ensures this is at least n.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size()), size_ - pos));
  if (!isam::ReadBlock(file_, pos, static_cast<uint32_t>(want), buf_.data())) {
    failed_ = true;
    // The failed read may have overwritten part of the buffer, so the old window must not be
    // served any more.
    length_ = 0;
    return nullptr;
  }
  start_ = pos;
  length_ = want;
  return buf_.data();
}

}  // namespace detail
}  // namespace qelmarn::check
