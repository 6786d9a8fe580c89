// The data file of a fileblock: fixed-length record slots after a header
// slot. The header is read when a fileblock opens (and when another station
// changed it) and written back when a single-user fileblock closes.
#pragma once

#include <cstdint>

#include "isam/fileblock.h"

namespace qelmarn::isam {

// Size of the header at the start of slot 0.
constexpr uint32_t kDataHeaderSize = 21;
// Longest record slot accepted; a longer one cannot come from a real file.
constexpr int32_t kMaxRecordLength = 65520;

// Reads the 21 header bytes into descriptor 0 and the key count; indexState
// receives byte 20. On failure nothing is copied.
bool ReadDataHeader(FileBlock* fb, uint8_t* indexState);
// Writes descriptor 0, the key count (sign-extended) and index state 0.
bool WriteDataHeader(FileBlock* fb);
// Whether a header can describe a real data file: record length 4..65520,
// no negative count, no more deleted records than slots.
bool DataHeaderPlausible(const DataHeader& h);
// Unmaps the data file's record map (close, failed open).
void DropRecordMap(FileBlock* fb);
// File offset of a record slot, computed without overflow.
inline int64_t RecordPosition(const FileBlock* fb, RecordRef ref) {
  return static_cast<int64_t>(ref) * fb->header.recLen;
}

}  // namespace qelmarn::isam
