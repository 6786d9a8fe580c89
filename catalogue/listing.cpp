// The printed listing's lines.
#include "catalogue/listing.h"

#include <string>

#include "catalogue/textcase.h"

namespace qelmarn::catalogue {

const std::string_view kPrintColumnHeading =
    "Area FileName       Size     File Date  Description                        ";

std::string PrintRuleLine() { return std::string(79, '-'); }

std::string PrintRowText(const FileRecord& rec) {
  std::string t;
  t.reserve(80);
  t += PadRight(std::to_string(rec.Area()), 4);
  t += ' ';
  t += PadRight(rec.Name(), 14);
  t += ' ';
  t += PadRight(std::to_string(rec.Size()), 8);
  t += ' ';
  t += PadRight(FormatDate("mm/dd/yy", rec.FileDate()), 10);
  t += ' ';
  t += PadRight(rec.Description(), 40);
  return t;
}

}  // namespace qelmarn::catalogue
