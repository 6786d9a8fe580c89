/*
 * Turns catalogue records into lines of TSV, CSV, JSON or the printed listing, appended to a
 * string the caller owns. For the first three, text fields are viewed in place and translated
 * through tables built at first use, into room made for the longest form and then cut to what was
 * written. TSV takes its dates from a table of short dates, CSV and JSON write ISO dates. The
 * listing goes another way: the catalogue's print functions lay out the whole line, and only its
 * encoding is done here.
 */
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
      // A code page 437 character takes at most three bytes in UTF-8, which bounds this copy and
      // the rooms counted at three bytes a character.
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
  // The pointer is taken after the resize, which may move the buffer. The writer must stay within
  // room and leave out itself alone; the second resize cuts off what it did not use.
  char* end = write(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}

inline char* PutUtf8(char* p, const Utf8Table& t, uint8_t b) {
  // An "A" copies three bytes and advances by one; the next write or the final resize removes the
  // surplus. The room must therefore count three bytes even for a one-byte character.
  std::memcpy(p, t.bytes[b], 3);  // the table's rows are 3 bytes long
  return p + t.len[b];
}

inline char* PutEscape(char* p, char c) {
  p[0] = '\\';
  p[1] = c;
  return p + 2;
}

std::string_view TextAt(const catalogue::FileRecord& rec, int offset, int max) {
  // The byte at offset holds the length and the text follows it. A length above max is cut, so the
  // view stays within the field. It points into rec and is good only while rec lives.
  int len = rec.bytes[offset] > max ? max : rec.bytes[offset];
  return {reinterpret_cast<const char*>(rec.bytes + offset + 1), static_cast<size_t>(len)};
}

inline void Put2(char* p, int v) {
  // Keeps the last two digits: 7 gives "07" and 123 gives "23".
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The TSV's form of each code page 437 byte: its UTF-8 bytes, or the escape
// of a tab, CR, LF and backslash; each row padded to 4 bytes, so that a
// character is one 4-byte copy and a length, without a branch.
struct TsvTable {
  char bytes[256][4];
  uint8_t len[256];
  TsvTable() {
    const Utf8Table& t = Table();
    for (int b = 0; b < 256; ++b) {
      std::memset(bytes[b], 0, 4);
      // The backslash is escaped too, or a tab in the text could not be told from a backslash
      // followed by a "t".
      const char* escape = b == '\t' ? "\\t" : b == '\r' ? "\\r" : b == '\n' ? "\\n" : b == '\\' ? "\\\\" : nullptr;
      if (escape) {
        std::memcpy(bytes[b], escape, 2);
        len[b] = 2;
      } else {
        std::memcpy(bytes[b], t.bytes[b], t.len[b]);
        len[b] = t.len[b];
      }
    }
  }
};

const TsvTable& Tsv() {
  static const TsvTable t;
  return t;
}

// "mm/dd/yy" of every day number, "  /  /  " for none: 512 KiB made at the
// first use, instead of a calendar computation for each date written.
struct ShortDateTable {
  char text[65536][8];
  ShortDateTable() {
    // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would not
    // end.
    for (int d = 0; d < 65536; ++d) {
      if (d == catalogue::kNoDate) {
        std::memcpy(text[d], "  /  /  ", 8);
        continue;
      }
      catalogue::CalendarDate c = catalogue::DayNumberToDate(static_cast<catalogue::DayNumber>(d));
      Put2(text[d], c.month);
      text[d][2] = '/';
      Put2(text[d] + 3, c.day);
      text[d][5] = '/';
      Put2(text[d] + 6, c.year % 100);
    }
  }
};

const ShortDateTable& ShortDates() {
  static const auto* t = new ShortDateTable;
  return *t;
}

// Writers into room made beforehand: each returns the end of what it wrote.
inline char* PutTsvText(char* p, const TsvTable& t, std::string_view s) {
  for (char ch : s) {
    const uint8_t b = static_cast<uint8_t>(ch);
    // Copies four bytes but advances by the length, so up to three bytes past the returned end may
    // be touched; the caller's room has to allow for that.
    std::memcpy(p, t.bytes[b], 4);
    p += t.len[b];
  }
  return p;
}

// A 64-bit number takes at most 20 characters with its sign, so 24 is enough and the error code
// needs no check.
inline char* PutNumber(char* p, long long v) { return std::to_chars(p, p + 24, v).ptr; }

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
  // A comma, quote, CR or LF calls for quotes, and quotes inside are doubled: a"b becomes "a""b".
  // With the guard, =1,2 becomes "'=1,2": the apostrophe goes inside the quotes, so that it is the
  // cell's first character.
  bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    if (guard) out.push_back('\'');
    AppendUtf8(out, s);
    return;
  }
  const Utf8Table& t = Table();
  // The three extra bytes are the two outer quotes and the guard. A doubled quote needs two of the
  // three bytes its character has.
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
    // Names match exactly, case included; an unknown one leaves *out unchanged.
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

char* PutIsoDate(char* p, catalogue::DayNumber d) {
  // Without a date nothing is written and p comes back as it was, so AppendIsoDate leaves the
  // field empty.
  if (d == catalogue::kNoDate) return p;
  catalogue::CalendarDate c = catalogue::DayNumberToDate(d);
  Put2(p, c.year / 100);
  Put2(p + 2, c.year % 100);
  p[4] = '-';
  Put2(p + 5, c.month);
  p[7] = '-';
  Put2(p + 8, c.day);
  return p + 10;
}

void AppendIsoDate(std::string& out, catalogue::DayNumber d) {
  char buf[10];
  out.append(buf, static_cast<size_t>(PutIsoDate(buf, d) - buf));
}

// The table has a blank entry for kNoDate, so no test is needed and the width is eight characters
// either way.
void AppendShortDate(std::string& out, catalogue::DayNumber d) { out.append(ShortDates().text[d], 8); }

void AppendTsvLine(std::string& out, isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
  // Room for the longest line: six numbers, the key in hex, two dates,
  // three texts at 3 bytes a character (4 for the last one's copy), the
  // separators.
  constexpr size_t kRoom = 6 * 24 + 2 * isam::kMaxKeyLength + 2 * 8 +
                           3 * (catalogue::FileRecordField::kNameMax + catalogue::FileRecordField::kUploaderMax +
                                catalogue::FileRecordField::kDescriptionMax) +
                           1 + 12;
  static const char kDigits[] = "0123456789abcdef";
  const TsvTable& t = Tsv();
  const ShortDateTable& dates = ShortDates();
  const size_t at = out.size();
  // One resize to the longest line stands in for bounds checks further down, so a column added
  // here has to be counted in kRoom as well.
  out.resize(at + kRoom);
  char* p = out.data() + at;
  p = PutNumber(p, ref);
  *p++ = '\t';
  for (int i = 0; i < key.len; ++i) {
    // Two digits a byte, high half first: 0x3F becomes "3f", so the hex text sorts as the key
    // bytes do.
    p[0] = kDigits[key.ch[i] >> 4];
    p[1] = kDigits[key.ch[i] & 15];
    p += 2;
  }
  *p++ = '\t';
  p = PutNumber(p, rec.State());
  *p++ = '\t';
  p = PutNumber(p, rec.Area());
  *p++ = '\t';
  p = PutTsvText(p, t, NameField(rec));
  *p++ = '\t';
  p = PutNumber(p, rec.Size());
  *p++ = '\t';
  // Both dates are eight characters wide, so they go to fixed offsets: 8 + 1 + 8 + 1 = 18 bytes
  // with their tabs.
  std::memcpy(p, dates.text[rec.FileDate()], 8);
  p[8] = '\t';
  std::memcpy(p + 9, dates.text[rec.LastAccessed()], 8);
  p[17] = '\t';
  p += 18;
  p = PutNumber(p, rec.Downloads());
  *p++ = '\t';
  p = PutNumber(p, rec.Flags());
  *p++ = '\t';
  p = PutTsvText(p, t, UploaderField(rec));
  *p++ = '\t';
  p = PutTsvText(p, t, DescriptionField(rec));
  *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
}

// The names come from kColumns, whose order has to agree with the fields AppendCsvLine writes.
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
  // Only the three texts go through AppendCsvText; the numbers and ISO dates hold no character
  // that calls for quotes.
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
  // The flag literals carry their own commas. The last one also brings the comma before the
  // uploader, hence its length of 3.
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
  // The two extra bytes are the quotes; an escape takes two bytes, fewer than the three counted
  // for its character.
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
  // No date is null here, where the CSV has an empty field.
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

// The member names are literals that need no escaping; only the three texts do. No line end is
// written, so the caller decides what separates objects.
void AppendJsonObject(std::string& out, isam::RecordRef ref, const catalogue::FileFields& file) {
  out.append("{\"ref\":");
  AppendNumber(out, ref);
  out.append(",\"state\":");
  AppendNumber(out, file.State());
  out.append(",\"area\":");
  AppendNumber(out, file.Area());
  out.append(",\"name\":");
  AppendJsonStringCp437(out, file.Name());
  out.append(",\"size\":");
  AppendNumber(out, file.Size());
  out.append(",\"file_date\":");
  AppendJsonDate(out, file.FileDate());
  out.append(",\"last_access\":");
  AppendJsonDate(out, file.LastAccessed());
  out.append(",\"downloads\":");
  AppendNumber(out, file.Downloads());
  out.append(",\"flags\":");
  AppendNumber(out, file.Flags());
  out.append(",\"password_required\":");
  AppendJsonBool(out, file.HasFlag(catalogue::kFlagPasswordRequired));
  out.append(",\"on_cdrom\":");
  AppendJsonBool(out, file.HasFlag(catalogue::kFlagOnCdRom));
  out.append(",\"offline\":");
  AppendJsonBool(out, file.HasFlag(catalogue::kFlagOffline));
  out.append(",\"uploader\":");
  AppendJsonStringCp437(out, file.Uploader());
  out.append(",\"description\":");
  AppendJsonStringCp437(out, file.Description());
  out.push_back('}');
}

// Goes through FileFields, so that the member names and their order are kept in one place.
void AppendJsonObject(std::string& out, isam::RecordRef ref, const catalogue::FileRecord& rec) {
  AppendJsonObject(out, ref, catalogue::FileFields(rec));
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
  // The bytes go out unchanged here. The other branch does not use Table(), where tab, LF and CR
  // remain control characters that would upset the line's columns.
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

// PrintRowText has already laid out the columns; the row only gets its encoding and its CR LF
// here.
void AppendListingLine(std::string& out, const catalogue::FileRecord& rec, ListingEncoding enc) {
  AppendListingText(out, catalogue::PrintRowText(rec), enc);
}

}  // namespace qelmarn::exporting
