// Key search and navigation. Each key of an open fileblock has one current
// position: the path from the root page to the current item (KeyPath, at
// most 8 pages deep) and its depth d; d = 0 means no current item (before
// the first and after the last at once). Entry i < d of the path tells which
// child the path follows (0 = the left child, j = the child of item j); the
// last entry is the current item, which may lie in an inner page.
//
// Every page is fetched through the page buffer cache and only the image of
// the latest fetch is used. A tree that would lead deeper than 8 pages, or
// back to a page already on the path, is damaged (10025).
#include <cstring>

#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/netlock.h"
#include "isam/pagecache.h"

namespace qelmarn::isam {

namespace {

constexpr uint16_t kNavigationFlags = kNeedsReadLock | kKeyNumberGiven;

// The entry flags of an operation on key k. A number that does not fit the
// flags' key byte is passed as 0 so that the entry check refuses it.
uint16_t KeyFlags(uint16_t base, int k) {
  return static_cast<uint16_t>(base | (k >= 1 && k <= 0xFF ? k : 0));
}

int SearchLength(const KeyString& s) { return s.len > kMaxKeyLength ? kMaxKeyLength : s.len; }

// Order of (key, RecordRef) against an item: key bytes first; on a key that
// allows duplicates equal keys are told apart by their RecordRefs.
int CompareWithItem(const KeyDescriptor& kd, const KeyString& s, RecordRef r, const uint8_t* item) {
  int c = CompareKeyBytes(s.ch, SearchLength(s), ItemKeyBytes(item), ItemKeyLength(item));
  if (c != 0 || !kd.duplicates) return c;
  RecordRef ir = ItemRef(item);
  return r < ir ? -1 : (r > ir ? 1 : 0);
}

void CopyItem(const uint8_t* item, RecordRef& ref, KeyString& key) {
  ref = ItemRef(item);
  key.len = ItemKeyLength(item);  // at most L <= 30: checked when the page was read
  std::memcpy(key.ch, ItemKeyBytes(item), key.len);
}

PageRef ChildAt(const uint8_t* image, int index) {
  return index == 0 ? PageLeftChild(image) : ItemChild(PageItem(image, index));
}

bool Damaged() {
  SetIsamError(kIndexPageDamaged);
  return false;
}

// Before the fetch of child p of a page (image, its child index) on the way
// down: the children after it in the walk's direction are named for the
// read-ahead (pagecache.h), the pages a walk goes on to.
void HintSiblings(FileBlock* fb, int k, PageRef p, const uint8_t* image, int index, bool forward) {
  PageRef following[kMostPagesAhead];
  int n = 0;
  const int count = PageItemCount(image);
  if (forward) {
    for (int i = index + 1; i <= count && n < kMostPagesAhead; ++i) following[n++] = ChildAt(image, i);
  } else {
    for (int i = index - 1; i >= 0 && n < kMostPagesAhead; --i) following[n++] = ChildAt(image, i);
  }
  if (n > 0) HintFollowingPages(fb, k, p, following, n);
}

// Whether the path, d entries long, may take page p as its next entry.
bool MayDescend(const KeyDescriptor& kd, int d, PageRef p) {
  if (d >= kMaxTreeDepth) return false;
  for (int i = 1; i <= d; ++i) {
    if (kd.path[i].page == p) return false;
  }
  return true;
}

// Builds the path to (s, r): on an equal item that item is current and r
// receives its RecordRef; otherwise the position rests on the greatest item
// smaller than (s, r), or d = 0. Returns false (status set, position not
// valid) on a read error or a damaged tree; a miss sets no error.
bool SearchPath(FileBlock* fb, int k, const KeyString& s, RecordRef& r, bool& found) {
  KeyDescriptor& kd = fb->keys[k];
  kd.positionValid = false;
  kd.pathDepth = 0;
  found = false;
  int d = 0;
  PageRef p = kd.root;
  while (p != 0 && !found) {
    if (!MayDescend(kd, d, p)) return Damaged();
    ++d;
    kd.path[d].page = p;
    const uint8_t* image = FetchPage(fb, k, p);
    if (!image) return false;
    int lo = 1, hi = PageItemCount(image), mid = 0;
    do {
      mid = (lo + hi) / 2;
      int c = CompareWithItem(kd, s, r, PageItem(image, mid));
      if (c <= 0) hi = mid - 1;
      if (c >= 0) lo = mid + 1;
      if (c == 0) found = true;
    } while (hi >= lo);
    if (found) {
      r = ItemRef(PageItem(image, mid));
      kd.path[d].index = static_cast<uint8_t>(mid);
    } else {
      kd.path[d].index = static_cast<uint8_t>(hi);
      p = ChildAt(image, hi);
    }
  }
  if (!found) {
    while (d > 0 && kd.path[d].index == 0) --d;
  }
  kd.pathDepth = static_cast<uint8_t>(d);
  kd.positionValid = true;
  return true;
}

// One step forward from a usable position: the item after it, or 10250 and
// the position reset.
void StepNext(FileBlock* fb, int k, RecordRef& ref, KeyString& key) {
  KeyDescriptor& kd = fb->keys[k];
  kd.positionValid = false;
  int d = kd.pathDepth;
  kd.pathDepth = 0;
  const uint8_t* image = nullptr;
  PageRef p = kd.root;
  if (d > 0) {
    image = FetchPage(fb, k, kd.path[d].page);
    if (!image) return;
    if (kd.path[d].index > PageItemCount(image)) {
      Damaged();
      return;
    }
    p = ChildAt(image, kd.path[d].index);
  }
  // Down to the leftmost leaf below.
  int parentIndex = d > 0 ? kd.path[d].index : 0;
  while (p != 0) {
    if (!MayDescend(kd, d, p)) {
      Damaged();
      return;
    }
    if (image) HintSiblings(fb, k, p, image, parentIndex, true);
    parentIndex = 0;
    ++d;
    kd.path[d] = KeyPathEntry{p, 0};
    image = FetchPage(fb, k, p);
    if (!image) return;
    p = PageLeftChild(image);
  }
  if (d > 0) {
    // Up past the pages whose last item was passed.
    while (d > 1 && kd.path[d].index == PageItemCount(image)) {
      --d;
      image = FetchPage(fb, k, kd.path[d].page);
      if (!image) return;
    }
    if (kd.path[d].index < PageItemCount(image)) {
      ++kd.path[d].index;
      CopyItem(PageItem(image, kd.path[d].index), ref, key);
    } else {
      d = 0;
    }
  }
  kd.pathDepth = static_cast<uint8_t>(d);
  kd.positionValid = true;
  if (d == 0) SetIsamError(kEndOfIndex);
}

// One step back from a usable position: the item before it, or 10260 and
// the position reset.
void StepPrevious(FileBlock* fb, int k, RecordRef& ref, KeyString& key) {
  KeyDescriptor& kd = fb->keys[k];
  kd.positionValid = false;
  int d = kd.pathDepth;
  kd.pathDepth = 0;
  const uint8_t* image = nullptr;
  PageRef p = kd.root;
  if (d > 0) {
    image = FetchPage(fb, k, kd.path[d].page);
    if (!image) return;
    int index = kd.path[d].index;
    if (index < 1 || index > PageItemCount(image)) {
      Damaged();
      return;
    }
    --index;
    kd.path[d].index = static_cast<uint8_t>(index);
    p = ChildAt(image, index);
  }
  // Down to the rightmost leaf below.
  int parentIndex = d > 0 ? kd.path[d].index : 0;
  while (p != 0) {
    if (!MayDescend(kd, d, p)) {
      Damaged();
      return;
    }
    if (image) HintSiblings(fb, k, p, image, parentIndex, false);
    image = FetchPage(fb, k, p);
    if (!image) return;
    uint16_t count = PageItemCount(image);
    parentIndex = count;
    ++d;
    kd.path[d] = KeyPathEntry{p, static_cast<uint8_t>(count)};
    p = ItemChild(PageItem(image, count));
  }
  if (d > 0) {
    // Up past the pages whose left child was left.
    while (d > 1 && kd.path[d].index == 0) {
      --d;
      image = FetchPage(fb, k, kd.path[d].page);
      if (!image) return;
    }
    if (kd.path[d].index > PageItemCount(image)) {
      Damaged();
      return;
    }
    if (kd.path[d].index > 0) {
      CopyItem(PageItem(image, kd.path[d].index), ref, key);
    } else {
      d = 0;
    }
  }
  kd.pathDepth = static_cast<uint8_t>(d);
  kd.positionValid = true;
  if (d == 0) SetIsamError(kStartOfIndex);
}

void NextKey(FileBlock* fb, int k, RecordRef& ref, KeyString& key) {
  KeyDescriptor& kd = fb->keys[k];
  if (!kd.positionValid) {
    if (!kd.keyResync) {
      SetIsamError(kNextPositionLost);
      return;
    }
    // Found or not, the position now rests on the caller's entry or on the
    // entry before it.
    RecordRef r = ref;
    bool found = false;
    if (!SearchPath(fb, k, key, r, found)) return;
  }
  StepNext(fb, k, ref, key);
}

void Locate(FileBlock* fb, int k, RecordRef& ref, KeyString& key, int direction) {
  KeyDescriptor& kd = fb->keys[k];
  RecordRef r = ref;
  bool found = false;
  if (!SearchPath(fb, k, key, r, found)) return;
  if (found) {
    ref = r;
    return;
  }
  if (direction > 0) {
    StepNext(fb, k, ref, key);
  } else if (direction < 0) {
    int d = kd.pathDepth;
    if (d == 0) {
      SetIsamError(kStartOfIndex);
      return;
    }
    // The greatest entry smaller than the one asked for is the current item.
    kd.positionValid = false;
    const uint8_t* image = FetchPage(fb, k, kd.path[d].page);
    if (!image) return;
    int index = kd.path[d].index;
    if (index < 1 || index > PageItemCount(image)) {
      Damaged();
      return;
    }
    CopyItem(PageItem(image, index), ref, key);
    kd.positionValid = true;
  } else {
    SetIsamError(kEntryNotFound);
  }
}

void PreviousKey(FileBlock* fb, int k, RecordRef& ref, KeyString& key) {
  KeyDescriptor& kd = fb->keys[k];
  if (!kd.positionValid) {
    if (!kd.keyResync) {
      SetIsamError(kPreviousPositionLost);
      return;
    }
    // The caller's variables change only with the result.
    RecordRef r = ref;
    KeyString s = key;
    Locate(fb, k, r, s, 0);
    if (!IsamSuccess) {
      if (IsamError == kEntryNotFound) {
        SetIsamError(kIsamOk);
        Locate(fb, k, ref, key, -1);
      }
      return;
    }
  }
  StepPrevious(fb, k, ref, key);
}

bool IsNavigationMiss(int code) { return code == 0 || (code >= 10200 && code <= 10299); }

}  // namespace

void ResetKeyPosition(FileBlock* fb, int keyNr) {
  IsamEnter(fb, KeyFlags(kNavigationFlags, keyNr));
  if (IsamSuccess) {
    KeyDescriptor& kd = fb->keys[keyNr];
    kd.pathDepth = 0;
    kd.positionValid = true;
  }
  IsamLeave(fb);
}

void GetNextKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key) {
  IsamEnter(fb, KeyFlags(kNavigationFlags, keyNr));
  if (IsamSuccess) NextKey(fb, keyNr, ref, key);
  IsamLeave(fb);
}

void GetPreviousKey(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key) {
  IsamEnter(fb, KeyFlags(kNavigationFlags, keyNr));
  if (IsamSuccess) PreviousKey(fb, keyNr, ref, key);
  IsamLeave(fb);
}

void FindKeyAtLeast(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key) {
  IsamEnter(fb, KeyFlags(kNavigationFlags, keyNr));
  if (IsamSuccess) {
    ref = 0;
    RecordRef r = 0;
    bool found = false;
    if (SearchPath(fb, keyNr, key, r, found)) {
      if (found) {
        ref = r;
      } else {
        StepNext(fb, keyNr, ref, key);
      }
    }
    if (!IsamSuccess && IsNavigationMiss(IsamError)) SetIsamError(kNoKeyAtLeast);
  }
  IsamLeave(fb);
}

void LocateKeyEntry(FileBlock* fb, int keyNr, RecordRef& ref, KeyString& key, int direction) {
  IsamEnter(fb, KeyFlags(kNavigationFlags, keyNr));
  if (IsamSuccess) Locate(fb, keyNr, ref, key, direction);
  IsamLeave(fb);
}

void SetKeyResync(FileBlock* fb, int keyNr, bool on) {
  IsamEnter(fb, KeyFlags(kKeyNumberGiven, keyNr));
  if (IsamSuccess) fb->keys[keyNr].keyResync = on;
  IsamLeave(fb);
}

bool GetKeyResync(FileBlock* fb, int keyNr) {
  IsamEnter(fb, KeyFlags(kKeyNumberGiven, keyNr));
  bool on = IsamSuccess && fb->keys[keyNr].keyResync;
  IsamLeave(fb);
  return on;
}

bool KeyChangedElsewhere(FileBlock* fb, int keyNr) {
  IsamEnter(fb, KeyFlags(kKeyNumberGiven, keyNr));
  bool changed = false;
  // Only a shared fileblock on which this station holds no read lock can
  // learn of another station's change; a single-user one never does.
  if (IsamSuccess && fb->net && !fb->net->readLockHeld) {
    changed = PeekChangeBit(fb, keyNr);
  }
  IsamLeave(fb);
  return changed;
}

}  // namespace qelmarn::isam
