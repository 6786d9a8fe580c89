// The key table: default bindings, matching, reading a command, binding.
#include "browser/keytable.h"

#include "platform/console/keyboard.h"

namespace qelmarn::browse {

namespace {

using namespace BrowseCmd;

// One key word as key bytes; returns their number.
int KeyBytes(uint16_t key, uint8_t* out) {
  // A nonzero low byte is the whole key; a zero low byte marks an extended key, whose high byte
  // follows the zero. Up, 0x4800, becomes 0, 72.
  uint8_t ascii = static_cast<uint8_t>(key & 0xFF);
  if (ascii != 0) {
    out[0] = ascii;
    return 1;
  }
  out[0] = 0;
  out[1] = static_cast<uint8_t>(key >> 8);
  return 2;
}

}  // namespace

// Each entry is a length byte, the key bytes and the command, the length counting all that follows
// it: 3, 0, 72, LineUp. Bytes after the last entry are zero, and a zero length ends the scan.
const BrowseKeyArray kDefaultBrowseKeyArray = {
    17,
    {'b', 'r', 'o', 'w', 's', 'e', 'r', ' ', 'k', 'e', 'y', ' ', 'a', 'r', 'r', 'a', 'y'},
    {
        3, 0, 0, Leave,          // Ctrl-Break
        3, 0, 59, Help,          // F1
        3, 0, 71, FirstPage,     // Home
        3, 0, 72, LineUp,        // Up
        3, 0, 73, PageUp,        // PgUp
        3, 0, 75, ShiftLeft,     // Left
        3, 0, 77, ShiftRight,    // Right
        3, 0, 79, LastPage,      // End
        3, 0, 80, LineDown,      // Down
        3, 0, 81, PageDown,      // PgDn
        3, 0, 118, LastPage,     // Ctrl-PgDn
        3, 0, 132, FirstPage,    // Ctrl-PgUp
        2, 3, PageDown,          // Ctrl-C
        2, 4, ShiftRight,        // Ctrl-D
        2, 5, LineUp,            // Ctrl-E
        2, 13, Select,           // Enter
        2, 18, PageUp,           // Ctrl-R
        2, 19, ShiftLeft,        // Ctrl-S
        2, 23, LineUp,           // Ctrl-W
        2, 24, LineDown,         // Ctrl-X
        2, 26, LineDown,         // Ctrl-Z
        2, 27, Leave,            // Esc
        2, 43, Refresh,          // +
        3, 17, 3, LastPage,      // Ctrl-Q Ctrl-C
        3, 17, 18, FirstPage,    // Ctrl-Q Ctrl-R
        3, 0, 239, MouseClick,   // mouse pseudo-keys
        3, 0, 238, Leave,
        3, 0, 237, Help,
    },
    0,
};

// The working copy that rebinding changes; the default stays const.
BrowseKeyArray BrowseKeyBlock = kDefaultBrowseKeyArray;
uint8_t (&BrowseKeyTable)[kBrowseKeyTableSize] = BrowseKeyBlock.table;

// The first entry that agrees over the shorter of the two sequences decides. kIncompleteMatch
// therefore also covers keys that run past a bound entry, which BindKeySequence relies on to
// refuse them.
int MatchKeySequence(const uint8_t* table, int tableSize, const uint8_t* keys, int count,
                     uint8_t& command, int& position) {
  command = 0;
  int pos = 0;
  while (pos < tableSize) {
    int len = table[pos];
    // pos + len is the index of the command byte, so an entry cut off by the table's end is never
    // read.
    if (len == 0 || pos + len >= tableSize) break;
    int n = count < len - 1 ? count : len - 1;
    bool agree = true;
    for (int i = 0; i < n && agree; ++i) agree = table[pos + 1 + i] == keys[i];
    if (agree) {
      position = pos;
      if (len - 1 == count) {
        command = table[pos + len];
        return kCompleteMatch;
      }
      return kIncompleteMatch;
    }
    pos += len + 1;
  }
  return kNoMatch;
}

BrowseCommand ReadBrowseCommand(const uint8_t* table, int tableSize, KeyReaderProc reader,
                                uint16_t& lastKey) {
  if (reader == nullptr) reader = platform::ReadKeyWord;
  uint8_t seq[kMaxKeySequenceBytes];
  int n = 0;
  for (;;) {
    uint16_t key = reader();
    lastKey = key;
    uint8_t ascii = static_cast<uint8_t>(key & 0xFF);
    if (ascii == 0) {
      seq[n++] = 0;
      seq[n++] = static_cast<uint8_t>(key >> 8);
    } else {
      // From the second key on, a letter counts as its control code: after Ctrl-Q, 'c' (99)
      // becomes 67, then 3, and matches Ctrl-Q Ctrl-C. A first key is left alone so that plain
      // letters can still come back as Character.
      if (n > 0 && CtrlLetterMapping) {
        if (ascii >= 'a' && ascii <= 'z') ascii = static_cast<uint8_t>(ascii - 32);
        if (ascii >= 65 && ascii <= 95) ascii = static_cast<uint8_t>(ascii - 64);
      }
      seq[n++] = ascii;
    }
    uint8_t command = 0;
    int position = 0;
    int r = MatchKeySequence(table, tableSize, seq, n, command, position);
    if (r == kCompleteMatch) return command;
    if (r == kNoMatch) return (n == 1 && seq[0] >= 32 && seq[0] != 127) ? Character : None;
    // The next key may add two bytes, so room for both must be left.
    if (n + 2 > kMaxKeySequenceBytes) return None;
  }
}

bool BindKeySequence(uint8_t* table, int tableSize, BrowseCommand command, int keyCount,
                     uint16_t key1, uint16_t key2) {
  if (keyCount != 1 && keyCount != 2) return false;
  uint8_t keys[4];
  int n = KeyBytes(key1, keys);
  if (keyCount == 2) n += KeyBytes(key2, keys + n);

  uint8_t bound = 0;
  int position = 0;
  int r = MatchKeySequence(table, tableSize, keys, n, bound, position);
  if (r == kCompleteMatch) {
    // Unbinding keeps the length byte, so the entries behind it are still reached: Esc becomes 2,
    // 255, 0, a slot that can be reused.
    if (command == 0)
      for (int i = 0; i < n; ++i) table[position + 1 + i] = 255;
    table[position + n + 1] = command;
    return true;
  }
  // One sequence begins with the other, so whichever entry came first would hide the second.
  if (r == kIncompleteMatch) return false;

  // A free slot of the same length, else the end of the table.
  int pos = 0;
  int slot = -1;
  while (pos < tableSize) {
    int len = table[pos];
    if (len == 0 || pos + len >= tableSize) break;
    // Entries are packed, so only an equal length can be reused without moving the start of the
    // next one.
    if (len == n + 1 && table[pos + len] == 0) {
      slot = pos;
      break;
    }
    pos += len + 1;
  }
  bool appending = slot < 0;
  if (appending) slot = pos;
  // An entry takes the length byte, n key bytes and the command, so 4 bytes for one extended key.
  if (tableSize - slot < n + 2) return false;
  table[slot] = static_cast<uint8_t>(n + 1);
  for (int i = 0; i < n; ++i) table[slot + 1 + i] = keys[i];
  table[slot + n + 1] = command;
  if (appending && slot + n + 2 < tableSize) table[slot + n + 2] = 0;  // keep the end marked
  return true;
}

// Changes the table the browse loop reads, so a new binding applies from the next command read.
bool AddBrowseCommand(BrowseCommand command, int keyCount, uint16_t key1, uint16_t key2) {
  return BindKeySequence(BrowseKeyTable, kBrowseKeyTableSize, command, keyCount, key1, key2);
}

}  // namespace qelmarn::browse
