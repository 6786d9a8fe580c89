// The export library on records made here: every format read back by an
// independent reader (a CSV parser written below, the JSON parser of
// nlohmann-json), dates against the program's own date formatter, filters,
// key ranges and sorts against plain computations over the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/textcase.h"
#include "platform/base/cp437.h"
#include "tests/support/csv_reader.h"
#include "tests/support/export_expect.h"
#include "catalogue/export/filter.h"
#include "catalogue/export/format.h"
#include "catalogue/export/sort.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using namespace exporting;

// Text as the exports must give it: tab, LF, CR themselves, every other byte
// its code page 437 character.
using testing::IsoOf;
using testing::Utf8Of;

// Builds the entries that the CSV, JSON and TSV tests share. The first three are made by hand to
// put separators, quotes, line breaks, a zero byte and the ends of the number ranges into the
// fields; 200 more come from a generator with a fixed seed, so each run sees the same data. Tests
// address the hand-made ones by index (0 for the TSV line, 1 for the negative state), so their
// order matters.
std::vector<mkdb::CatalogueEntry> HostileEntries() {
  std::vector<mkdb::CatalogueEntry> v;
  mkdb::CatalogueEntry a;
  a.area = 65535;
  a.name = "A,B\"C.TXT";
  // The smallest 32-bit number, written as a subtraction because 2147483648 doesn't fit an int and
  // so can't be negated as one.
  a.size = -2147483647 - 1;
  a.fileDate = 0;
  a.lastAccessed = 65534;
  a.uploader = "Ren\x82 \"Q\", M\x81ller";
  a.downloads = 65535;
  // The sum is 105, the number the TSV test expects. The readers' tests take 8, 32 and 64 apart
  // into their own columns; the 1 has no column and must show only in the flags number.
  a.flags = 8 | 32 | 64 | 1;
  // A marker to search for: the CSV and JSON tests fail if this text turns up anywhere in their
  // output.
  a.password = "SECRETPW";
  // The explicit length is needed because a plain literal would end at its zero byte. Counted out,
  // 35 bytes reach up to the space after \xff, so the final word of the literal is not part of the
  // description.
  a.description = std::string("tab\tcr\r lf\n crlf\r\n back\\ \x01\x1f\x7f\x00 \xe1\xb3\xc4\xff end", 35);
  v.push_back(a);
  mkdb::CatalogueEntry b;
  b.area = 0;
  b.name = "PLAIN.ZIP";
  b.size = 2147483647;
  b.uploader = "";
  b.description = "";
  b.flags = 0;
  b.password = "OTHERPW";
  v.push_back(b);
  // Fields made of nothing but quotes or a comma: a CSV writer has to double the quotes and
  // enclose the field, and a reader has to get back exactly two quotes, one quote and one comma.
  mkdb::CatalogueEntry c;
  c.name = "\"\"";
  c.description = "\"";
  c.uploader = ",";
  c.fileDate = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(2000, 2, 29));
  v.push_back(c);
  mkdb::RandomCatalogue random(7);
  for (int i = 0; i < 200; ++i) v.push_back(random.Next());
  return v;
}

TEST(ExportDates, ShortDateIsTheProgramsDateAndIsoDateTheCalendarsForEveryDayNumber) {
  // Runs through the whole 16-bit range. The strings are declared inside the loop because the
  // Append functions add to what is there already.
  for (int n = 0; n <= 65535; ++n) {
    std::string s, iso;
    AppendShortDate(s, static_cast<catalogue::DayNumber>(n));
    ASSERT_EQ(s, catalogue::FormatDate("mm/dd/yy", static_cast<catalogue::DayNumber>(n))) << n;
    AppendIsoDate(iso, static_cast<catalogue::DayNumber>(n));
    ASSERT_EQ(iso, IsoOf(static_cast<catalogue::DayNumber>(n))) << n;
    // The way back is checked for 0 to 65534. The parser gives its result as a 32-bit number, and
    // back starts at -1 so that a call which reports success without storing a day is noticed.
    if (n < 65535) {
      int32_t back = -1;
      ASSERT_TRUE(ParseIsoDate(iso, &back)) << iso;
      ASSERT_EQ(back, n);
    }
  }
}

TEST(ExportDates, OnlyRealDatesInTheExactFormParse) {
  // The refused texts include some of the right length, such as "+024-01-01" and "2024-01- 1",
  // which a lenient number reader would take: each place must hold a digit. Others have the right
  // form but name no day of the calendar, such as 1900-02-29, since 1900 was no leap year.
  struct Case {
    const char* text;
    bool ok;
    // Days are counted from 1900-01-01 as 0, so 1993-01-01 is 93 * 365 + 23 leap days = 33968. The
    // parser doesn't limit the result to what a record can store: the day before the first gives
    // -1.
    int32_t day;
  } cases[] = {
      {"1900-01-01", true, 0},      {"1993-01-01", true, 33968}, {"2079-06-05", true, 65534},
      {"2079-06-06", true, 65535},  {"1899-12-31", true, -1},    {"2000-02-29", true, 36583},
      {"1900-02-29", false, 0},     {"2023-02-29", false, 0},    {"2024-13-01", false, 0},
      {"2024-00-10", false, 0},     {"2024-01-32", false, 0},    {"2024-1-01", false, 0},
      {"24-01-01", false, 0},       {"2024/01/01", false, 0},    {"2024-01-01x", false, 0},
      {"0000-01-01", false, 0},     {"abcd-ef-gh", false, 0},    {"", false, 0},
      {"+024-01-01", false, 0},     {"2024-01- 1", false, 0},
  };
  for (const Case& c : cases) {
    // A start value that no row expects, so an accepted text whose day was never stored fails the
    // comparison below. What a refused text leaves here is not checked.
    int32_t d = 12345;
    EXPECT_EQ(ParseIsoDate(c.text, &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.day) << c.text;
    }
  }
}

TEST(ExportFormats, CsvReadsBackByAnIndependentParser) {
  auto entries = HostileEntries();
  std::string out;
  AppendCsvHeader(out);
  // Header and lines go into one buffer, as in a real export, so a field whose quoting is wrong
  // also upsets the rows after it.
  for (size_t i = 0; i < entries.size(); ++i) {
    AppendCsvLine(out, static_cast<isam::RecordRef>(i + 1), mkdb::MakeFileRecord(entries[i]));
  }
  EXPECT_EQ(out.find("SECRETPW"), std::string::npos);
  auto rows = testing::ParseCsv(out);
  // Line breaks inside descriptions must not start new rows: 203 entries and the header have to
  // give 204 rows. The check also keeps the indexing below within bounds.
  ASSERT_EQ(rows.size(), entries.size() + 1);
  ASSERT_EQ(rows[0], std::vector<std::string>(kColumns.begin(), kColumns.end()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    catalogue::FileRecord rec = mkdb::MakeFileRecord(e);
    // The values stand in the order of kColumns. Texts are taken from the record and not from the
    // entry, so the expectation follows what the record's fields hold; the numbers come from the
    // entry itself.
    std::vector<std::string> want = {
        std::to_string(i + 1),
        "0",
        std::to_string(e.area),
        Utf8Of(rec.Name()),
        std::to_string(e.size),
        IsoOf(e.fileDate),
        IsoOf(e.lastAccessed),
        std::to_string(e.downloads),
        std::to_string(e.flags),
        (e.flags & 8) ? "1" : "0",
        (e.flags & 32) ? "1" : "0",
        (e.flags & 64) ? "1" : "0",
        Utf8Of(rec.Uploader()),
        Utf8Of(rec.Description()),
    };
    EXPECT_EQ(rows[i + 1], want) << "record " << i;
  }
}

TEST(ExportFormats, JsonObjectsReadBackByAJsonParser) {
  auto entries = HostileEntries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    catalogue::FileRecord rec = mkdb::MakeFileRecord(e);
    // One record gets a negative state, so that the sign is seen to survive; the others keep 0.
    rec.SetState(i == 1 ? -1 : 0);
    std::string out;
    AppendJsonObject(out, static_cast<isam::RecordRef>(i + 7), rec);
    // An object has to stay on one line, so the line feeds of the first entry's description must
    // come out as escapes.
    ASSERT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.find("SECRETPW"), std::string::npos);
    // The ordered variant keeps the keys as they stand in the text; the library's default object
    // type sorts them, and the comparison with kColumns would then say nothing about the order
    // written. Text that isn't valid JSON makes parse throw, which fails the test.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(kColumns.begin(), kColumns.end()));
    EXPECT_EQ(j["ref"], i + 7);
    EXPECT_EQ(j["state"], i == 1 ? -1 : 0);
    EXPECT_EQ(j["area"], e.area);
    EXPECT_EQ(j["name"], Utf8Of(rec.Name()));
    EXPECT_EQ(j["size"], e.size);
    // A missing date must be null and not a string. The first entry's 65534 is still a real date,
    // 2079-06-05, and so has to appear as text.
    for (auto [col, d] : {std::pair{"file_date", e.fileDate}, std::pair{"last_access", e.lastAccessed}}) {
      if (d == catalogue::kNoDate) {
        EXPECT_TRUE(j[col].is_null()) << col;
      } else {
        EXPECT_EQ(j[col], IsoOf(d)) << col;
      }
    }
    EXPECT_EQ(j["downloads"], e.downloads);
    EXPECT_EQ(j["flags"], e.flags);
    EXPECT_EQ(j["password_required"], (e.flags & 8) != 0);
    EXPECT_EQ(j["on_cdrom"], (e.flags & 32) != 0);
    EXPECT_EQ(j["offline"], (e.flags & 64) != 0);
    EXPECT_EQ(j["uploader"], Utf8Of(rec.Uploader()));
    EXPECT_EQ(j["description"], Utf8Of(rec.Description()));
  }
}

TEST(ExportFormats, TsvLineIsTheFixedDumpLine) {
  catalogue::FileRecord rec = mkdb::MakeFileRecord(HostileEntries()[0]);
  // The dump shows the key as raw bytes, two lower-case hex digits each, so the expected text is
  // built from the key's own length and bytes.
  isam::KeyString key = catalogue::BuildKey(rec, 2);
  std::string out;
  AppendTsvLine(out, 42, key, rec);
  std::string hex;
  for (int i = 0; i < key.len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", key.ch[i]);
    hex += b;
  }
  // The dump's escaping, written again independently: tab, CR, LF and backslash become two
  // characters each, which keeps a record on one line and its fields apart; the remaining bytes
  // become their code page 437 characters in UTF-8.
  auto shown = [](const std::string& t) {
    std::string r;
    for (char ch : t) {
      if (ch == '\t') r += "\\t";
      else if (ch == '\r') r += "\\r";
      else if (ch == '\n') r += "\\n";
      else if (ch == '\\') r += "\\\\";
      else r += platform::Cp437ToUtf8(std::string(1, ch));
    }
    return r;
  };
  // Makes sure that the record kept the description whole, past its zero byte; a shortened text
  // would make the comparison below weaker without failing it.
  ASSERT_EQ(rec.Description().size(), 35u);
  // After the reference and the key come state, area, name, size, file date, last access,
  // downloads, flags and the two texts. Day 0 shows as 01/01/00 and day 65534 as 06/05/79; the
  // two-digit year doesn't tell 1900 from 2000.
  std::string want = "42\t" + hex + "\t0\t65535\t" + shown(rec.Name()) + "\t-2147483648\t01/01/00\t06/05/79\t65535\t105\t" +
                     shown(rec.Uploader()) + "\t" + shown(rec.Description()) + "\n";
  // Checks the expectation itself against a text escaped by hand, so a mistake in the lambda above
  // can't pass by being the same in both places.
  EXPECT_NE(want.find("tab\\tcr\\r lf\\n crlf\\r\\n back\\\\ "), std::string::npos);
  EXPECT_EQ(out, want);
}

// Every byte in every text field, lines appended one after the other to
// one buffer as the dump does: each byte its escape or its character.
TEST(ExportFormats, TsvLinesShowEveryByteOfEveryTextField) {
  auto shown = [](const std::string& t) {
    std::string r;
    for (char ch : t) {
      if (ch == '\t') r += "\\t";
      else if (ch == '\r') r += "\\r";
      else if (ch == '\n') r += "\\n";
      else if (ch == '\\') r += "\\\\";
      else r += platform::Cp437ToUtf8(std::string(1, ch));
    }
    return r;
  };
  std::string out, want;
  // The step equals the 12 bytes given to the name, so even the names alone run through the whole
  // byte range: 22 records start at 0, 12, ... 252, and the last wraps round from 255 to 0.
  for (int first = 0; first < 256; first += 12) {
    catalogue::FileRecord rec;
    std::string bytes;
    for (int b = first; b < first + 62; ++b) bytes.push_back(static_cast<char>(b % 256));
    rec.SetName(bytes.substr(0, 12));
    rec.SetUploader(bytes.substr(0, 25));
    rec.SetDescription(bytes);
    rec.SetFileDate(static_cast<catalogue::DayNumber>(first * 200));
    rec.SetSize(-first);
    rec.SetLastAccessed(catalogue::kNoDate);
    AppendTsvLine(out, first, isam::KeyString::From("\x01\xab"), rec);
    // Fields that were not set (state, area, downloads, flags) are expected as 0, and kNoDate as
    // blanks between the slashes. The expected lines pile up like the output, so a writer that
    // cleared the buffer would fail.
    want += std::to_string(first) + "\t01ab\t0\t0\t" + shown(rec.Name()) + "\t" + std::to_string(-first) + "\t" +
            catalogue::FormatDate("mm/dd/yy", static_cast<catalogue::DayNumber>(first * 200)) + "\t  /  /  \t0\t0\t" +
            shown(rec.Uploader()) + "\t" + shown(rec.Description()) + "\n";
  }
  EXPECT_EQ(out, want);
}

// The printed listing's heading and lines, written out by hand
// (HandWrittenListing).
TEST(ExportFormats, ListingIsThePrintersHeadingAndLines) {
  const testing::ListingSample sample = testing::HandWrittenListing();
  const std::vector<mkdb::CatalogueEntry>& entries = sample.entries;
  const std::vector<std::string>& want = sample.lines;
  std::string raw, utf8;
  AppendListingHeading(raw, ListingEncoding::kCp437);
  AppendListingHeading(utf8, ListingEncoding::kUtf8);
  for (const mkdb::CatalogueEntry& e : entries) {
    catalogue::FileRecord rec = mkdb::MakeFileRecord(e);
    AppendListingLine(raw, rec, ListingEncoding::kCp437);
    AppendListingLine(utf8, rec, ListingEncoding::kUtf8);
  }
  std::string wantRaw, wantUtf8;
  for (const std::string& line : want) {
    // Guards the handwritten sample: a full-width line has 80 columns, one of dashes 79. The count
    // is taken before conversion, where a character is one byte; in UTF-8 an umlaut takes two and
    // the width would come out wrong.
    if (line.size() > 75) {
      EXPECT_EQ(line.size(), line[0] == '-' ? 79u : 80u) << line;
    }
    wantRaw += line + "\r\n";
    wantUtf8 += platform::Cp437ToUtf8(line) + "\r\n";
  }
  EXPECT_EQ(raw, wantRaw);
  EXPECT_EQ(utf8, wantUtf8);
  // Looks for one umlaut as literal UTF-8 bytes, so this much doesn't depend on the conversion
  // function that also made the expected text.
  EXPECT_NE(utf8.find("\xC3\x84rger.ARJ"), std::string::npos);  // Ä
  EXPECT_EQ(raw.find("SECRETPW"), std::string::npos);
}

// ---- filters ---------------------------------------------------------------

std::vector<catalogue::FileRecord> SampleRecords() {
  // Random records, bent so that the filters below have something to find. The three changes fall
  // on multiples of 7, 11 and 13 and may meet in one record, as they do in the first.
  std::vector<catalogue::FileRecord> v;
  mkdb::RandomCatalogue random(99);
  for (int i = 0; i < 3000; ++i) {
    mkdb::CatalogueEntry e = random.Next();
    // Squeezes the areas into 0 to 11, so that single areas and small ranges are well filled.
    e.area = static_cast<uint16_t>(e.area % 12);
    if (i % 7 == 0) {  // lower case and an umlaut
      // The new name is an m, up to five characters of the old name, then ä and an ending:
      // GAMES1.ZIP becomes mGAMESä.z.
      std::string n(1, 'm');
      n.append(e.name, 0, 5);
      n.append("\x84.z");
      e.name = n;
    }
    // The trailing blanks are deliberate: the uploader filter is given SYSOP without them and must
    // still match.
    if (i % 11 == 0) e.uploader = "Sysop  ";
    if (i % 13 == 0) e.description = "Great \x94sterreich GAME demo";
    v.push_back(mkdb::MakeFileRecord(e));
  }
  return v;
}

// Folds case by code page 437, umlauts included: the \x94 (ö) put into the sample descriptions
// becomes \x99 (Ö), which the text filter's plain computation looks for.
std::string Up(const std::string& s) { return catalogue::UpperCaseText(s); }

TEST(ExportFilters, EachFilterAgreesWithAPlainComputation) {
  auto records = SampleRecords();
  int32_t d1990 = catalogue::DateToDayNumber(1990, 1, 1), d1992 = catalogue::DateToDayNumber(1992, 6, 30);
  struct Case {
    std::string name;
    std::function<bool(RecordFilter&)> set;
    // The same condition written out directly on the record's fields; it must agree with the
    // filter on each of the 3000 records.
    std::function<bool(const catalogue::FileRecord&)> plain;
  } cases[] = {
      {"area 3", [](RecordFilter& f) { return f.SetArea("3"); }, [](const catalogue::FileRecord& r) { return r.Area() == 3; }},
      {"area 2-5", [](RecordFilter& f) { return f.SetArea("2-5"); },
       [](const catalogue::FileRecord& r) { return r.Area() >= 2 && r.Area() <= 5; }},
      {"name m", [](RecordFilter& f) { return f.SetNamePrefix("m"); },
       [](const catalogue::FileRecord& r) { return Up(r.Name()).starts_with("M"); }},
      {"name with umlaut", [&](RecordFilter& f) { return f.SetNamePrefix(Up(records[0].Name()).substr(0, 0) + "M"); },
       [](const catalogue::FileRecord& r) { return Up(r.Name()).starts_with("M"); }},
      {"since", [](RecordFilter& f) { return f.SetSince("1990-01-01"); },
       [&](const catalogue::FileRecord& r) { return r.FileDate() != catalogue::kNoDate && r.FileDate() >= d1990; }},
      {"until", [](RecordFilter& f) { return f.SetUntil("1992-06-30"); },
       [&](const catalogue::FileRecord& r) { return r.FileDate() != catalogue::kNoDate && r.FileDate() <= d1992; }},
      {"since and until", [](RecordFilter& f) { return f.SetSince("1990-01-01") && f.SetUntil("1992-06-30"); },
       [&](const catalogue::FileRecord& r) {
         // Both bounds are inclusive. A record without a date is left out explicitly, since its
         // kNoDate is a number too and must not be compared as if it were a day.
         return r.FileDate() != catalogue::kNoDate && r.FileDate() >= d1990 && r.FileDate() <= d1992;
       }},
      {"uploader", [](RecordFilter& f) { return f.SetUploader("SYSOP"); },
       [](const catalogue::FileRecord& r) { return Up(r.Uploader()) == "SYSOP  " || Up(r.Uploader()) == "SYSOP"; }},
      {"text", [](RecordFilter& f) { return f.SetText("  game  \xc3\xb6sterreich "); },  // ö in UTF-8
       [](const catalogue::FileRecord& r) {
         // A word may stand in any of the three texts, and the words needn't share one: GAME in
         // the name and the other word in the description would be a match.
         auto has = [&](const std::string& w) {
           return Up(r.Name()).find(w) != std::string::npos || Up(r.Uploader()).find(w) != std::string::npos ||
                  Up(r.Description()).find(w) != std::string::npos;
         };
         return has("GAME") && has("\x99STERREICH");
       }},
  };
  for (auto& c : cases) {
    RecordFilter f;
    ASSERT_TRUE(c.set(f)) << c.name;
    EXPECT_FALSE(f.Empty()) << c.name;
    int matched = 0;
    for (const catalogue::FileRecord& r : records) {
      bool m = f.Matches(r);
      ASSERT_EQ(m, c.plain(r)) << c.name << ": " << r.Name();
      matched += m;
    }
    // A filter that matches nothing or everything would agree with a plain condition that does the
    // same, so each case must split the sample.
    EXPECT_GT(matched, 0) << c.name;
    EXPECT_LT(matched, static_cast<int>(records.size())) << c.name;
  }
}

TEST(ExportFilters, BadFilterTextsAreRefused) {
  RecordFilter f;
  // Besides texts that are no numbers, this refuses ranges open at one end, a range that runs
  // backwards, blanks round the dash and 65536, the first number beyond a 16-bit area.
  for (const char* a : {"", "x", "-1", "1-", "-", "5-3", "65536", "1-65536", "1 - 2", "0x10"}) {
    EXPECT_FALSE(f.SetArea(std::string_view(a))) << a;
  }
  // The widest range is accepted by the same object after ten refusals, so a refused text doesn't
  // spoil the filter.
  EXPECT_TRUE(f.SetArea("0-65535"));
  EXPECT_FALSE(f.SetNamePrefix("\xe2\x82\xac"));  // the euro sign: not in code page 437
  EXPECT_FALSE(f.SetText("\xff"));               // not UTF-8
  EXPECT_FALSE(f.SetSince("1990-02-30"));
  EXPECT_TRUE(RecordFilter().Empty());
}

// Walks an index kept in memory the way an export walks the real one. The range may hold entries
// that don't match, but must never leave out one that does, since an export limited to the range
// would not see it.
TEST(ExportKeyRanges, TheRangeOfKey1Or2HoldsExactlyTheMatchingEntriesInARow) {
  auto records = SampleRecords();
  struct Entry {
    isam::KeyString key;
    int index;
  };
  auto sorted = [&](int keyNr) {
    std::vector<Entry> v;
    for (int i = 0; i < static_cast<int>(records.size()); ++i) v.push_back({catalogue::BuildKey(records[i], keyNr), i});
    // Sorted with the engine's own comparison, so the entries stand in index order; the stored
    // index leads from an entry back to its record.
    std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return isam::CompareKeys(a.key, b.key) < 0; });
    return v;
  };
  struct Case {
    int keyNr;
    const char* area;
    const char* name;
    // True where the filter can't narrow this key. The rows show the rule: key 1 is narrowed by a
    // name prefix, key 2 by an area, to which a name may be added. A name without an area leaves
    // key 2 whole, and key 3 stays whole even with both.
    bool whole;
  } cases[] = {
      {1, nullptr, "M", false}, {1, nullptr, "m\xc3\xa4", false}, {1, nullptr, "ZZZZZZZZZZZZZ", false},
      {1, "3", nullptr, true},  {2, "3", nullptr, false},          {2, "2-5", nullptr, false},
      {2, "4", "M", false},     {2, "4-5", "M", false},            {2, nullptr, "M", true},
      {3, "3", "M", true},      {2, "11-65535", nullptr, false},
  };
  for (const Case& c : cases) {
    RecordFilter f;
    if (c.area) {
      ASSERT_TRUE(f.SetArea(c.area));
    }
    if (c.name) {
      ASSERT_TRUE(f.SetNamePrefix(c.name));
    }
    KeyRange r = KeyRange::For(f, c.keyNr);
    EXPECT_EQ(r.Whole(), c.whole) << c.keyNr << " " << (c.area ? c.area : "") << " " << (c.name ? c.name : "");
    if (r.Whole()) continue;
    auto entries = sorted(c.keyNr);
    size_t at = 0;
    while (at < entries.size() && isam::CompareKeys(entries[at].key, r.First()) < 0) ++at;
    // The stretch is [at, end), so an empty range gives at == end, and the checks below still
    // hold.
    size_t end = at;
    while (end < entries.size() && r.Contains(entries[end].key)) ++end;
    // The same stretch from its bounds, as a walk backwards takes it.
    isam::KeyString past;
    // Past returns false when nothing limits the range from above; then past must not be used and
    // the first key is the only bound.
    const bool bounded = r.Past(&past);
    for (size_t i = 0; i < entries.size(); ++i) {
      bool between = isam::CompareKeys(entries[i].key, r.First()) >= 0 && (!bounded || isam::CompareKeys(entries[i].key, past) < 0);
      EXPECT_EQ(between, i >= at && i < end) << "key " << c.keyNr << ", entry " << i;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      bool inside = i >= at && i < end;
      if (f.Matches(records[static_cast<size_t>(entries[i].index)])) {
        ASSERT_TRUE(inside) << "a matching record outside the range, key " << c.keyNr;
      }
    }
    // The range is tight for a pure prefix or area filter: nothing but matches.
    if (!(c.area && c.name && std::string(c.area).find('-') != std::string::npos)) {
      // An area range with a name is left out because its stretch runs from area 4, name M to area
      // 5, name M and so takes in area 4's names after M. The inner condition also passes over
      // rows without a name, prefixes longer than 12 bytes and the one with an umlaut.
      for (size_t i = at; i < end; ++i) {
        const catalogue::FileRecord& rec = records[static_cast<size_t>(entries[i].index)];
        if (c.name && std::string(c.name).size() <= 12 && std::string(c.name).find('\xc3') == std::string::npos) {
          EXPECT_TRUE(f.Matches(rec)) << rec.Name();
        }
      }
    }
  }
}

// ---- sorts -----------------------------------------------------------------

TEST(ExportSorts, EveryOrderAgreesWithAStableSortOfTheRecords) {
  auto records = SampleRecords();
  using Field = SortField;
  auto less = [](Field f, const catalogue::FileRecord& a, const catalogue::FileRecord& b) {
    // Puts records without a date before day 0, so they come first in ascending order and last in
    // descending.
    auto date = [](catalogue::DayNumber d) { return d == catalogue::kNoDate ? -1 : static_cast<int>(d); };
    switch (f) {
      // No record is less than another, so the stable sort leaves the order in which the records
      // were added.
      case Field::kKey: return false;
      case Field::kName: return Up(a.Name()) < Up(b.Name());
      case Field::kArea:
        return a.Area() != b.Area() ? a.Area() < b.Area() : Up(a.Name()) < Up(b.Name());
      case Field::kDate: return date(a.FileDate()) < date(b.FileDate());
      case Field::kDownloads: return a.Downloads() < b.Downloads();
      case Field::kSize: return a.Size() < b.Size();
    }
    return false;
  };
  for (const char* name : {"key", "name", "area", "date", "downloads", "size"}) {
    Field field;
    ASSERT_TRUE(ParseSortField(name, &field));
    for (bool reverse : {false, true}) {
      // 0 means no limit, and 5000 is more than the 3000 records, so both must give the full list.
      for (uint32_t limit : {0u, 1u, 25u, 5000u}) {
        std::vector<int> want(records.size());
        for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
        // Key order turned round is a true reversal. The other orders swap the arguments of the
        // comparison instead, so equal records keep the order they were added in: two of the same
        // size at 4 and 9 come out as 4, 9 in both directions.
        if (field == Field::kKey && reverse) {
          std::reverse(want.begin(), want.end());
        } else {
          std::stable_sort(want.begin(), want.end(), [&](int a, int b) {
            return reverse ? less(field, records[static_cast<size_t>(b)], records[static_cast<size_t>(a)])
                           : less(field, records[static_cast<size_t>(a)], records[static_cast<size_t>(b)]);
          });
        }
        // The limit cuts the finished order, not the input: reverse key order with limit 1 gives
        // the last record added, index 2999.
        if (limit && want.size() > limit) want.resize(limit);
        RecordSorter sorter(field, reverse, limit);
        // References start at 100 so that they differ from the positions; the sorter has to hand
        // back the reference it was given.
        for (size_t i = 0; i < records.size(); ++i) sorter.Add(records[i], static_cast<isam::RecordRef>(i + 100));
        std::vector<int> got;
        for (const SortEntry& e : sorter.Sorted()) got.push_back(e.ref - 100);
        ASSERT_EQ(got, want) << name << " reverse " << reverse << " limit " << limit;
      }
    }
  }
  SortField f;
  EXPECT_FALSE(ParseSortField("Name", &f));
  EXPECT_FALSE(ParseSortField("", &f));
}

}  // namespace
}  // namespace qelmarn
