// KeyString: an index key as a length byte and at most 30 characters, compared
// byte by byte as unsigned values, a proper prefix sorting first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qelmarn::isam {

using RecordRef = int32_t;  // slot number of a data record
using PageRef = int32_t;    // page number of one key in the index file; 0 = none

constexpr int kMaxKeyLength = 30;

struct KeyString {
  uint8_t len = 0;
  uint8_t ch[kMaxKeyLength] = {};

  static KeyString From(std::string_view s) {
    KeyString k;
    k.len = static_cast<uint8_t>(s.size() > kMaxKeyLength ? kMaxKeyLength : s.size());
    if (k.len) std::memcpy(k.ch, s.data(), k.len);
    return k;
  }
  std::string_view View() const { return {reinterpret_cast<const char*>(ch), len}; }
  bool operator==(const KeyString& o) const {
    return len == o.len && std::memcmp(ch, o.ch, len) == 0;
  }
};

// <0, 0, >0 as a sorts before, equal to, after b.
inline int CompareKeyBytes(const uint8_t* a, int alen, const uint8_t* b, int blen) {
  int n = alen < blen ? alen : blen;
  int c = n ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
  if (c != 0) return c;
  return alen - blen;
}
inline int CompareKeys(const KeyString& a, const KeyString& b) {
  return CompareKeyBytes(a.ch, a.len, b.ch, b.len);
}

}  // namespace qelmarn::isam
