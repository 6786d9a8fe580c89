// The station area of the DIA file: the slots of the stations, the clean
// mark before them, and the bytes whose locks stand for the open lock and
// the station numbers. Their layout: docs/FORMAT.md, "The DIA file" and
// "Locks".
#include "isam/stations.h"

#include "isam/bytes.h"
#include "isam/engine.h"
#include "isam/netlock.h"

#include <cstring>

namespace qelmarn::isam {

bool StationsHoldDia(const DosFile& dia, bool& held) {
  // The station numbers 1..250 are the bytes 2147483397..2147483646.
  const int64_t numbers = StationNumberByte(kMsNetStations);
  held = false;
  if (!TestLockDosFile(dia, numbers, kMsNetStations, held)) return false;
  if (held) return true;
  return TestLockDosFile(dia, kOpenLockByte, 1, held);
}

bool WriteStationArea(FileBlock* fb) {
  const uint16_t b = fb->net->slotSize;
  const uint16_t own = fb->net->stationNumber;
  const int total = Engine.MaxStations() + 1;
  const int perPiece = 513 / b;
  // One piece: the word 2000 and at most 513 bytes of slots.
  uint8_t piece[2 + 513];
  for (int first = 0; first < total; first += perPiece) {
    int last = first + perPiece < total ? first + perPiece : total;
    size_t at = 0;
    if (first == 0) {
      piece[0] = static_cast<uint8_t>(kDiaCleanMark & 0xFF);
      piece[1] = static_cast<uint8_t>(kDiaCleanMark >> 8);
      at = 2;
    }
    for (int s = first; s < last; ++s) {
      uint8_t fill = (s == 0 || s == own) ? 0x00 : 0xFF;
      std::memset(piece + at, fill, b);
      at += b;
    }
    int64_t pos = first == 0 ? 1 : StationSlotOffset(b, static_cast<uint16_t>(first));
    if (!WriteBlock(fb->dia, pos, static_cast<uint32_t>(at), piece)) return false;
  }
  return true;
}

bool ReadOwnSlot(FileBlock* fb, uint8_t* bitmap, bool& clean) {
  uint8_t head[3];
  clean = false;
  if (!ReadBlock(fb->dia, 0, 3, head)) return false;
  clean = Get16(head + 1) == kDiaCleanMark;
  if (!clean) return true;
  return ReadBlock(fb->dia, StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize, bitmap);
}

bool ClearOwnSlot(FileBlock* fb) {
  uint8_t zeros[kMaxSlotSize] = {};
  return WriteBlock(fb->dia, StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize, zeros);
}

}  // namespace qelmarn::isam
