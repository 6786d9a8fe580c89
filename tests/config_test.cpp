// Reading the database directory from Vazizare.dat.
#include <gtest/gtest.h>

#include "app/config.h"
#include "tests/support/tempdir.h"

namespace qelmarn {
namespace {

using testing::TempDir;

// The byte at offset 95 holds the length of dir and its text starts at offset 96, so dir must stay
// under 256 characters.
std::string ConfigWithDirectory(const std::string& dir, size_t size) {
  std::string b(95, 'x');
  b += static_cast<char>(dir.size());
  b += dir;
  if (b.size() < size) b.resize(size, '\0');
  // This can cut the text while its length byte stays: ten characters at size 100 leave four, with
  // the length still 10.
  b.resize(size);
  return b;
}

TEST(ConfigTest, DirectoryOfTheFileDatabase) {
  std::string seventy(70, 'D');
  struct Case {
    const char* fileName;  // nullptr: no Vazizare.dat
    std::string bytes;
    // Compared at full length, so trailing zero bytes count.
    std::string expect;
  } cases[] = {
      {nullptr, "", ""},
      {"Vazizare.dat", ConfigWithDirectory("C:\\VAZIZARE\\FILES\\", 5368), "C:\\VAZIZARE\\FILES\\"},
      {"VAZIZARE.DAT", ConfigWithDirectory("D:\\BBS\\", 9000), "D:\\BBS\\"},  // longer files are cut
      {"vazizare.dat", std::string(50, 'x'), ""},                             // shorter than 96 bytes
      {"Vazizare.dat", ConfigWithDirectory("ABCDEFGHIJ", 100), std::string("ABCD") + std::string(6, '\0')},
      {"Vazizare.dat", ConfigWithDirectory(seventy, 5368), std::string(67, 'D')},
      {"Vazizare.dat", ConfigWithDirectory(" dir with blanks ", 5368), " dir with blanks "},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps one case's file out of the next.
    TempDir dir;
    if (c.fileName) dir.Write(c.fileName, c.bytes);
    // The reader takes no path, so this comes before the call.
    dir.Enter();
    EXPECT_EQ(app::ReadVazizareConfig(), c.expect) << (c.fileName ? c.fileName : "none");
  }
}

}  // namespace
}  // namespace qelmarn
