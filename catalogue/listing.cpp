// The printed listing's lines.
#include "catalogue/listing.h"

#include <cstdint>
#include <string>

#include "catalogue/textcase.h"

namespace qelmarn::catalogue {

const std::string_view kPrintColumnHeading =
    "Area FileName       Size     File Date  Description                        ";

std::string PrintRuleLine() { return std::string(79, '-'); }

std::string PrintSizeText(int32_t size) {
  constexpr size_t kWidth = 8;
  std::string t = std::to_string(size);
  if (t.size() <= kWidth) return t;
  // Kilobytes, the magnitude rounded up so that a size never looks smaller
  // than it is; megabytes only for a negative size (a damaged record) too
  // long even so.
  const int64_t magnitude = size < 0 ? -static_cast<int64_t>(size) : size;
  auto scaled = [&](int shift, char suffix) {
    std::string s(size < 0 ? 1 : 0, '-');
    s += std::to_string((magnitude + (int64_t{1} << shift) - 1) >> shift);
    s += suffix;
    return s;
  };
  t = scaled(10, 'k');
  return t.size() <= kWidth ? t : scaled(20, 'M');
}

std::string PrintRowText(const FileRecord& rec) {
  std::string t;
  t.reserve(80);
  t += PadRight(std::to_string(rec.Area()), 4);
  t += ' ';
  t += PadRight(rec.Name(), 14);
  t += ' ';
  t += PadRight(PrintSizeText(rec.Size()), 8);
  t += ' ';
  t += PadRight(FormatDate("mm/dd/yy", rec.FileDate()), 10);
  t += ' ';
  t += PadRight(rec.Description(), 40);
  return t;
}

}  // namespace qelmarn::catalogue
