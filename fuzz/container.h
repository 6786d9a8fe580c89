// The form in which a fuzz input carries one fileblock: a small header of
// lengths, then the data file, the index file and the DIA file.
//
//   0  uint8   flags: 1 = a DIA file is present, 2 = an index file is present
//   1  uint24  length of the data file (little-endian)
//   4  uint24  length of the index file
//   7  ...     the data file, the index file, and all the rest is the DIA file
//
// Lengths beyond the input are cut to what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelmarn::fuzz {

constexpr uint8_t kHasDia = 1;
constexpr uint8_t kHasIndex = 2;
constexpr size_t kContainerHeader = 7;

struct FileBlockFiles {
  bool hasDia = false;
  bool hasIndex = false;
  std::string_view data, index, dia;
};

inline FileBlockFiles SplitContainer(const uint8_t* p, size_t n) {
  FileBlockFiles f;
  if (n < kContainerHeader) return f;
  f.hasDia = p[0] & kHasDia;
  f.hasIndex = p[0] & kHasIndex;
  size_t dataLen = p[1] | size_t{p[2]} << 8 | size_t{p[3]} << 16;
  size_t indexLen = p[4] | size_t{p[5]} << 8 | size_t{p[6]} << 16;
  std::string_view rest(reinterpret_cast<const char*>(p + kContainerHeader), n - kContainerHeader);
  f.data = rest.substr(0, dataLen);
  rest.remove_prefix(f.data.size());
  f.index = rest.substr(0, indexLen);
  rest.remove_prefix(f.index.size());
  f.dia = rest;
  return f;
}

inline std::string MakeContainer(std::string_view data, const std::string* index, const std::string* dia) {
  std::string out(kContainerHeader, '\0');
  out[0] = static_cast<char>((dia ? kHasDia : 0) | (index ? kHasIndex : 0));
  size_t indexLen = index ? index->size() : 0;
  for (int i = 0; i < 3; ++i) {
    out[static_cast<size_t>(1 + i)] = static_cast<char>(data.size() >> (8 * i));
    out[static_cast<size_t>(4 + i)] = static_cast<char>(indexLen >> (8 * i));
  }
  out += data;
  if (index) out += *index;
  if (dia) out += *dia;
  return out;
}

}  // namespace qelmarn::fuzz
