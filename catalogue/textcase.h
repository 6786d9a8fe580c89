// The upper-casing rules of the program's texts (code page 437) and the
// trimming and padding of field texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelmarn::catalogue {

// Upper case including the accented letters of code page 437.
uint8_t NationalUpCase(uint8_t c);
// Upper case of a to z and of the umlauts ä, ö, ü only.
std::string UpperCaseText(std::string_view t);
// Without blanks at the end.
std::string TrimRight(std::string_view t);
// Exactly width characters: cut, or blanks appended.
std::string PadRight(std::string_view t, int width);

}  // namespace qelmarn::catalogue
