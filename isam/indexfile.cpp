// The index file of a fileblock. Its layout: docs/FORMAT.md, "The index
// file". In short: key k's page N lies at N * R + O(k), PS(k) =
// 6 + 62 * (L(k) + 9) bytes; record 0 holds the 26-byte key headers; a page is
// an item count, a left child and c packed items of L + 9 bytes (RecordRef,
// child, length byte, key bytes); a free page's first 4 bytes link to the
// next free page.
//
// In memory a page is unpacked so that every item takes 39 bytes (room for
// 30 key characters): item i at 6 + 39 * (i - 1). With L = 30 both forms are
// the same.
#include "isam/indexfile.h"

#include <cstring>

#include "isam/bytes.h"
#include "isam/dosfile.h"

namespace qelmarn::isam {

namespace {

uint32_t PackedItemSize(int keyLength) { return static_cast<uint32_t>(keyLength) + 9; }

// The item count clamped to what a page image can hold, so that a damaged
// count never moves bytes outside the image.
uint16_t UsableCount(const uint8_t* image) {
  uint16_t c = PageItemCount(image);
  return c > kMaxItemsPerPage ? static_cast<uint16_t>(kMaxItemsPerPage) : c;
}

bool KeyLengthUsable(int keyLength) { return keyLength >= 1 && keyLength <= kMaxKeyLength; }

}  // namespace

namespace {

void DecodeKeyHeader(KeyDescriptor& kd, const uint8_t* b) {
  kd.firstFree = Get32(b + 0);
  kd.freePages = Get32(b + 4);
  kd.pageSlots = Get32(b + 8);
  kd.pageSize = Get32(b + 12);
  kd.root = Get32(b + 16);
  kd.duplicates = b[20] != 0;
  kd.headerCounter = Get32(b + 22);
}

// The bytes of index record 0 from its start, in one transfer (a file server
// answers it in one round trip): as many as the file has, up to the room of
// the largest record 0 there can be. *got receives how many came.
bool ReadHeaderRecord(FileBlock* fb, uint8_t* bytes, uint16_t* got) {
  if (!SeekDosFile(fb->index, 0)) return false;
  return ReadDosFile(fb->index, bytes, kHeaderRecordRoom, *got);
}

}  // namespace

bool ReadKeyHeader(FileBlock* fb, int k) {
  KeyDescriptor& kd = fb->keys[k];
  uint8_t b[kKeyHeaderSize];
  if (!ReadBlock(fb->index, kd.slotOffset, kKeyHeaderSize, b)) return false;
  DecodeKeyHeader(kd, b);
  return true;
}

bool ReadKeyHeaders(FileBlock* fb, const bool* which) {
  // From the first marked header to the end of the last one.
  int64_t from = -1, to = 0;
  for (int k = 1; k <= fb->keyCount; ++k) {
    if (!which[k]) continue;
    const int64_t at = fb->keys[k].slotOffset;
    if (from < 0 || at < from) from = at;
    if (at + kKeyHeaderSize > to) to = at + kKeyHeaderSize;
  }
  if (from < 0) return true;
  uint8_t span[kHeaderRecordRoom];
  if (to - from > kHeaderRecordRoom) {
    SetIsamError(kIndexDefective);
    return false;
  }
  if (!ReadBlock(fb->index, from, static_cast<uint32_t>(to - from), span)) return false;
  for (int k = 1; k <= fb->keyCount; ++k)
    if (which[k]) DecodeKeyHeader(fb->keys[k], span + (fb->keys[k].slotOffset - from));
  return true;
}

bool WriteKeyHeader(FileBlock* fb, int k) {
  const KeyDescriptor& kd = fb->keys[k];
  uint8_t b[kKeyHeaderSize] = {};
  Put32(b + 0, kd.firstFree);
  Put32(b + 4, kd.freePages);
  Put32(b + 8, kd.pageSlots);
  Put32(b + 12, kd.pageSize);
  Put32(b + 16, kd.root);
  b[20] = kd.duplicates ? 1 : 0;
  Put32(b + 22, kd.headerCounter);
  return WriteBlock(fb->index, kd.slotOffset, kKeyHeaderSize, b);
}

bool SetUpKeyLayout(FileBlock* fb) {
  // Each key's header lies where the page sizes of the keys before it end;
  // all of them are read together.
  uint8_t record0[kHeaderRecordRoom];
  uint16_t got = 0;
  if (fb->keyCount > 0 && !ReadHeaderRecord(fb, record0, &got)) return false;
  int32_t r = 0;
  for (int k = 1; k <= fb->keyCount; ++k) {
    KeyDescriptor& kd = fb->keys[k];
    kd.slotOffset = r;
    if (int64_t{r} + kKeyHeaderSize > got) {
      SetIsamError(kShortRead);
      return false;
    }
    DecodeKeyHeader(kd, record0 + r);
    int64_t body = int64_t{kd.pageSize} - 6;
    if (body % kMaxItemsPerPage != 0) {
      SetIsamError(kPageSizeNotWhole);
      return false;
    }
    int64_t keyLength = body / kMaxItemsPerPage - 9;
    if (keyLength < 1 || keyLength > kMaxKeyLength) {
      SetIsamError(kKeyLengthOutOfRange);
      return false;
    }
    // Negative page references or counts cannot come from a sound index: a
    // walk or a free-list update would start from nonsense.
    if (kd.root < 0 || kd.firstFree < 0 || kd.freePages < 0 || kd.pageSlots < 0) {
      SetIsamError(kIndexDefective);
      return false;
    }
    kd.keyLength = static_cast<uint8_t>(keyLength);
    r += kd.pageSize;
    kd.headerDirty = false;
    kd.keyResync = kDefaultKeyResync;
    kd.positionValid = false;
    kd.pathDepth = 0;
  }
  fb->indexRecordLength = r;
  return true;
}

int64_t PagePosition(const FileBlock* fb, int k, PageRef n) {
  return int64_t{n} * fb->indexRecordLength + fb->keys[k].slotOffset;
}

void UnpackPage(uint8_t* image, int keyLength) {
  if (!KeyLengthUsable(keyLength) || keyLength == kMaxKeyLength) return;
  const uint32_t size = PackedItemSize(keyLength);
  // From the last item down, so that no item is overwritten before it moved.
  for (uint32_t i = UsableCount(image); i >= 2; --i) {
    std::memmove(image + 6 + (i - 1) * kUnpackedItemSize, image + 6 + (i - 1) * size, size);
  }
}

void PackPage(uint8_t* image, int keyLength) {
  if (!KeyLengthUsable(keyLength) || keyLength == kMaxKeyLength) return;
  const uint32_t size = PackedItemSize(keyLength);
  const uint32_t c = UsableCount(image);
  for (uint32_t i = 2; i <= c; ++i) {
    std::memmove(image + 6 + (i - 1) * size, image + 6 + (i - 1) * kUnpackedItemSize, size);
  }
}

uint16_t KeyPageBytes(const FileBlock* fb, int k) {
  const int L = fb->keys[k].keyLength;
  if (!KeyLengthUsable(L)) return 0;
  return static_cast<uint16_t>(6 + kMaxItemsPerPage * PackedItemSize(L));
}

bool ReadKeyPage(FileBlock* fb, int k, PageRef n, uint8_t* image) {
  const KeyDescriptor& kd = fb->keys[k];
  if (!KeyLengthUsable(kd.keyLength) || n <= 0) {
    SetIsamError(kIndexPageDamaged);
    return false;
  }
  const uint16_t pageSize = KeyPageBytes(fb, k);
  uint16_t got = 0;
  if (!SeekDosFile(fb->index, PagePosition(fb, k, n))) return false;
  if (!ReadDosFile(fb->index, image, pageSize, got)) return false;
  return AcceptKeyPage(fb, k, image, got);
}

bool AcceptKeyPage(FileBlock* fb, int k, uint8_t* image, uint16_t got) {
  const KeyDescriptor& kd = fb->keys[k];
  if (!KeyLengthUsable(kd.keyLength)) {
    SetIsamError(kIndexPageDamaged);
    return false;
  }
  const int L = kd.keyLength;
  const uint16_t pageSize = KeyPageBytes(fb, k);
  // The last page of a file may end right after its items (a page written
  // by a save log replay is only as long as its items): that is a whole
  // page. Anything shorter is a short read.
  uint16_t c = got >= 6 ? PageItemCount(image) : 0;
  if (got < 6 || (c <= kMaxItemsPerPage && got < 6 + c * PackedItemSize(L))) {
    SetIsamError(kShortRead);
    return false;
  }
  if (got < pageSize) std::memset(image + got, 0, pageSize - got);
  if (c < 1 || c > kMaxItemsPerPage) {
    SetIsamError(kIndexPageDamaged);
    return false;
  }
  UnpackPage(image, L);
  bool sound = PageLeftChild(image) >= 0;
  for (int i = 1; sound && i <= c; ++i) {
    const uint8_t* item = PageItem(image, i);
    sound = ItemKeyLength(item) <= L && ItemChild(item) >= 0;
  }
  if (!sound) {
    SetIsamError(kIndexPageDamaged);
    return false;
  }
  return true;
}

uint16_t PageItemCount(const uint8_t* image) {
  return static_cast<uint16_t>(image[0] | image[1] << 8);
}
PageRef PageLeftChild(const uint8_t* image) { return Get32(image + 2); }
const uint8_t* PageItem(const uint8_t* image, int i) {
  return image + 6 + static_cast<uint32_t>(i - 1) * kUnpackedItemSize;
}
RecordRef ItemRef(const uint8_t* item) { return Get32(item); }
PageRef ItemChild(const uint8_t* item) { return Get32(item + 4); }
uint8_t ItemKeyLength(const uint8_t* item) { return item[8]; }
const uint8_t* ItemKeyBytes(const uint8_t* item) { return item + 9; }

bool FreeKeySlot(FileBlock* fb, int k, PageRef n) {
  KeyDescriptor& kd = fb->keys[k];
  uint8_t link[4];
  Put32(link, kd.firstFree);
  if (!WriteBlock(fb->index, PagePosition(fb, k, n), 4, link)) return false;
  kd.firstFree = n;
  kd.freePages = static_cast<int32_t>(static_cast<uint32_t>(kd.freePages) + 1);
  kd.headerDirty = true;
  return true;
}

}  // namespace qelmarn::isam
