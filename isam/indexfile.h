// The index file of a fileblock: one B-tree per key. Every key k owns a slot
// of PS(k) bytes in every index record; record 0 holds the key headers, and
// record N the page N of every key. This module reads and writes key headers,
// sets up the key layout when a fileblock opens, and packs and unpacks pages.
//
// Pages in memory are unpacked: every item takes 39 bytes (RecordRef, child
// PageRef, length byte and room for 30 key characters), item i at
// 6 + 39 * (i - 1); the item count and left child keep offsets 0 and 2.
#pragma once

#include <cstdint>

#include "isam/fileblock.h"

namespace qelmarn::isam {

constexpr uint32_t kKeyHeaderSize = 26;
constexpr uint32_t kUnpackedItemSize = 39;
constexpr uint32_t kMaxPageImage = 6 + kMaxItemsPerPage * kUnpackedItemSize;  // 2424
// KeyResync of every key when its fileblock opens.
constexpr bool kDefaultKeyResync = true;

// Room for index record 0 with the most keys of the largest pages.
constexpr uint16_t kHeaderRecordRoom = kMaxKeys * kMaxPageImage;

// Reads key k's header into its descriptor (offsets 0, 4, 8, 12, 16, 20, 22).
bool ReadKeyHeader(FileBlock* fb, int k);
// Reads the headers of the keys k with which[k] (which[1..keyCount]) in one
// transfer, from the first of them to the end of the last; a file that ends
// before that fails with 10070.
bool ReadKeyHeaders(FileBlock* fb, const bool* which);
// Writes key k's header from its descriptor; clears nothing.
bool WriteKeyHeader(FileBlock* fb, int k);
// Sets up O(k), the key headers and L(k) for keys 1..n; R becomes the index
// record length. Fails with 10120 or 10121 (or a read error), and with 10010
// when a header holds a negative root, first free page, free count or page
// slot count.
bool SetUpKeyLayout(FileBlock* fb);
// File offset of page N of key k: N * R + O(k), without overflow.
int64_t PagePosition(const FileBlock* fb, int k, PageRef n);

// Unpacks a page image read from disk in place (items of L + 9 bytes become
// 39 bytes), and the reverse.
void UnpackPage(uint8_t* image, int keyLength);
void PackPage(uint8_t* image, int keyLength);

// Reads page N of key k into image (room for kMaxPageImage bytes) and
// unpacks it. A page that ends the file right after its items is whole; a
// shorter read fails with 10070. A page whose shape cannot be right (item
// count outside 1..62, a key length byte above L, a negative child) fails
// with 10025, as does N <= 0.
bool ReadKeyPage(FileBlock* fb, int k, PageRef n, uint8_t* image);
// The bytes a page of key k takes on disk (PS); 0 for an unusable key length.
uint16_t KeyPageBytes(const FileBlock* fb, int k);
// The second half of ReadKeyPage: got bytes of a page of key k read from the
// file into image are judged and unpacked as ReadKeyPage judges them.
bool AcceptKeyPage(FileBlock* fb, int k, uint8_t* image, uint16_t got);

// Accessors of an unpacked page image.
uint16_t PageItemCount(const uint8_t* image);
PageRef PageLeftChild(const uint8_t* image);
const uint8_t* PageItem(const uint8_t* image, int i);  // i is 1-based
RecordRef ItemRef(const uint8_t* item);
PageRef ItemChild(const uint8_t* item);
uint8_t ItemKeyLength(const uint8_t* item);
const uint8_t* ItemKeyBytes(const uint8_t* item);

// Puts page N of key k on the key's free list; marks the header dirty.
bool FreeKeySlot(FileBlock* fb, int k, PageRef n);

}  // namespace qelmarn::isam
