// Code page 437 table, and the clock's basic promises.
#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/cp437.h"

using namespace qelmarn::platform;

TEST(Cp437, EveryByteComesBack) {
  // Byte 0 is shown blank, as a space, and so reads back as 0x20.
  EXPECT_EQ(Cp437ToUnicode(0), U' ');
  EXPECT_EQ(UnicodeToCp437(Cp437ToUnicode(0)), 0x20);
  for (int b = 1; b < 256; ++b) {
    EXPECT_EQ(UnicodeToCp437(Cp437ToUnicode(static_cast<uint8_t>(b))), b) << "byte " << b;
  }
}

TEST(Cp437, KnownGlyphs) {
  struct { uint8_t byte; char32_t ch; const char* utf8; } cases[] = {
      {0xB3, U'\u2502', "\u2502"}, {0xCD, U'\u2550', "\u2550"}, {0xD5, U'\u2552', "\u2552"},
      {0x1B, U'\u2190', "\u2190"}, {0x81, U'\u00FC', "\u00FC"}, {0xE1, U'\u00DF', "\u00DF"},
      {0x01, U'\u263A', "\u263A"}, {0x7F, U'\u2302', "\u2302"}, {0xFF, U'\u00A0', "\u00A0"},
      {'A', U'A', "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp437ToUnicode(c.byte), c.ch) << int(c.byte);
    EXPECT_EQ(Cp437ToUtf8(std::string(1, static_cast<char>(c.byte))), c.utf8) << int(c.byte);
  }
}

TEST(Cp437, NoControlCharacterReachesTheTerminal) {
  for (int b = 0; b < 256; ++b) {
    char32_t c = Cp437ToUnicode(static_cast<uint8_t>(b));
    EXPECT_TRUE(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) << "byte " << b;
  }
}

TEST(Cp437, CharactersOutsideTheCodePage) {
  EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1);  // euro sign
  EXPECT_EQ(UnicodeToCp437(U'\x1B'), -1);
  EXPECT_EQ(UnicodeToCp437(U'\x7F'), -1);
  EXPECT_EQ(UnicodeToCp437(U'\U0001F600'), -1);
  EXPECT_EQ(UnicodeToCp437(U'\u03BC'), 0xE6);  // Greek mu typed for the micro sign
}

TEST(Cp437, Utf8InEveryByteAndBack) {
  std::string all, back;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  ASSERT_TRUE(Utf8ToCp437(Cp437ToUtf8(all), &back));
  all[0] = ' ';  // byte 0 is shown as a blank
  EXPECT_EQ(back, all);
  struct Case {
    const char* utf8;
    bool ok;
    const char* cp437;
  } cases[] = {
      {"Gr\xc3\xbc\xc3\x9f" "e", true, "Gr\x81\xe1" "e"},
      {"", true, ""},
      {"\xe2\x82\xac", false, ""},         // euro sign: not in the code page
      {"a\xc3", false, "a"},                   // cut short
      {"\xc0\xaf", false, ""},               // overlong
      {"\xed\xa0\x80", false, ""},          // surrogate
      {"\xff", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Utf8ToCp437(c.utf8, &out), c.ok) << c.utf8;
    EXPECT_EQ(out, c.cp437) << c.utf8;
  }
}

TEST(Clock, TicksAndDelay) {
  EXPECT_GE(MsSinceMidnight(), 0);
  EXPECT_LT(MsSinceMidnight(), 86400000);
  uint32_t t0 = TimerTicks();
  Delay(0);
  Delay(-5);
  Delay(120);  // at least two ticks of 55 ms
  uint32_t t1 = TimerTicks();
  EXPECT_GE(t1 - t0, 2u);
  EXPECT_LE(t1 - t0, 40u);
}
