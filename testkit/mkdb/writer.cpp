/*
 * Turns records and key entries into the bytes of a data file and an index file and writes them
 * out. The data side is a stream: Open, then appends and frees, then Finish, which writes the
 * header last because its counts and chain head are known only then. The index side gathers
 * entries in memory; Write sorts them, builds a tree per key, numbers its pages, and only then
 * emits records in which the slots of all keys lie side by side. WriteFileBlock runs both sides,
 * index first. Failures come back as false with a message.
 */
#include "testkit/mkdb/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/hostfs.h"

namespace qelmarn::mkdb {

// ---- little-endian helpers ------------------------------------------------

void AppendLE16(std::string* out, uint16_t v) {
  uint8_t b[2];
  isam::Put16(b, v);
  out->append(reinterpret_cast<const char*>(b), 2);
}

void AppendLE32(std::string* out, int32_t v) {
  uint8_t b[4];
  isam::Put32(b, v);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// ---- header images --------------------------------------------------------

std::array<uint8_t, kDataHeaderSize> DataHeaderImage::Encode() const {
  // The fields go in one by one at fixed offsets; copying the struct would also copy its padding
  // and the host's byte order.
  std::array<uint8_t, kDataHeaderSize> b{};
  isam::Put32(&b[0], firstDeleted);
  isam::Put32(&b[4], deletedCount);
  isam::Put32(&b[8], slotCount);
  isam::Put32(&b[12], recordLength);
  isam::Put32(&b[16], keyCount);
  b[20] = indexState;
  return b;
}

// On disk the counter directly follows two single bytes, at offset 22. In memory a struct usually
// aligns it to 24, so the offsets are spelled out here.
std::array<uint8_t, kKeyHeaderSize> KeyHeaderImage::Encode() const {
  std::array<uint8_t, kKeyHeaderSize> b{};
  isam::Put32(&b[0], firstFree);
  isam::Put32(&b[4], freeCount);
  isam::Put32(&b[8], pageSlots);
  isam::Put32(&b[12], pageSize);
  isam::Put32(&b[16], root);
  b[20] = duplicates;
  b[21] = reserved;
  isam::Put32(&b[22], counter);
  return b;
}

// ---- key pages ------------------------------------------------------------

namespace {

// Sets every byte of each item, so the target need not be cleared first; it must have room for
// count * ItemSize(keyLength) bytes. With key length 9 an item takes 18 bytes: for the key ABC the
// ref is at 0..3, the child at 4..7, the length 3 at 8, the letters at 9..11 and zeros at 12..17.
void PackItemsInto(uint8_t* out, int keyLength, const PageItem* items, size_t count) {
  const size_t size = static_cast<size_t>(ItemSize(keyLength));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = out + i * size;
    isam::Put32(p, items[i].ref);
    isam::Put32(p + 4, items[i].child);
    p[8] = items[i].key.len;
    size_t n = std::min<size_t>(items[i].key.len, static_cast<size_t>(keyLength));
    std::memcpy(p + 9, items[i].key.ch, n);
    std::memset(p + 9 + n, 0, static_cast<size_t>(keyLength) - n);
  }
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted. An interrupted
// call is repeated; any other error leaves errno set for Errno to turn into a message.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pwrite does not use the descriptor's own file offset, so pos has to advance together with data
// after a partial write.
bool WriteAllAt(int fd, const uint8_t* data, size_t n, int64_t pos) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(pos));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return true;
}

std::string Errno(const std::string& what, const std::string& path) {
  // Saved first, because the stat call below may overwrite errno.
  const int err = errno;
  struct stat st;
  if (err == EACCES && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return what + " " + path + ": not a regular file";
  }
  return what + " " + path + ": " + std::strerror(err);
}

// A descriptor for writing a regular file (created 0644), or -1 with errno
// set: a FIFO, directory or device is refused without waiting on it.
int OpenForWriting(const std::string& path, int flags) {
  int fd = -1;
  // The error code comes back as the return value; it is moved to errno because callers build
  // their message with Errno.
  if (int err = platform::OpenRegularFile(path, flags, &fd, 0644)) {
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

std::string PackItems(int keyLength, const std::vector<PageItem>& items) {
  std::string out(items.size() * static_cast<size_t>(ItemSize(keyLength)), '\0');
  PackItemsInto(reinterpret_cast<uint8_t*>(out.data()), keyLength, items.data(), items.size());
  return out;
}

// The count field keeps the number given even when items are cut: 63 items give a count of 63
// above the bytes of 62.
std::string PackPage(int keyLength, isam::PageRef leftChild, const std::vector<PageItem>& items) {
  std::string page(static_cast<size_t>(PageSize(keyLength)), '\0');
  std::string packed = PackItems(keyLength, items);
  uint8_t* p = reinterpret_cast<uint8_t*>(page.data());
  isam::Put16(p, static_cast<uint16_t>(items.size()));
  isam::Put32(p + 2, leftChild);
  // More items than a page holds are cut at the page's end.
  std::memcpy(p + 6, packed.data(), std::min(packed.size(), page.size() - 6));
  return page;
}

// ---- data file ------------------------------------------------------------

namespace {
constexpr size_t kWriteBuffer = 8u << 20;
}

DataFileWriter::DataFileWriter() = default;

// Without Finish the file stays incomplete: buffered slots are dropped and no header is written.
DataFileWriter::~DataFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps the first message only. Once failed_ is set, Flush and Finish write nothing more to the
// file.
void DataFileWriter::Fail(const std::string& message) {
  if (!failed_) {
    failed_ = true;
    error_ = message;
  }
}

bool DataFileWriter::Open(const std::string& path, const DataFileOptions& options,
                          std::string* error) {
  // Checked before the file is opened, so a bad length does not truncate an existing file. The
  // lower limit of 4 is the size of the link that a freed slot has to hold.
  if (options.recordLength < kMinRecordLength || options.recordLength > kMaxRecordLength) {
    *error = "record length " + std::to_string(options.recordLength) + " outside " +
             std::to_string(kMinRecordLength) + ".." + std::to_string(kMaxRecordLength);
    return false;
  }
  fd_ = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd_ < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  path_ = path;
  options_ = options;
  // The buffer holds at least one whole record, so Append is sure of room after a flush. With
  // records of 2339 bytes, 8 MiB take 3586 slots.
  size_t chunk = std::max(kWriteBuffer, static_cast<size_t>(options.recordLength));
  buffer_.assign(chunk, 0);
  used_ = 0;
  slots_ = 0;
  head_ = 0;
  freed_.clear();
  links_.clear();
  // Entry 0 stands for the header slot, so a RecordRef indexes deleted_ directly.
  deleted_.assign(1, false);
  failed_ = false;
  error_.clear();
  // Slot 0, the header slot: zero now, the header is written at the end.
  used_ = static_cast<size_t>(options.recordLength);
  std::memset(buffer_.data(), 0, used_);
  return true;
}

// Tells whether the writer is still good, not whether anything was written: an empty buffer is a
// success, and an earlier failure stays a failure.
bool DataFileWriter::Flush() {
  if (used_ == 0 || failed_) return !failed_;
  if (!WriteAll(fd_, buffer_.data(), used_)) {
    Fail(Errno("cannot write", path_));
    return false;
  }
  used_ = 0;
  return true;
}

// Returns -1 without counting a slot when it fails. A failure recorded earlier shows up here only
// when the buffer next needs flushing; until then slots still get numbers, and Finish reports the
// failure.
isam::RecordRef DataFileWriter::Append(std::string_view bytes) {
  if (fd_ < 0) {
    Fail("data file not open");
    return -1;
  }
  if (slots_ == INT32_MAX) {
    Fail("too many record slots");
    return -1;
  }
  const size_t len = static_cast<size_t>(options_.recordLength);
  if (buffer_.size() - used_ < len && !Flush()) return -1;
  uint8_t* p = buffer_.data() + used_;
  size_t n = std::min(len, bytes.size());
  if (n) std::memcpy(p, bytes.data(), n);
  // The buffer is reused after a flush, so the rest of the slot may hold old bytes and must be
  // cleared.
  std::memset(p + n, 0, len - n);
  used_ += len;
  ++slots_;
  deleted_.push_back(false);
  return slots_;
}

// The slot is still in the buffer, so its link is stored there at once and needs no entry in
// links_.
isam::RecordRef DataFileWriter::AppendDeleted(std::string_view formerBytes) {
  isam::RecordRef r = Append(formerBytes);
  if (r < 0) return r;
  // Append leaves the slot as the last one in the buffer, also when it had
  // to write the buffer out first to make room for it: its position before
  // the call would then point at bytes already written.
  isam::Put32(buffer_.data() + used_ - static_cast<size_t>(options_.recordLength), head_);
  head_ = r;
  freed_.push_back(r);
  deleted_[static_cast<size_t>(r)] = true;
  return r;
}

// The slot may be in the buffer or already on disk, so its link is only noted in links_ for Finish
// to write. Example: with slots 1..3 appended, FreeSlot(2), AppendDeleted (slot 4) and FreeSlot(1)
// link 2 to 0, 4 to 2 and 1 to 4; the chain reads 1, 4, 2.
void DataFileWriter::FreeSlot(isam::RecordRef ref) {
  if (ref < 1 || ref > slots_) {
    Fail("cannot free slot " + std::to_string(ref) + ": no such record slot");
    return;
  }
  // Freeing a slot twice would close the chain into a loop: freeing the current head again would
  // link it to itself.
  if (deleted_[static_cast<size_t>(ref)]) {
    Fail("slot " + std::to_string(ref) + " freed twice");
    return;
  }
  links_.emplace_back(ref, head_);
  head_ = ref;
  freed_.push_back(ref);
  deleted_[static_cast<size_t>(ref)] = true;
}

// Closes the descriptor whether or not writing succeeded, so another call fails until Open is used
// again. layout may be null and is filled only on success.
bool DataFileWriter::Finish(DataFileLayout* layout, std::string* error) {
  if (fd_ < 0 && !failed_) Fail("data file not open");
  // Buffered slots must reach the file before the links are patched in; flushed later, they would
  // overwrite those links with record bytes.
  Flush();
  if (!failed_) {
    for (const auto& [slot, link] : links_) {
      uint8_t b[4];
      isam::Put32(b, link);
      // Widened to 64 bits before multiplying, since the offset can exceed 32 bits.
      if (!WriteAllAt(fd_, b, 4, static_cast<int64_t>(slot) * options_.recordLength)) {
        Fail(Errno("cannot write", path_));
        break;
      }
    }
  }
  DataHeaderImage h;
  h.firstDeleted = head_;
  h.deletedCount = static_cast<int32_t>(freed_.size());
  h.slotCount = slots_;
  h.recordLength = options_.recordLength;
  h.keyCount = options_.keyCount;
  h.indexState = options_.indexState;
  if (!failed_) {
    auto bytes = h.Encode();
    if (!WriteAllAt(fd_, bytes.data(), bytes.size(), 0)) Fail(Errno("cannot write", path_));
  }
  // close can report a late write error, so its result counts too. Resetting fd_ below keeps the
  // destructor from closing the same number again.
  if (fd_ >= 0 && ::close(fd_) != 0) Fail(Errno("cannot close", path_));
  fd_ = -1;
  if (failed_) {
    *error = error_;
    return false;
  }
  if (layout) {
    layout->recordLength = options_.recordLength;
    layout->slotCount = slots_;
    layout->deletedCount = h.deletedCount;
    layout->firstDeleted = head_;
    // Each freed slot links to the one freed before it, so the chain is the freeing order read
    // backwards.
    layout->deletedChain.assign(freed_.rbegin(), freed_.rend());
  }
  return true;
}

// ---- index file -----------------------------------------------------------

namespace {

// Duplicates are ordered by RecordRef; for references of one sign this is the
// sign of their 32-bit difference.
bool EntryLess(const IndexEntry& a, const IndexEntry& b) {
  int c = isam::CompareKeys(a.key, b.key);
  if (c != 0) return c < 0;
  return a.ref < b.ref;
}

// Cap for saturated entry counts, far enough below INT64_MAX that adding 1 or a real entry count
// cannot overflow.
constexpr int64_t kHuge = INT64_MAX / 4;

int64_t SatMul(int64_t a, int64_t b) { return (a != 0 && b > kHuge / a) ? kHuge : a * b; }

// Fewest and most entries a tree of h levels holds with 1..m items a page.
int64_t MinEntries(int h) { return h >= 62 ? kHuge : (int64_t{1} << h) - 1; }
// A page of m items has m + 1 children, so h full levels hold (m + 1)^h - 1 entries: 2, 8 and 26
// for m = 2 and h = 1, 2, 3. MinEntries is the same formula with m = 1.
int64_t MaxEntries(int h, int m) {
  int64_t p = 1;
  for (int i = 0; i < h; ++i) p = SatMul(p, m + 1);
  return p >= kHuge ? kHuge : p - 1;
}

// One page of a tree being built: entry indices of its items, the node index
// of its left child and of each item's child (-1 = none).
struct Node {
  int32_t left = -1;
  std::vector<int32_t> items;
  std::vector<int32_t> children;
};

// Works on positions in the sorted entries, not on the entries themselves. A parent is added to
// nodes before its children, so the root is node 0, and each list in levels runs from left to
// right. The caller must size levels to the tree's height before calling Build.
struct TreeBuilder {
  int m;
  std::vector<Node> nodes;
  std::vector<std::vector<int32_t>> levels;  // node indices per level

  // Makes the subtree for the n entries from lo on, with exactly h levels, and returns its node
  // index. Example with m = 2, n = 10, h = 3: the root takes c = 1 item and the other 9 entries
  // split into subtrees of 5 and 4, so the root's item is entry 5. The subtrees get leaves of 2
  // and 2, and of 2 and 1, around one item each.
  int32_t Build(int64_t lo, int64_t n, int h, int level) {
    int32_t id = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    levels[static_cast<size_t>(level)].push_back(id);
    if (h == 1) {
      Node& node = nodes[static_cast<size_t>(id)];
      node.items.reserve(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) node.items.push_back(static_cast<int32_t>(lo + i));
      node.children.assign(static_cast<size_t>(n), -1);
      return id;
    }
    const int64_t hi1 = MaxEntries(h - 1, m);
    // The fewest items c in this page whose c + 1 children can hold the
    // rest: c + (c + 1) * hi1 >= n. The caller made sure that n fits h
    // levels, and then this c also leaves each child its fewest entries.
    int64_t c = 1;
    if (n - hi1 > 0) c = std::max<int64_t>(1, (n - hi1 + hi1) / (hi1 + 1));  // ceil((n-hi1)/(hi1+1))
    while (c < m && n - c > SatMul(c + 1, hi1)) ++c;
    const int64_t rest = n - c;
    const int64_t each = rest / (c + 1), extra = rest % (c + 1);
    int64_t pos = lo;
    std::vector<int32_t> items, children;
    int32_t left = -1;
    for (int64_t i = 0; i <= c; ++i) {
      int64_t size = each + (i < extra ? 1 : 0);
      // pos walks the entries in order, child, item, child and so on, which puts each item between
      // the keys of its two neighbouring children.
      if (i > 0) items.push_back(static_cast<int32_t>(pos++));
      int32_t child = Build(pos, size, h - 1, level + 1);
      pos += size;
      if (i == 0) {
        left = child;
      } else {
        children.push_back(child);
      }
    }
    // Looked up only after the recursion: the calls add to nodes and may move its storage, which
    // would leave an earlier reference dangling.
    Node& node = nodes[static_cast<size_t>(id)];
    node.left = left;
    node.items = std::move(items);
    node.children = std::move(children);
    return id;
  }
};

// A key ready to be written: its tree's nodes and the node or free link of
// every page slot.
struct BuiltKey {
  // Both pointers lead into the writer's own list of keys, which must not change until the pages
  // are written.
  const KeyShape* shape = nullptr;
  const std::vector<IndexEntry>* entries = nullptr;
  std::vector<Node> nodes;
  std::vector<isam::PageRef> nodePage;  // page number of each node
  // Per page slot 1..pageSlots: node index, or -1 for a free slot.
  std::vector<int32_t> slotNode;
  std::vector<isam::PageRef> freeLink;  // per page slot: link stored in a free slot
  KeyLayout layout;
};

// Lays out one key's pages without writing anything. It sorts entries in place, and the tree
// refers to them by position, so their order must stay untouched afterwards.
bool BuildKeyTree(int keyNr, const KeyShape& shape, std::vector<IndexEntry>& entries, BuiltKey* out,
              std::string* error) {
  const std::string name = "key " + std::to_string(keyNr) + ": ";
  if (shape.length < 1 || shape.length > isam::kMaxKeyLength) {
    *error = name + "key length " + std::to_string(shape.length) + " outside 1..30";
    return false;
  }
  if (shape.itemsPerPage < 1 || shape.itemsPerPage > kMaxItemsPerPage) {
    *error = name + "items per page " + std::to_string(shape.itemsPerPage) + " outside 1..62";
    return false;
  }
  if (shape.freePages < 0) {
    *error = name + "negative number of free pages";
    return false;
  }
  for (const IndexEntry& e : entries) {
    if (e.key.len > shape.length) {
      *error = name + "a key of " + std::to_string(e.key.len) + " bytes is longer than " +
               std::to_string(shape.length);
      return false;
    }
  }
  std::sort(entries.begin(), entries.end(), EntryLess);
  // Comparing neighbours is enough because the sort put equal keys side by side.
  if (!shape.duplicates) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i - 1].key == entries[i].key) {
        *error = name + "equal keys on a unique key (records " +
                 std::to_string(entries[i - 1].ref) + " and " + std::to_string(entries[i].ref) +
                 ")";
        return false;
      }
    }
  }
  const int64_t n = static_cast<int64_t>(entries.size());
  const int m = shape.itemsPerPage;
  int h = 0;
  // A key without entries gets no pages: h stays 0 whatever depth was asked for, and the root is
  // 0.
  if (n > 0) {
    if (shape.depth > 0) {
      h = shape.depth;
    } else {
      h = 1;
      while (MaxEntries(h, m) < n) ++h;
    }
    // For M >= 2 a depth found by the loop is always in range, so this catches a requested depth
    // that does not fit. For M = 1 each page holds exactly one item, and 5 entries lead to h = 3,
    // which takes 7.
    if (n < MinEntries(h) || n > MaxEntries(h, m)) {
      *error = name + std::to_string(n) + " entries cannot fill a tree of " + std::to_string(h) +
               " levels with 1.." + std::to_string(m) + " items a page (it takes " +
               std::to_string(MinEntries(h)) + ".." + std::to_string(MaxEntries(h, m)) + ")";
      return false;
    }
    // With M = 2 and no requested depth, 6560 entries still fit the default limit of 8 levels; one
    // more needs a ninth and is refused.
    if (h > shape.maxDepth) {
      *error = name + "the tree would have " + std::to_string(h) + " levels, more than " +
               std::to_string(shape.maxDepth);
      return false;
    }
  }
  TreeBuilder tb;
  tb.m = m;
  tb.levels.resize(static_cast<size_t>(h));
  if (n > 0) tb.Build(0, n, h, 0);

  const int64_t pages = static_cast<int64_t>(tb.nodes.size());
  const int64_t total = pages + shape.freePages;
  if (total > INT32_MAX / 2) {
    *error = name + "too many pages";
    return false;
  }
  out->shape = &shape;
  out->entries = &entries;
  // One element more than there are slots, so that page numbers index directly. Element 0 stays
  // unused, as index record 0 holds the headers.
  out->slotNode.assign(static_cast<size_t>(total) + 1, -1);
  out->freeLink.assign(static_cast<size_t>(total) + 1, 0);
  std::vector<int32_t> freeSlots =
      SpreadPositions(static_cast<int32_t>(total), shape.freePages);
  std::vector<bool> isFree(static_cast<size_t>(total) + 1, false);
  for (int32_t s : freeSlots) isFree[static_cast<size_t>(s)] = true;
  // Pages level by level, left to right, around the free slots.
  out->nodePage.assign(static_cast<size_t>(pages), 0);
  KeyLayout& kl = out->layout;
  kl = KeyLayout{};
  kl.levels.resize(static_cast<size_t>(h));
  int32_t next = 1;
  for (int lv = 0; lv < h; ++lv) {
    // The 10-entry tree shown at Build has 7 pages. With 3 free pages there are 10 slots, and 2, 5
    // and 7 are free: the root gets page 1, the middle level 3 and 4, the leaves 6, 8, 9 and 10.
    for (int32_t node : tb.levels[static_cast<size_t>(lv)]) {
      while (isFree[static_cast<size_t>(next)]) ++next;
      out->nodePage[static_cast<size_t>(node)] = next;
      out->slotNode[static_cast<size_t>(next)] = node;
      kl.levels[static_cast<size_t>(lv)].push_back(next);
      ++next;
    }
  }
  // Free slots freed in ascending order: each gets the head before it.
  isam::PageRef head = 0;
  for (int32_t s : freeSlots) {
    // Free slots 2, 5 and 7 get the links 0, 2 and 5, and the list starts at 7.
    out->freeLink[static_cast<size_t>(s)] = head;
    head = s;
  }
  kl.freeList.assign(freeSlots.rbegin(), freeSlots.rend());
  out->nodes = std::move(tb.nodes);
  kl.keyNr = keyNr;
  kl.length = shape.length;
  kl.pageSize = PageSize(shape.length);
  kl.root = pages > 0 ? out->nodePage[0] : 0;
  kl.depth = h;
  kl.pageSlots = static_cast<int32_t>(total);
  kl.entryCount = n;
  return true;
}

}  // namespace

int IndexFileWriter::AddKey(const KeyShape& shape) {
  keys_.push_back(Key{shape, {}});
  return static_cast<int>(keys_.size());
}

// Only a capacity hint: an unknown key number is ignored here, while AddEntry records it as an
// error.
void IndexFileWriter::Reserve(int keyNr, size_t count) {
  if (keyNr >= 1 && keyNr <= KeyCount()) keys_[static_cast<size_t>(keyNr - 1)].entries.reserve(count);
}

void IndexFileWriter::AddEntry(int keyNr, const isam::KeyString& key, isam::RecordRef ref) {
  if (keyNr < 1 || keyNr > KeyCount()) {
    // There is no return value, so the first error is kept and makes each later Write fail;
    // nothing clears it.
    if (pendingError_.empty()) pendingError_ = "entry for unknown key " + std::to_string(keyNr);
    return;
  }
  keys_[static_cast<size_t>(keyNr - 1)].entries.push_back(IndexEntry{key, ref});
}

void IndexFileWriter::AddEntry(int keyNr, std::string_view keyBytes, isam::RecordRef ref) {
  // This is the limit for any key; the key's own, possibly smaller, length is checked in
  // BuildKeyTree.
  if (keyBytes.size() > static_cast<size_t>(isam::kMaxKeyLength)) {
    if (pendingError_.empty()) pendingError_ = "key of more than 30 bytes";
    return;
  }
  AddEntry(keyNr, isam::KeyString::From(keyBytes), ref);
}

bool IndexFileWriter::Write(const std::string& path, IndexLayout* layout, std::string* error) {
  if (!pendingError_.empty()) {
    *error = pendingError_;
    return false;
  }
  if (KeyCount() > kMaxKeys) {
    *error = std::to_string(KeyCount()) + " keys, more than 10";
    return false;
  }
  std::vector<BuiltKey> built(keys_.size());
  int64_t recordLength = 0;
  int64_t records = 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (!BuildKeyTree(static_cast<int>(i + 1), keys_[i].shape, keys_[i].entries, &built[i], error))
      return false;
    // Keys of length 9 and 4 have pages of 1122 and 812 bytes, so their offsets are 0 and 1122 and
    // a record is 1934 bytes. Page 3 of key 2 then lies at 3 * 1934 + 1122 = 6924.
    built[i].layout.slotOffset = recordLength;
    recordLength += built[i].layout.pageSize;
    // The key with the most page slots decides the file's length; the extra record is record 0.
    records = std::max<int64_t>(records, int64_t{built[i].layout.pageSlots} + 1);
  }
  if (keys_.empty()) records = 0;

  // Opened only after all keys are built, so refused input leaves an existing file as it was.
  int fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  // Records go out in chunks of whole records.
  const int64_t perChunk = std::max<int64_t>(1, static_cast<int64_t>(kWriteBuffer) / std::max<int64_t>(1, recordLength));
  std::vector<uint8_t> buf(static_cast<size_t>(perChunk * recordLength));
  bool ok = true;
  for (int64_t first = 0; ok && first < records; first += perChunk) {
    const int64_t count = std::min(perChunk, records - first);
    // buf still holds the previous chunk, and whatever is not filled in below must be zero.
    std::memset(buf.data(), 0, static_cast<size_t>(count * recordLength));
    for (int64_t r = first; r < first + count; ++r) {
      uint8_t* rec = buf.data() + (r - first) * recordLength;
      for (BuiltKey& bk : built) {
        const KeyLayout& kl = bk.layout;
        uint8_t* slot = rec + kl.slotOffset;
        if (r == 0) {
          KeyHeaderImage h;
          h.firstFree = kl.freeList.empty() ? 0 : kl.freeList.front();
          h.freeCount = static_cast<int32_t>(kl.freeList.size());
          h.pageSlots = kl.pageSlots;
          h.pageSize = kl.pageSize;
          h.root = kl.root;
          h.duplicates = bk.shape->duplicates ? 1 : 0;
          h.reserved = bk.shape->reserved;
          h.counter = bk.shape->counter;
          auto image = h.Encode();
          std::memcpy(slot, image.data(), image.size());
          continue;
        }
        // This key has fewer slots than the largest one; its part of the record stays zero.
        if (r > kl.pageSlots) continue;
        int32_t node = bk.slotNode[static_cast<size_t>(r)];
        if (node < 0) {
          isam::Put32(slot, bk.freeLink[static_cast<size_t>(r)]);
          continue;
        }
        const Node& nd = bk.nodes[static_cast<size_t>(node)];
        isam::Put16(slot, static_cast<uint16_t>(nd.items.size()));
        // 0 can mean no child because page numbers start at 1.
        isam::Put32(slot + 2, nd.left < 0 ? 0 : bk.nodePage[static_cast<size_t>(nd.left)]);
        const size_t isz = static_cast<size_t>(ItemSize(kl.length));
        for (size_t i = 0; i < nd.items.size(); ++i) {
          const IndexEntry& e = (*bk.entries)[static_cast<size_t>(nd.items[i])];
          PageItem item;
          item.ref = e.ref;
          item.child = nd.children[i] < 0 ? 0 : bk.nodePage[static_cast<size_t>(nd.children[i])];
          item.key = e.key;
          PackItemsInto(slot + 6 + i * isz, kl.length, &item, 1);
        }
      }
    }
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(count * recordLength))) {
      *error = Errno("cannot write", path);
      ok = false;
    }
  }
  // The descriptor is closed after a failed write too, but the first error message is kept.
  if (::close(fd) != 0 && ok) {
    *error = Errno("cannot close", path);
    ok = false;
  }
  if (!ok) return false;
  if (layout) {
    layout->recordLength = recordLength;
    layout->recordCount = records;
    layout->keys.clear();
    for (BuiltKey& bk : built) layout->keys.push_back(std::move(bk.layout));
  }
  return true;
}

// ---- a whole fileblock ----------------------------------------------------

bool WriteFileBlock(const std::string& basePath, const FileBlockContents& contents,
                    FileBlockLayout* layout, std::string* error) {
  FileBlockLayout local;
  FileBlockLayout& out = layout ? *layout : local;
  out.dataPath = basePath + ".DAT";
  out.indexPath = basePath + ".IX";
  // Fewer lists than keys are accepted; the remaining keys are written empty.
  if (contents.entries.size() > contents.keys.size()) {
    *error = "entries given for more keys than there are";
    return false;
  }
  DataFileOptions opts = contents.data;
  if (!contents.overrideKeyCount) opts.keyCount = static_cast<int32_t>(contents.keys.size());
  IndexFileWriter index;
  for (const KeyShape& k : contents.keys) index.AddKey(k);
  for (size_t k = 0; k < contents.entries.size(); ++k) {
    index.Reserve(static_cast<int>(k + 1), contents.entries[k].size());
    for (const IndexEntry& e : contents.entries[k]) index.AddEntry(static_cast<int>(k + 1), e.key, e.ref);
  }
  // If this fails, the data file has not been touched. If the data file fails later, the index
  // file is already on disk.
  if (!index.Write(out.indexPath, &out.index, error)) return false;
  DataFileWriter data;
  if (!data.Open(out.dataPath, opts, error)) return false;
  // The results can be ignored, as the writer remembers its first failure and Finish returns it.
  // Freeing comes after all appends because FreeSlot refuses slots that do not exist yet.
  for (const std::string& r : contents.records) data.Append(r);
  for (isam::RecordRef r : contents.freed) data.FreeSlot(r);
  return data.Finish(&out.data, error);
}

// ---- odds and ends --------------------------------------------------------

bool PatchFile(const std::string& path, int64_t offset, std::string_view bytes,
               std::string* error) {
  // Opened without O_TRUNC, so bytes outside the patched range stay. Writing past the end makes
  // the file longer.
  int fd = OpenForWriting(path, O_WRONLY);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return false;
  }
  bool ok = WriteAllAt(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), offset);
  if (!ok) *error = Errno("cannot write", path);
  if (::close(fd) != 0 && ok) {
    *error = Errno("cannot close", path);
    ok = false;
  }
  return ok;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string* error) {
  // O_TRUNC drops the old content on opening, so a failed write does not bring it back.
  int fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!ok) *error = Errno("cannot write", path);
  if (::close(fd) != 0 && ok) {
    *error = Errno("cannot close", path);
    ok = false;
  }
  return ok;
}

// Example: total 10 and count 3 give 10/4, 20/4 and 30/4, that is 2, 5 and 7. With count below
// total the step is at least 1, so the positions are distinct and stay below total; BuildKeyTree
// relies on getting exactly count of them. The 64-bit j keeps the product from overflowing.
std::vector<int32_t> SpreadPositions(int32_t total, int32_t count) {
  std::vector<int32_t> out;
  if (count <= 0 || total <= 0) return out;
  if (count >= total) {
    for (int32_t i = 1; i <= total; ++i) out.push_back(i);
    return out;
  }
  out.reserve(static_cast<size_t>(count));
  for (int64_t j = 0; j < count; ++j) {
    out.push_back(static_cast<int32_t>((j + 1) * total / (count + 1)));
  }
  return out;
}

}  // namespace qelmarn::mkdb
