// The area names file.
#include "catalogue/export/areas.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/cp437.h"

namespace qelmarn::exporting {

namespace {

std::string_view TrimBlanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// DecodeUtf8 moves i on past each character it decodes, so the loop has no increment of its own; a
// negative result ends it.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (platform::DecodeUtf8(s, &i) < 0) return false;
  }
  return true;
}

}  // namespace

// Names are gathered in a local map and handed over only after the last line passes, so a failure
// at any line leaves *names empty. *error is written only on failure.
bool ParseAreaNames(std::string_view text, AreaNames* names, std::string* error) {
  names->clear();
  AreaNames out;
  int lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The '#' counts only in the first column: after a leading blank the line is parsed as an
    // entry.
    if (TrimBlanks(line).empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    };
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return fail("not NUMBER<TAB>NAME");
    std::string_view number = line.substr(0, tab);
    // Five digits keep the sum at 99999 or less, far from overflow. Leading zeros count: 00007 is
    // area 7, 000007 is refused.
    if (number.empty() || number.size() > 5) return fail("not an area number 0 to 65535");
    uint32_t area = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return fail("not an area number 0 to 65535");
      area = area * 10 + static_cast<uint32_t>(c - '0');
    }
    if (area > 65535) return fail("not an area number 0 to 65535");
    // Only the first tab separates, so later tabs inside the name stay.
    std::string_view name = TrimBlanks(line.substr(tab + 1));
    if (name.empty()) return fail("area " + std::to_string(area) + " has no name");
    if (!ValidUtf8(name)) return fail("the name is not UTF-8");
    // Duplicates are found by value: 7 and 007 collide.
    if (!out.emplace(static_cast<uint16_t>(area), std::string(name)).second) {
      return fail("area " + std::to_string(area) + " is named twice");
    }
  }
  *names = std::move(out);
  return true;
}

bool ReadAreaNames(const std::string& path, AreaNames* names, std::string* error) {
  names->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file sets failbit on text alone; the parse then succeeds with no names.
  text << in.rdbuf();
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  if (!ParseAreaNames(text.str(), names, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace qelmarn::exporting
