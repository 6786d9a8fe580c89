// The file record: field access, the fields a reader is shown, the keys by
// name and area, day numbers and the date picture.
#include "catalogue/filerecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qelmarn {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(PackText6, WorkedExamplesAndEdges) {
  struct Case {
    std::string text;
    int n;
    std::string hex;
  } cases[] = {
      {"ABC", 9, "86 28 C0 00 00 00 00 00 00"},
      {"abc", 9, "86 28 C0 00 00 00 00 00 00"},
      {"A B", 9, "84 08 80 00 00 00 00 00 00"},
      {"", 3, "00 00 00"},
      // 0x21 gives code 1, 0x5F code 63, 0x60 and 0x7B..0xFF give 0.
      {"!_", 2, "07 F0"},
      {"`{\x80\xff", 3, "00 00 00"},
      // Twelve characters fill nine bytes exactly; a thirteenth is dropped.
      {"____________", 9, "FF FF FF FF FF FF FF FF FF"},
      {"_____________", 9, "FF FF FF FF FF FF FF FF FF"},
      {"???", 3, "7D F7 C0"},
      // Two bytes hold two codes and the top 4 bits of the third.
      {"___", 2, "FF FF"},
      {"AAA", 2, "86 18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(catalogue::PackText6(c.text, c.n)), c.hex) << c.text;
  }
}

TEST(BuildKey, NameAndAreaKeys) {
  catalogue::FileRecord rec;
  rec.SetName("ABC");
  rec.SetArea(1);
  EXPECT_EQ(Hex(catalogue::BuildKey(rec, 1).View()), "86 28 C0 00 00 00 00 00 00");
  EXPECT_EQ(Hex(catalogue::BuildKey(rec, 2).View()), "00 01 86 28 C0 00 00 00 00 00 00");

  rec.SetArea(0x1234);
  EXPECT_EQ(Hex(catalogue::BuildKey(rec, 2).View().substr(0, 2)), "12 34");
  EXPECT_EQ(catalogue::BigEndianWord(0xABCD)[0], 0xAB);
  EXPECT_EQ(catalogue::BigEndianWord(0xABCD)[1], 0xCD);

  // Case does not matter; a name stored with a length above 12 gives the key
  // of its first 12 characters.
  catalogue::FileRecord lower, longer, twelve;
  lower.SetName("ziptool3.zip");
  twelve.SetName("ZIPTOOL3.ZIP");
  std::string thirteen = "ZIPTOOL3.ZIPX";
  longer.bytes[catalogue::FileRecordField::kName] = 13;
  std::memcpy(longer.bytes + catalogue::FileRecordField::kName + 1, thirteen.data(), 13);
  EXPECT_EQ(catalogue::BuildKey(lower, 1), catalogue::BuildKey(twelve, 1));
  EXPECT_EQ(catalogue::BuildKey(longer, 1), catalogue::BuildKey(twelve, 1));
  EXPECT_EQ(catalogue::BuildKey(twelve, 1).len, catalogue::kNameKeyLength);
  EXPECT_EQ(catalogue::BuildKey(twelve, 2).len, catalogue::kAreaKeyLength);
  EXPECT_EQ(catalogue::BuildKey(twelve, 3).len, 0);
}

TEST(FileRecord, FieldsRoundTripAtTheirOffsets) {
  catalogue::FileRecord rec;
  rec.SetState(-7);
  rec.SetSize(123456);
  rec.SetName("FOO.ZIP");
  rec.SetPassword("SECRET");
  rec.SetFileDate(33970);
  rec.SetLastAccessed(catalogue::kNoDate);
  rec.SetUploader("J\x81rgen M\x81ller");  // cp437 bytes stay as they are
  rec.SetDescription("A tool");
  rec.SetFlags(0x48);
  rec.SetDownloads(65535);
  rec.SetArea(30);
  EXPECT_EQ(rec.State(), -7);
  EXPECT_EQ(rec.Size(), 123456);
  EXPECT_EQ(rec.Name(), "FOO.ZIP");
  EXPECT_EQ(rec.Password(), "SECRET");
  EXPECT_EQ(rec.FileDate(), 33970);
  EXPECT_EQ(rec.LastAccessed(), catalogue::kNoDate);
  EXPECT_EQ(rec.Uploader(), "J\x81rgen M\x81ller");
  EXPECT_EQ(rec.Description(), "A tool");
  EXPECT_EQ(rec.Downloads(), 65535);
  EXPECT_EQ(rec.Area(), 30);
  // Little-endian at the documented offsets.
  EXPECT_EQ(rec.bytes[4], 0x40);
  EXPECT_EQ(rec.bytes[5], 0xE2);
  EXPECT_EQ(rec.bytes[6], 0x01);
  EXPECT_EQ(rec.bytes[8], 7);
  EXPECT_EQ(rec.bytes[21], 6);
  EXPECT_EQ(rec.bytes[36], 33970 & 0xFF);
  EXPECT_EQ(rec.bytes[37], 33970 >> 8);
  EXPECT_EQ(rec.bytes[48], 13);
  EXPECT_EQ(rec.bytes[74], 6);
  EXPECT_EQ(rec.bytes[137], 0x48);
  EXPECT_EQ(rec.bytes[143], 30);
  EXPECT_EQ(rec.bytes[144], 0);

  // Flags byte 0x48: password required and offline, not on CD-ROM.
  EXPECT_TRUE(rec.HasFlag(catalogue::kFlagPasswordRequired));
  EXPECT_FALSE(rec.HasFlag(catalogue::kFlagOnCdRom));
  EXPECT_TRUE(rec.HasFlag(catalogue::kFlagOffline));

  // Setters cut text to the field's maximum.
  rec.SetName("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(rec.Name(), "ABCDEFGHIJKL");
  rec.SetDescription(std::string(80, 'x'));
  EXPECT_EQ(rec.Description().size(), 62u);
  EXPECT_EQ(rec.Flags(), 0x48);  // the byte after the description is untouched
}

TEST(FileRecord, LengthBytesAboveTheMaximumAreCapped) {
  catalogue::FileRecord rec;
  std::memset(rec.bytes, 'Z', sizeof rec.bytes);
  struct Field {
    int offset;
    int max;
    std::string (catalogue::FileRecord::*get)() const;
  } fields[] = {
      {catalogue::FileRecordField::kName, 12, &catalogue::FileRecord::Name},
      {catalogue::FileRecordField::kPassword, 14, &catalogue::FileRecord::Password},
      {catalogue::FileRecordField::kUploader, 25, &catalogue::FileRecord::Uploader},
      {catalogue::FileRecordField::kDescription, 62, &catalogue::FileRecord::Description},
  };
  for (const auto& f : fields) {
    rec.bytes[f.offset] = 255;
    EXPECT_EQ((rec.*f.get)(), std::string(static_cast<size_t>(f.max), 'Z')) << f.offset;
    rec.bytes[f.offset] = static_cast<uint8_t>(f.max + 1);
    EXPECT_EQ((rec.*f.get)().size(), static_cast<size_t>(f.max)) << f.offset;
  }
}

// The fields a page keeps agree with the record's own accessors, for whole
// records, damaged length bytes and records shorter than their fields.
TEST(FileFields, AgreeWithTheRecordTheyAreDecodedFrom) {
  catalogue::FileRecord full;
  full.SetState(-1);
  full.SetSize(-2000000000);
  full.SetName("\x80\xff\"<A>.Z");
  full.SetPassword("SECRET");
  full.SetFileDate(1);
  full.SetLastAccessed(catalogue::kNoDate);
  {
    const char uploader[] = "J\x81rgen\t\r\n\0M";  // a NUL inside
    full.SetUploader(std::string(uploader, sizeof uploader - 1));
  }
  full.SetDescription(std::string(62, '\xdb'));
  full.SetFlags(0xFF);
  full.SetDownloads(65535);
  full.SetArea(65535);
  catalogue::FileRecord capped;
  std::memset(capped.bytes, 'Z', sizeof capped.bytes);
  for (int at : {catalogue::FileRecordField::kName, catalogue::FileRecordField::kUploader,
                 catalogue::FileRecordField::kDescription}) {
    capped.bytes[at] = 255;
  }
  catalogue::FileRecord justOver = full;
  justOver.bytes[catalogue::FileRecordField::kName] = 13;
  justOver.bytes[catalogue::FileRecordField::kUploader] = 26;
  justOver.bytes[catalogue::FileRecordField::kDescription] = 63;
  struct Case {
    const char* what;
    catalogue::FileRecord rec;
    size_t bytes;  // how much of the record the span holds
  } cases[] = {
      {"every field set", full, sizeof full.bytes},
      {"only the fields' bytes", full, catalogue::kFileRecordFieldsEnd},
      {"lengths far above the maximum", capped, sizeof capped.bytes},
      {"lengths one above the maximum", justOver, catalogue::kFileRecordFieldsEnd},
      {"a record of zeros", catalogue::FileRecord{}, sizeof full.bytes},
      {"cut inside the uploader", full, 60},
      {"cut inside the size", full, 6},
      {"nothing", full, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What a record read that short into a zeroed buffer holds.
    catalogue::FileRecord as;
    std::memcpy(as.bytes, c.rec.bytes, c.bytes);
    const catalogue::FileFields f(std::span<const uint8_t>(c.rec.bytes, c.bytes));
    EXPECT_EQ(f.State(), as.State());
    EXPECT_EQ(f.Size(), as.Size());
    EXPECT_EQ(f.Name(), as.Name());
    EXPECT_EQ(f.FileDate(), as.FileDate());
    EXPECT_EQ(f.LastAccessed(), as.LastAccessed());
    EXPECT_EQ(f.Uploader(), as.Uploader());
    EXPECT_EQ(f.Description(), as.Description());
    EXPECT_EQ(f.Flags(), as.Flags());
    for (catalogue::FileFlag flag : {catalogue::kFlagPasswordRequired, catalogue::kFlagOnCdRom, catalogue::kFlagOffline}) {
      EXPECT_EQ(f.HasFlag(flag), as.HasFlag(flag)) << int{flag};
    }
    EXPECT_EQ(f.Downloads(), as.Downloads());
    EXPECT_EQ(f.Area(), as.Area());
    // The password is not among them.
    const std::string_view held(reinterpret_cast<const char*>(&f), sizeof f);
    EXPECT_EQ(held.find("SECRET"), std::string_view::npos);
  }
}

TEST(DayNumberToDate, MatchesAPlainGregorianCountOverTheWholeRange) {
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = 1900, m = 1, d = 1;
  for (int n = 0; n <= 65534; ++n) {
    catalogue::CalendarDate got = catalogue::DayNumberToDate(static_cast<catalogue::DayNumber>(n));
    ASSERT_EQ(got.year, y) << n;
    ASSERT_EQ(got.month, m) << n;
    ASSERT_EQ(got.day, d) << n;
    int len = monthDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    if (++d > len) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  EXPECT_EQ(y * 10000 + m * 100 + d, 20790606);  // 65534 was 5 June 2079
  catalogue::CalendarDate none = catalogue::DayNumberToDate(catalogue::kNoDate);
  EXPECT_EQ(none.day + none.month + none.year, 0);
}

TEST(FormatDate, Pictures) {
  struct Case {
    std::string picture;
    catalogue::DayNumber n;
    std::string want;
  } cases[] = {
      {"mm/dd/yy", 0, "01/01/00"},
      {"mm/dd/yy", 33970, "01/03/93"},
      {"mm/dd/yy", 36525, "01/02/00"},
      {"mm/dd/yy", 65535, "  /  /  "},
      {"mm/dd/yy", 59, "03/01/00"},
      {"dd.mm.yyyy", 33970, "03.01.1993"},
      {"dd.mm.yyyy", 65535, "  .  .    "},
      {"MM/DD/YY", 33970, " 1/ 3/93"},
      {"MM/DD/YY", 65535, "  /  /  "},
      {"m/d/y", 33970, "1/3/3"},
      {"m/d/y", 65534, "6/5/9"},
      {"mmm dd yyyyyy", 33970, "001 03 001993"},
      {"YYYYYY-Mm", 33970, "  1993- 1"},
      {"yyYY mM", 33970, "1993 01"},
      // Only the first run of a letter is filled, lower case before upper.
      {"DD dd", 33970, "DD 03"},
      {"mm mm", 33970, "01 mm"},
      {"Date: mm/dd/yy", 33970, "Date: 01/03/93"},
      {"", 33970, ""},
      // A picture is at most 20 characters.
      {"mm/dd/yy............Z", 33970, "01/03/93............"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogue::FormatDate(c.picture, c.n), c.want) << c.picture << " " << c.n;
  }
}

}  // namespace
}  // namespace qelmarn
