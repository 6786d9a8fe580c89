#include "catalogue/export/filelist.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/base/cp437.h"

namespace qelmarn::exporting {

// The output bytes of each code page 437 byte in one encoding: the byte
// itself or its UTF-8 form, a blank for the bytes below 32.
struct TextTable {
  char bytes[256][4];
  uint8_t len[256];
  explicit TextTable(ListingEncoding enc) {
    for (int b = 0; b < 256; ++b) {
      std::string s;
      if (b < 32) {
        s = " ";
      } else if (enc == ListingEncoding::kCp437) {
        s.push_back(static_cast<char>(b));
      } else {
        platform::AppendCp437AsUtf8(static_cast<uint8_t>(b), &s);
      }
      std::memset(bytes[b], ' ', 4);
      std::memcpy(bytes[b], s.data(), s.size());
      len[b] = static_cast<uint8_t>(s.size());
    }
  }
};

namespace {

const TextTable& TableFor(ListingEncoding enc) {
  static const TextTable utf8(ListingEncoding::kUtf8), cp437(ListingEncoding::kCp437);
  return enc == ListingEncoding::kCp437 ? cp437 : utf8;
}

constexpr std::string_view kCrLf = "\r\n";

// Record text into room made beforehand (4 bytes a character): one copy
// from the table for each; the end of what was written.
char* PutRecordText(char* p, const TextTable& t, std::string_view cp437) {
  for (char ch : cp437) {
    const uint8_t b = static_cast<uint8_t>(ch);
    std::memcpy(p, t.bytes[b], 4);
    p += t.len[b];
  }
  return p;
}

void PutNumber(std::string& out, int64_t v) { AppendNumber(out, v); }

// Text the user gave (UTF-8: the title, an area's name) in the output's
// encoding, a character below 32 as a blank; the number of characters
// written. False when code page 437 output lacks one of its characters.
bool PutUserText(std::string& out, std::string_view utf8, ListingEncoding enc, size_t* chars) {
  std::string cp437;
  if (!platform::Utf8ToCp437(utf8, &cp437)) return false;
  const TextTable& t = TableFor(enc);
  for (char ch : cp437) out.append(t.bytes[static_cast<uint8_t>(ch)], t.len[static_cast<uint8_t>(ch)]);
  *chars = cp437.size();
  return true;
}

// Text given as UTF-8 that CheckFileListOptions accepted; in UTF-8 output
// a character code page 437 lacks (no check made for it) stays as it is.
size_t PutCheckedText(std::string& out, std::string_view utf8, ListingEncoding enc) {
  size_t chars = 0;
  const size_t at = out.size();
  if (PutUserText(out, utf8, enc, &chars)) return chars;
  out.resize(at);
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t from = i;
    int32_t c = platform::DecodeUtf8(utf8, &i);
    if (c < 0) {
      out.push_back('?');
      ++i;
    } else if (c < 32) {
      out.push_back(' ');
    } else {
      out.append(utf8.substr(from, i - from));
    }
    ++chars;
  }
  return chars;
}

void PutTotals(std::string& out, int64_t files, int64_t bytes) {
  PutNumber(out, files);
  out.append(" files, ");
  PutNumber(out, bytes);
  out.append(" bytes");
}

}  // namespace

bool CheckFileListOptions(const FileListOptions& options, std::string* error) {
  if (options.width < kFileListMinWidth || options.width > kFileListMaxWidth) {
    *error = "the width must lie between " + std::to_string(kFileListMinWidth) + " and " +
             std::to_string(kFileListMaxWidth);
    return false;
  }
  std::string scratch;
  size_t chars = 0;
  if (!PutUserText(scratch, options.title, ListingEncoding::kUtf8, &chars) &&
      options.encoding == ListingEncoding::kCp437) {
    *error = "the title has characters code page 437 lacks";
    return false;
  }
  if (options.areaNames && options.encoding == ListingEncoding::kCp437) {
    for (const auto& [area, name] : *options.areaNames) {
      if (!PutUserText(scratch, name, ListingEncoding::kCp437, &chars)) {
        *error = "the name of area " + std::to_string(area) + " has characters code page 437 lacks";
        return false;
      }
    }
  }
  return true;
}

void AppendFileListPreamble(std::string& out, const FileListOptions& options, const FileListTotals& totals) {
  PutCheckedText(out, options.title, options.encoding);
  out.append(kCrLf);
  out.append("Generated ");
  AppendIsoDate(out, options.generated);
  out.append(": ");
  PutTotals(out, totals.files, totals.bytes);
  out.append(" in ");
  PutNumber(out, totals.areas);
  out.append(" areas");
  if (options.days > 0) {
    out.append(", new in the last ");
    PutNumber(out, options.days);
    out.append(" days");
  }
  out.append(kCrLf);
  out.append(kCrLf);
}

FileListBody::FileListBody(const FileListOptions& options)
    : options_(options), table_(TableFor(options.encoding)) {}

void FileListBody::PutText(std::string& out, std::string_view cp437) const {
  char buf[4 * 256];
  const size_t n = std::min(cp437.size(), sizeof buf / 4);
  out.append(buf, static_cast<size_t>(PutRecordText(buf, table_, cp437.substr(0, n)) - buf));
}

void FileListBody::BeginArea(std::string& out, uint16_t area) {
  const size_t at = out.size();
  out.append("Area ");
  PutNumber(out, area);
  size_t chars = out.size() - at;
  if (options_.areaNames) {
    auto it = options_.areaNames->find(area);
    if (it != options_.areaNames->end()) {
      out.append(": ");
      chars += 2 + PutCheckedText(out, it->second, options_.encoding);
    }
  }
  out.append(kCrLf);
  out.append(chars, '=');
  out.append(kCrLf);
  out.append("Name                Size Date      Description");
  out.append(kCrLf);
  inArea_ = true;
  area_ = area;
  areaFiles_ = areaBytes_ = 0;
  ++totals_.areas;
}

void FileListBody::EndArea(std::string& out) {
  if (!inArea_) return;
  out.append(kCrLf);
  out.append("Area total: ");
  PutTotals(out, areaFiles_, areaBytes_);
  out.append(kCrLf);
  out.append(kCrLf);
  inArea_ = false;
}

void FileListBody::Add(std::string& out, const catalogue::FileRecord& rec) {
  const uint16_t area = rec.Area();
  if (!inArea_ || area != area_) {
    EndArea(out);
    BeginArea(out, area);
  }
  const int32_t size = rec.Size();
  ++areaFiles_;
  ++totals_.files;
  areaBytes_ += size;
  totals_.bytes += size;

  // The file's lines are made in a buffer of their own, which holds the
  // most they can take: every character of the description on a line of
  // its own would be more lines than the description has characters.
  constexpr size_t kDesc = catalogue::FileRecordField::kDescriptionMax;
  char line[64 + 4 * catalogue::FileRecordField::kNameMax + kDesc * (4 + 2 + kFileListDescriptionColumn)];
  char* p = line;

  // Name, size and date: columns 1 to 33, then two blanks.
  const std::string_view name = NameField(rec);
  p = PutRecordText(p, table_, name);
  std::memset(p, ' ', 12 - name.size() + 1 + 11);
  p += 12 - name.size() + 1;
  char num[16];
  char* end = std::to_chars(num, num + sizeof num, size).ptr;
  const size_t digits = static_cast<size_t>(end - num);
  std::memcpy(p + 11 - digits, num, digits);
  p += 11;
  *p++ = ' ';
  const catalogue::DayNumber date = rec.FileDate();
  if (date == catalogue::kNoDate) {
    std::memset(p, ' ', 8);
  } else {
    catalogue::CalendarDate c = catalogue::DayNumberToDate(date);
    p[0] = static_cast<char>('0' + c.month / 10);
    p[1] = static_cast<char>('0' + c.month % 10);
    p[2] = '-';
    p[3] = static_cast<char>('0' + c.day / 10);
    p[4] = static_cast<char>('0' + c.day % 10);
    p[5] = '-';
    p[6] = static_cast<char>('0' + c.year % 100 / 10);
    p[7] = static_cast<char>('0' + c.year % 10);
  }
  p += 8;
  p[0] = p[1] = ' ';
  p += 2;

  // The description's words, blank runs as one blank.
  const std::string_view desc = DescriptionField(rec);
  char words[kDesc];
  size_t n = 0;
  bool gap = false;
  for (char ch : desc) {
    if (static_cast<uint8_t>(ch) <= ' ') {
      gap = n > 0;
      continue;
    }
    if (gap) words[n++] = ' ';
    gap = false;
    words[n++] = ch;
  }
  const size_t room = static_cast<size_t>(options_.width - kFileListDescriptionColumn);
  auto newLine = [&] {
    p[0] = '\r';
    p[1] = '\n';
    std::memset(p + 2, ' ', kFileListDescriptionColumn);
    p += 2 + kFileListDescriptionColumn;
  };
  size_t used = 0;  // characters on the current line's description part
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && words[j] != ' ') ++j;
    std::string_view word(words + i, j - i);
    i = j + 1;
    if (used > 0 && used + 1 + word.size() <= room) {
      *p++ = ' ';
      p = PutRecordText(p, table_, word);
      used += 1 + word.size();
      continue;
    }
    if (used > 0) newLine();
    while (word.size() > room) {
      p = PutRecordText(p, table_, word.substr(0, room));
      newLine();
      word.remove_prefix(room);
    }
    p = PutRecordText(p, table_, word);
    used = word.size();
  }
  p[0] = '\r';
  p[1] = '\n';
  p += 2;
  out.append(line, static_cast<size_t>(p - line));
}

void FileListBody::Finish(std::string& out) {
  EndArea(out);
  out.append("Total: ");
  PutTotals(out, totals_.files, totals_.bytes);
  out.append(" in ");
  PutNumber(out, totals_.areas);
  out.append(" areas");
  out.append(kCrLf);
}

}  // namespace qelmarn::exporting
