// The page buffer cache. All entries form one circular doubly linked ring;
// the ring head is the least recently used entry and its older neighbour the
// most recently used one. A page is found by a scan from the most recently
// used entry towards the least recently used; a miss reads into the ring head.
#include "isam/pagecache.h"

#include <cstring>
#include <new>
#include <vector>

#include "isam/dosfile.h"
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

namespace {

// A page read ahead, as the file gave it (packed, got bytes).
struct PageAhead {
  const FileBlock* owner;
  int key;
  PageRef page;
  uint16_t got;
  std::vector<uint8_t> bytes;
};

// The read-ahead: the pages kept aside, oldest first, and the hint of the
// walk for its next fetch.
struct ReadAhead {
  std::vector<PageAhead> pages;
  const FileBlock* hintOwner = nullptr;
  int hintKey = 0;
  PageRef hintNext = 0;
  PageRef following[kMostPagesAhead];
  int hintCount = 0;
  // The window per fileblock and key: how many following pages the next
  // read-ahead asks for.
  struct Window {
    const FileBlock* owner;
    int key;
    int pages;
  };
  std::vector<Window> windows;
};

constexpr int kFirstWindow = 3;
// At most this many pages kept aside (all fileblocks and keys together).
constexpr size_t kMostPagesKept = 2 * (kMostPagesAhead + 1);

ReadAhead& Ahead() {
  static ReadAhead* a = new ReadAhead;
  return *a;
}

int& WindowOf(const FileBlock* fb, int k) {
  for (auto& w : Ahead().windows)
    if (w.owner == fb && w.key == k) return w.pages;
  Ahead().windows.push_back({fb, k, kFirstWindow});
  return Ahead().windows.back().pages;
}

void DropAhead(const FileBlock* fb, int k) {
  auto& pages = Ahead().pages;
  std::erase_if(pages, [&](const PageAhead& p) { return p.owner == fb && (k == 0 || p.key == k); });
  if (Ahead().hintOwner == fb && (k == 0 || Ahead().hintKey == k)) Ahead().hintCount = 0;
  std::erase_if(Ahead().windows, [&](const ReadAhead::Window& w) { return w.owner == fb && (k == 0 || w.key == k); });
}

bool Cached(const FileBlock* fb, uint16_t key, PageRef n) {
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i, e = e->newer)
    if (e->owner == fb && e->key == key && e->page == n) return true;
  return false;
}

// Page n of key k from the pages kept aside, taken up into image: true when
// it was there (ok tells whether it was sound, with the status set when
// not).
bool TakeAhead(FileBlock* fb, int k, PageRef n, uint8_t* image, bool* ok) {
  auto& pages = Ahead().pages;
  for (size_t i = 0; i < pages.size(); ++i) {
    PageAhead& p = pages[i];
    if (p.owner != fb || p.key != k || p.page != n) continue;
    std::memcpy(image, p.bytes.data(), p.bytes.size());
    *ok = AcceptKeyPage(fb, k, image, p.got);
    pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(i));
    // The walk went where the read-ahead foresaw: the next one reaches
    // further.
    int& window = WindowOf(fb, k);
    window = window * 2 + 1 > kMostPagesAhead ? kMostPagesAhead : window * 2 + 1;
    return true;
  }
  return false;
}

// Page n and the hinted pages after it in one request to the file server;
// n into image (ReadKeyPage's outcome), the rest kept aside. A file server
// that failed the request as a whole fails the fetch (ok false, the status
// set), as a read of n alone would fail. False when nothing was hinted, or
// n alone was not read (nothing changed, no status set): the caller reads n
// alone.
bool ReadWithFollowing(FileBlock* fb, int k, PageRef n, uint8_t* image, bool* ok) {
  ReadAhead& a = Ahead();
  const bool hinted = a.hintCount > 0 && a.hintOwner == fb && a.hintKey == k && a.hintNext == n;
  const int count = a.hintCount;
  a.hintCount = 0;
  if (!hinted || n <= 0 || !platform::DosOnFileServer(fb->index.handle)) return false;
  const uint16_t size = KeyPageBytes(fb, k);
  if (size == 0) return false;
  const auto key = static_cast<uint16_t>(k);
  std::vector<PageRef> pages{n};
  const int window = WindowOf(fb, k);
  for (int i = 0; i < count && static_cast<int>(pages.size()) <= window; ++i) {
    const PageRef p = a.following[i];
    if (p <= 0 || Cached(fb, key, p)) continue;
    bool kept = false;
    for (const auto& q : a.pages) kept = kept || (q.owner == fb && q.key == k && q.page == p);
    if (!kept) pages.push_back(p);
  }
  if (pages.size() == 1) return false;
  std::vector<std::vector<uint8_t>> bytes(pages.size(), std::vector<uint8_t>(kMaxPageImage, 0));
  std::vector<platform::LockedRead> reads(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    reads[i].pos = PagePosition(fb, k, pages[i]);
    reads[i].buf = bytes[i].data();
    reads[i].count = size;
  }
  if (!LockedReadsDosFile(fb->index, reads.data(), reads.size())) {
    *ok = false;
    return true;
  }
  if (reads[0].error != 0) return false;
  for (size_t i = 1; i < pages.size(); ++i) {
    if (reads[i].error != 0) continue;
    a.pages.push_back(PageAhead{fb, k, pages[i], static_cast<uint16_t>(reads[i].done), std::move(bytes[i])});
  }
  if (a.pages.size() > kMostPagesKept)
    a.pages.erase(a.pages.begin(), a.pages.begin() + static_cast<std::ptrdiff_t>(a.pages.size() - kMostPagesKept));
  std::memcpy(image, bytes[0].data(), kMaxPageImage);
  *ok = AcceptKeyPage(fb, k, image, static_cast<uint16_t>(reads[0].done));
  return true;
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
  Ahead().pages.clear();
  Ahead().windows.clear();
  Ahead().hintCount = 0;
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

void HintFollowingPages(FileBlock* fb, int k, PageRef next, const PageRef* following, int count) {
  ReadAhead& a = Ahead();
  a.hintOwner = fb;
  a.hintKey = k;
  a.hintNext = next;
  a.hintCount = count < kMostPagesAhead ? count : kMostPagesAhead;
  for (int i = 0; i < a.hintCount; ++i) a.following[i] = following[i];
}

int PagesReadAhead(const FileBlock* fb) {
  int n = 0;
  for (const auto& p : Ahead().pages) n += p.owner == fb;
  return n;
}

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
  // A hint is for the fetch that follows it alone.
  if (hit) Ahead().hintCount = 0;
  if (!hit) {
    hit = Engine.pageRing;
    hit->owner = nullptr;
    bool ok = false;
    const bool ahead = TakeAhead(fb, k, n, hit->buffer->image, &ok) || ReadWithFollowing(fb, k, n, hit->buffer->image, &ok);
    if (ahead ? !ok : !ReadKeyPage(fb, k, n, hit->buffer->image)) return nullptr;
    hit->owner = fb;
    hit->key = key;
    hit->page = n;
  }
  MakeMostRecent(hit);
  return hit->buffer->image;
}

void ReleaseFileBlockBuffers(FileBlock* fb) {
  DropAhead(fb, 0);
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
  DropAhead(fb, 0);
  BufferEntry* e = Engine.pageRing;
  for (uint16_t i = 0; i < Engine.pageEntryCount; ++i, e = e->newer) {
    if (e->owner == fb) e->owner = nullptr;
  }
}

void DropKeyBuffers(FileBlock* fb, int k) {
  if (k != 0) DropAhead(fb, k);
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
