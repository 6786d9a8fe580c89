// Inside the export tests: the text a record's fields should take in the
// csv, jsonl and sqlite formats, computed on their own from the writer's
// catalogue entries rather than through the export library.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "platform/base/cp437.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn::testing {

// Code page 437 as UTF-8, tab, LF and CR kept as themselves.
inline std::string Utf8Of(const std::string& cp437) {
  std::string s;
  for (char c : cp437) {
    if (c == '\t' || c == '\n' || c == '\r') {
      s += c;
    } else {
      s += platform::Cp437ToUtf8(std::string(1, c));
    }
  }
  return s;
}

// YYYY-MM-DD, or empty for a record without a date.
inline std::string IsoOf(catalogue::DayNumber d) {
  if (d == catalogue::kNoDate) return "";
  catalogue::CalendarDate c = catalogue::DayNumberToDate(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// The printed listing of four files, written out by hand: the files in area
// order (a name of twelve characters; no date; a description longer than the
// forty columns shown and a letter beyond ASCII; an area wider than its
// column and a damaged negative size too long even in kilobytes), and the
// listing's lines in code page 437, the three-line heading first. Every file
// has a password, which no line shows.
struct ListingSample {
  std::vector<mkdb::CatalogueEntry> entries;
  std::vector<std::string> lines;
};

inline ListingSample HandWrittenListing() {
  auto entry = [](uint16_t area, std::string name, int32_t size, catalogue::DayNumber date,
                  std::string description) {
    mkdb::CatalogueEntry e;
    e.area = area;
    e.name = std::move(name);
    e.size = size;
    e.fileDate = date;
    e.description = std::move(description);
    e.password = "SECRETPW";
    return e;
  };
  const auto christmas96 = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(1996, 12, 24));
  const auto lastDay = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(2079, 6, 5));
  const auto firstDay = static_cast<catalogue::DayNumber>(catalogue::DateToDayNumber(1900, 1, 1));
  return {
      {
          entry(7, "LONGNAME.ZIP", 123456, christmas96, "A description much longer than the forty columns it gets"),
          entry(1234, "NODATE.TXT", 0, catalogue::kNoDate, "No date at all"),
          entry(9999, "\x8Erger.ARJ", -1, lastDay, "M\x81ller's tools"),
          entry(65535, "WIDE.TXT", -2147483647 - 1, firstDay, ""),
      },
      {
          std::string(79, '-'),
          "Area FileName       Size     File Date  Description                        ",
          std::string(79, '-'),
          "7    LONGNAME.ZIP   123456   12/24/96   A description much longer than the forty",
          "1234 NODATE.TXT     0          /  /     No date at all                          ",
          "9999 \x8Erger.ARJ      -1       06/05/79   M\x81ller's tools                          ",
          "6553 WIDE.TXT       -2048M   01/01/00                                           ",
      },
  };
}

}  // namespace qelmarn::testing
