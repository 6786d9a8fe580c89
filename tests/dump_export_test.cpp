// qelmarn-dump's formats, filters and sorts run as a program on writer-made
// fileblocks: every format read back by an independent reader (the CSV
// reader of the tests, a JSON parser, the SQLite library), every filter and
// sort against a plain computation over the writer's records, failed
// exports that leave no file, and a network dump beside another station.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "catalogue/textcase.h"
#include "platform/base/cp437.h"
#include "tests/support/csv_reader.h"
#include "tests/support/e2e_program.h"
#include "tests/support/export_expect.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using testing::TempDir;

// The tests start the built programs as separate processes, so a change to the dump shows here
// only after it has been built.
const std::string kDump = std::string(QELMARN_BUILD_DIR) + "/qelmarn-dump";
const std::string kStation = std::string(QELMARN_BUILD_DIR) + "/qelmarn-station";

struct DumpRun {
  int exit = -1;
  std::string out;
};

// Runs the dump to its end and returns what it printed together with its exit code. The program's
// own path is put in front, so callers pass just the options and the fileblock.
DumpRun Dump(std::vector<std::string> args) {
  args.insert(args.begin(), kDump);
  int status = 0;
  DumpRun r;
  r.out = testing::RunCommand(args, &status);
  r.exit = testing::ExitCodeOf(status);
  return r;
}

// Text as the exports give it: tab, LF and CR themselves, every other byte
// its code page 437 character.
using testing::IsoOf;
using testing::Utf8Of;

// Expected values are folded with the catalogue's own upper casing, which works on code page 437
// bytes: \x84, a small a umlaut, becomes \x8e.
std::string Up(const std::string& s) { return catalogue::UpperCaseText(s); }

struct Rec {
  isam::RecordRef ref;
  catalogue::FileRecord rec;
};

// Writes a fileblock with known records before each test and keeps the same records in memory. The
// tests work out the expected output from records_ and compare it with what the program prints.
class DumpExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdb::CatalogueEntry a;
    a.area = 7;
    // The comma and the quotes force quoting in CSV, the negative size shows a lost sign, and
    // 65535 downloads is the most that 16 unsigned bits hold.
    a.name = "A,\"B\".TXT";
    a.size = -5;
    a.fileDate = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(1996, 3, 9));
    a.uploader = "Ren\x82 \"Q\", M\x81ller";
    a.downloads = 65535;
    a.flags = 8 | 64;
    a.password = "SECRETPW";
    // The length is given because the text holds a NUL byte, at which a plain literal would end.
    // The tab, the lone CR and LF, the CR LF pair and the backslash are the characters that the
    // formats have to quote or escape.
    a.description = std::string("tab\tcr\r lf\n crlf\r\n back\\ \x01\x1f\x7f\x00 \xe1\xb3\xc4 end", 35);
    entries_.push_back(a);
    // Starts as a copy, so whatever is not set again below, such as the negative size and the
    // uploader with quotes, is the same in both entries.
    mkdb::CatalogueEntry b = a;
    b.area = 2;
    b.name = "m\x84rchen.txt";  // lower case and an umlaut
    b.password = "OTHERPW9";
    b.flags = 32;
    // A field of just two quotes becomes six in CSV, each one doubled and a pair around them,
    // which is easily mistaken for an empty field.
    b.description = "\"\"";
    b.lastAccessed = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(2024, 12, 31));
    entries_.push_back(b);
    mkdb::RandomCatalogue random(42);
    for (int i = 0; i < 400; ++i) {
      mkdb::CatalogueEntry e = random.Next();
      // Areas are kept to 0 to 8 so that the area filters find records. Likewise every tenth entry
      // gets the uploader Sysop and every seventeenth a name that starts with MAGIC, which gives
      // the other filters something to match.
      e.area = static_cast<uint16_t>(e.area % 9);
      if (i % 10 == 0) e.uploader = "Sysop";
      if (i % 17 == 0) e.name = "MAGIC" + std::to_string(i) + ".ZIP";
      entries_.push_back(e);
    }
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 5;  // trees of several levels
    options.deleted = 6;
    std::string error;
    std::filesystem::create_directory(dir_.File("db"));
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, &layout_, &error)) << error;
    // Live records take the lowest references that are not deleted, in the order of entries_. If 2
    // and 5 were deleted, the first four entries would get 1, 3, 4 and 6. The numbers start at 1
    // and rise, so records_ is already sorted by reference.
    std::set<isam::RecordRef> deleted(layout_.data.deletedChain.begin(), layout_.data.deletedChain.end());
    isam::RecordRef r = 1;
    for (const auto& e : entries_) {
      while (deleted.count(r)) ++r;
      records_.push_back({r++, mkdb::MakeFileRecord(e)});
    }
  }

  // The records in the order of key keyNr (equal keys by reference).
  std::vector<Rec> InKeyOrder(int keyNr) const {
    // The engine's own key comparison is used, so the result is the order of a walk through that
    // index. As references are unique, no two records ever compare equal here.
    std::vector<Rec> v = records_;
    std::stable_sort(v.begin(), v.end(), [&](const Rec& x, const Rec& y) {
      int c = isam::CompareKeys(catalogue::BuildKey(x.rec, keyNr), catalogue::BuildKey(y.rec, keyNr));
      return c != 0 ? c < 0 : x.ref < y.ref;
    });
    return v;
  }

  // The references a jsonl dump gave, in its order.
  static std::vector<isam::RecordRef> RefsOf(const std::string& jsonl) {
    std::vector<isam::RecordRef> refs;
    size_t at = 0;
    while (at < jsonl.size()) {
      size_t nl = jsonl.find('\n', at);
      // An EXPECT and a break instead of an ASSERT, since an ASSERT may only be used in a function
      // that returns nothing. Without the break a missing newline would set at back to 0, npos
      // plus 1, and the loop would never end.
      EXPECT_NE(nl, std::string::npos);
      if (nl == std::string::npos) break;
      refs.push_back(nlohmann::json::parse(jsonl.substr(at, nl - at))["ref"].get<isam::RecordRef>());
      at = nl + 1;
    }
    return refs;
  }

  // The column values of a record as text, as csv gives them.
  static std::vector<std::string> Columns(const Rec& r) {
    // The order has to match kColumnNames position by position. Flags become 1 or 0 and a missing
    // date an empty string; the password has no column, only the flag that says one is required.
    const catalogue::FileRecord& f = r.rec;
    return {std::to_string(r.ref),
            std::to_string(f.State()),
            std::to_string(f.Area()),
            Utf8Of(f.Name()),
            std::to_string(f.Size()),
            IsoOf(f.FileDate()),
            IsoOf(f.LastAccessed()),
            std::to_string(f.Downloads()),
            std::to_string(f.Flags()),
            f.HasFlag(catalogue::kFlagPasswordRequired) ? "1" : "0",
            f.HasFlag(catalogue::kFlagOnCdRom) ? "1" : "0",
            f.HasFlag(catalogue::kFlagOffline) ? "1" : "0",
            Utf8Of(f.Uploader()),
            Utf8Of(f.Description())};
  }

  // Lists everything directly in the folder, so a temporary file left behind shows up under
  // whatever name it has. Sorted, because a directory is read in no fixed order.
  std::vector<std::string> Leftovers(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  // Uses dir_ in its initialiser, so it must stay declared after it: members are built in the
  // order of their declaration.
  std::string base_ = dir_.File("db/allfiles");
  std::vector<mkdb::CatalogueEntry> entries_;
  std::vector<Rec> records_;
  mkdb::FileBlockLayout layout_;
};

const std::vector<std::string> kColumnNames = {
    "ref",       "state", "area",           "name",     "size",   "file_date", "last_access",
    "downloads", "flags", "password_required", "on_cdrom", "offline", "uploader", "description"};

TEST_F(DumpExportTest, EveryFormatReadsBackByAnIndependentReader) {
  const std::vector<Rec> order = InKeyOrder(1);
  // One expected table serves CSV and JSON lines alike: the header row, then the records in the
  // order of key 1, which the dump follows if no key is given.
  std::vector<std::vector<std::string>> want = {kColumnNames};
  for (const Rec& r : order) want.push_back(Columns(r));

  DumpRun csv = Dump({"--format", "csv", base_});
  ASSERT_EQ(csv.exit, 0);
  EXPECT_EQ(testing::ParseCsv(csv.out), want);

  DumpRun jsonl = Dump({"--format", "jsonl", "--mode", "M", base_});
  ASSERT_EQ(jsonl.exit, 0);
  std::vector<std::vector<std::string>> got = {kColumnNames};
  size_t at = 0;
  while (at < jsonl.out.size()) {
    size_t nl = jsonl.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    // The ordered variant keeps the keys as the program wrote them. The plain one would sort them
    // by name, and the check against kColumnNames would say nothing about their order.
    auto j = nlohmann::ordered_json::parse(jsonl.out.substr(at, nl - at));
    std::vector<std::string> row, keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.push_back(it.key());
      const auto& v = it.value();
      if (v.is_string()) {
        row.push_back(v.get<std::string>());
      } else if (v.is_null()) {
        // Null turns into the same empty text as an empty string, as in CSV, so the search for a
        // null last_access after the loop is what tells the two apart.
        row.push_back("");
      } else if (v.is_boolean()) {
        row.push_back(v.get<bool>() ? "1" : "0");
      } else {
        row.push_back(std::to_string(v.get<long long>()));
      }
    }
    ASSERT_EQ(keys, kColumnNames);
    got.push_back(row);
    at = nl + 1;
  }
  EXPECT_EQ(got, want);
  // No date is null, not an empty string.
  EXPECT_NE(jsonl.out.find("\"last_access\":null"), std::string::npos);

  std::string dbPath = dir_.File("out/catalogue.db");
  std::filesystem::create_directory(dir_.File("out"));
  ASSERT_EQ(Dump({"--format", "sqlite", "--output", dbPath, base_}).exit, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Runs one statement and returns each value as text. NULL becomes <null>, because SQLite gives a
  // null pointer for it, from which no string may be made, and because it must not pass for an
  // empty text.
  auto query = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // The text is asked for before its length, so that the length is that of the UTF-8 form.
        // Using the length keeps a value whole even if it holds a NUL.
        const unsigned char* t = sqlite3_column_text(st, c);
        int n = sqlite3_column_bytes(st, c);
        row.push_back(sqlite3_column_type(st, c) == SQLITE_NULL ? "<null>" : std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)));
      }
      rows.push_back(row);
    }
    // A statement left open would make sqlite3_close refuse to close the database.
    sqlite3_finalize(st);
    return rows;
  };
  std::vector<std::vector<std::string>> wantRows;
  std::vector<Rec> byRef = records_;
  for (const Rec& r : byRef) {
    auto row = Columns(r);
    // Counted from 0 these are file_date and last_access, the two columns that hold NULL when
    // there is no date.
    for (int c : {5, 6}) {
      if (row[static_cast<size_t>(c)].empty()) row[static_cast<size_t>(c)] = "<null>";
    }
    wantRows.push_back(row);
  }
  EXPECT_EQ(query("SELECT * FROM files ORDER BY ref"), wantRows);
  std::vector<std::vector<std::string>> names;
  for (const auto& n : kColumnNames) names.push_back({n});
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('files') ORDER BY cid"), names);
  EXPECT_EQ(query("SELECT pk FROM pragma_table_info('files') WHERE name = 'ref'"), (std::vector<std::vector<std::string>>{{"1"}}));
  // The inner query sorts the names so that the joined text does not depend on the order of
  // creation. The four must be the whole list, so an index added, dropped or renamed fails here.
  EXPECT_EQ(query("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_index_list('files') ORDER BY name)"),
            (std::vector<std::vector<std::string>>{{"files_area files_file_date files_name files_uploader"}}));
  // A column's declared type does not bind SQLite to store that type, so the stored values
  // themselves are asked for theirs.
  EXPECT_EQ(query("SELECT typeof(ref), typeof(size), typeof(on_cdrom), typeof(name) FROM files LIMIT 1"),
            (std::vector<std::vector<std::string>>{{"integer", "integer", "integer", "text"}}));
  sqlite3_close(db);

  for (bool raw : {false, true}) {
    std::vector<std::string> args = {"--format", "listing", base_};
    // Options go in front so that the fileblock stays the last argument.
    if (raw) args.insert(args.begin(), {"--encoding", "cp437"});
    DumpRun listing = Dump(args);
    ASSERT_EQ(listing.exit, 0);
    // The printer's line, made here from the record's fields: area, name,
    // size, file date and description in columns of 4, 14, 8, 10 and 40.
    auto pad = [](std::string t, size_t width) {
      // Resizing cuts as well as fills: a longer description is reduced to its first 40 bytes.
      // With a space between the columns a line is 4 + 14 + 8 + 10 + 40 + 4 = 80 characters long.
      t.resize(width, ' ');
      return t;
    };
    std::string rule(79, '-');
    std::vector<std::string> lines = {rule, "Area FileName       Size     File Date  Description                        ",
                                      rule};
    for (const Rec& r : order) {
      lines.push_back(pad(std::to_string(r.rec.Area()), 4) + " " + pad(r.rec.Name(), 14) + " " +
                      pad(std::to_string(r.rec.Size()), 8) + " " + pad(testing::ExpectedDate(r.rec.FileDate()), 10) +
                      " " + pad(r.rec.Description(), 40));
    }
    std::string text;
    // Padding is done on the code page 437 bytes, one to a column, and only the finished line is
    // turned into UTF-8. The other way round, an umlaut would count as two and shift the columns.
    for (const std::string& l : lines) text += (raw ? l : platform::Cp437ToUtf8(l)) + "\r\n";
    EXPECT_EQ(listing.out, text) << raw;
  }

  // Both passwords stand in records that are exported here, so a dump that let either through in
  // any column would contain it.
  for (const std::string& out : {csv.out, jsonl.out}) {
    EXPECT_EQ(out.find("SECRETPW"), std::string::npos);
    EXPECT_EQ(out.find("OTHERPW9"), std::string::npos);
  }
}

// The dump's listing of the four files written out by hand
// (HandWrittenListing), in area order, in both encodings.
TEST(DumpListing, FourFilesLineByLine) {
  TempDir dir;
  const testing::ListingSample sample = testing::HandWrittenListing();
  std::filesystem::create_directory(dir.File("db"));
  std::string error;
  ASSERT_TRUE(mkdb::WriteAllfiles(dir.File("db/allfiles"), {}, sample.entries, nullptr, &error)) << error;
  std::string wantRaw, wantUtf8;
  // The sample's lines are in code page 437 without line ends. Both expected texts come from the
  // same lines, so the two encodings can differ only in how characters are written.
  for (const std::string& line : sample.lines) {
    wantRaw += line + "\r\n";
    wantUtf8 += platform::Cp437ToUtf8(line) + "\r\n";
  }
  DumpRun raw = Dump({"--key", "2", "--encoding", "cp437", "--format", "listing", dir.File("db/allfiles")});
  EXPECT_EQ(raw.exit, 0);
  EXPECT_EQ(raw.out, wantRaw);
  DumpRun utf8 = Dump({"--key", "2", "--format", "listing", dir.File("db/allfiles")});
  EXPECT_EQ(utf8.exit, 0);
  EXPECT_EQ(utf8.out, wantUtf8);
  EXPECT_EQ(raw.out.find("SECRETPW"), std::string::npos);
}

TEST_F(DumpExportTest, FiltersAndSortsAgreeWithAPlainComputation) {
  using Pred = std::function<bool(const catalogue::FileRecord&)>;
  // True if the word is in the name, the uploader or the description; w must already be in upper
  // case. With several words each is looked up on its own, so GAME may be in the name and FOR in
  // the description.
  auto has = [](const catalogue::FileRecord& r, const std::string& w) {
    return Up(r.Name()).find(w) != std::string::npos || Up(r.Uploader()).find(w) != std::string::npos ||
           Up(r.Description()).find(w) != std::string::npos;
  };
  const int32_t d1990 = catalogue::DateToDayNumber(1990, 1, 1), d1992 = catalogue::DateToDayNumber(1992, 12, 31);
  auto dated = [](const catalogue::FileRecord& r, int32_t lo, int32_t hi) {
    // A record without a date is left out of every range, even one with only an upper end, so the
    // number that stands for no date is never compared as if it were a day.
    return r.FileDate() != catalogue::kNoDate && r.FileDate() >= lo && r.FileDate() <= hi;
  };
  // Records without a date count as -1 and so sort before all dated ones, or after them when the
  // order is reversed.
  auto date = [](const catalogue::FileRecord& r) { return r.FileDate() == catalogue::kNoDate ? -1 : static_cast<int>(r.FileDate()); };
  using Less = std::function<bool(const catalogue::FileRecord&, const catalogue::FileRecord&)>;
  struct Case {
    std::vector<std::string> args;
    // This order also settles ties, since the sort on top of it is stable. It is 2 for the sort by
    // downloads within area 5, although that case gives no key.
    int walkKey;  // the order before any sort
    Pred pred;
    Less less;  // nullptr: the walk's order
    bool reverse = false;
    size_t limit = 0;
  };
  const Case cases[] = {
      {{"--area", "3"}, 1, [](const catalogue::FileRecord& r) { return r.Area() == 3; }, nullptr},
      {{"--key", "2", "--area", "2-4"}, 2, [](const catalogue::FileRecord& r) { return r.Area() >= 2 && r.Area() <= 4; }, nullptr},
      {{"--key", "2", "--area", "2", "--name", "m"}, 2,
       [](const catalogue::FileRecord& r) { return r.Area() == 2 && Up(r.Name()).starts_with("M"); }, nullptr},
      {{"--name", "magic"}, 1, [](const catalogue::FileRecord& r) { return Up(r.Name()).starts_with("MAGIC"); }, nullptr},
      {{"--name", "M\xc3\xa4r"}, 1, [](const catalogue::FileRecord& r) { return Up(r.Name()).starts_with("M\x8eR"); }, nullptr},
      {{"--since", "1990-01-01", "--until", "1992-12-31"}, 1,
       [&](const catalogue::FileRecord& r) { return dated(r, d1990, d1992); }, nullptr},
      {{"--until", "1989-12-31", "--limit", "7"}, 1, [&](const catalogue::FileRecord& r) { return dated(r, 0, d1990 - 1); },
       nullptr, false, 7},
      {{"--uploader", "sysop"}, 1, [](const catalogue::FileRecord& r) { return Up(r.Uploader()) == "SYSOP"; }, nullptr},
      {{"--text", "GAME for"}, 1, [&](const catalogue::FileRecord& r) { return has(r, "GAME") && has(r, "FOR"); }, nullptr},
      {{"--text", "Wei\xc3\x9f"}, 1, [&](const catalogue::FileRecord& r) { return has(r, "WEI\xe1"); }, nullptr},
      {{"--sort", "name"}, 1, [](const catalogue::FileRecord&) { return true; },
       [](const catalogue::FileRecord& a, const catalogue::FileRecord& b) { return Up(a.Name()) < Up(b.Name()); }},
      {{"--sort", "date", "--reverse", "--limit", "20"}, 1, [](const catalogue::FileRecord&) { return true; },
       [&](const catalogue::FileRecord& a, const catalogue::FileRecord& b) { return date(a) < date(b); }, true, 20},
      {{"--sort", "downloads", "--reverse", "--area", "5"}, 2, [](const catalogue::FileRecord& r) { return r.Area() == 5; },
       [](const catalogue::FileRecord& a, const catalogue::FileRecord& b) { return a.Downloads() < b.Downloads(); }, true},
      {{"--sort", "size", "--since", "1995-01-01"}, 1, [&](const catalogue::FileRecord& r) { return dated(r, catalogue::DateToDayNumber(1995, 1, 1), 65534); },
       [](const catalogue::FileRecord& a, const catalogue::FileRecord& b) { return a.Size() < b.Size(); }},
      {{"--sort", "area", "--key", "1"}, 1, [](const catalogue::FileRecord&) { return true; },
       [](const catalogue::FileRecord& a, const catalogue::FileRecord& b) {
         return a.Area() != b.Area() ? a.Area() < b.Area() : Up(a.Name()) < Up(b.Name());
       }},
      {{"--sort", "key", "--reverse", "--key", "2", "--limit", "30"}, 2, [](const catalogue::FileRecord&) { return true; },
       nullptr, true, 30},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<Rec> want;
    for (const Rec& r : InKeyOrder(c.walkKey)) {
      if (c.pred(r.rec)) want.push_back(r);
    }
    if (c.less) {
      std::stable_sort(want.begin(), want.end(), [&](const Rec& x, const Rec& y) {
        // Reversing swaps the arguments instead of turning the list round, so equal records stay
        // in walk order. Downloads of 5, 9, 5 for A, B, C give B, A, C; turning the sorted list
        // round would give B, C, A.
        return c.reverse ? c.less(y.rec, x.rec) : c.less(x.rec, y.rec);
      });
    } else if (c.reverse) {
      // Without a comparison the walk itself is reversed, so here records with equal keys change
      // places too.
      std::reverse(want.begin(), want.end());
    }
    // The limit comes after the sort: by date, reversed, with a limit of 20, the 20 newest files
    // remain and not 20 files put in order.
    if (c.limit && want.size() > c.limit) want.resize(c.limit);
    // A filter that matched nothing would agree with a dump that prints nothing, so each case has
    // to select at least one record.
    ASSERT_FALSE(want.empty());
    std::vector<isam::RecordRef> wantRefs;
    for (const Rec& r : want) wantRefs.push_back(r.ref);
    for (const char* mode : {"D", "M"}) {
      std::vector<std::string> args = c.args;
      for (const char* a : {"--format", "jsonl", "--mode"}) args.push_back(a);
      args.push_back(mode);
      args.push_back(base_);
      DumpRun r = Dump(args);
      ASSERT_EQ(r.exit, 0) << mode;
      EXPECT_EQ(RefsOf(r.out), wantRefs) << mode;
    }
  }
  // The TSV keeps its lines whatever the filter: the fixed line of each entry.
  DumpRun all = Dump({"--key", "2", base_});
  DumpRun some = Dump({"--key", "2", "--area", "4", base_});
  ASSERT_EQ(some.exit, 0);
  std::string kept;
  size_t at = 0;
  while (at < all.out.size()) {
    size_t nl = all.out.find('\n', at);
    std::string line = all.out.substr(at, nl + 1 - at);
    // Finds the third tab, after which the area stands. Comparing with the tab that follows makes
    // 4 match area 4 alone and not 40.
    size_t tab = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
    if (line.substr(tab + 1, 2) == "4\t") kept += line;
    at = nl + 1;
  }
  EXPECT_EQ(some.out, kept);
  // In key 1's order too, whichever key the dump walks to find the area.
  for (const char* mode : {"D", "M"}) {
    DumpRun byName = Dump({"--mode", mode, base_});
    DumpRun area = Dump({"--mode", mode, "--area", "4", base_});
    ASSERT_EQ(area.exit, 0);
    std::string want;
    for (size_t p = 0; p < byName.out.size();) {
      size_t nl = byName.out.find('\n', p);
      std::string line = byName.out.substr(p, nl + 1 - p);
      size_t tab = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
      if (line.substr(tab + 1, 2) == "4\t") want += line;
      p = nl + 1;
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(area.out, want) << mode;
  }
  // A sorted TSV holds the same lines, key column included, in another order.
  auto lines = [](const std::string& text) {
    std::vector<std::string> v;
    // q is set inside the substr call and then moves p past the newline. The text has to end in a
    // newline, or q + 1 would wrap to 0 and the loop start over.
    for (size_t p = 0, q; p < text.size(); p = q + 1) v.push_back(text.substr(p, (q = text.find('\n', p)) - p));
    return v;
  };
  DumpRun sorted = Dump({"--key", "2", "--sort", "size", "--area", "4", base_});
  ASSERT_EQ(sorted.exit, 0);
  std::vector<std::string> x = lines(sorted.out), y = lines(kept);
  // The sort by size has to change the order, or the comparison of the sorted lines below would
  // hold for a dump that ignored the option.
  EXPECT_NE(x, y);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  EXPECT_EQ(x, y);
}

TEST_F(DumpExportTest, BadUsageAndFailedExportsLeaveNoFile) {
  std::filesystem::create_directory(dir_.File("out"));
  dir_.Write("out/old.csv", "the old export\n");
  const std::string out = dir_.File("out/old.csv");
  // Exit code 2 is for arguments that are refused, such as 30 February, a range that runs
  // backwards or sqlite without an output file. Exit code 1 is for a proper command whose
  // fileblock or output path fails.
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"--format", "csv", "--output", out, "--since", "1996-02-30", base_}, 2},
      {{"--format", "xml", "--output", out, base_}, 2},
      {{"--format", "sqlite", base_}, 2},
      {{"--format", "csv", "--encoding", "cp437", base_}, 2},
      {{"--counts", "--area", "3", base_}, 2},
      {{"--area", "9-3", base_}, 2},
      {{"--limit", "0", base_}, 2},
      {{"--sort", "colour", base_}, 2},
      {{"--name", "\xe2\x82\xac", base_}, 2},  // the euro sign: code page 437 has none
      {{"--format", "sqlite", "--output", out, dir_.File("db/missing")}, 1},
      {{"--format", "csv", "--output", out, dir_.File("db/missing")}, 1},
      {{"--format", "csv", "--output", dir_.File("out/no/such/dir.csv"), base_}, 1},
      {{"--format", "csv", "--output", dir_.File("out"), base_}, 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    DumpRun r = Dump(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, "");
    // Checked after every case, so neither a half-written export nor its temporary file may
    // remain, and an old export under the wanted name must survive the failure.
    EXPECT_EQ(Leftovers(dir_.File("out")), std::vector<std::string>{"old.csv"});
    EXPECT_EQ(dir_.Read("out/old.csv"), "the old export\n");
  }
  // Standard output that cannot be written.
  int status = 0;
  // Linux's /dev/full refuses every write as if the disk were full. The shell is there for the
  // redirection, and the dump has to report the failed output in its exit code.
  testing::RunCommand({"/bin/sh", "-c", kDump + " --format jsonl " + testing::ShellQuote(base_) + " > /dev/full"}, &status);
  EXPECT_EQ(testing::ExitCodeOf(status), 1);

  // A network export that waits for a station holding every slot and is
  // ended by SIGTERM meanwhile leaves nothing behind either.
  ASSERT_EQ(testing::RunCommand({kStation, "--prepare", base_}).find("station"), 0u);
  testing::ChildProcess holder({kStation, "--all-slots", base_});
  // The dump may start only once the other station has its slots; started earlier, it could be
  // done before there was anything to wait for.
  ASSERT_TRUE(holder.WaitForLine("ready"));
  pid_t pid = fork();
  if (pid == 0) {
    execl(kDump.c_str(), kDump.c_str(), "--mode", "M", "--format", "csv", "--output", out.c_str(), base_.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child at once, without the destructors and exit
    // handlers of the test program, of which it is a copy.
    _exit(121);
  }
  // The temporary file shows that the export has begun.
  for (int i = 0; i < 1000 && Leftovers(dir_.File("out")).size() < 2; ++i) usleep(10000);
  // The loop above waits at most about ten seconds, 1000 times 10 ms. Two entries are the old
  // export and the temporary file, so the signal that follows meets an export under way.
  EXPECT_EQ(Leftovers(dir_.File("out")).size(), 2u);
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  // The dump has to end by itself with 128 + 15 = 143. Had the signal killed it, WIFEXITED would
  // be false, and it could not have removed its temporary file.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_EQ(Leftovers(dir_.File("out")), std::vector<std::string>{"old.csv"});
  EXPECT_EQ(dir_.Read("out/old.csv"), "the old export\n");
  EXPECT_EQ(holder.Finish(), 0);

  // Done right, the old file is replaced whole.
  ASSERT_EQ(Dump({"--format", "csv", "--output", out, "--limit", "1", base_}).exit, 0);
  EXPECT_EQ(Leftovers(dir_.File("out")), std::vector<std::string>{"old.csv"});
  // The header and the one record that the limit allows.
  EXPECT_EQ(testing::ParseCsv(dir_.Read("out/old.csv")).size(), 2u);
}

TEST_F(DumpExportTest, ANetworkDumpShowsAnotherStationsRewrite) {
  // The position 0 means that the output begins with the word station. Preparing has to come
  // before any dump in mode M here.
  ASSERT_EQ(testing::RunCommand({kStation, "--prepare", base_}).find("station"), 0u);
  DumpRun before = Dump({"--mode", "M", "--format", "jsonl", base_});
  ASSERT_EQ(before.exit, 0);
  // Another station rewrites the catalogue in place: other records, the
  // same file sizes.
  std::string tsv;
  // One line for each entry keeps the number of records the same, so a dump cannot tell the new
  // contents by the size of the files.
  for (size_t i = 0; i < entries_.size(); ++i) {
    tsv += "1\tNEW" + std::to_string(i) + ".ZIP\t10\t01/02/1990\t\tSysop\t0\t0\t\tRewritten by a station\n";
  }
  dir_.Write("new.tsv", tsv);
  int status = 0;
  testing::RunCommand({kStation, "--rewrite-tsv", dir_.File("new.tsv"), base_}, &status);
  ASSERT_EQ(testing::ExitCodeOf(status), 0);
  DumpRun after = Dump({"--mode", "M", "--format", "jsonl", "--text", "rewritten", base_});
  ASSERT_EQ(after.exit, 0);
  // Every new description holds the searched word, in another case, so a count equal to entries_
  // means that the dump found all 402 rewritten records and none from before.
  EXPECT_EQ(RefsOf(after.out).size(), entries_.size());
  EXPECT_EQ(after.out.find("SECRETPW"), std::string::npos);
}

}  // namespace
}  // namespace qelmarn
