// The DIA file. Layout (little-endian), with n the number of keys and
// B = ((n + 1) div 8) + 1 the slot size:
//
//   0   uint8    marker byte; its value has no meaning (this engine writes 0)
//   1   uint16   2000 while no save log is present; otherwise the first record
//                word of the save log, which fills the file from offset 1 on
//                (its records are described in savelog.cpp)
//   3   (MaxStations + 1) * B bytes: the station area; slot s (0..MaxStations)
//                at 3 + s * B holds the change bitmap of station s. Slot 0
//                belongs to no station.
//
// Change bitmap: bit i in byte i div 8, value 1 shl (i mod 8). Bit 0 the data
// file header changed, bit k (1..n) key k's index changed, bit n + 1 some
// change was recorded since the station last looked.
//
// Lock targets (never read or written for their own sake): byte 3, the open
// lock, held while a station opens the fileblock; slot s, held by station s
// while it reads the fileblock; byte 2147483647 - s, held by the station
// owning number s from open to close.
//
// States: 1 byte long = fresh; 3 + (MaxStations + 1) * B bytes with 2000 at
// offset 1 = clean; anything else needs a replay.
#include "isam/diafile.h"

#include "isam/bytes.h"
#include "isam/engine.h"
#include "isam/status.h"

namespace qelmarn::isam {

uint16_t DiaSlotSize(int keyCount) { return static_cast<uint16_t>((keyCount + 1) / 8 + 1); }

int64_t ExpectedDiaLength(int keyCount) {
  return 3 + (int64_t{Engine.MaxStations()} + 1) * DiaSlotSize(keyCount);
}

DiaState DiaFileState(const DosFile& dia, int keyCount) {
  int64_t size = 0;
  if (!DosFileSize(dia, size)) return DiaState::kNeedsReplay;
  if (size == 1) return DiaState::kFresh;
  if (size != ExpectedDiaLength(keyCount)) return DiaState::kNeedsReplay;
  uint8_t word[2];
  if (!ReadBlock(dia, 1, 2, word)) return DiaState::kNeedsReplay;
  uint16_t mark = Get16(word);
  return mark == kDiaCleanMark ? DiaState::kClean : DiaState::kNeedsReplay;
}

bool CreateDiaFile(DosFile& dia) {
  if (!CreateDosFile(dia)) return false;
  const uint8_t marker = 0;
  if (WriteBlock(dia, 0, 1, &marker)) return CloseDosFile(dia);
  // The close runs even after a failed write; the write's failure stands.
  IsamStatusGuard keep;
  CloseDosFile(dia);
  return false;
}

bool ResetSaveLog(FileBlock* fb) {
  if (!WriteBlock(fb->dia, 1, 0, nullptr)) return false;
  if (fb->net == nullptr || Engine.SingleUser()) {
    bool flushed = false;
    if (!FlushDosFile(fb->dia, flushed)) return false;
  }
  return true;
}

}  // namespace qelmarn::isam
