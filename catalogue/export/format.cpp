#include "catalogue/export/format.h"

#include <charconv>
#include <cstring>

#include "catalogue/listing.h"
#include "platform/base/cp437.h"

namespace qelmarn::exporting {

namespace {

// The UTF-8 bytes of each code page 437 byte, made once from the platform's
// table. Tab, LF and CR are themselves here; their glyphs are not used.
struct Utf8Table {
  char bytes[256][3];
  uint8_t len[256];
  Utf8Table() {
    for (int b = 0; b < 256; ++b) {
      std::string s;
      if (b == '\t' || b == '\n' || b == '\r') {
        s.push_back(static_cast<char>(b));
      } else {
        platform::AppendCp437AsUtf8(static_cast<uint8_t>(b), &s);
      }
      len[b] = static_cast<uint8_t>(s.size());
      std::memcpy(bytes[b], s.data(), s.size());
    }
  }
};

const Utf8Table& Table() {
  static const Utf8Table t;
  return t;
}

// Each text field is written through a pointer into room made once for its
// longest form (three bytes a character, or two for an escape), instead of
// an append per character.
template <typename Write>
void AppendText(std::string& out, size_t room, Write write) {
  const size_t at = out.size();
  out.resize(at + room);
  char* end = write(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}

inline char* PutUtf8(char* p, const Utf8Table& t, uint8_t b) {
  std::memcpy(p, t.bytes[b], 3);  // the table's rows are 3 bytes long
  return p + t.len[b];
}

inline char* PutEscape(char* p, char c) {
  p[0] = '\\';
  p[1] = c;
  return p + 2;
}

std::string_view TextAt(const catalogue::FileRecord& rec, int offset, int max) {
  int len = rec.bytes[offset] > max ? max : rec.bytes[offset];
  return {reinterpret_cast<const char*>(rec.bytes + offset + 1), static_cast<size_t>(len)};
}

inline void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendTsvText(std::string& out, std::string_view s) {
  const Utf8Table& t = Table();
  AppendText(out, 3 * s.size(), [&](char* p) {
    for (char ch : s) {
      switch (ch) {
        case '\t': p = PutEscape(p, 't'); break;
        case '\r': p = PutEscape(p, 'r'); break;
        case '\n': p = PutEscape(p, 'n'); break;
        case '\\': p = PutEscape(p, '\\'); break;
        default: p = PutUtf8(p, t, static_cast<uint8_t>(ch)); break;
      }
    }
    return p;
  });
}

// Whether a spreadsheet could take a cell starting so as a formula.
inline bool StartsFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

void AppendCsvText(std::string& out, std::string_view s, CsvCells cells) {
  const bool guard = cells == CsvCells::kSpreadsheetSafe && StartsFormula(s);
  bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    if (guard) out.push_back('\'');
    AppendUtf8(out, s);
    return;
  }
  const Utf8Table& t = Table();
  AppendText(out, 3 * s.size() + 3, [&](char* p) {
    *p++ = '"';
    if (guard) *p++ = '\'';
    for (char ch : s) {
      if (ch == '"') *p++ = '"';
      p = PutUtf8(p, t, static_cast<uint8_t>(ch));
    }
    *p++ = '"';
    return p;
  });
}

}  // namespace

bool ParseFormat(std::string_view name, Format* out) {
  static constexpr std::pair<std::string_view, Format> kNames[] = {
      {"tsv", Format::kTsv},         {"csv", Format::kCsv},       {"jsonl", Format::kJsonl},
      {"listing", Format::kListing}, {"sqlite", Format::kSqlite}, {"filelist", Format::kFilelist},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      *out = f;
      return true;
    }
  }
  return false;
}

std::string_view NameField(const catalogue::FileRecord& rec) {
  return TextAt(rec, catalogue::FileRecordField::kName, catalogue::FileRecordField::kNameMax);
}
std::string_view UploaderField(const catalogue::FileRecord& rec) {
  return TextAt(rec, catalogue::FileRecordField::kUploader, catalogue::FileRecordField::kUploaderMax);
}
std::string_view DescriptionField(const catalogue::FileRecord& rec) {
  return TextAt(rec, catalogue::FileRecordField::kDescription, catalogue::FileRecordField::kDescriptionMax);
}

void AppendUtf8(std::string& out, std::string_view cp437) {
  const Utf8Table& t = Table();
  AppendText(out, 3 * cp437.size(), [&](char* p) {
    for (char ch : cp437) p = PutUtf8(p, t, static_cast<uint8_t>(ch));
    return p;
  });
}

void AppendNumber(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendIsoDate(std::string& out, catalogue::DayNumber d) {
  if (d == catalogue::kNoDate) return;
  catalogue::CalendarDate c = catalogue::DayNumberToDate(d);
  char buf[10];
  Put2(buf, c.year / 100);
  Put2(buf + 2, c.year % 100);
  buf[4] = '-';
  Put2(buf + 5, c.month);
  buf[7] = '-';
  Put2(buf + 8, c.day);
  out.append(buf, sizeof buf);
}

void AppendShortDate(std::string& out, catalogue::DayNumber d) {
  if (d == catalogue::kNoDate) {
    out.append("  /  /  ", 8);
    return;
  }
  catalogue::CalendarDate c = catalogue::DayNumberToDate(d);
  char buf[8];
  Put2(buf, c.month);
  buf[2] = '/';
  Put2(buf + 3, c.day);
  buf[5] = '/';
  Put2(buf + 6, c.year % 100);
  out.append(buf, sizeof buf);
}

void AppendTsvLine(std::string& out, isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
  static const char kDigits[] = "0123456789abcdef";
  AppendNumber(out, ref);
  out.push_back('\t');
  for (int i = 0; i < key.len; ++i) {
    out.push_back(kDigits[key.ch[i] >> 4]);
    out.push_back(kDigits[key.ch[i] & 15]);
  }
  out.push_back('\t');
  AppendNumber(out, rec.State());
  out.push_back('\t');
  AppendNumber(out, rec.Area());
  out.push_back('\t');
  AppendTsvText(out, NameField(rec));
  out.push_back('\t');
  AppendNumber(out, rec.Size());
  out.push_back('\t');
  AppendShortDate(out, rec.FileDate());
  out.push_back('\t');
  AppendShortDate(out, rec.LastAccessed());
  out.push_back('\t');
  AppendNumber(out, rec.Downloads());
  out.push_back('\t');
  AppendNumber(out, rec.Flags());
  out.push_back('\t');
  AppendTsvText(out, UploaderField(rec));
  out.push_back('\t');
  AppendTsvText(out, DescriptionField(rec));
  out.push_back('\n');
}

void AppendCsvHeader(std::string& out) {
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i) out.push_back(',');
    out.append(kColumns[i]);
  }
  out.append("\r\n", 2);
}

void AppendCsvLine(std::string& out, isam::RecordRef ref, const catalogue::FileRecord& rec, CsvCells cells) {
  AppendNumber(out, ref);
  out.push_back(',');
  AppendNumber(out, rec.State());
  out.push_back(',');
  AppendNumber(out, rec.Area());
  out.push_back(',');
  AppendCsvText(out, NameField(rec), cells);
  out.push_back(',');
  AppendNumber(out, rec.Size());
  out.push_back(',');
  AppendIsoDate(out, rec.FileDate());
  out.push_back(',');
  AppendIsoDate(out, rec.LastAccessed());
  out.push_back(',');
  AppendNumber(out, rec.Downloads());
  out.push_back(',');
  AppendNumber(out, rec.Flags());
  out.append(rec.HasFlag(catalogue::kFlagPasswordRequired) ? ",1" : ",0", 2);
  out.append(rec.HasFlag(catalogue::kFlagOnCdRom) ? ",1" : ",0", 2);
  out.append(rec.HasFlag(catalogue::kFlagOffline) ? ",1," : ",0,", 3);
  AppendCsvText(out, UploaderField(rec), cells);
  out.push_back(',');
  AppendCsvText(out, DescriptionField(rec), cells);
  out.append("\r\n", 2);
}

void AppendJsonStringCp437(std::string& out, std::string_view cp437) {
  const Utf8Table& t = Table();
  AppendText(out, 3 * cp437.size() + 2, [&](char* p) {
    *p++ = '"';
    for (char ch : cp437) {
      switch (ch) {
        case '"': p = PutEscape(p, '"'); break;
        case '\\': p = PutEscape(p, '\\'); break;
        case '\t': p = PutEscape(p, 't'); break;
        case '\r': p = PutEscape(p, 'r'); break;
        case '\n': p = PutEscape(p, 'n'); break;
        // Every other byte below 0x20 is a glyph of the code page, never a
        // control character in the output.
        default: p = PutUtf8(p, t, static_cast<uint8_t>(ch)); break;
      }
    }
    *p++ = '"';
    return p;
  });
}

namespace {

void AppendJsonDate(std::string& out, catalogue::DayNumber d) {
  if (d == catalogue::kNoDate) {
    out.append("null", 4);
    return;
  }
  out.push_back('"');
  AppendIsoDate(out, d);
  out.push_back('"');
}

void AppendJsonBool(std::string& out, bool b) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

}  // namespace

void AppendJsonObject(std::string& out, isam::RecordRef ref, const catalogue::FileRecord& rec) {
  out.append("{\"ref\":");
  AppendNumber(out, ref);
  out.append(",\"state\":");
  AppendNumber(out, rec.State());
  out.append(",\"area\":");
  AppendNumber(out, rec.Area());
  out.append(",\"name\":");
  AppendJsonStringCp437(out, NameField(rec));
  out.append(",\"size\":");
  AppendNumber(out, rec.Size());
  out.append(",\"file_date\":");
  AppendJsonDate(out, rec.FileDate());
  out.append(",\"last_access\":");
  AppendJsonDate(out, rec.LastAccessed());
  out.append(",\"downloads\":");
  AppendNumber(out, rec.Downloads());
  out.append(",\"flags\":");
  AppendNumber(out, rec.Flags());
  out.append(",\"password_required\":");
  AppendJsonBool(out, rec.HasFlag(catalogue::kFlagPasswordRequired));
  out.append(",\"on_cdrom\":");
  AppendJsonBool(out, rec.HasFlag(catalogue::kFlagOnCdRom));
  out.append(",\"offline\":");
  AppendJsonBool(out, rec.HasFlag(catalogue::kFlagOffline));
  out.append(",\"uploader\":");
  AppendJsonStringCp437(out, UploaderField(rec));
  out.append(",\"description\":");
  AppendJsonStringCp437(out, DescriptionField(rec));
  out.push_back('}');
}

bool ParseListingEncoding(std::string_view name, ListingEncoding* out) {
  if (name == "utf-8") {
    *out = ListingEncoding::kUtf8;
  } else if (name == "cp437") {
    *out = ListingEncoding::kCp437;
  } else {
    return false;
  }
  return true;
}

namespace {

void AppendListingText(std::string& out, std::string_view line, ListingEncoding enc) {
  if (enc == ListingEncoding::kCp437) {
    out.append(line);
  } else {
    // As the printer translates a line: every byte its glyph.
    for (char ch : line) platform::AppendCp437AsUtf8(static_cast<uint8_t>(ch), &out);
  }
  out.append("\r\n", 2);
}

}  // namespace

void AppendListingHeading(std::string& out, ListingEncoding enc) {
  AppendListingText(out, catalogue::PrintRuleLine(), enc);
  AppendListingText(out, catalogue::kPrintColumnHeading, enc);
  AppendListingText(out, catalogue::PrintRuleLine(), enc);
}

void AppendListingLine(std::string& out, const catalogue::FileRecord& rec, ListingEncoding enc) {
  AppendListingText(out, catalogue::PrintRowText(rec), enc);
}

}  // namespace qelmarn::exporting
