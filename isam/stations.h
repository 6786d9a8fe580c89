// The station area of a fileblock's DIA file: one change bitmap per station,
// through which a station learns what other stations changed. Bit 0 of a
// bitmap stands for the data file header, bit k (1..n) for key k, bit n + 1
// for "some change was recorded since this station last looked".
#pragma once

#include <cstdint>

#include "isam/diafile.h"
#include "isam/dosfile.h"
#include "isam/fileblock.h"

namespace qelmarn::isam {

// The slot size B and the clean mark are those of diafile.h.
// Offset of station s's slot.
inline int64_t StationSlotOffset(uint16_t slotSize, uint16_t s) { return 3 + int64_t{s} * slotSize; }
// The byte whose lock is station s's claim on its number, far beyond the file.
inline int64_t StationNumberByte(uint16_t s) { return int64_t{2147483647} - s; }
constexpr int64_t kOpenLockByte = 3;
// The largest bitmap: n = 10 keys need 12 bits.
constexpr int kMaxSlotSize = 2;

inline bool BitmapBit(const uint8_t* bitmap, int i) { return (bitmap[i / 8] >> (i % 8)) & 1; }

// Whether a network station has the fileblock open, or is opening it:
// another open of the DIA file holds a lock on a station number byte or on
// the open lock. Nothing is locked. A failed test leaves its code.
bool StationsHoldDia(const DosFile& dia, bool& held);

// Makes the DIA file clean and marks every other station as having to reload
// everything: the word 2000 at offset 1, this station's slot zero, every other
// station's slot all ones. Written in pieces of at most 513 div B slots. The
// caller holds the locks of all other slots.
bool WriteStationArea(FileBlock* fb);
// Reads the first 3 bytes; clean := the word at offset 1 is 2000; when clean,
// reads this station's slot into bitmap (slotSize bytes).
bool ReadOwnSlot(FileBlock* fb, uint8_t* bitmap, bool& clean);
// Writes this station's slot as zero bytes.
bool ClearOwnSlot(FileBlock* fb);

}  // namespace qelmarn::isam
