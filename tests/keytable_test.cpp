// The browser's key table: default bindings, reading commands, binding.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "browser/keytable.h"
#include "browser/settings.h"
#include "platform/console/keyboard.h"

using namespace qelmarn;
using platform::KeyWord;
using platform::ScriptedKeys;
using platform::ScopedKeySource;

namespace {

// What one command read leaves behind, so a test can check not just the command but also which key
// the reader reported last and how many scripted keys it left unread.
struct Read {
  browse::BrowseCommand command;
  uint16_t lastKey;
  size_t left;
};

// Runs a single command read against the table in keys. The script gets its own source on each
// call, so leftover keys never reach the next read; Remaining() is taken while that source is
// still alive.
Read ReadFrom(const browse::BrowseKeyArray& keys, std::vector<KeyWord> script) {
  ScriptedKeys source;
  for (KeyWord k : script) source.Push(k);
  ScopedKeySource use(&source);
  uint16_t last = 0;
  browse::BrowseCommand c = browse::ReadBrowseCommand(keys.table, browse::kBrowseKeyTableSize, platform::ReadKeyWord, last);
  return {c, last, source.Remaining()};
}

// Walks the entries as the table stores them: a length byte, then that many bytes, of which the
// last is the command. The result is the offset of the zero length that ends the table, or the
// table size when entries fill it exactly. An entry of length 3 moves pos by 4.
int UsedBytes(const uint8_t* table) {
  int pos = 0;
  while (pos < browse::kBrowseKeyTableSize && table[pos] != 0) pos += table[pos] + 1;
  return pos;
}

TEST(KeyTable, BlockLayoutAndDefaults) {
  // One length byte plus the 17 marker characters put the table at offset 18.
  EXPECT_EQ(offsetof(browse::BrowseKeyArray, table), 18u);
  EXPECT_EQ(browse::kDefaultBrowseKeyArray.markerLength, 17);
  EXPECT_EQ(std::memcmp(browse::kDefaultBrowseKeyArray.marker, "browser key array", 17), 0);
  EXPECT_EQ(UsedBytes(browse::kDefaultBrowseKeyArray.table), browse::kBrowseKeyDefaultBytes);
  // The unused tail has to be zero, since the first zero length is what ends the walk.
  for (int i = browse::kBrowseKeyDefaultBytes; i < browse::kBrowseKeyTableSize; ++i) EXPECT_EQ(browse::kDefaultBrowseKeyArray.table[i], 0);
  EXPECT_EQ(browse::kDefaultBrowseKeyArray.end, 0);

  using namespace platform;
  using namespace browse::BrowseCmd;
  // A key word holds the character in its low byte and the scan code in its high byte. A low byte
  // of 0 means an extended key, told apart by the high byte alone.
  struct { KeyWord key; browse::BrowseCommand command; } cases[] = {
      {0x0000, Leave}, {kKeyF1, Help}, {kKeyHome, FirstPage}, {kKeyUp, LineUp}, {kKeyPgUp, PageUp},
      {kKeyLeft, ShiftLeft}, {kKeyRight, ShiftRight}, {kKeyEnd, LastPage}, {kKeyDown, LineDown},
      {kKeyPgDn, PageDown}, {kKeyCtrlPgDn, LastPage}, {kKeyCtrlPgUp, FirstPage}, {AsciiKey(3), PageDown},
      {AsciiKey(4), ShiftRight}, {AsciiKey(5), LineUp}, {kKeyEnter, Select}, {AsciiKey(18), PageUp},
      {AsciiKey(19), ShiftLeft}, {AsciiKey(23), LineUp}, {AsciiKey(24), LineDown}, {AsciiKey(26), LineDown},
      {kKeyEsc, Leave}, {AsciiKey('+'), Refresh}, {0xEF00, MouseClick}, {0xEE00, Leave}, {0xED00, Help},
  };
  for (const auto& c : cases) {
    Read r = ReadFrom(browse::kDefaultBrowseKeyArray, {c.key});
    EXPECT_EQ(r.command, c.command) << std::hex << c.key;
    EXPECT_EQ(r.lastKey, c.key);
  }
}

// Keys without an entry fall back on their low byte: printable ones give Character, while control
// codes, 0x7F and extended keys give None. A binding goes first, which is why '+' is Refresh in
// the defaults and not Character.
TEST(KeyTable, CharactersAndUnboundKeys) {
  using namespace browse::BrowseCmd;
  struct { KeyWord key; browse::BrowseCommand command; } cases[] = {
      {platform::AsciiKey('a'), Character}, {platform::AsciiKey(1), None}, {platform::AsciiKey(' '), Character},
      {0x0E7F, None}, {0x00C8, Character}, {0x00FF, Character}, {platform::FunctionKey(7), None},
      {platform::AsciiKey(31), None},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFrom(browse::kDefaultBrowseKeyArray, {c.key}).command, c.command) << std::hex << c.key;
}

// With the mapping on, a letter typed second counts as its control code: 'R' (0x52) and 'r' (0x72)
// both become 18. A pair that matches nothing gives None, and its second key is not tried alone:
// Down after Ctrl-Q does not move a line.
TEST(KeyTable, CtrlQSequences) {
  using namespace browse::BrowseCmd;
  using platform::AsciiKey;
  struct {
    std::vector<KeyWord> keys;
    bool mapping;
    browse::BrowseCommand command;
  } cases[] = {
      {{AsciiKey(17), AsciiKey('R')}, true, FirstPage}, {{AsciiKey(17), AsciiKey('r')}, true, FirstPage},
      {{AsciiKey(17), AsciiKey(18)}, true, FirstPage}, {{AsciiKey(17), AsciiKey('C')}, true, LastPage},
      {{AsciiKey(17), AsciiKey('c')}, true, LastPage}, {{AsciiKey(17), AsciiKey(3)}, true, LastPage},
      {{AsciiKey(17), AsciiKey('x')}, true, None}, {{AsciiKey(17), platform::kKeyDown}, true, None},
      {{AsciiKey(17), AsciiKey('R')}, false, None}, {{AsciiKey(17), AsciiKey('c')}, false, None},
      {{AsciiKey(17), AsciiKey(18)}, false, FirstPage},
  };
  for (const auto& c : cases) {
    browse::CtrlLetterMapping = c.mapping;
    std::vector<KeyWord> keys = c.keys;
    keys.push_back(platform::kKeyEnter);  // must stay unread
    Read r = ReadFrom(browse::kDefaultBrowseKeyArray, keys);
    EXPECT_EQ(r.command, c.command) << std::hex << c.keys[1] << " mapping " << c.mapping;
    // The reported key is the word as typed, 'r' and not the 18 it was matched as.
    EXPECT_EQ(r.lastKey, c.keys[1]);
    EXPECT_EQ(r.left, 1u) << "both keys consumed";
  }
  // The mapping is a global, and the Ctrl-K b check in the Binding test needs it on.
  browse::CtrlLetterMapping = true;
}

TEST(KeyTable, SequencesBetweenDisabledEntriesEndWithinSixBytes) {
  // Disabled entries of one and two key bytes (all 255): the first is a
  // prefix of nothing the user can finish once another byte follows.
  browse::BrowseKeyArray keys{};
  // Two disabled entries: length 3 with key bytes 255 255 and command 0, then length 2 with key
  // byte 255 and command 0. The closing 0 ends the table.
  const uint8_t table[] = {3, 255, 255, 0, 2, 255, 0};
  std::memcpy(keys.table, table, sizeof table);
  std::vector<KeyWord> script(9, platform::AsciiKey('a'));
  script[0] = 0x00FF;
  Read r = ReadFrom(keys, script);
  EXPECT_EQ(r.command, browse::BrowseCmd::None);
  EXPECT_EQ(r.left, 4u);  // five keys read and dropped
}

TEST(KeyTable, Binding) {
  using platform::kKeyHome;
  browse::BrowseKeyArray keys = browse::kDefaultBrowseKeyArray;
  // F2 appends a 4-byte entry.
  EXPECT_TRUE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 30, 1, 0x3C00, 0));
  // 0x3C00 has low byte 0, so it is stored as two key bytes, 0 and 60 (0x3C). The length 3 counts
  // these and the command 30 but not itself, and the last 0 is the moved end mark.
  const uint8_t f2[] = {3, 0, 60, 30, 0};
  EXPECT_EQ(std::memcmp(keys.table + 101, f2, sizeof f2), 0);
  EXPECT_EQ(ReadFrom(keys, {0x3C00}).command, 30);

  // Refused: Ctrl-Q alone (the beginning of bound pairs), Esc-x (begins with
  // the bound Esc), key counts other than 1 and 2. The table stays as it was.
  browse::BrowseKeyArray before = keys;
  // No bound sequence may begin another: the reader acts on the first full match, so the longer
  // one could never be reached.
  EXPECT_FALSE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 5, 1, 0x1011, 0));
  EXPECT_FALSE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 5, 2, 0x011B, 0x2D78));
  EXPECT_FALSE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 5, 0, 0x2D78, 0));
  EXPECT_FALSE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 5, 3, 0x2D78, 0x2D78));
  EXPECT_EQ(std::memcmp(&before, &keys, sizeof keys), 0);

  // Home to 17 replaces the command in place.
  EXPECT_TRUE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, browse::BrowseCmd::ShiftFarLeft, 1, kKeyHome, 0));
  // The Home entry occupies bytes 8 to 11, length first, so its command is byte 11.
  EXPECT_EQ(keys.table[11], browse::BrowseCmd::ShiftFarLeft);
  EXPECT_EQ(UsedBytes(keys.table), 105);
  EXPECT_EQ(ReadFrom(keys, {kKeyHome}).command, browse::BrowseCmd::ShiftFarLeft);

  // Home to 0 disables it; the next extended key takes the free slot.
  EXPECT_TRUE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 0, 1, kKeyHome, 0));
  const uint8_t disabled[] = {3, 255, 255, 0};
  // Disabling keeps the length byte, so walks still step over the slot to the entries behind it.
  EXPECT_EQ(std::memcmp(keys.table + 8, disabled, 4), 0);
  EXPECT_EQ(ReadFrom(keys, {kKeyHome}).command, browse::BrowseCmd::None);
  EXPECT_TRUE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 31, 1, 0x3D00, 0));
  const uint8_t f3[] = {3, 0, 61, 31};
  EXPECT_EQ(std::memcmp(keys.table + 8, f3, 4), 0);
  // Still 101 default bytes plus 4 for F2, because F3 needs exactly the 4 bytes Home gave up.
  EXPECT_EQ(UsedBytes(keys.table), 105);
  EXPECT_EQ(ReadFrom(keys, {0x3D00}).command, 31);
  // Two keys: Ctrl-K Ctrl-B, also typed as Ctrl-K b.
  EXPECT_TRUE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 33, 2, 0x250B, 0x3002));
  // 0x3062 is a plain 'b'; it matches the stored 2 only through the letter mapping.
  EXPECT_EQ(ReadFrom(keys, {0x250B, 0x3062}).command, 33);
}

TEST(KeyTable, AFullTableStillEnds) {
  browse::BrowseKeyArray keys = browse::kDefaultBrowseKeyArray;
  // Were the end mark not rewritten after each new entry, the next length read would be 0x5A, a
  // jump of 91 bytes.
  std::memset(keys.table + browse::kBrowseKeyDefaultBytes, 0x5A, browse::kBrowseKeyTableSize - browse::kBrowseKeyDefaultBytes);
  keys.table[browse::kBrowseKeyDefaultBytes] = 0;  // bytes behind the end are junk: binding marks the end itself
  int bound = 0;
  for (int ch = 'A'; ch <= 'z'; ++ch) {
    if (!browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 40, 1, static_cast<uint16_t>(ch), 0)) break;
    ++bound;
  }
  EXPECT_EQ(bound, 33);  // 99 free bytes, 3 per entry
  // A full table has no end mark inside it, so a walk must also stop at the table size.
  EXPECT_EQ(UsedBytes(keys.table), browse::kBrowseKeyTableSize);
  EXPECT_EQ(keys.end, 0);
  EXPECT_FALSE(browse::BindKeySequence(keys.table, browse::kBrowseKeyTableSize, 40, 1, 'z', 0));
  EXPECT_EQ(ReadFrom(keys, {'a'}).command, 40);                   // the last entry, bytes 197..199
  EXPECT_EQ(ReadFrom(keys, {'z'}).command, browse::BrowseCmd::Character); // walked to the end, no match
  EXPECT_EQ(ReadFrom(keys, {platform::FunctionKey(7)}).command, browse::BrowseCmd::None);

  // One byte short of an entry: refused.
  browse::BrowseKeyArray tight{};
  tight.table[0] = 0;
  // Binds '!' (33) to 'b' (98), leaving 2 free bytes where 3 are needed. 'z' is not among them, so
  // it cannot succeed by replacing an entry.
  for (int i = 0; i < 66; ++i)  // 66 entries of 3 bytes: 198 bytes
    ASSERT_TRUE(browse::BindKeySequence(tight.table, browse::kBrowseKeyTableSize, 40, 1, static_cast<uint16_t>(33 + i), 0));
  EXPECT_FALSE(browse::BindKeySequence(tight.table, browse::kBrowseKeyTableSize, 40, 1, 'z', 0));
}

TEST(KeyTable, AddBrowseCommandBindsInTheKeyArray) {
  EXPECT_TRUE(browse::AddBrowseCommand(browse::BrowseCmd::CallerCommand0, 1, platform::FunctionKey(10)));
  // The new entry starts at 101, where the defaults end: length, 0, scan code, then the command at
  // 104. This holds only while the shared block is still the default one.
  EXPECT_EQ(browse::BrowseKeyBlock.table[104], browse::BrowseCmd::CallerCommand0);
  ScriptedKeys source{platform::FunctionKey(10)};
  ScopedKeySource use(&source);
  uint16_t last = 0;
  EXPECT_EQ(browse::ReadBrowseCommand(browse::BrowseKeyTable, browse::kBrowseKeyTableSize, browse::KeyReader, last), browse::BrowseCmd::CallerCommand0);
  // Puts the shared block back, so the F10 binding does not outlive this test.
  browse::BrowseKeyBlock = browse::kDefaultBrowseKeyArray;
}

}  // namespace
