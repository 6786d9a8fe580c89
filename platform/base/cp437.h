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

// Decodes the UTF-8 character at s[*i] and moves *i past it; -1 (and *i
// unchanged) on a malformed, overlong or cut-short sequence or a surrogate.
int32_t DecodeUtf8(std::string_view s, size_t* i);
// UTF-8 text in code page 437; false on bad UTF-8 or a character that code
// page 437 lacks (*out then holds the part before it).
bool Utf8ToCp437(std::string_view utf8, std::string* out);

}  // namespace qelmarn::platform
