// The printed listing's lines: the three-line heading and one 80-character
// line per file (area, name, size, file date and the start of the
// description). The program's F8 sends them to the printer, the dump's
// listing format writes them to a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/filerecord.h"

namespace qelmarn::catalogue {

// The heading's middle line (75 characters); its words start in columns 1,
// 6, 21, 30 and 41 over the fields of PrintRowText.
extern const std::string_view kPrintColumnHeading;
// The line of 79 "-" above and below it.
std::string PrintRuleLine();

// The size as the listing's 8 columns show it: the bytes in decimal, or,
// when they do not fit, kilobytes rounded up with the suffix "k"
// (123456789 gives "120564k"); a negative size (a damaged record) too long
// even so is shown in megabytes with "M". Never cut.
std::string PrintSizeText(int32_t size);

// The 80-character line of one file: area, name, size, file date and the
// first 40 characters of the description.
std::string PrintRowText(const FileRecord& rec);

}  // namespace qelmarn::catalogue
