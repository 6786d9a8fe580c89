// Inside the export tests: the text a record's fields should take in the
// csv, jsonl and sqlite formats, computed on their own from the writer's
// catalogue entries rather than through the export library.
#pragma once

#include <cstdio>
#include <string>

#include "catalogue/filerecord.h"
#include "platform/base/cp437.h"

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

}  // namespace qelmarn::testing
