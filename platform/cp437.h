// Code page 437: the character set of everything the BBS stores. Each of the
// 256 bytes has a Unicode character, the glyphs of 0x00-0x1F and 0x7F
// included, so that no stored byte is ever sent to a terminal as a control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelmarn::platform {

char32_t Cp437ToUnicode(uint8_t b);
// The byte for a Unicode character, or -1 when code page 437 has none.
int UnicodeToCp437(char32_t c);
// Appends the UTF-8 form of b.
void AppendCp437AsUtf8(uint8_t b, std::string* out);
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace qelmarn::platform
