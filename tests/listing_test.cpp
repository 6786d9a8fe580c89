// The printed listing's line: a size is never cut to its 8 columns.
#include "catalogue/listing.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/textcase.h"

namespace qelmarn {
namespace {

TEST(PrintedListing, SizesThatDoNotFitAreShownInKilobytesRoundedUp) {
  struct Case {
    int32_t size;
    const char* shown;
  } cases[] = {
      {0, "0"},
      {-5, "-5"},
      {99999999, "99999999"},             // eight digits fit as they are
      {100000000, "97657k"},              // 97656.25 rounded up
      {102400000, "100000k"},             // exactly 100000 kilobytes
      {123456789, "120564k"},
      {2147483647, "2097152k"},           // the largest size
      {-9999999, "-9999999"},
      {-10000000, "-9766k"},
      {-2147483647, "-2048M"},            // too long even in kilobytes
      {-2147483647 - 1, "-2048M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(catalogue::PrintSizeText(c.size), c.shown);
    catalogue::FileRecord rec;
    rec.SetSize(c.size);
    rec.SetName("A.ZIP");
    rec.SetDescription("after the size");
    const std::string line = catalogue::PrintRowText(rec);
    ASSERT_EQ(line.size(), 80u);
    // The size field: columns 21 to 28, then the date from column 30.
    EXPECT_EQ(line.substr(20, 8), catalogue::PadRight(c.shown, 8));
    EXPECT_EQ(line[28], ' ');
    EXPECT_EQ(line.substr(40, 14), "after the size");
  }
}

}  // namespace
}  // namespace qelmarn
