/*
 * Reads and writes the fields of a record at fixed byte offsets, builds its index keys, and turns
 * day numbers into dates and back. FileRecord decodes a field from its buffer at each call, while
 * FileFields decodes once in its constructor and then needs the record no longer. BuildKey takes
 * name and area through FileRecord and packs the name with PackText6. FormatDate goes through
 * DayNumberToDate, whose arithmetic must stay the inverse of DateToDayNumber's count of years and
 * months.
 */
#include "catalogue/filerecord.h"

#include <cstring>

#include "isam/bytes.h"

namespace qelmarn::catalogue {

namespace {

// A length-prefixed string field; a length above the maximum reads as the
// maximum.
std::string GetText(const uint8_t* p, int max) {
  int len = p[0] > max ? max : p[0];
  return std::string(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(len));
}

// The whole field is cleared before the copy, so a shorter text leaves nothing of a longer earlier
// one behind. Because of that order, s must not point into the field being written.
void PutText(uint8_t* p, int max, std::string_view s) {
  size_t len = s.size() > static_cast<size_t>(max) ? static_cast<size_t>(max) : s.size();
  p[0] = static_cast<uint8_t>(len);
  std::memset(p + 1, 0, static_cast<size_t>(max));
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (len) std::memcpy(p + 1, s.data(), len);
}

// Both ranges land within six bits: 0x5F gives 0x3F, and 'a' gives 0x21 just as 'A' does. Names
// that differ only in letter case therefore get equal keys.
uint8_t SixBitCode(uint8_t c) {
  if (c >= 0x21 && c <= 0x5F) return static_cast<uint8_t>(c - 0x20);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x40);
  return 0;
}

}  // namespace

int32_t FileRecord::State() const { return isam::Get32(bytes + FileRecordField::kState); }
int32_t FileRecord::Size() const { return isam::Get32(bytes + FileRecordField::kSize); }
std::string FileRecord::Name() const {
  return GetText(bytes + FileRecordField::kName, FileRecordField::kNameMax);
}
std::string FileRecord::Password() const {
  return GetText(bytes + FileRecordField::kPassword, FileRecordField::kPasswordMax);
}
DayNumber FileRecord::FileDate() const { return isam::Get16(bytes + FileRecordField::kFileDate); }
DayNumber FileRecord::LastAccessed() const {
  return isam::Get16(bytes + FileRecordField::kLastAccessed);
}
std::string FileRecord::Uploader() const {
  return GetText(bytes + FileRecordField::kUploader, FileRecordField::kUploaderMax);
}
std::string FileRecord::Description() const {
  return GetText(bytes + FileRecordField::kDescription, FileRecordField::kDescriptionMax);
}
uint8_t FileRecord::Flags() const { return bytes[FileRecordField::kFlags]; }
bool FileRecord::HasFlag(FileFlag flag) const { return (Flags() & flag) == flag; }
uint16_t FileRecord::Downloads() const { return isam::Get16(bytes + FileRecordField::kDownloads); }
uint16_t FileRecord::Area() const { return isam::Get16(bytes + FileRecordField::kArea); }

void FileRecord::SetState(int32_t v) { isam::Put32(bytes + FileRecordField::kState, v); }
void FileRecord::SetSize(int32_t v) { isam::Put32(bytes + FileRecordField::kSize, v); }
void FileRecord::SetName(std::string_view s) {
  PutText(bytes + FileRecordField::kName, FileRecordField::kNameMax, s);
}
void FileRecord::SetPassword(std::string_view s) {
  PutText(bytes + FileRecordField::kPassword, FileRecordField::kPasswordMax, s);
}
void FileRecord::SetFileDate(DayNumber d) { isam::Put16(bytes + FileRecordField::kFileDate, d); }
void FileRecord::SetLastAccessed(DayNumber d) {
  isam::Put16(bytes + FileRecordField::kLastAccessed, d);
}
void FileRecord::SetUploader(std::string_view s) {
  PutText(bytes + FileRecordField::kUploader, FileRecordField::kUploaderMax, s);
}
void FileRecord::SetDescription(std::string_view s) {
  PutText(bytes + FileRecordField::kDescription, FileRecordField::kDescriptionMax, s);
}
void FileRecord::SetFlags(uint8_t v) { bytes[FileRecordField::kFlags] = v; }
void FileRecord::SetDownloads(uint16_t v) { isam::Put16(bytes + FileRecordField::kDownloads, v); }
void FileRecord::SetArea(uint16_t v) { isam::Put16(bytes + FileRecordField::kArea, v); }

namespace {

// The length of a text field as the record's length byte gives it, capped
// at the field's maximum; its characters are copied into to.
uint8_t CopyText(const uint8_t* field, int max, char* to) {
  // The cap also protects the destination, which has room for max characters and gets no
  // terminating zero; the returned length is the sole mark of where the text ends.
  const uint8_t len = field[0] > max ? static_cast<uint8_t>(max) : field[0];
  std::memcpy(to, field + 1, len);
  return len;
}

}  // namespace

// The numbers take 4 + 4 + 8 bytes, flags and lengths 4, the texts 12 + 25 + 62: 119 in sum, which
// the alignment of int32_t rounds up to 120.
static_assert(sizeof(FileFields) <= 120, "a list page keeps one for each file it shows");

FileFields::FileFields(std::span<const uint8_t> record) {
  uint8_t padded[kFileRecordFieldsEnd] = {};
  const uint8_t* b = record.data();
  // A span long enough is read in place; only a shorter one is copied over zeros, so that the
  // fixed offsets below stay inside memory that exists.
  if (record.size() < static_cast<size_t>(kFileRecordFieldsEnd)) {
    if (!record.empty()) std::memcpy(padded, record.data(), record.size());
    b = padded;
  }
  state_ = isam::Get32(b + FileRecordField::kState);
  size_ = isam::Get32(b + FileRecordField::kSize);
  fileDate_ = isam::Get16(b + FileRecordField::kFileDate);
  lastAccessed_ = isam::Get16(b + FileRecordField::kLastAccessed);
  downloads_ = isam::Get16(b + FileRecordField::kDownloads);
  area_ = isam::Get16(b + FileRecordField::kArea);
  flags_ = b[FileRecordField::kFlags];
  nameLength_ = CopyText(b + FileRecordField::kName, FileRecordField::kNameMax, name_);
  uploaderLength_ = CopyText(b + FileRecordField::kUploader, FileRecordField::kUploaderMax, uploader_);
  descriptionLength_ = CopyText(b + FileRecordField::kDescription, FileRecordField::kDescriptionMax, description_);
}

// Shifts six-bit codes into a zeroed buffer, setting only the 1 bits. "AB" has the codes 100001
// and 100010, so the first two bytes become 0x86 0x20.
std::string PackText6(std::string_view text, int n) {
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  const long totalBits = 8L * n;
  long bit = 0;  // next bit position to fill, from the first byte's top bit on
  for (char ch : text) {
    if (bit >= totalBits) break;
    uint8_t code = SixBitCode(static_cast<uint8_t>(ch));
    // The second bound stops inside a character when the bytes run out: with n = 1, "AB" keeps
    // just the top two bits of B and gives 0x86.
    for (int b = 5; b >= 0 && bit < totalBits; --b, ++bit) {
      if (code & (1u << b)) {
        out[static_cast<size_t>(bit / 8)] =
            static_cast<char>(static_cast<uint8_t>(out[static_cast<size_t>(bit / 8)]) |
                              (0x80u >> (bit % 8)));
      }
    }
  }
  return out;
}

// With the high byte first, comparing bytes from the left orders the numbers by value: 255 gives
// 00 FF, which sorts before 256 as 01 00.
std::array<uint8_t, 2> BigEndianWord(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

// The integrity check rebuilds keys with this function and compares them with the stored entries,
// so a change to the packing makes existing indexes show up as mismatched.
isam::KeyString BuildKey(const FileRecord& rec, int keyNr) {
  if (keyNr != 1 && keyNr != 2) return isam::KeyString{};
  std::string name = rec.Name();  // at most 12 characters already
  // Twelve characters of 6 bits are 72 bits, exactly the 9 bytes of the key; a shorter name still
  // gives 9 bytes, zero-filled at the end.
  std::string packed = PackText6(name, kNameKeyLength);
  if (keyNr == 1) return isam::KeyString::From(packed);
  auto area = BigEndianWord(rec.Area());
  std::string key;
  key.reserve(kAreaKeyLength);
  key.push_back(static_cast<char>(area[0]));
  key.push_back(static_cast<char>(area[1]));
  key += packed;
  return isam::KeyString::From(key);
}

CalendarDate DayNumberToDate(DayNumber n) {
  CalendarDate d;
  if (n == kNoDate) return d;
  // January and February 1900 are handled apart because the formula below counts years from March
  // and starts at day 59, 1 March 1900.
  if (n <= 58) {
    d.year = 1900;
    if (n <= 30) {
      d.month = 1;
      d.day = n + 1;
    } else {
      d.month = 2;
      d.day = n - 30;
    }
    return d;
  }
  // Four March-based years make 1461 days, the leap day falling at their end. This holds for the
  // whole range, since 2000 is a leap year and 2100 lies beyond it.
  int32_t t = 4 * (static_cast<int32_t>(n) - 58) - 1;
  int32_t y = t / 1461;
  int32_t u = 5 * ((t % 1461) / 4) + 2;
  // Five months from March on have 153 days, so u / 153 gives the month, 0 for March. Day 59 gives
  // t = 3, y = 0, u = 2, m = 0: 1 March 1900.
  int32_t m = u / 153;
  d.day = (u % 153 + 5) / 5;
  if (m < 10) {
    d.month = m + 3;
  } else {
    // January and February close the March-based year, so they belong to the next calendar year:
    // day 365 gives m = 10, hence 1 January 1901.
    d.month = m - 9;
    y += 1;
  }
  d.year = 1900 + y;
  return d;
}

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so m must be 1 to 12.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// Days from 1 January 1900 to the date, by a count of whole years and months.
int64_t DaysSince1900(int y, int m, int d) {
  int64_t n = 0;
  for (int yy = 1900; yy < y; ++yy) n += IsLeap(yy) ? 366 : 365;
  for (int mm = 1; mm < m; ++mm) n += DaysInMonth(y, mm);
  // Day 1 of the month adds nothing, which makes 1 January 1900 day 0.
  return n + d - 1;
}

}  // namespace

int32_t DateToDayNumber(int year, int month, int day) {
  // The month is tested before DaysInMonth uses it as an index; reordering these conditions could
  // read outside its table.
  if (year < 1900 || year > 2079 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return -1;
  int64_t n = DaysSince1900(year, month, day);
  // 65535 is kNoDate, so the last real day is 65534; later dates in 2079 pass the year test and
  // are refused here.
  return n > 65534 ? -1 : static_cast<int32_t>(n);
}

namespace {

bool IsLetter(char c, char lower) { return c == lower || c == lower - ('a' - 'A'); }

// Writes value right-aligned into the first run of the letter: the run around
// its first lower-case occurrence, else around its first upper-case one. A run
// is a sequence of the letter in either case.
void FillRun(std::string& out, const std::string& picture, char lower, int value) {
  const char upper = static_cast<char>(lower - ('a' - 'A'));
  size_t start = picture.find(lower);
  if (start == std::string::npos) start = picture.find(upper);
  if (start == std::string::npos) return;
  while (start > 0 && IsLetter(picture[start - 1], lower)) --start;
  size_t end = start;
  while (end < picture.size() && IsLetter(picture[end], lower)) ++end;
  std::string digits = std::to_string(value);
  // From the right end of the run leftwards: digits first, then fill.
  size_t di = digits.size();
  // The test comes before the decrement, so the loop also ends properly for a run starting at
  // position 0, where an unsigned index cannot go below zero.
  for (size_t pos = end; pos-- > start;) {
    if (di > 0) {
      // Digits are taken from the right, so 1995 in "yy" leaves "95", and 3 gives "03" in "mm" but
      // " 3" in "MM".
      out[pos] = digits[--di];
    } else {
      out[pos] = picture[pos] == lower ? '0' : ' ';
    }
  }
}

}  // namespace

std::string FormatDate(std::string_view picture, DayNumber n) {
  std::string pic(picture.substr(0, 20));
  std::string out = pic;
  if (n == kNoDate) {
    // Separators stay in place, so "mm/dd/yy" without a date keeps its width and its two slashes.
    for (char& c : out) {
      if (IsLetter(c, 'm') || IsLetter(c, 'd') || IsLetter(c, 'y')) c = ' ';
    }
  } else {
    CalendarDate d = DayNumberToDate(n);
    // Day 59 in "mm/dd/yy" comes out as "03/01/00".
    FillRun(out, pic, 'm', d.month);
    FillRun(out, pic, 'd', d.day);
    FillRun(out, pic, 'y', d.year);
  }
  // "/" stands for the date separator, which is "/" itself.
  return out;
}

}  // namespace qelmarn::catalogue
