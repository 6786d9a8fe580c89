// The page buffer cache: one pool of 8 buffers shared by all open fileblocks
// and keys, replaced in least-recently-used order. Buffers hold clean,
// unpacked copies of index pages and are never written back.
#pragma once

#include <cstdint>

#include "isam/fileblock.h"

namespace qelmarn::isam {

constexpr int kPageBufferCount = 8;

// Creates the pool (once, by InitIsam; a pool that exists is released
// first); fails with 10000, leaving no buffer allocated.
bool CreatePagePool();
void ReleasePagePool();
bool PagePoolExists();

// Page N of key k of fb, unpacked. The pointer stays valid only until the
// next fetch. On failure returns null with the status set; a page whose
// shape cannot be right (item count outside 1..62, a key length byte above
// the key's length, a negative child reference, a page number below 1) fails
// with 10025 and is not kept; a key number outside 1..n fails with 10164.
// The page is read as ReadKeyPage (indexfile.h) reads it.
const uint8_t* FetchPage(FileBlock* fb, int k, PageRef n);

// Read-ahead of key pages on a file server. A walk that is about to fetch
// page next of key k names the pages that will follow it (the next children
// of the page it leaves, in the walk's direction); when that fetch misses,
// next and up to a window of the following pages are read together in one
// request, and the following ones are kept aside until fetched. The window
// starts small and grows while the pages kept aside are used, so that a
// single PgDn reads little and a long walk reads many pages at once. Pages
// kept aside are what the cache's buffers are: clean copies read under a
// read lock, dropped with the buffers of their key (a change of another
// station, a replay, the close), and judged as ReadKeyPage judges a page
// when they are taken up. The hint is used by the next fetch only.
constexpr int kMostPagesAhead = 31;
void HintFollowingPages(FileBlock* fb, int k, PageRef next, const PageRef* following, int count);
// Pages of fb kept aside by the read-ahead (for tests and benchmarks).
int PagesReadAhead(const FileBlock* fb);

// Frees the buffers of fb and moves them to the least recently used end.
void ReleaseFileBlockBuffers(FileBlock* fb);
// Frees the buffers of fb (or of its key k) without reordering.
void DropFileBlockBuffers(FileBlock* fb);
void DropKeyBuffers(FileBlock* fb, int k);
// The least recently used buffer for staging a page during a save log
// replay: whatever page it held is dropped, it holds none afterwards, and the
// ring order does not change. Room for kMaxPageImage bytes; null without a
// pool.
uint8_t* BorrowLruBuffer();

// The array of key descriptors 1..n of fb, default-initialised (10030 on
// failure, 10060 for n outside 0..10); the free sets fb->keys to null.
bool AllocateKeyDescriptors(FileBlock* fb, int n);
void FreeKeyDescriptors(FileBlock* fb);

}  // namespace qelmarn::isam
