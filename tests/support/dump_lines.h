// Reading qelmarn-dump's TSV lines back, for tests that check a dump made
// while other stations change the fileblock: each line's fields, and the
// sanity of a whole dump (key order, no entry twice, every key the key its
// record's name and area give).
#pragma once

#include <string>
#include <vector>

#include "isam/keystring.h"

namespace qelmarn::testing {

struct DumpLine {
  isam::RecordRef ref = 0;
  std::string key;   // the key bytes
  std::string name;  // the file name in code page 437
  int area = 0;
  int state = 0;
};

// Parses the lines of a dump of key keyNr (1 or 2) and checks them: 12
// fields, state 0 (in use), strictly ascending by (key bytes, RecordRef),
// and each key equal to the key that the line's record gives. Returns ""
// when all is well, else the first problem with its line number; *lines
// receives every line read up to the problem.
std::string CheckDumpLines(const std::string& text, int keyNr, std::vector<DumpLine>* lines);

}  // namespace qelmarn::testing
