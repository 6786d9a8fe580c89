// The page buffer cache. All entries form one circular doubly linked ring;
// the ring head is the least recently used entry and its older neighbour the
// most recently used one. A page is found by a scan from the most recently
// used entry towards the least recently used; a miss reads into the ring head.
#include "isam/pagecache.h"

#include <cstring>
#include <new>

#include "isam/engine.h"
#include "isam/indexfile.h"

namespace qelmarn::isam {

namespace {
struct PageBuffer;
}  // namespace

// One entry of the ring; the ring head (Engine.pageRing) is the least
// recently used one.
struct BufferEntry {
  BufferEntry* older;   // towards the least recently used end
  BufferEntry* newer;   // towards the most recently used end
  FileBlock* owner;     // null: the buffer is free
  PageRef page;
  PageBuffer* buffer;
  uint16_t key;
};

namespace {

struct PageBuffer {
  uint8_t image[kMaxPageImage];
  BufferEntry* entry;
};

// A new entry becomes the second least recently used: the newer neighbour
// of the ring head.
bool CreateEntry(PageBuffer* buffer) {
  auto* e = new (std::nothrow) BufferEntry{nullptr, nullptr, nullptr, 0, buffer, 0};
  if (!e) return false;
  ++Engine.pageEntryCount;
  if (!Engine.pageRing) {
    e->older = e->newer = e;
    Engine.pageRing = e;
  } else {
    e->older = Engine.pageRing;
    e->newer = Engine.pageRing->newer;
    Engine.pageRing->newer->older = e;
    Engine.pageRing->newer = e;
  }
  buffer->entry = e;
  return true;
}

void MakeMostRecent(BufferEntry* e) {
  BufferEntry* mru = Engine.pageRing->older;
  if (e == mru) return;
  if (e == Engine.pageRing) {
    // The ring turns by one: the old head is now the most recently used.
    Engine.pageRing = Engine.pageRing->newer;
    return;
  }
  e->older->newer = e->newer;
  e->newer->older = e->older;
  e->older = mru;
  e->newer = Engine.pageRing;
  mru->newer = e;
  Engine.pageRing->older = e;
}

}  // namespace

bool CreatePagePool() {
  ReleasePagePool();
  while (Engine.pageEntryCount < kPageBufferCount) {
    auto* buffer = new (std::nothrow) PageBuffer;
    if (!buffer) break;
    std::memset(buffer->image, 0, sizeof buffer->image);
    if (!CreateEntry(buffer)) {
      delete buffer;
      break;
    }
  }
  if (Engine.pageEntryCount < kPageBufferCount) {
    ReleasePagePool();
    SetIsamError(kTooFewPageBuffers);
    return false;
  }
  return true;
}

void ReleasePagePool() {
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i) {
    BufferEntry* next = e->newer;
    delete e->buffer;
    e->owner = nullptr;
    delete e;
    e = next;
  }
  Engine.pageRing = nullptr;
  Engine.pageEntryCount = 0;
}

bool PagePoolExists() { return Engine.pageRing != nullptr; }

const uint8_t* FetchPage(FileBlock* fb, int k, PageRef n) {
  if (!Engine.pageRing) {
    SetIsamError(kTooFewPageBuffers);
    return nullptr;
  }
  if (k < 1 || k > fb->keyCount || !fb->keys) {
    SetIsamError(kBadKeyNumber);
    return nullptr;
  }
  const auto key = static_cast<uint16_t>(k);
  BufferEntry* hit = nullptr;
  BufferEntry* e = Engine.pageRing->older;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i, e = e->older) {
    if (e->owner == fb && e->key == key && e->page == n) {
      hit = e;
      break;
    }
  }
  if (!hit) {
    hit = Engine.pageRing;
    hit->owner = nullptr;
    if (!ReadKeyPage(fb, k, n, hit->buffer->image)) return nullptr;
    hit->owner = fb;
    hit->key = key;
    hit->page = n;
  }
  MakeMostRecent(hit);
  return hit->buffer->image;
}

void ReleaseFileBlockBuffers(FileBlock* fb) {
  if (!Engine.pageRing) return;
  BufferEntry* order[kPageBufferCount];
  uint16_t count = 0;
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount && count < kPageBufferCount; ++i, e = e->newer) {
    if (e->owner == fb) e->owner = nullptr;
    order[count++] = e;
  }
  // The entries still owned move to the most recently used end one after
  // the other, so the freed ones gather at the least recently used end.
  for (uint16_t i = 0; i < count; ++i) {
    if (order[i]->owner) MakeMostRecent(order[i]);
  }
}

void DropFileBlockBuffers(FileBlock* fb) {
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i, e = e->newer) {
    if (e->owner == fb) e->owner = nullptr;
  }
}

void DropKeyBuffers(FileBlock* fb, int k) {
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i, e = e->newer) {
    if (e->owner == fb && e->key == k) e->owner = nullptr;
  }
}

uint8_t* BorrowLruBuffer() {
  if (!Engine.pageRing) return nullptr;
  Engine.pageRing->owner = nullptr;
  return Engine.pageRing->buffer->image;
}

bool AllocateKeyDescriptors(FileBlock* fb, int n) {
  if (n < 0 || n > kMaxKeys) {
    SetIsamError(kTooManyKeys);
    return false;
  }
  // Descriptor 0 is the data file header's mirror, kept in the fileblock;
  // the array still has n + 1 entries so that key k is keys[k].
  auto* keys = new (std::nothrow) KeyDescriptor[static_cast<size_t>(n) + 1];
  if (!keys) {
    SetIsamError(kNoHeapForDescriptors);
    return false;
  }
  delete[] fb->keys;
  fb->keys = keys;
  return true;
}

void FreeKeyDescriptors(FileBlock* fb) {
  delete[] fb->keys;
  fb->keys = nullptr;
}

}  // namespace qelmarn::isam
