/*
 * Reads a TSV dump back one line at a time and stops at the first line that breaks a rule. A line
 * is split at its tabs, and its numbers, hex key and escaped name are decoded. The key is then
 * built afresh from the name and area and compared with the dumped one. Last comes the order check
 * against the back of the caller's vector, so lines left there from another dump would count as
 * predecessors of the first line.
 */
#include "tests/support/dump_lines.h"

#include <cstdlib>
#include <sstream>

#include "catalogue/filerecord.h"
#include "platform/base/cp437.h"

namespace qelmarn::testing {

namespace {

// Empty fields are kept: "a", tab, tab, "b" gives three fields, and an empty line gives one.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A text field with the dump's four escapes undone, back in code page 437.
bool Unescape(const std::string& field, std::string* cp437) {
  std::string utf8;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      utf8 += field[i];
      continue;
    }
    // A backslash that ends the field has nothing to escape and makes the field unreadable.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case 't': utf8 += '\t'; break;
      case 'r': utf8 += '\r'; break;
      case 'n': utf8 += '\n'; break;
      case '\\': utf8 += '\\'; break;
      default: return false;
    }
  }
  return platform::Utf8ToCp437(utf8, cp437);
}

bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string two = hex.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    // strtol leaves end at the first character it cannot use: "4A" gives one byte, "4G" stops at G
    // and fails.
    if (*end) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

bool Number(const std::string& s, int* v) {
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  // An empty string also leaves *end at zero, so it needs its own test.
  if (s.empty() || *end) return false;
  *v = static_cast<int>(n);
  return true;
}

}  // namespace

std::string CheckDumpLines(const std::string& text, int keyNr, std::vector<DumpLine>* lines) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    auto problem = [&](const std::string& what) { return "line " + std::to_string(n) + ": " + what + ": " + line; };
    std::vector<std::string> f = Split(line);
    if (f.size() != 12) return problem(std::to_string(f.size()) + " fields");
    DumpLine d;
    int ref = 0;
    if (!Number(f[0], &ref) || !FromHex(f[1], &d.key) || !Number(f[2], &d.state) || !Number(f[3], &d.area) ||
        !Unescape(f[4], &d.name)) {
      return problem("unreadable fields");
    }
    d.ref = ref;
    if (d.state != 0) return problem("a record not in use");
    catalogue::FileRecord rec;
    rec.SetName(d.name);
    rec.SetArea(static_cast<uint16_t>(d.area));
    isam::KeyString want = catalogue::BuildKey(rec, keyNr);
    if (std::string(want.View()) != d.key) return problem("the key is not its record's");
    if (!lines->empty()) {
      const DumpLine& p = lines->back();
      int c = isam::CompareKeyBytes(reinterpret_cast<const uint8_t*>(p.key.data()), static_cast<int>(p.key.size()),
                              reinterpret_cast<const uint8_t*>(d.key.data()), static_cast<int>(d.key.size()));
      // Equal keys need rising references: after reference 5, 7 passes, 5 is the entry again and 3
      // is out of order.
      if (c > 0 || (c == 0 && p.ref >= d.ref)) {
        return problem(c == 0 && p.ref == d.ref ? "the entry again" : "out of key order");
      }
    }
    // Reached after all checks, so a faulty line is not added.
    lines->push_back(d);
  }
  return "";
}

}  // namespace qelmarn::testing
