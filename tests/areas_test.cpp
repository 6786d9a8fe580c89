// The area names file shared by the file lists and the web catalogue.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/export/areas.h"
#include "tests/support/tempdir.h"

namespace qelmarn::exporting {
namespace {

// The input mixes both line endings with a comment and an empty line. Blanks around a name are
// dropped but those inside stay, so 12 gives "Games: adventures". 65535 is the highest number
// taken.
TEST(AreaNames, ReadsNamesAndSkipsCommentsAndEmptyLines) {
  AreaNames names;
  std::string error;
  ASSERT_TRUE(ParseAreaNames("# areas of the BBS\r\n\n1\tUtilities\r\n12\t  Games: adventures \n65535\tM\xC3\xBCller's\n",
                             &names, &error))
      << error;
  AreaNames want = {{1, "Utilities"}, {12, "Games: adventures"}, {65535, "M\xC3\xBCller's"}};
  EXPECT_EQ(names, want);
}

TEST(AreaNames, RefusesABadLineWithItsNumberAndKeepsNothing) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1\tA\n2 B\n", "line 2: not NUMBER<TAB>NAME"},
      {"65536\tA\n", "line 1: not an area number 0 to 65535"},
      {"-1\tA\n", "line 1: not an area number 0 to 65535"},
      {"\tA\n", "line 1: not an area number 0 to 65535"},
      {"3\t  \n", "line 1: area 3 has no name"},
      {"3\tA\n#\n3\tB\n", "line 3: area 3 is named twice"},
      {"4\t\xFF\xFE\n", "line 1: the name is not UTF-8"},
  };
  for (const Case& c : cases) {
    // Starts with an entry in it, so the check for emptiness below shows that a refusal clears
    // what the caller passed in.
    AreaNames names = {{9, "left over"}};
    std::string error;
    EXPECT_FALSE(ParseAreaNames(c.text, &names, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_TRUE(names.empty()) << c.text;
  }
}

TEST(AreaNames, AFileThatCannotBeReadIsNamed) {
  testing::TempDir dir;
  AreaNames names;
  std::string error;
  EXPECT_FALSE(ReadAreaNames(dir.File("missing.txt"), &names, &error));
  // Only the file name and colon are checked, not the reason that follows.
  EXPECT_NE(error.find("missing.txt: "), std::string::npos) << error;
}

}  // namespace
}  // namespace qelmarn::exporting
