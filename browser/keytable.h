// Browse commands and the key table that maps key sequences of one or two
// keys to them.
//
// Layout of the key array (a static block of initialised data):
//
//   offset width  content
//      0     1    17, the length of the marker
//      1    17    "browser key array"
//     18   200    the key table: entries one after the other, no gaps
//    218     1    0, so that a table filled to its last byte still ends
//
// A table entry:
//
//   offset width  content
//      0     1    L = number of key bytes + 1 (2 to 5); 0 ends the table
//      1   L-1    the key bytes: an ordinary key its ASCII code, an extended
//                 key 0 and its scan code
//      L     1    the BrowseCommand; 0 makes the entry a free slot
//
// No entry's key bytes are a prefix of another's (kept by BindKeySequence).
#pragma once

#include <cstdint>

#include "browser/settings.h"

namespace qelmarn::browse {

using BrowseCommand = uint8_t;

namespace BrowseCmd {
enum : BrowseCommand {
  None = 0,        // the keys matched nothing
  Character = 1,   // a single printable key that matched nothing
  Select = 2,
  Leave = 3,
  FirstPage = 4,
  LastPage = 5,
  ShiftLeft = 6,
  ShiftRight = 7,
  LineUp = 8,
  LineDown = 9,
  PageUp = 10,
  PageDown = 11,
  Refresh = 12,
  Help = 13,
  Rebuild = 14,
  MouseClick = 15,
  ShiftFarRight = 16,
  ShiftFarLeft = 17,
  UserCommand0 = 18,
  UserCommand9 = 27,
  CallerCommand0 = 28,
  CallerCommand1 = 29,
  CallerCommand2 = 30,
  CallerCommand3 = 31,
  CallerCommand4 = 32,
  CallerCommand5 = 33,
  CallerCommand6 = 34,
  CallerCommand7 = 35,
  CallerCommand8 = 36,
  CallerCommand9 = 37,
};
}  // namespace BrowseCmd

constexpr int kBrowseKeyTableSize = 200;
constexpr int kBrowseKeyDefaultBytes = 101;
// The reader gives up on a sequence that would grow past this many bytes.
constexpr int kMaxKeySequenceBytes = 6;

struct BrowseKeyArray {
  uint8_t markerLength;
  char marker[17];
  uint8_t table[kBrowseKeyTableSize];
  uint8_t end;
};
static_assert(sizeof(BrowseKeyArray) == 219);

// The default bindings.
extern const BrowseKeyArray kDefaultBrowseKeyArray;
// The key array in use, and its table.
extern BrowseKeyArray BrowseKeyBlock;
extern uint8_t (&BrowseKeyTable)[kBrowseKeyTableSize];

// Match results.
constexpr int kNoMatch = 0;
constexpr int kIncompleteMatch = 1;
constexpr int kCompleteMatch = 2;

// Looks up count key bytes in a table of tableSize bytes (an entry that would
// reach past it ends the walk like the terminating 0). The first entry whose
// key bytes agree with the given ones over the shorter length decides:
// complete (2) when the lengths are equal, with its command; incomplete (1)
// otherwise; position is that entry's offset. 0 when none agrees.
int MatchKeySequence(const uint8_t* table, int tableSize, const uint8_t* keys, int count,
                     uint8_t& command, int& position);

// Reads keys through reader until a command is recognised; lastKey receives
// the key word of the last key read. Keys that match nothing give None, a
// single printable key (32..255 but 127) Character. A sequence that reaches
// 5 key bytes without a decision (only possible between disabled entries)
// gives None and its keys are dropped, so no sequence passes 6 bytes.
BrowseCommand ReadBrowseCommand(const uint8_t* table, int tableSize, KeyReaderProc reader,
                                uint16_t& lastKey);

// Binds a sequence of keyCount (1 or 2) key words to command. Command 0
// disables a bound sequence (its key bytes become 255, its slot free).
// False, and the table unchanged, for another key count, a sequence that is
// the beginning of a bound one or begins with one, and a full table.
bool BindKeySequence(uint8_t* table, int tableSize, BrowseCommand command, int keyCount,
                     uint16_t key1, uint16_t key2);
// BindKeySequence on the BrowseKeyTable.
bool AddBrowseCommand(BrowseCommand command, int keyCount, uint16_t key1, uint16_t key2 = 0);

}  // namespace qelmarn::browse
