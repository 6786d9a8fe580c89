// A reader of RFC 4180 CSV for tests, written from the RFC alone: records of
// fields, CR LF after every record, quoted fields with doubled quotes. It
// fails the running test on anything else.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelmarn::testing {

inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  bool fieldStarted = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' && !fieldStarted) {
      ++i;
      for (;;) {
        if (i >= text.size()) {
          ADD_FAILURE() << "quoted field not closed";
          return rows;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      fieldStarted = true;
      if (i < text.size() && text[i] != ',' && text[i] != '\r') {
        ADD_FAILURE() << "text after a closing quote at " << i;
        return rows;
      }
      continue;
    }
    if (c == ',') {
      row.push_back(field);
      field.clear();
      fieldStarted = false;
      ++i;
    } else if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') {
        ADD_FAILURE() << "CR without LF outside quotes at " << i;
        return rows;
      }
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
      fieldStarted = false;
      i += 2;
    } else if (c == '\n' || c == '"') {
      ADD_FAILURE() << "bare LF or quote outside a quoted field at " << i;
      return rows;
    } else {
      field += c;
      fieldStarted = true;
      ++i;
    }
  }
  if (fieldStarted || !row.empty()) ADD_FAILURE() << "last line without CR LF";
  return rows;
}

}  // namespace qelmarn::testing
