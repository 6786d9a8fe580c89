// The printed listing of F8: one line per file of the database, in file-name
// or area order, with a three-line heading, to the printer device. The
// operator can stop it from the keyboard; printer failures stop it with a
// message.
#pragma once

#include <string>
#include <string_view>

#include "app/filerecord.h"

namespace qelmarn {

// The heading's middle line (75 characters); its words start in columns 1,
// 6, 21, 30 and 41 over the fields of PrintRowText.
extern const std::string_view kPrintColumnHeading;
// The line of 79 "-" above and below it.
std::string PrintRuleLine();

// The 80-character line of one file: area, name, size, file date and the
// first 40 characters of the description.
std::string PrintRowText(const FileRecord& rec);

void PrintListing();

}  // namespace qelmarn
