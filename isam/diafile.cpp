// The DIA file. Its layout, states and lock targets: docs/FORMAT.md, "The
// DIA file" and "Locks". In short: a marker byte (this engine writes 0), the
// word 2000 at offset 1 while no save log is present, then the station area
// of (MaxStations + 1) slots of B bytes; 1 byte long is fresh, the station
// area's length with 2000 at offset 1 is clean, anything else needs a replay.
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

bool DiaCarriesSaveLog(const DosFile& dia, bool& log) {
  log = false;
  int64_t size = 0;
  if (!DosFileSize(dia, size)) return false;
  // A log cut off inside its first record word holds nothing to apply.
  if (size < 3) return true;
  uint8_t word[2];
  if (!ReadBlock(dia, 1, 2, word)) return false;
  log = Get16(word) != kDiaCleanMark;
  return true;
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
