// The one-line field editor of the program's input fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace qelmarn::app {

// The one-line field editor. The text is shown padded to width in
// HighlightAttr and edited in overwrite mode until a key ends it whose code
// is in exitCodes (plain 13 and 27 are tested as such, an extended key by its
// scan code). Then the text is shown once more in NormalAttr and becomes its
// upper case without trailing blanks. Returns the ending code.
uint8_t EditField(std::string& text, int col, int row, int width,
                  std::initializer_list<uint8_t> exitCodes);

}  // namespace qelmarn::app
