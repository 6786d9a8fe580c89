// The sysop's nightly lists and exports, run as qelmarn-dump on writer-made
// fileblocks: the file list (ALLFILES, NEWFILES) read back by a reader of
// its own against the writer's records (order, every entry once, totals,
// wrapped descriptions rejoined, line widths, both encodings, every
// filter), the SQLite export's full-text and meta tables and its case-blind
// name index, spreadsheet-safe CSV cells, and the progress line, which only
// a terminal sees.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/export/filelist.h"
#include "catalogue/export/format.h"
#include "catalogue/textcase.h"
#include "platform/base/cp437.h"
#include "tests/support/csv_reader.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/export_expect.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using testing::TempDir;

const std::string kDump = std::string(QELMARN_BUILD_DIR) + "/qelmarn-dump";

struct DumpRun {
  // Stays -1 until Dump fills it in, so a result nobody set cannot pass for a clean exit of 0.
  int exit = -1;
  std::string out;
};

// Puts the program's path in front of the arguments, so callers pass only the options and the base
// path. The raw wait status goes through ExitCodeOf, which lets tests compare plain numbers such
// as 0, 1 and 2.
DumpRun Dump(std::vector<std::string> args) {
  args.insert(args.begin(), kDump);
  int status = 0;
  DumpRun r;
  r.out = testing::RunCommand(args, &status);
  r.exit = testing::ExitCodeOf(status);
  return r;
}

// Takes the date from local time, not UTC. tm_year counts from 1900 and tm_mon from 0, hence the
// two additions before the conversion to a day number.
catalogue::DayNumber LocalToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

// A record with the reference the test expects for it. The reference settles the order of equal
// keys and is compared with the rowids of the SQLite export.
struct Rec {
  isam::RecordRef ref;
  catalogue::FileRecord rec;
};

// ---- the file list as a reader sees it -------------------------------------

// Record text as the list shows it: a byte below 32 as a blank.
std::string Blanked(const std::string& cp437) {
  std::string s = cp437;
  // The cast matters where char is signed: 0x84 would otherwise be -124, below 32, and accented
  // letters would turn into blanks.
  for (char& c : s)
    if (static_cast<uint8_t>(c) < 32) c = ' ';
  return s;
}

// The description's words joined by single blanks.
std::string Normalized(const std::string& cp437) {
  std::string out, word;
  // The blank added at the end flushes the last word, which would otherwise be left in word. Bytes
  // up to 32 all separate words, control bytes too, so "lots   of\t\tblank \x01 runs" becomes
  // "lots of blank runs". A text of nothing but such bytes gives an empty string.
  for (char c : cp437 + " ") {
    if (static_cast<uint8_t>(c) <= 32) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// A text already as wide as the column comes back whole, not cut; the guard also keeps width -
// s.size() from wrapping round, since both are unsigned.
std::string RightAligned(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Gives eight characters either way, so the description column stays in place: 29 February 2024 is
// "02-29-24" and a record without a date has eight blanks.
std::string ListDate(catalogue::DayNumber d) {
  if (d == catalogue::kNoDate) return std::string(8, ' ');
  catalogue::CalendarDate c = catalogue::DayNumberToDate(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", c.month, c.day, c.year % 100);
  return buf;
}

// The byte count is signed because record sizes may be negative and are added as they are: one
// file of size -123 gives "1 files, -123 bytes". The plural stays for a count of one.
std::string Totals(int64_t files, int64_t bytes) {
  return std::to_string(files) + " files, " + std::to_string(bytes) + " bytes";
}

// The lines of a list, each ended by CR LF, with no CR or LF inside.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF at byte " << at;
    // Without this break, end + 2 would wrap from npos round to 1 and the loop would start over
    // without end. The lines found so far are still returned, after the failed expectation.
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives the number
// of characters. In C3 A4 the C3 counts and the A4 does not, so the pair is one.
size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// What the reader expects of one list.
struct ListExpect {
  std::string title = "Files";  // in the list's encoding (code page 437 here)
  int width = 79;
  // 0 means the list was made without --days, and the header line then has no "new in the last"
  // part.
  int days = 0;
  // An area missing here is expected to have a heading of its number alone.
  std::map<uint16_t, std::string> areaNames;  // code page 437
  catalogue::DayNumber today = catalogue::kNoDate;
};

// Checks a code page 437 list line by line against the records it should
// show, in order.
void CheckFileList(const std::string& text, const std::vector<Rec>& want, const ListExpect& x) {
  // Goes through the lines with one cursor, i, and through the records with another, k. The
  // records must already be sorted by area: a group is a run of equal area numbers, so an area
  // split in two would be expected to have two headings. The wanted values are worked out from the
  // records, not taken from the list's own figures.
  const std::vector<std::string> lines = CrLfLines(text);
  // The description starts after 35 columns: 12 of name, a blank, 11 of size, a blank, 8 of date
  // and two blanks. Width 79 leaves 44 columns and width 60 leaves 25.
  const size_t room = static_cast<size_t>(x.width - 35);
  size_t i = 0;
  // Past the last line it hands back "<end>", so a list that is too short fails its comparisons
  // instead of being read out of bounds.
  auto next = [&]() -> std::string {
    EXPECT_LT(i, lines.size()) << "the list ends early";
    return i < lines.size() ? lines[i++] : std::string("<end>");
  };
  int64_t files = 0, bytes = 0;
  // A set, so that an area counts once however many files it holds; its size is the number of
  // areas in both the header and the last line.
  std::set<uint16_t> areas;
  for (const Rec& r : want) {
    ++files;
    bytes += r.rec.Size();
    areas.insert(r.rec.Area());
  }
  EXPECT_EQ(next(), x.title);
  std::string generated = "Generated " + testing::IsoOf(x.today) + ": " + Totals(files, bytes) + " in " +
                          std::to_string(areas.size()) + " areas";
  if (x.days > 0) generated += ", new in the last " + std::to_string(x.days) + " days";
  EXPECT_EQ(next(), generated);
  EXPECT_EQ(next(), "");
  size_t k = 0;
  while (k < want.size()) {
    const uint16_t area = want[k].rec.Area();
    std::string heading = "Area " + std::to_string(area);
    if (x.areaNames.count(area)) heading += ": " + x.areaNames.at(area);
    EXPECT_EQ(next(), heading);
    // The underline is as long as the heading. In code page 437 a character is one byte, so size()
    // is the number of columns: "Area 5: G\x84mes & fun" takes 19.
    EXPECT_EQ(next(), std::string(heading.size(), '='));
    EXPECT_EQ(next(), "Name                Size Date      Description");
    int64_t areaFiles = 0, areaBytes = 0;
    // Moves the same k as the outer loop, which therefore goes on at the first record of the next
    // area.
    for (; k < want.size() && want[k].rec.Area() == area; ++k) {
      const catalogue::FileRecord& f = want[k].rec;
      SCOPED_TRACE("ref " + std::to_string(want[k].ref));
      ++areaFiles;
      areaBytes += f.Size();
      const std::string line = next();
      // An ASSERT because the substr calls below need these 35 bytes: substr(35) throws on a
      // shorter line. It leaves this function only, so the calling test carries on.
      ASSERT_GE(line.size(), 35u) << line;
      EXPECT_LE(line.size(), static_cast<size_t>(x.width)) << line;
      EXPECT_EQ(line.substr(0, 12), catalogue::PadRight(Blanked(f.Name()), 12));
      EXPECT_EQ(line.substr(12, 1), " ");
      EXPECT_EQ(line.substr(13, 11), RightAligned(std::to_string(f.Size()), 11));
      EXPECT_EQ(line.substr(24, 1), " ");
      EXPECT_EQ(line.substr(25, 8), ListDate(f.FileDate()));
      EXPECT_EQ(line.substr(33, 2), "  ");
      std::vector<std::string> pieces = {line.substr(35)};
      // A continuation line has 35 blanks and then some text. The next record's line cannot be
      // mistaken for one, even with a blank name, because its size column holds at least one
      // digit. Empty lines and headings end the run as well.
      while (i < lines.size() && lines[i].size() > 35 && lines[i].compare(0, 35, std::string(35, ' ')) == 0) {
        EXPECT_LE(lines[i].size(), static_cast<size_t>(x.width)) << lines[i];
        pieces.push_back(lines[i++].substr(35));
      }
      // The pieces rejoined are the description with its blank runs as one;
      // each line holds as many words as fit, and only a word longer than
      // the room is cut, at the room's width.
      const std::string norm = Normalized(f.Description());
      // A blank description still has its one line, which ends right after the two blanks of
      // column 35.
      if (norm.empty()) {
        EXPECT_EQ(pieces, std::vector<std::string>{""});
        continue;
      }
      // Offset in norm of the first byte that no line has shown yet. The pieces have to cover norm
      // from front to back without gaps, so a lost, doubled or moved word fails the comparison
      // below.
      size_t pos = 0;
      for (size_t p = 0; p < pieces.size(); ++p) {
        const std::string& piece = pieces[p];
        ASSERT_FALSE(piece.empty());
        EXPECT_NE(piece.front(), ' ');
        EXPECT_LE(piece.size(), room);
        ASSERT_EQ(norm.compare(pos, piece.size(), piece), 0) << "piece " << p << ": " << piece << " of " << norm;
        pos += piece.size();
        if (pos == norm.size()) {
          EXPECT_EQ(p + 1, pieces.size()) << "lines after the description's end";
          break;
        }
        // The line broke between two words. That is right only if the next word with its blank
        // would have gone past the room. At width 60, "abcdefghij klmnopqrstuvwx" has 25
        // characters, and " yz" would make 28.
        if (norm[pos] == ' ') {
          ++pos;
          // The last word has no blank after it, so find gives npos and the end of the text is
          // taken instead.
          const size_t wordEnd = std::min(norm.find(' ', pos), norm.size());
          EXPECT_GT(piece.size() + 1 + (wordEnd - pos), room) << "the next word would have fit: " << piece;
        } else {
          // The line broke inside a word, which is allowed only when the line is full. The
          // description of 62 W's gives lines of 44 and 18 at width 79, and of 25, 25 and 12 at
          // width 60.
          EXPECT_EQ(piece.size(), room) << "a word cut short of the line's room: " << piece;
        }
      }
      // Catches a description that stops early: the loop also ends when the pieces run out, with
      // part of norm unmatched.
      EXPECT_EQ(pos, norm.size()) << norm;
    }
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Area total: " + Totals(areaFiles, areaBytes));
    EXPECT_EQ(next(), "");
  }
  EXPECT_EQ(next(), "Total: " + Totals(files, bytes) + " in " + std::to_string(areas.size()) + " areas");
  EXPECT_EQ(i, lines.size()) << "lines after the total";
}

// Writes a new catalogue for each test from hand-made entries, one for each edge case, and 600
// generated ones around them. records_ holds what the dump should show, and the tests derive their
// expected output from it.
class DumpListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    today_ = LocalToday();
    // Dates are counted back from today so that the --days filters have entries on both sides of
    // their edge: day(6) belongs in a seven-day list and day(7) does not.
    auto day = [&](int back) { return static_cast<catalogue::DayNumber>(today_ - back); };
    auto add = [&](uint16_t area, std::string name, int32_t size, catalogue::DayNumber date, std::string desc) {
      mkdb::CatalogueEntry e;
      e.area = area;
      e.name = std::move(name);
      e.size = size;
      e.fileDate = date;
      e.uploader = "Sysop";
      // The same password in the hand-made entries, so that a search for this one text shows
      // whether a list gives passwords away.
      e.password = "SECRETPW";
      e.description = std::move(desc);
      entries_.push_back(e);
    };
    add(3, "LONG.TXT", 123456789, day(0), std::string(62, 'W'));
    add(3, "blank.zip", -5, day(6), "  lots   of\t\tblank \x01 runs  here  ");
    add(3, "EMPTY.ZIP", 0, catalogue::kNoDate, "");
    // Only blanks and a tab, which normalise to nothing: it has to be listed like the empty
    // description above it.
    add(3, "SPACES.ZIP", 1, day(1), "  \t  ");
    add(5, "NAIVE.ZIP", 1024, day(7), "A na\x8bve caf\x82 for M\x81ller");
    add(5, "CTL\x07X.ZIP", 77, day(1), "bell\x07in the middle");
    // Two entries of one name, which differ in size and description; only their references decide
    // which comes first.
    add(5, "DUP.ZIP", 10, day(2), "the first of two");
    add(5, "DUP.ZIP", 20, day(3), "the second of two");
    // At width 60 (25 columns of description) the first two words fill the
    // line exactly, and the long word runs over three lines.
    add(1000, "EXACT.ZIP", 2, day(0), "abcdefghij klmnopqrstuvwx yz " + std::string(30, 'q') + " end");
    add(65535, "MAX.ZIP", 2147483647, day(30), "the largest size");
    // Written as a subtraction because 2147483648 does not fit an int. Area 65535 holds just this
    // entry and the one above, so its total is "2 files, -1 bytes".
    add(65535, "MIN.ZIP", -2147483647 - 1, day(40), "the smallest size");
    // Text a spreadsheet would take for a formula.
    add(7, "-DASH.ZIP", 3, day(5), "=HYPERLINK(\"http://x\",\"click\")");
    entries_.back().uploader = "@evil";
    add(7, "+PLUS.ZIP", 4, day(5), "\tSUM(1,2)");
    mkdb::RandomCatalogue random(7);
    for (int i = 0; i < 600; ++i) {
      mkdb::CatalogueEntry e = random.Next();
      // Brings the generated entries into areas 0 to 7, among the hand-made ones of 3, 5 and 7;
      // areas 1000 and 65535 keep only their hand-made entries.
      e.area = static_cast<uint16_t>(e.area % 8);
      // For multiples of 3, i % 12 is 0, 3, 6 or 9, so 50 entries fall on each of these days. The
      // last of them lies outside a seven-day list.
      if (i % 3 == 0) e.fileDate = day(i % 12);
      if (i % 5 == 0) e.description += "   and then some more words to wrap onto the next lines";
      entries_.push_back(e);
    }
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 7;
    options.deleted = 4;
    std::string error;
    mkdb::FileBlockLayout layout;
    // The catalogue has a directory of its own, so the test that lists the files beside its output
    // sees "db" as one name.
    std::filesystem::create_directory(dir_.File("db"));
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, &layout, &error)) << error;
    std::set<isam::RecordRef> deleted(layout.data.deletedChain.begin(), layout.data.deletedChain.end());
    isam::RecordRef r = 1;
    // The writer numbers the records from 1 in the order of entries_, and the places of deleted
    // records are skipped. Were reference 3 deleted, the first three entries would be 1, 2 and 4.
    for (const auto& e : entries_) {
      while (deleted.count(r)) ++r;
      records_.push_back({r++, mkdb::MakeFileRecord(e)});
    }
    // The file is UTF-8 whatever the list's encoding. It has a comment line and an empty line to
    // be passed over, and no name for area 7, whose heading must then be the number alone.
    dir_.Write("areas.txt", "# the sysop's names\n3\tUtilities\n5\tG\xc3\xa4mes & fun\n\n1000\tBig ones\n");
  }

  // The records a list shows: areas ascending, by name as key 1 sorts,
  // equal names by reference.
  std::vector<Rec> ListOrder(const std::function<bool(const catalogue::FileRecord&)>& pass) const {
    std::vector<Rec> v;
    for (const Rec& r : records_)
      if (pass(r.rec)) v.push_back(r);
    // Names are compared as index keys and not as strings, so the expected order is the one the
    // catalogue's own key 1 gives.
    std::stable_sort(v.begin(), v.end(), [](const Rec& a, const Rec& b) {
      if (a.rec.Area() != b.rec.Area()) return a.rec.Area() < b.rec.Area();
      int c = isam::CompareKeys(catalogue::BuildKey(a.rec, 1), catalogue::BuildKey(b.rec, 1));
      return c != 0 ? c < 0 : a.ref < b.ref;
    });
    return v;
  }

  // Runs the dump once; again should the date change meanwhile.
  DumpRun DumpToday(const std::vector<std::string>& args) {
    DumpRun r = Dump(args);
    if (LocalToday() != today_) {
      // The filters in the tests read today_ when they are called, so the expected records have to
      // be picked after this returns, not before.
      today_ = LocalToday();
      r = Dump(args);
    }
    return r;
  }

  // Must stay above base_, whose initialiser calls dir_.File: members are initialised in the order
  // they are declared.
  TempDir dir_;
  std::string base_ = dir_.File("db/allfiles");
  std::vector<mkdb::CatalogueEntry> entries_;
  std::vector<Rec> records_;
  catalogue::DayNumber today_ = 0;
};

TEST_F(DumpListsTest, FileListsShowEveryFileOnceInAreaAndNameOrder) {
  using Pred = std::function<bool(const catalogue::FileRecord&)>;
  // The days include today: with 1 only today's files pass, with 7 those from today back to
  // day(6). A record without a date is not new in any list.
  auto within = [&](const catalogue::FileRecord& f, int days) {
    return f.FileDate() != catalogue::kNoDate && f.FileDate() + days > today_;
  };
  // width and days are what the list's layout and header should show; pass picks the records
  // separately, so a case can have a header of 30 days and a narrower filter.
  struct Case {
    std::vector<std::string> args;
    int width;
    int days;
    Pred pass;
  };
  // In the case with --days 30 and --since ten days ago, the later start wins. within(f, 11) is
  // date + 11 > today, which is the same as a date of today - 10 or later, while the header still
  // speaks of 30 days.
  const std::vector<Case> cases = {
      {{}, 79, 0, [](const catalogue::FileRecord&) { return true; }},
      {{"--width", "60"}, 60, 0, [](const catalogue::FileRecord&) { return true; }},
      {{"--width", "200", "--mode", "M"}, 200, 0, [](const catalogue::FileRecord&) { return true; }},
      {{"--days", "7"}, 79, 7, [&](const catalogue::FileRecord& f) { return within(f, 7); }},
      {{"--days", "1", "--width", "61"}, 61, 1, [&](const catalogue::FileRecord& f) { return within(f, 1); }},
      {{"--days", "7", "--area", "3-5"}, 79, 7,
       [&](const catalogue::FileRecord& f) { return within(f, 7) && f.Area() >= 3 && f.Area() <= 5; }},
      {{"--area", "5", "--name", "d"}, 79, 0,
       [](const catalogue::FileRecord& f) { return f.Area() == 5 && catalogue::UpperCaseText(f.Name()).starts_with("D"); }},
      {{"--text", "wrap", "--key", "2"}, 79, 0,
       [](const catalogue::FileRecord& f) { return catalogue::UpperCaseText(f.Description()).find("WRAP") != std::string::npos; }},
      // Both hold: the later first day counts.
      {{"--days", "30", "--since", testing::IsoOf(static_cast<catalogue::DayNumber>(today_ - 10)), "--uploader", "sysop"},
       79, 30,
       [&](const catalogue::FileRecord& f) { return within(f, 11) && catalogue::UpperCaseText(f.Uploader()) == "SYSOP"; }},
      {{"--days", "3", "--since", "2000-01-01"}, 79, 3, [&](const catalogue::FileRecord& f) { return within(f, 3); }},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"--format", "filelist", "--areas", dir_.File("areas.txt"), "--title",
                                     "ALLFILES of the \xc3\x84rger BBS"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Copied before the base path is added, since the path goes last in both commands and the
    // encoding option has to come before it.
    std::vector<std::string> raw = args;
    raw.insert(raw.end(), {"--encoding", "cp437", base_});
    args.push_back(base_);
    DumpRun cp437 = DumpToday(raw);
    ASSERT_EQ(cp437.exit, 0);
    // Picked after the dump, because DumpToday may have moved today_, which the filter reads.
    const std::vector<Rec> want = ListOrder(c.pass);
    // A filter that lets nothing through would leave the check below with little to compare.
    ASSERT_FALSE(want.empty());
    ListExpect x;
    // The title is given in UTF-8, as C3 84, and expected as the single code page byte 8E.
    x.title = "ALLFILES of the \x8erger BBS";
    x.width = c.width;
    x.days = c.days;
    x.areaNames = {{3, "Utilities"}, {5, "G\x84mes & fun"}, {1000, "Big ones"}};
    x.today = today_;
    CheckFileList(cp437.out, want, x);
    EXPECT_EQ(cp437.out.find("SECRETPW"), std::string::npos);

    // The UTF-8 list is the same list, each line in UTF-8, as long in
    // characters.
    DumpRun utf8 = DumpToday(args);
    ASSERT_EQ(utf8.exit, 0);
    std::vector<std::string> a = CrLfLines(cp437.out), b = CrLfLines(utf8.out);
    ASSERT_EQ(a.size(), b.size());
    // Lines are matched by index, so both lists must wrap at the same words. That holds only if
    // the width is counted in characters: an accented letter takes one byte in one list and two in
    // the other.
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(platform::Cp437ToUtf8(a[i]), b[i]);
      EXPECT_EQ(Utf8Length(b[i]), a[i].size());
    }
  }
}

TEST_F(DumpListsTest, FileListHeaderFooterOutputAndBadUsage) {
  // No area names, the default title; header and footer bytes as they are,
  // the list written whole to --output.
  dir_.Write("head.txt", std::string("\x1b[2J Welcome\n\xb0\xb1\xb2\n", 17));
  dir_.Write("foot.txt", "-- end of list --\r\n");
  const std::string out = dir_.File("NEWFILES.TXT");
  ASSERT_EQ(Dump({"--format", "filelist", "--days", "7", "--header", dir_.File("head.txt"), "--footer",
                  dir_.File("foot.txt"), "--output", out, base_})
                .exit,
            0);
  const std::string text = dir_.Read("NEWFILES.TXT");
  ASSERT_TRUE(text.starts_with(dir_.Read("head.txt")));
  ASSERT_TRUE(text.ends_with(dir_.Read("foot.txt")));
  // Header and footer are cut off first, because the header's bare line feeds would fail the CR LF
  // check.
  const std::string body =
      text.substr(dir_.Read("head.txt").size(), text.size() - dir_.Read("head.txt").size() - dir_.Read("foot.txt").size());
  // The body in UTF-8, read back as the code page 437 it came from.
  std::vector<Rec> want = ListOrder([&](const catalogue::FileRecord& f) {
    return f.FileDate() != catalogue::kNoDate && f.FileDate() + 7 > today_;
  });
  std::string cp437;
  for (const std::string& line : CrLfLines(body)) {
    std::string l;
    ASSERT_TRUE(platform::Utf8ToCp437(line, &l)) << line;
    cp437 += l + "\r\n";
  }
  // Title and width keep their defaults. The area names stay empty too: areas.txt lies in the
  // directory, but this run was not given it.
  ListExpect x;
  x.days = 7;
  x.today = LocalToday();
  CheckFileList(cp437, want, x);
  // Nothing is left beside the output.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // The directory is read in no fixed order. Sorted by bytes, the upper-case name comes first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NEWFILES.TXT", "areas.txt", "db", "foot.txt", "head.txt"}));

  // The euro sign has no place in code page 437, so this area name can be shown in one encoding
  // and not in the other.
  dir_.Write("euro.txt", "3\tPrices in \xe2\x82\xac\n");
  struct Case {
    std::vector<std::string> args;
    // 2 is for options the program refuses, 1 for files it cannot use. The same euro sign gives 2
    // in --title and 1 when it comes from the areas file. Widths 59 and 201 lie just outside the
    // 60 and 200 that the test above runs with.
    int exit;
  } cases[] = {
      {{"--format", "filelist", "--width", "59"}, 2},
      {{"--format", "filelist", "--width", "201"}, 2},
      {{"--format", "filelist", "--days", "0"}, 2},
      {{"--format", "filelist", "--key", "1"}, 2},
      {{"--format", "filelist", "--sort", "size"}, 2},
      {{"--format", "filelist", "--reverse"}, 2},
      {{"--format", "csv", "--title", "x"}, 2},
      {{"--format", "tsv", "--days", "3"}, 2},
      {{"--format", "jsonl", "--spreadsheet-safe"}, 2},
      {{"--format", "filelist", "--encoding", "cp437", "--title", "\xe2\x82\xac"}, 2},
      {{"--format", "filelist", "--encoding", "cp437", "--areas", dir_.File("euro.txt")}, 1},
      {{"--format", "filelist", "--areas", dir_.File("missing.txt")}, 1},
      {{"--format", "filelist", "--header", dir_.File("missing.txt")}, 1},
      {{"--format", "filelist", "--footer", dir_.File("db")}, 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = c.args;
    // Points the failing run at the list that already exists, so a program that emptied its output
    // before checking would be caught.
    args.insert(args.end(), {"--output", out, base_});
    EXPECT_EQ(Dump(args).exit, c.exit);
    EXPECT_EQ(dir_.Read("NEWFILES.TXT"), text);  // the list before stays whole
  }
  // In UTF-8 a name code page 437 lacks is shown as it is.
  DumpRun euro = Dump({"--format", "filelist", "--areas", dir_.File("euro.txt"), "--area", "3", base_});
  ASSERT_EQ(euro.exit, 0);
  // The underline counts characters: "Area 3: Prices in " is 18 and the euro sign one more, 19 in
  // all, though the heading is 21 bytes long.
  EXPECT_NE(euro.out.find("\r\nArea 3: Prices in \xe2\x82\xac\r\n" + std::string(19, '=') + "\r\n"), std::string::npos);
}

// Single records through the library, for the edges of the wrapping.
TEST(FileListBody, WrapsAtEveryWidthAndKeepsTheWholeDescription) {
  // Lengths chosen around the rooms of the widths below. The 62 A's fit exactly at width 97 and
  // are one too long at 96. At width 61, with room for 26, the D's and " e" fill one line and the
  // F's the next; at 60 the "e" no longer fits. The last text starts with three bytes that would
  // also pass for one UTF-8 character, and must be kept as three.
  const std::vector<std::string> descriptions = {
      "",
      "x",
      std::string(62, 'A'),
      std::string(25, 'B') + " " + std::string(25, 'C'),
      std::string(24, 'D') + " e " + std::string(26, 'F'),
      "  \x01\x02 leading, trailing and \t\r\n inner blank runs   ",
      "one two three four five six seven eight nine ten eleven twelve",
      "\xe1\x94\x81 \x8b\x82\x84 code page bytes \xb0\xdb\xfe",
  };
  for (int width : {60, 61, 79, 96, 97, 200}) {
    for (const std::string& d : descriptions) {
      SCOPED_TRACE(std::to_string(width) + ": " + d);
      catalogue::FileRecord f;
      f.SetName("F.ZIP");
      f.SetSize(-123);
      f.SetArea(9);
      f.SetFileDate(static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(2024, 2, 29)));
      f.SetDescription(d);
      exporting::FileListOptions options;
      options.width = width;
      options.encoding = exporting::ListingEncoding::kCp437;
      options.generated = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(2025, 1, 2));
      exporting::FileListBody body(options);
      std::string text;
      body.Add(text, f);
      body.Finish(text);
      std::string head;
      // The preamble comes first in the list but is made last, since it needs the totals that the
      // body has only once the record is added. The two strings are joined in the right order
      // below.
      exporting::AppendFileListPreamble(head, options, body.Totals());
      EXPECT_EQ(body.Totals().files, 1);
      EXPECT_EQ(body.Totals().bytes, -123);
      EXPECT_EQ(body.Totals().areas, 1);
      ListExpect x;
      x.width = width;
      x.today = options.generated;
      CheckFileList(head + text, {{1, f}}, x);
    }
  }
}

// ---- SQLite ------------------------------------------------------------------

std::vector<std::vector<std::string>> Query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // The length comes from sqlite3_column_bytes, so a text with a zero byte inside is not cut
      // there.
      row.push_back(t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)))
                      : "<null>");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  return rows;
}

TEST_F(DumpListsTest, SqliteHasFullTextMetaAndACaseBlindNameIndex) {
  const std::string path = dir_.File("catalogue.db");
  // Taken just before and after the run, to bracket the export time that the meta table gives in
  // whole seconds.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Dump({"--format", "sqlite", "--mode", "M", "--output", path, base_}).exit, 0);
  const std::time_t after = std::time(nullptr);
  sqlite3* db = nullptr;
  // Opened for writing because the test changes a row further down to see whether the full-text
  // table follows.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);

  // Full text without accents and case; the rowid is the file's ref.
  auto refsOf = [&](const std::function<bool(const catalogue::FileRecord&)>& pass) {
    std::vector<std::vector<std::string>> v;
    for (const Rec& r : records_)
      if (pass(r.rec)) v.push_back({std::to_string(r.ref)});
    return v;
  };
  // Whether a text holds one of the words (upper-cased code page 437): words
  // are runs of letters and digits, the code page's accented letters among
  // them.
  auto hasWord = [](const std::string& text, const std::set<std::string>& words) {
    std::string word;
    // The added blank closes the last word, which is looked up only when a separator follows it.
    for (char c : catalogue::UpperCaseText(text) + " ") {
      const uint8_t b = static_cast<uint8_t>(c);
      if (std::isalnum(b) || b >= 0x80) {
        word += c;
      } else {
        if (words.count(word)) return true;
        word.clear();
      }
    }
    return false;
  };
  // A MATCH without a column name searches all the indexed columns, so a word in the name, the
  // uploader or the description counts.
  auto anyField = [&](const std::set<std::string>& words) {
    return refsOf([&](const catalogue::FileRecord& f) {
      return hasWord(f.Name(), words) || hasWord(f.Uploader(), words) || hasWord(f.Description(), words);
    });
  };
  // Both spellings are listed because hasWord compares bytes while the full-text search ignores
  // accents. 8B is the i with two dots, which has no capital in this code page and so stays as it
  // is; the u with two dots, 81, becomes 9A.
  auto naive = anyField({"NAIVE", "NA\x8bVE"});
  EXPECT_EQ(Query(db, "SELECT rowid FROM files_fts WHERE files_fts MATCH 'naive' ORDER BY rowid"), naive);
  EXPECT_FALSE(naive.empty());
  auto muller = anyField({"MULLER", "M\x9aLLER"});
  EXPECT_EQ(Query(db, "SELECT rowid FROM files_fts WHERE files_fts MATCH 'MULLER' ORDER BY rowid"), muller);
  EXPECT_FALSE(muller.empty());
  auto ftsRefs = Query(db, "SELECT rowid FROM files_fts WHERE files_fts MATCH 'uploader:sysop' ORDER BY rowid");
  EXPECT_EQ(ftsRefs, refsOf([&](const catalogue::FileRecord& f) { return hasWord(f.Uploader(), {"SYSOP"}); }));
  EXPECT_FALSE(ftsRefs.empty());
  EXPECT_EQ(Query(db, "SELECT f.name FROM files_fts JOIN files f ON f.ref = files_fts.rowid "
                      "WHERE files_fts MATCH 'name:naive'"),
            (std::vector<std::vector<std::string>>{{"NAIVE.ZIP"}}));
  // Kept in step with files after the export too.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE files SET description = 'Zebra crossing' WHERE name = 'NAIVE.ZIP'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(Query(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'zebra'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  // The old description must be gone from the index. Once it is replaced, the word is left only in
  // names, so the search over all columns and the one over names give the same count.
  EXPECT_EQ(Query(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'naive'"),
            Query(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'name:naive'"));
  // With rank 1, FTS5 checks its index against the content table as well, not only the index's own
  // structure. A mismatch makes the statement fail.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO files_fts(files_fts, rank) VALUES('integrity-check', 1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);

  // The meta table.
  auto meta = Query(db, "SELECT key, value FROM meta ORDER BY key");
  std::map<std::string, std::string> m;
  for (const auto& row : meta) m[row[0]] = row[1];
  // Counted before the look-ups below, because m[...] adds an empty entry for a missing key.
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m["source"], base_);
  EXPECT_EQ(m["mode"], "network");
  EXPECT_EQ(m["files"], std::to_string(records_.size()));
  EXPECT_EQ(m["used"], std::to_string(records_.size()));
  EXPECT_EQ(m["deleted"], "4");
  EXPECT_EQ(m["version"], std::string("qelmarn-dump (Qelmarn) ") + QELMARN_VERSION);
  // An ASSERT on the whole form, since the result of strptime below is not looked at.
  ASSERT_TRUE(std::regex_match(m["exported_at"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << m["exported_at"];
  std::tm tm{};
  strptime(m["exported_at"].c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // timegm reads the fields as UTC, which the Z stands for; mktime would take them as local time
  // and shift the result by the zone's offset.
  const std::time_t at = timegm(&tm);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);

  // name LIKE 'ABC%' (case-blind, as LIKE is) uses the name index.
  auto plan = Query(db, "EXPLAIN QUERY PLAN SELECT ref FROM files WHERE name LIKE 'dup%'");
  std::string steps;
  // The last column of a query plan row is its readable text.
  for (const auto& row : plan) steps += row.back() + "\n";
  EXPECT_TRUE(std::regex_search(steps, std::regex("USING (COVERING )?INDEX files_name"))) << steps;
  EXPECT_EQ(Query(db, "SELECT count(*) FROM files WHERE name LIKE 'dup%'"), (std::vector<std::vector<std::string>>{{"2"}}));
  // The pattern is in capitals and the stored name is blank.zip, so the count of 1 shows that case
  // is ignored.
  EXPECT_EQ(Query(db, "SELECT count(*) FROM files WHERE name LIKE 'BLANK%'"), (std::vector<std::vector<std::string>>{{"1"}}));
  sqlite3_close(db);
}

// ---- spreadsheet-safe CSV ----------------------------------------------------

TEST(CsvCells, SpreadsheetSafeCellsStartWithAQuoteWhereAFormulaCould) {
  // Beside the six first characters that need guarding there are texts to leave alone: a sign in
  // the middle, a leading quote, an empty cell, and a blank before the sign. The one with a comma
  // and quotes needs both the guard and ordinary CSV quoting.
  const std::vector<std::string> texts = {"=SUM(A1:A9)", "+1", "-2", "@cmd", "\tTAB", "\rCR", "plain", "a=b",
                                          "'quoted", "", "=\"a,b\"", " =blank first"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    catalogue::FileRecord f;
    f.SetName(t.substr(0, 12));
    f.SetUploader(t);
    f.SetDescription(t);
    f.SetSize(-7);  // a number, never a text cell
    std::string exact, safe;
    exporting::AppendCsvLine(exact, 5, f);
    exporting::AppendCsvLine(safe, 5, f, exporting::CsvCells::kSpreadsheetSafe);
    auto e = testing::ParseCsv(exact), s = testing::ParseCsv(safe);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    const bool formula = !t.empty() && std::string("=+-@\t\r").find(t[0]) != std::string::npos;
    // Columns 3, 12 and 13 are the name, the uploader and the description. The name was cut to 12
    // bytes above, so " =blank first" is expected there without its last letter.
    for (size_t col : {3u, 12u, 13u}) {
      const std::string cell = col == 3 ? t.substr(0, 12) : t;
      EXPECT_EQ(e[0][col], cell);
      EXPECT_EQ(s[0][col], formula ? "'" + cell : cell);
    }
    // It starts with a minus sign, yet a guard here would turn a number into text.
    EXPECT_EQ(s[0][4], "-7");
    for (size_t col = 0; col < 14; ++col) {
      if (col != 3 && col != 12 && col != 13) {
        EXPECT_EQ(s[0][col], e[0][col]) << col;
      }
    }
  }
}

TEST_F(DumpListsTest, SpreadsheetSafeDumpDiffersOnlyInGuardedCells) {
  DumpRun exact = Dump({"--format", "csv", base_});
  DumpRun safe = Dump({"--format", "csv", "--spreadsheet-safe", base_});
  ASSERT_EQ(exact.exit, 0);
  ASSERT_EQ(safe.exit, 0);
  auto e = testing::ParseCsv(exact.out), s = testing::ParseCsv(safe.out);
  // One row more than there are records: the first is the heading row, which the loop below
  // exempts from guarding.
  ASSERT_EQ(e.size(), records_.size() + 1);
  ASSERT_EQ(s.size(), e.size());
  int guarded = 0;
  for (size_t r = 0; r < e.size(); ++r) {
    for (size_t c = 0; c < e[r].size(); ++c) {
      const bool text = r > 0 && (c == 3 || c == 12 || c == 13);
      const bool formula = text && !e[r][c].empty() && std::string("=+-@\t\r").find(e[r][c][0]) != std::string::npos;
      guarded += formula;
      EXPECT_EQ(s[r][c], formula ? "'" + e[r][c] : e[r][c]) << r << "," << c;
    }
  }
  // Makes sure the comparison met guarded cells at all; the fixture's "-DASH.ZIP", "+PLUS.ZIP" and
  // "@evil" provide some.
  EXPECT_GT(guarded, 0);
}

// ---- a long export -----------------------------------------------------------

// Far more entries than the dump formats at once: the lines of every batch
// in the walk's order, each the fixed TSV line of its record, the file list
// whole, alone and as a station, on standard output and into a file.
TEST(LongExport, EveryLineInOrderWhateverTheBatches) {
  TempDir dir;
  std::vector<mkdb::CatalogueEntry> many;
  mkdb::RandomCatalogue random(11);
  for (int i = 0; i < 13000; ++i) {
    mkdb::CatalogueEntry e = random.Next();
    // Puts a tab, a backslash and a line break into every 97th entry, so the escapes also turn up
    // deep in the output and not just in its first lines.
    if (i % 97 == 0) e.description = "tab\there\\ and\r\nbreaks";
    many.push_back(e);
  }
  const std::string base = dir.File("allfiles");
  std::string error;
  mkdb::FileBlockLayout layout;
  ASSERT_TRUE(mkdb::WriteAllfiles(base, mkdb::AllfilesOptions{}, many, &layout, &error)) << error;
  std::vector<Rec> records;
  for (size_t i = 0; i < many.size(); ++i) records.push_back({static_cast<isam::RecordRef>(i + 1), mkdb::MakeFileRecord(many[i])});
  std::vector<Rec> byName = records;
  std::stable_sort(byName.begin(), byName.end(), [](const Rec& a, const Rec& b) {
    int c = isam::CompareKeys(catalogue::BuildKey(a.rec, 1), catalogue::BuildKey(b.rec, 1));
    return c != 0 ? c < 0 : a.ref < b.ref;
  });
  // Writes a tab, CR, LF or backslash as a backslash and one more character, so a record stays on
  // one line with its fields apart. The backslash is escaped too; otherwise a real tab and the two
  // characters \t would look alike. Other bytes are turned into UTF-8 one at a time, which works
  // because a code page character is one byte.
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
  std::string want;
  for (const Rec& r : byName) {
    const catalogue::FileRecord& f = r.rec;
    const isam::KeyString key = catalogue::BuildKey(f, 1);
    // Two hex digits and the closing zero byte.
    char hex[3];
    std::string keyHex;
    for (int i = 0; i < key.len; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", key.ch[i]);
      keyHex += hex;
    }
    want += std::to_string(r.ref) + "\t" + keyHex + "\t" + std::to_string(f.State()) + "\t" + std::to_string(f.Area()) +
            "\t" + shown(f.Name()) + "\t" + std::to_string(f.Size()) + "\t" + catalogue::FormatDate("mm/dd/yy", f.FileDate()) +
            "\t" + catalogue::FormatDate("mm/dd/yy", f.LastAccessed()) + "\t" + std::to_string(f.Downloads()) + "\t" +
            std::to_string(f.Flags()) + "\t" + shown(f.Uploader()) + "\t" + shown(f.Description()) + "\n";
  }
  // Both modes are held against the same text, so opening the catalogue as a station must not
  // change a byte of the output.
  for (const char* mode : {"D", "M"}) {
    SCOPED_TRACE(mode);
    DumpRun out = Dump({"--mode", mode, base});
    ASSERT_EQ(out.exit, 0);
    // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two dumps of
    // 13000 lines.
    EXPECT_TRUE(out.out == want) << "the dump differs from the records' lines";
    ASSERT_EQ(Dump({"--mode", mode, "--output", dir.File("dump.tsv"), base}).exit, 0);
    EXPECT_TRUE(dir.Read("dump.tsv") == want) << "the dump's file differs from the records' lines";
  }
  DumpRun list = Dump({"--format", "filelist", "--encoding", "cp437", base});
  ASSERT_EQ(list.exit, 0);
  std::vector<Rec> byArea = records;
  std::stable_sort(byArea.begin(), byArea.end(), [](const Rec& a, const Rec& b) {
    if (a.rec.Area() != b.rec.Area()) return a.rec.Area() < b.rec.Area();
    int c = isam::CompareKeys(catalogue::BuildKey(a.rec, 1), catalogue::BuildKey(b.rec, 1));
    return c != 0 ? c < 0 : a.ref < b.ref;
  });
  ListExpect x;
  x.today = LocalToday();
  CheckFileList(list.out, byArea, x);
}

// ---- the progress line -------------------------------------------------------

// A terminal's master side; the slave's path for a child's standard error.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
    // string. If a step fails, slave_ stays empty, which is what the test checks before it starts
    // a child.
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
    // Read empties the terminal in a loop until read() returns nothing more. On a blocking
    // descriptor the last turn would hang as long as the child stays silent.
    if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  const std::string& SlavePath() const { return slave_; }
  // Reads what has arrived, waiting up to ms for the first bytes.
  void Read(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  }
  const std::string& Text() const { return text_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::string text_;
};

TEST_F(DumpListsTest, ProgressLineOnlyOnATerminalAndClearedAtTheEnd) {
  // A catalogue whose dump outgrows the pipe, which the test leaves unread
  // until the line has been seen: the dump waits on it meanwhile.
  std::vector<mkdb::CatalogueEntry> many;
  mkdb::RandomCatalogue random(3);
  for (int i = 0; i < 6000; ++i) many.push_back(random.Next());
  const std::string big = dir_.File("db/big");
  std::string error;
  mkdb::FileBlockLayout layout;
  ASSERT_TRUE(mkdb::WriteAllfiles(big, mkdb::AllfilesOptions{}, many, &layout, &error)) << error;
  const DumpRun plain = Dump({big});
  ASSERT_EQ(plain.exit, 0);
  // Eight times 64 KiB, the usual size of a Linux pipe. An output that fitted into the pipe would
  // let the dump finish before a progress line was due.
  ASSERT_GT(plain.out.size(), 8u * 65536) << "too few records to hold the dump up";

  Pty tty;
  ASSERT_FALSE(tty.SlavePath().empty());
  testing::ChildProcess shown({kDump, big}, testing::ChildOutput{"", false, tty.SlavePath()});
  // Beside it: standard error a file, and a terminal with --quiet.
  Pty quietTty;
  ASSERT_FALSE(quietTty.SlavePath().empty());
  testing::ChildProcess quiet({kDump, "--quiet", big}, testing::ChildOutput{"", false, quietTty.SlavePath()});
  testing::ChildProcess notTty({kDump, big}, testing::ChildOutput{"", true, ""});

  // The groups are the entries written, the total and the rate. The line starts with a carriage
  // return to overwrite the one before, and ESC [ K erases what a longer line left behind.
  const std::regex line(R"(\rqelmarn-dump: (\d+) of (\d+) entries written, (\d+) per second\x1b\[K)");
  // The child's output must not be read until this has matched, since reading would let the dump
  // run on. Every try waits up to 50 ms for new text, and the whole wait ends after a minute.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        tty.Read(50);
        return std::regex_search(tty.Text(), line);
      },
      60000))
      << tty.Text();
  // Seen while the dump was held up: by then the other two ran as long
  // (and are held up still: their output is read only by Finish).
  quietTty.Read(0);
  EXPECT_EQ(quietTty.Text(), "");

  // Finish takes the output that was held back, so the three dumps can now end. Their output must
  // equal the plain run's: the progress line may not leak into it.
  for (testing::ChildProcess* c : {&shown, &quiet, &notTty}) {
    EXPECT_EQ(c->Finish(60000), 0);
    EXPECT_EQ(c->Output(), plain.out);
  }
  tty.Read(1000);
  quietTty.Read(100);
  EXPECT_EQ(quietTty.Text(), "");
  EXPECT_EQ(notTty.Errors(), "");
  // Nothing but progress lines, the last one cleared.
  const std::string text = tty.Text();
  // The last thing written is a carriage return and the erase sequence without text, four bytes in
  // all, which are cut off below before the rest is matched.
  ASSERT_TRUE(text.ends_with("\r\x1b[K")) << text;
  const std::string lines = text.substr(0, text.size() - 4);
  // regex_match has to cover the whole text, so a line feed or any other message between the
  // progress lines fails it.
  EXPECT_TRUE(std::regex_match(lines, std::regex(R"((\rqelmarn-dump: \d+ of \d+ entries written, \d+ per second\x1b\[K)+)")))
      << lines;
  std::smatch m;
  // m points into lines, which therefore has to be a named string that lives on while the groups
  // are read. The search finds the first progress line: its total must be the 6000 entries, and
  // its count no higher than that.
  ASSERT_TRUE(std::regex_search(lines, m, line));
  EXPECT_EQ(m[2].str(), std::to_string(many.size()));
  EXPECT_LE(std::stoull(m[1].str()), many.size());
}

}  // namespace
}  // namespace qelmarn
