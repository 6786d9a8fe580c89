// The sysop's names of the file areas, read from a text file that the file
// lists and the web catalogue share (--areas FILE):
//
//   # comment
//   1<TAB>Utilities
//   12<TAB>Games: adventures
//
// One area a line: its number (0 to 65535), a tab, its name in UTF-8. Empty
// lines and lines starting with "#" are ignored; a CR before the line end is
// dropped, blanks around the name too. A line in any other form, a number
// named twice, text that is not UTF-8 or an empty name is refused with the
// line's number, so a typo never silently drops an area's name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qelmarn::exporting {

using AreaNames = std::map<uint16_t, std::string>;  // area -> name (UTF-8)

// Parses the text of an areas file. False with *error ("line 3: ...") when
// a line is refused; *names is then left empty.
bool ParseAreaNames(std::string_view text, AreaNames* names, std::string* error);

// Reads and parses the file; *error names the file when it cannot be read.
bool ReadAreaNames(const std::string& path, AreaNames* names, std::string* error);

}  // namespace qelmarn::exporting
