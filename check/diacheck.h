// Inside the integrity check: the DIA file, read as it is. A save log left
// in it is reported as pending and its records are framed one by one and
// checked for form; nothing is applied.
#pragma once

#include <string>

#include "check/findings.h"

namespace qelmarn::check::detail {

// keyCount: the fileblock's n, or -1 when the data file header gives none
// that can be used. keyLengths[k] (k = 1..n): L(k), or 0 when key k's
// layout is unknown.
void CheckDiaFile(const std::string& diaPath, int keyCount, const int* keyLengths, Findings& out);

}  // namespace qelmarn::check::detail
