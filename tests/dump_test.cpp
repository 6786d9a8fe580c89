// qelmarn-dump run as a program on writer-made allfiles fileblocks: its lines
// against the records sorted here, its counts, escapes, usage and failures.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/base/cp437.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using testing::TempDir;

using testing::ToolRun;

// qelmarn-dump run with args; standard output to outputPath when given.
ToolRun RunDump(const std::vector<std::string>& args, const std::string& outputPath = "") {
  std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/qelmarn-dump"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunToEnd(argv, outputPath);
}

// A text field as the dump must show it.
std::string Shown(const std::string& cp437) {
  std::string s;
  // Each cp437 byte is one character, so bytes can be converted singly: \x82 becomes é. The
  // backslash is escaped as well, so that a real tab and the two characters \t in a description
  // give different text.
  for (char c : cp437) {
    switch (c) {
      case '\t': s += "\\t"; break;
      case '\r': s += "\\r"; break;
      case '\n': s += "\\n"; break;
      case '\\': s += "\\\\"; break;
      default: s += platform::Cp437ToUtf8(std::string(1, c)); break;
    }
  }
  return s;
}

std::string ShortDate(catalogue::DayNumber d) {
  // The blank form is eight characters wide, like a date.
  if (d == catalogue::kNoDate) return "  /  /  ";
  std::string s = mkdb::CatalogueDateText(d);  // mm/dd/yyyy
  // Drops characters 6 and 7, the century: 03/09/1996 becomes 03/09/96.
  return s.substr(0, 6) + s.substr(8);
}

std::string Hex(const isam::KeyString& k) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Two digits a byte, high half first, over the key's own length only.
  for (int i = 0; i < k.len; ++i) {
    s += digits[k.ch[i] >> 4];
    s += digits[k.ch[i] & 15];
  }
  return s;
}

// Writes one fileblock of 302 entries for each test and works out the dump's lines from the
// entries themselves, never from the index, so a wrong index and a wrong walk through it both show
// up as a difference.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values at the edges: a negative size, a count that would show as -1 if read as signed 16
    // bits, and a description with every character that Shown escapes.
    mkdb::CatalogueEntry a;
    a.area = 7;
    a.name = "TABS.TXT";
    a.size = -5;
    a.fileDate = static_cast<catalogue::DayNumber>(mkdb::DateToDayNumber(1996, 3, 9));
    a.uploader = "Ren\x82 M\x81ller";  // é, ü
    a.downloads = 65535;
    a.flags = 8 | 64;
    a.password = "SECRETPW";
    a.description = "tab\there back\\slash cr\r lf\n end";
    entries_.push_back(a);
    // Whatever is not set again below stays as in the first record, including size, file date,
    // uploader, downloads and flags.
    mkdb::CatalogueEntry b = a;
    b.name = "TABS.TXT";  // the same name in another area: a duplicate of key 1
    b.area = 2;
    b.password = "OTHERPW9";
    b.description = "\xe1\xe2 \xb3\xc4";  // ß Γ │ ─
    b.lastAccessed = static_cast<catalogue::DayNumber>(mkdb::DateToDayNumber(2024, 12, 31));
    entries_.push_back(b);
    // The fixed seed gives the same entries in each run.
    mkdb::RandomCatalogue random(42);
    for (int i = 0; i < 300; ++i) entries_.push_back(random.Next());

    mkdb::AllfilesOptions options;
    options.itemsPerPage = 5;  // trees of several levels
    options.deleted = 6;
    std::string error;
    std::filesystem::create_directory(dir_.File("db"));
    // A fatal failure here keeps the test body from running; the slot numbers below need the
    // layout filled in by this call.
    ASSERT_TRUE(mkdb::WriteAllfiles(dir_.File("db/allfiles"), options, entries_, &layout_, &error)) << error;
    // The records' slots: in order, around the deleted ones.
    std::set<isam::RecordRef> deleted(layout_.data.deletedChain.begin(), layout_.data.deletedChain.end());
    // Afterwards refs_[i] is the slot of entries_[i]. Slots count from 1; were 2 and 4 deleted,
    // the first three entries would have 1, 3 and 5.
    for (isam::RecordRef r = 1; refs_.size() < entries_.size(); ++r) {
      if (!deleted.count(r)) refs_.push_back(r);
    }
  }

  std::string Expected(int keyNr) const {
    struct Line {
      std::string key;
      isam::RecordRef ref;
      std::string text;
    };
    std::vector<Line> lines;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const mkdb::CatalogueEntry& e = entries_[i];
      isam::KeyString key = mkdb::AllfilesKey(mkdb::MakeFileRecord(e), keyNr);
      std::string t = std::to_string(refs_[i]) + "\t" + Hex(key) + "\t0\t" + std::to_string(e.area) + "\t" +
                      Shown(e.name) + "\t" + std::to_string(e.size) + "\t" + ShortDate(e.fileDate) + "\t" +
                      ShortDate(e.lastAccessed) + "\t" + std::to_string(e.downloads) + "\t" +
                      std::to_string(e.flags) + "\t" + Shown(e.uploader) + "\t" + Shown(e.description) + "\n";
      // The key bytes are copied because key ends with this pass, while the sort needs them later.
      lines.push_back({std::string(key.View()), refs_[i], t});
    }
    // RecordRefs are unique, so no two lines compare equal and the order is fully determined,
    // though std::sort is not stable. The two TABS.TXT records tie on key 1 and come out in slot
    // order.
    std::sort(lines.begin(), lines.end(), [](const Line& x, const Line& y) {
      // Key bytes unsigned, a prefix first; equal keys by RecordRef.
      int c = isam::CompareKeyBytes(reinterpret_cast<const uint8_t*>(x.key.data()), static_cast<int>(x.key.size()),
                              reinterpret_cast<const uint8_t*>(y.key.data()), static_cast<int>(y.key.size()));
      return c != 0 ? c < 0 : x.ref < y.ref;
    });
    std::string all;
    for (const Line& l : lines) all += l.text;
    return all;
  }

  TempDir dir_;
  std::vector<mkdb::CatalogueEntry> entries_;
  std::vector<isam::RecordRef> refs_;
  mkdb::FileBlockLayout layout_;
};

TEST_F(DumpTest, ListsEveryEntryOfAKeyInKeyOrder) {
  for (int key : {1, 2}) {
    SCOPED_TRACE(key);
    std::vector<std::string> args = {dir_.File("db/allfiles")};
    // Key 1 runs with the path alone, which also checks the defaults; key 2 names both options.
    if (key != 1) args = {"--key", std::to_string(key), "--mode", "D", dir_.File("db/allfiles")};
    ToolRun r = RunDump(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Expected(key));
    EXPECT_EQ(r.out.find("SECRETPW"), std::string::npos);
    EXPECT_EQ(r.out.find("OTHERPW9"), std::string::npos);
  }
  // As a network station: the same lines, and the DIA file stays, clean.
  ToolRun net = RunDump({"--mode", "M", dir_.File("db/allfiles")});
  EXPECT_EQ(net.exit, 0) << net.err;
  EXPECT_EQ(net.out, Expected(1));
  // Only the length is compared here, not the bytes.
  EXPECT_EQ(testing::ReadWholeFile(dir_.File("db/allfiles.DIA")).size(), mkdb::CleanDiaLength(4, 250));
  // The hand-made records, spelled out.
  ToolRun r = RunDump({dir_.File("db/allfiles")});
  // The text searched for starts after the slot, key and 0 columns. The flags 8 | 64 show as 72.
  EXPECT_NE(r.out.find("\t7\tTABS.TXT\t-5\t03/09/96\t  /  /  \t65535\t72\tRené Müller\t"
                       "tab\\there back\\\\slash cr\\r lf\\n end\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\t2\tTABS.TXT\t-5\t03/09/96\t12/31/24\t65535\t72\tRené Müller\tßΓ │─\n"), std::string::npos)
      << "cp437 text comes out as UTF-8";
}

TEST_F(DumpTest, CountsUsageAndFailures) {
  ToolRun counts = RunDump({"--counts", dir_.File("db/allfiles")});
  EXPECT_EQ(counts.exit, 0) << counts.err;
  // Entries in use, a tab, then deleted records: 302 and 6.
  EXPECT_EQ(counts.out, std::to_string(entries_.size()) + "\t6\n");

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"--key"},
           {"--key", "x", dir_.File("db/allfiles")},
           {"--mode", "Q", dir_.File("db/allfiles")},
           {"--frobnicate", dir_.File("db/allfiles")},
           {dir_.File("db/allfiles"), dir_.File("db/allfiles")},
       }) {
    ToolRun r = RunDump(bad);
    // Usage errors end with 2, apart from the 1 of a failure while running.
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
  }

  ToolRun missing = RunDump({dir_.File("db/nothing")});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "qelmarn-dump: IsamError 9903: file not found: " + dir_.File("db/nothing.DAT") + "\n");
  EXPECT_EQ(missing.out, "");

  // A key number the fileblock has no key for is the engine's failure.
  for (const char* n : {"9", "0", "300", "-1"}) {
    // These all parse as numbers, so they get past the usage check that stops "x" and end with 1,
    // not 2. Cut to eight bits, 300 would be 44 and -1 would be 255.
    ToolRun badKey = RunDump({"--key", n, dir_.File("db/allfiles")});
    EXPECT_EQ(badKey.exit, 1) << n;
    EXPECT_EQ(badKey.err, "qelmarn-dump: IsamError 10164: no such key: " + dir_.File("db/allfiles.IX") + "\n") << n;
  }

  // Output that cannot be written is a failure, however short it is.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--counts", dir_.File("db/allfiles")}, {dir_.File("db/allfiles")}}) {
    // Every write to /dev/full fails for lack of space. The counts are only a few bytes, which can
    // sit in a buffer until the last flush, so an error appearing only there must also reach the
    // exit code.
    ToolRun full = RunDump(args, "/dev/full");
    EXPECT_EQ(full.exit, 1) << args[0];
    EXPECT_NE(full.err.find("write error"), std::string::npos) << full.err;
  }
}

}  // namespace
}  // namespace qelmarn
