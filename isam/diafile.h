// The coordination file (DIA) of a fileblock: the save log a program that
// updates the fileblock may leave, and in network mode one change bitmap per
// station. This module tells the state of the file, creates it and cuts a
// replayed save log off it. The byte layout: docs/FORMAT.md, "The DIA file".
#pragma once

#include <cstdint>

#include "isam/dosfile.h"
#include "isam/fileblock.h"

namespace qelmarn::isam {

// The word at offset 1 of a DIA file that carries no save log.
constexpr uint16_t kDiaCleanMark = 2000;

enum class DiaState {
  kFresh,        // the marker byte alone
  kClean,        // the station area of this engine's mode, no save log
  kNeedsReplay,  // a save log, or written for other stations or keys
};

// Slot size B of a fileblock with n keys: ((n + 1) div 8) + 1 bytes, just
// enough for the n + 2 bits of a change bitmap.
uint16_t DiaSlotSize(int keyCount);
// Length of a clean DIA file in the engine's network mode:
// 3 + (MaxStations + 1) * B.
int64_t ExpectedDiaLength(int keyCount);

// The state of an open DIA file. A failed size or read leaves the code in
// the status and gives kNeedsReplay.
DiaState DiaFileState(const DosFile& dia, int keyCount);
inline DiaState DiaFileState(const FileBlock* fb) { return DiaFileState(fb->dia, fb->keyCount); }

// Whether an open DIA file carries a save log: longer than its marker byte
// and the two bytes after it, with a word other than the clean mark at
// offset 1. A clean station area of any mode carries none. A failed size or
// read leaves the code in the status and returns false.
bool DiaCarriesSaveLog(const DosFile& dia, bool& log);

// Creates the DIA file at dia's path as a fresh file (one marker byte) and
// closes it again.
bool CreateDiaFile(DosFile& dia);

// Cuts the DIA file to its marker byte (a write of 0 bytes at offset 1),
// leaving it fresh; then flushes it when the fileblock is not shared or the
// engine runs single-user. A failure leaves its code in the status.
bool ResetSaveLog(FileBlock* fb);

}  // namespace qelmarn::isam
