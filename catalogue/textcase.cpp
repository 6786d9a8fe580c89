// Upper-casing, trimming and padding of code page 437 texts.
#include "catalogue/textcase.h"

#include <algorithm>

namespace qelmarn::catalogue {

uint8_t NationalUpCase(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  // Bytes outside the table's range return here, which keeps the index c - 0x81 within it.
  if (c < 0x81 || c > 0xA7) return c;
  // Code page 437 0x81..0xA7; 0 = unchanged.
  static constexpr uint8_t kUpper[0xA7 - 0x81 + 1] = {
      0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45,  // 81-8A
      0x49, 0x49, 0x49, 0, 0, 0, 0x92, 0, 0x4F, 0x99,              // 8B-94
      0x4F, 0x55, 0x55, 0x59, 0, 0, 0, 0, 0, 0,                    // 95-9E
      0, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0, 0x41, 0x4F,              // 9F-A7
  };
  uint8_t u = kUpper[c - 0x81];
  // A zero entry means the byte stays itself, as for 0x8E, while 0x83 becomes a plain 'A'.
  return u ? u : c;
}

// Not interchangeable with NationalUpCase: 0x82 stays as it is here but becomes 0x90 there.
std::string UpperCaseText(std::string_view t) {
  std::string out(t);
  for (char& ch : out) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    else if (c == 0x84) c = 0x8E;
    else if (c == 0x94) c = 0x99;
    else if (c == 0x81) c = 0x9A;
    ch = static_cast<char>(c);
  }
  return out;
}

// Only blanks are removed, not tabs or zero bytes; a text of blanks alone becomes empty.
std::string TrimRight(std::string_view t) {
  size_t n = t.size();
  while (n > 0 && t[n - 1] == ' ') --n;
  return std::string(t.substr(0, n));
}

std::string PadRight(std::string_view t, int width) {
  // Must precede the casts to size_t, where a negative width would turn into a huge one.
  if (width < 0) width = 0;
  std::string out(t.substr(0, std::min(t.size(), static_cast<size_t>(width))));
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

}  // namespace qelmarn::catalogue
