// Inside the integrity check: the collector of findings (every one counted,
// a capped number per kind and scope kept for printing), a text builder for
// finding lines, and a windowed reader for streaming through big files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "isam/bytes.h"
#include "isam/dosfile.h"
#include "check/check.h"

namespace qelmarn::check::detail {

inline void AppendPart(std::string& s, std::string_view v) { s += v; }
template <typename T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
void AppendPart(std::string& s, T v) {
  if constexpr (std::is_enum_v<T>) {
    s += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else {
    s += std::to_string(v);
  }
}
// The parts one after another: text as it is, numbers in decimal.
template <typename... A>
std::string Cat(const A&... parts) {
  std::string s;
  (AppendPart(s, parts), ...);
  return s;
}

class Findings {
 public:
  Findings(CheckResult& result, int linesPerKind) : result_(result), cap_(linesPerKind) {}
  void Add(int scope, Kind kind, std::string text);
  // Adds the "... and N more" lines of every kind that went over its cap.
  void Finish();

 private:
  CheckResult& result_;
  int cap_;
};

// A window of up to one buffer's worth of a file of known size, refilled
// with large reads as the caller moves on.
class WindowReader {
 public:
  WindowReader(const isam::DosFile& file, int64_t size, size_t bufferSize);
  // Bytes [pos, pos + n) of the file, or null when they lie beyond its end
  // (n must not exceed the buffer size) or the read failed (then failed()
  // is true and the engine status holds the code).
  const uint8_t* At(int64_t pos, size_t n);
  bool failed() const { return failed_; }

 private:
  const isam::DosFile& file_;
  int64_t size_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0;
  size_t length_ = 0;
  bool failed_ = false;
};

}  // namespace qelmarn::check::detail
