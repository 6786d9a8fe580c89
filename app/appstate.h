// AppState: the application's global state, one instance (App) from start to
// end: the network mode, the fileblock and where it lies, the list's current
// entry and order, the browser's last command, the row cache of the list and
// the five screen attributes chosen at start.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "isam/keystring.h"

namespace qelmarn::app {

// What one list row was last painted with (1 to 20).
struct RowCacheEntry {
  isam::RecordRef ref = -2;  // -2 never equals a row's reference: the row is painted
  int16_t shift = 0;
  bool highlighted = false;
};
constexpr int kListRows = 20;

// The screen attributes (DOS attribute bytes) of the colour and the
// monochrome sets.
struct ScreenColours {
  uint8_t NormalAttr;
  uint8_t HighlightAttr;
  uint8_t ColumnHeadAttr;
  uint8_t DetailAttr;
  uint8_t FrameAttr;
};
constexpr ScreenColours kColourSet{0x1E, 0x3E, 0x4E, 0x17, 0x1F};
constexpr ScreenColours kMonoSet{0x07, 0x70, 0x0F, 0x07, 0x0F};

struct AppState {
  uint8_t NetMode = isam::kNetSingleUser;  // 0 single-user, 1 NetWare, 2 MS-Net
  std::string DatabasePath;          // FileDirectory + "allfiles", at most 192
  isam::FileBlock* fileblock = nullptr;
  uint8_t RecordBuffer[catalogue::kRecordBufferSize] = {};
  isam::RecordRef CurrentRef = 0;
  int16_t CurrentKeyNr = 1;          // 1 by file name, 2 by area
  isam::KeyString CurrentKey;
  uint8_t Command = 0;              // the browser's last command
  bool LockBlocked = false;          // the last LockPrompt met a lock
  RowCacheEntry RowCache[kListRows];
  int16_t ListCursorRow = 0;
  int16_t ListShift = 0;

  uint8_t NormalAttr = kColourSet.NormalAttr;
  uint8_t HighlightAttr = kColourSet.HighlightAttr;
  uint8_t ColumnHeadAttr = kColourSet.ColumnHeadAttr;
  uint8_t DetailAttr = kColourSet.DetailAttr;
  uint8_t FrameAttr = kColourSet.FrameAttr;
};

extern AppState App;

// Chooses the colour set when the screen layer started in colour text mode
// (low byte 3), the monochrome set otherwise.
void ChooseColours();

}  // namespace qelmarn::app
