/*
 * Makes file catalogues and writes them as a data file with its index. Entries come from lines of
 * tab-separated text or from a seeded generator, and hold their text in code page 437. Each entry
 * is packed into a file record, and its keys are computed from that packed record, so index and
 * data agree. AllfilesWriter wants Open, then Add for each entry, then Finish: records go to the
 * data file as they come, deleted ones mixed in between, while the keys gather in memory until
 * Finish writes the index. The bytes of Vazizare.dat are built separately at the end.
 */
#include "testkit/mkdb/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/base/cp437.h"

namespace qelmarn::mkdb {

// ---- records and keys -----------------------------------------------------

catalogue::FileRecord MakeFileRecord(const CatalogueEntry& e) {
  // The setters take text already in code page 437. Lengths are kept by the sources of the
  // entries: ParseCatalogueLine refuses text that is too long, RandomCatalogue cuts it.
  catalogue::FileRecord r;
  r.SetSize(e.size);
  r.SetName(e.name);
  r.SetPassword(e.password);
  r.SetFileDate(e.fileDate);
  r.SetLastAccessed(e.lastAccessed);
  r.SetUploader(e.uploader);
  r.SetDescription(e.description);
  r.SetFlags(e.flags);
  r.SetDownloads(e.downloads);
  r.SetArea(e.area);
  return r;
}

// Works from the packed record and not from the entry, so a key holds what is really stored. Keys
// 1 and 2 come from the catalogue's own builder, 3 and 4 are put together here, and another number
// gives an empty key.
isam::KeyString AllfilesKey(const catalogue::FileRecord& rec, int keyNr) {
  switch (keyNr) {
    case 1:
    case 2:
      return catalogue::BuildKey(rec, keyNr);
    case 3: {
      // The high byte goes first so that keys compared byte by byte sort by date and then by name:
      // day 0x0102 gives 01 02, ahead of 02 00 for day 0x0200.
      auto date = catalogue::BigEndianWord(rec.FileDate());
      std::string key;
      key.push_back(static_cast<char>(date[0]));
      key.push_back(static_cast<char>(date[1]));
      key += catalogue::PackText6(rec.Name(), catalogue::kNameKeyLength);
      return isam::KeyString::From(key);
    }
    case 4:
      // Uploaders alike in their first 20 characters get the same key, which works because the key
      // shapes allow duplicates.
      return isam::KeyString::From(catalogue::PackText6(rec.Uploader().substr(0, 20), kUploaderKeyLength));
    default:
      return isam::KeyString{};
  }
}

KeyShape AllfilesKeyShape(int keyNr, int itemsPerPage) {
  KeyShape s;
  // Entry 0 is a filler, so that the key number is the index. A new key needs its length here as
  // well as a case in AllfilesKey; the test below guards the array against other numbers.
  static const int lengths[] = {0, catalogue::kNameKeyLength, catalogue::kAreaKeyLength, kDateKeyLength,
                                kUploaderKeyLength};
  s.length = keyNr >= 1 && keyNr <= kAllfilesKeyCount ? lengths[keyNr] : catalogue::kNameKeyLength;
  s.duplicates = true;
  s.itemsPerPage = itemsPerPage;
  return s;
}

// ---- dates ----------------------------------------------------------------

namespace {

// Takes the whole text or nothing: "12 " and "+5" fail, a minus sign is read. Both limits are
// included, and *out stays untouched on failure.
bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reads month/day/year. An empty text is a success and means no date, so callers cannot take true
// to mean that a date is there.
bool ParseCatalogueDate(std::string_view text, catalogue::DayNumber* out) {
  if (text.empty()) {
    *out = catalogue::kNoDate;
    return true;
  }
  size_t a = text.find('/');
  // Without a first slash b becomes npos too, so one test covers both. A third slash, as in
  // 1/2/1990/3, stays in the year part and fails the digit test.
  size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view ms = text.substr(0, a), ds = text.substr(a + 1, b - a - 1),
                   ys = text.substr(b + 1);
  // One digit is enough for month and day, so 1/5/1990 passes, but the year needs four: 1/5/90 is
  // refused and no century is guessed.
  if (!AllDigits(ms) || !AllDigits(ds) || !AllDigits(ys) || ms.size() > 2 || ds.size() > 2 ||
      ys.size() != 4)
    return false;
  int64_t m, d, y;
  if (!ParseInt(ms, 1, 12, &m) || !ParseInt(ds, 1, 31, &d) || !ParseInt(ys, 1900, 2079, &y))
    return false;
  // The limits above look at each number alone, so 02/30 or 12/31/2079 gets this far. A date that
  // has no day number is told by a negative result, tested before the cast to the unsigned type
  // could hide it.
  int32_t n = catalogue::DateToDayNumber(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  if (n < 0) return false;
  *out = static_cast<catalogue::DayNumber>(n);
  return true;
}

// The way back from ParseCatalogueDate, with padding: 1/5/1990 returns as 01/05/1990, and no date
// returns as the empty text that parses to no date again.
std::string CatalogueDateText(catalogue::DayNumber n) {
  if (n == catalogue::kNoDate) return "";
  catalogue::CalendarDate d = catalogue::DayNumberToDate(n);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.month, d.day, d.year);
  return buf;
}

// ---- text -----------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Escapes are decoded after the line was split at its real tabs, which is how a column can hold a
// tab or a line end itself. On failure *out keeps the part converted so far.
bool CatalogueTextToCp437(std::string_view utf8, std::string* out, std::string* error) {
  out->clear();
  size_t i = 0;
  while (i < utf8.size()) {
    if (utf8[i] == '\\') {
      if (i + 1 >= utf8.size()) {
        *error = "a backslash ends the text";
        return false;
      }
      char e = utf8[i + 1];
      switch (e) {
        case 't': out->push_back('\t'); i += 2; continue;
        case 'r': out->push_back('\r'); i += 2; continue;
        case 'n': out->push_back('\n'); i += 2; continue;
        case '\\': out->push_back('\\'); i += 2; continue;
        case 'x': {
          // A digit past the end of the text counts as -1, like a character that is no hex digit,
          // so "\x4" at the end is refused without reading beyond it.
          int h = i + 2 < utf8.size() ? HexValue(utf8[i + 2]) : -1;
          int l = i + 3 < utf8.size() ? HexValue(utf8[i + 3]) : -1;
          if (h < 0 || l < 0) {
            *error = "\\x needs two hex digits";
            return false;
          }
          // The value is a code page 437 byte as it stands, not a Unicode number, and skips the
          // conversion below: \x41 gives 4 * 16 + 1 = 65.
          out->push_back(static_cast<char>(h * 16 + l));
          i += 4;
          continue;
        }
        default:
          *error = std::string("unknown escape \\") + e;
          return false;
      }
    }
    // DecodeUtf8 moves i, so the start is kept for the message, which counts bytes from 1.
    size_t at = i;
    int32_t cp = platform::DecodeUtf8(utf8, &i);
    if (cp < 0) {
      *error = "bad UTF-8 at byte " + std::to_string(at + 1);
      return false;
    }
    int b = platform::UnicodeToCp437(static_cast<char32_t>(cp));
    if (b < 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
      *error = std::string("character ") + buf + " has no code page 437 form";
      return false;
    }
    out->push_back(static_cast<char>(b));
  }
  return true;
}

// ---- catalogue file -------------------------------------------------------

namespace {

// Gives one column more than there are tabs: "a\t" makes two, the second empty, and an empty line
// makes one. The views point into line and last no longer than its text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> cols;
  size_t start = 0;
  while (true) {
    size_t t = line.find('\t', start);
    if (t == std::string_view::npos) {
      cols.push_back(line.substr(start));
      return cols;
    }
    cols.push_back(line.substr(start, t - start));
    start = t + 1;
  }
}

bool TextColumn(std::string_view col, size_t max, const char* what, std::string* out,
                std::string* error) {
  std::string why;
  if (!CatalogueTextToCp437(col, out, &why)) {
    *error = std::string(what) + ": " + why;
    return false;
  }
  // Measured after the conversion, in code page 437 bytes: an é counts as one though it takes two
  // bytes in UTF-8, and so does a \x escape.
  if (out->size() > max) {
    *error = std::string(what) + " longer than " + std::to_string(max) + " characters";
    return false;
  }
  return true;
}

}  // namespace

// Fills a local entry and hands it over at the very end, so a line that fails leaves *out as it
// was.
bool ParseCatalogueLine(std::string_view line, CatalogueEntry* out, std::string* error) {
  std::vector<std::string_view> c = SplitTabs(line);
  // Empty fields still need their tabs: a line without password and description ends in two empty
  // columns.
  if (c.size() != 10) {
    *error = std::to_string(c.size()) + " columns, 10 wanted";
    return false;
  }
  CatalogueEntry e;
  int64_t v;
  if (!ParseInt(c[0], 0, 65535, &v)) {
    *error = "area is not a number 0..65535";
    return false;
  }
  e.area = static_cast<uint16_t>(v);
  if (!TextColumn(c[1], catalogue::FileRecordField::kNameMax, "file name", &e.name, error)) return false;
  if (!ParseInt(c[2], INT32_MIN, INT32_MAX, &v)) {
    *error = "size is not a 32-bit number";
    return false;
  }
  e.size = static_cast<int32_t>(v);
  if (!ParseCatalogueDate(c[3], &e.fileDate)) {
    *error = "file date is not mm/dd/yyyy between 01/01/1900 and 06/05/2079";
    return false;
  }
  if (!ParseCatalogueDate(c[4], &e.lastAccessed)) {
    *error = "last-accessed date is not mm/dd/yyyy between 01/01/1900 and 06/05/2079";
    return false;
  }
  if (!TextColumn(c[5], catalogue::FileRecordField::kUploaderMax, "uploader", &e.uploader, error))
    return false;
  if (!ParseInt(c[6], 0, 65535, &v)) {
    *error = "downloads is not a number 0..65535";
    return false;
  }
  e.downloads = static_cast<uint16_t>(v);
  if (!ParseInt(c[7], 0, 255, &v)) {
    *error = "flags is not a number 0..255";
    return false;
  }
  e.flags = static_cast<uint8_t>(v);
  if (!TextColumn(c[8], catalogue::FileRecordField::kPasswordMax, "password", &e.password, error))
    return false;
  if (!TextColumn(c[9], catalogue::FileRecordField::kDescriptionMax, "description", &e.description, error))
    return false;
  *out = std::move(e);
  return true;
}

// Appends to *out without clearing it. When a line is bad, the entries of the lines before it stay
// there, so the caller has to look at the result first.
bool ReadCatalogueFile(const std::string& path, std::vector<CatalogueEntry>* out,
                       std::string* error) {
  // Cleared so that the message below cannot carry the error of some earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  }
  std::string line;
  long lineNr = 0;
  while (std::getline(in, line)) {
    ++lineNr;
    // Drops the carriage return of a CR LF line end. One written as the escape \r is still two
    // characters here and survives.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // No entry is lost to the # test, since an entry's first column is the area number.
    if (line.empty() || line[0] == '#') continue;
    CatalogueEntry e;
    std::string why;
    if (!ParseCatalogueLine(line, &e, &why)) {
      *error = path + ":" + std::to_string(lineNr) + ": " + why;
      return false;
    }
    out->push_back(std::move(e));
  }
  // getline stops the same way at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// ---- random catalogue -----------------------------------------------------

namespace {

// An entry's share of its table is its chance to be drawn, so repeats are weights: ZIP has 5 of
// the 16 places in kExts. Changing the length or order of a table changes the catalogue that a
// seed gives.
const char* const kStems[] = {
    "ZIP",  "DISK", "FILE", "TEXT", "GRAF", "SND",  "VGA",  "MOD",  "NET",  "BBS",
    "FONT", "PIX",  "CALC", "EDIT", "CHESS", "STAR", "SPACE", "MAZE", "KEY", "TERM",
    "MAIL", "DOOR", "FAX",  "BAK",  "SCAN", "VIR",  "DATA", "MENU", "QUIZ", "ASTRO",
    "PLAN", "TAX",  "BIBLE", "RECIP", "MIDI", "TRAIN", "GOLF", "CARD", "WORD", "LIST"};
const char* const kTails[] = {"TOOL", "VIEW", "ED", "PRO", "KIT", "MAN", "DOC", "PLUS",
                              "WIZ",  "FIX",  "GEN", "CAT", "",   "",    "X",   "DEMO"};
const char* const kExts[] = {"ZIP", "ZIP", "ZIP", "ZIP", "ZIP", "ARJ", "ARJ", "LZH",
                             "EXE", "TXT", "GIF", "ARC", "DOC", "COM", "PAK", "ZOO"};
// Uploaders in UTF-8; turned into code page 437 once.
const char* const kFirst[] = {"John",  "Mary",    "Peter", "Susan", "Mike",   "Linda", "Jürgen",
                              "François", "José", "Åsa",   "Ingrid", "Hélène", "Tom",   "Karl",
                              "Ana",   "Björn",   "Dave",  "Ruth",  "Günther", "Zoë"};
const char* const kLast[] = {"Smith",  "Miller",  "Brown",   "Köhler", "Lefèvre", "Muñoz",
                             "Ström",  "Jensen",  "Taylor",  "García", "Weiß",    "Dubois",
                             "Novak",  "O'Brien", "Schäfer", "Hall",   "Peña",    "Larsen"};
const char* const kWhat[] = {"File manager",       "Text editor",         "Disk utility",
                             "Archive tool",       "Picture viewer",      "Sound player",
                             "Adventure game",     "Arcade game",         "Font collection",
                             "Terminal program",   "Mail reader",         "Door game",
                             "Virus scanner",      "Backup program",      "Spreadsheet",
                             "Recipe database",    "Star charts",         "Chess program",
                             "Tax helper",         "Menu system",         "Résumé writer",
                             "Café menu designer", "Español dictionary",  "Übersetzer"};
const char* const kFor[] = {" for DOS",      " for VGA",       " with source",     " (shareware)",
                            " v2.1",         " v3.0 upgrade",  ", registered",     " for BBS sysops",
                            " with ñ/é/ü",   " - freeware",    ", mouse support",  " for 286+",
                            ", español",     ", für Anfänger", " with docs",       ""};

// The error is dropped, so the tables may hold only characters that code page 437 has; another one
// would cut the text short at that place.
std::string Cp437(const char* utf8) {
  std::string out, err;
  CatalogueTextToCp437(utf8, &out, &err);
  return out;
}

}  // namespace

RandomCatalogue::RandomCatalogue(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

uint64_t RandomCatalogue::NextBits() {
  // splitmix64: the same sequence everywhere.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Scales the upper 32 bits of a draw to 0..n-1 without a division: with n = 10, a draw of
// 0x80000000 gives 5. The product of two 32-bit numbers fits in 64 bits. With n = 0 the result is
// 0.
uint32_t RandomCatalogue::Below(uint32_t n) {
  return static_cast<uint32_t>(((NextBits() >> 32) * n) >> 32);
}

// All entries come from one stream of draws, so an added, removed or moved draw changes everything
// after it for the same seed.
CatalogueEntry RandomCatalogue::Next() {
  // These four lists are converted to code page 437 at the first call and kept, as the conversion
  // is the same for each entry.
  static const std::vector<std::string> first = [] {
    std::vector<std::string> v;
    for (const char* s : kFirst) v.push_back(Cp437(s));
    return v;
  }();
  static const std::vector<std::string> last = [] {
    std::vector<std::string> v;
    for (const char* s : kLast) v.push_back(Cp437(s));
    return v;
  }();
  static const std::vector<std::string> what = [] {
    std::vector<std::string> v;
    for (const char* s : kWhat) v.push_back(Cp437(s));
    return v;
  }();
  static const std::vector<std::string> forText = [] {
    std::vector<std::string> v;
    for (const char* s : kFor) v.push_back(Cp437(s));
    return v;
  }();
  auto pick = [this](const auto& arr) -> const auto& {
    return arr[Below(static_cast<uint32_t>(std::size(arr)))];
  };

  CatalogueEntry e;
  e.area = static_cast<uint16_t>(1 + Below(30));
  std::string stem = std::string(pick(kStems)) + pick(kTails);
  // Keeps the name to eight characters before the dot: SPACE and TOOL become SPACETOO. The digits
  // below are added only while there is room.
  if (stem.size() > 8) stem.resize(8);
  if (stem.size() < 8 && Below(3) == 0) stem += static_cast<char>('1' + Below(9));
  if (stem.size() < 8 && Below(6) == 0) stem += static_cast<char>('0' + Below(10));
  e.name = stem + "." + pick(kExts);
  // Sizes from about 1 KB to 4 MB, small ones more often.
  uint32_t bits = 10 + Below(12);
  // bits runs from 10 to 21, so sizes lie between 1024 and 4194303. Each power of two is equally
  // likely, which is what favours small files.
  e.size = static_cast<int32_t>((1u << bits) + Below(1u << bits));
  // File dates 1987..1996; now and then none.
  const int32_t from = catalogue::DateToDayNumber(1987, 1, 1), to = catalogue::DateToDayNumber(1996, 12, 31);
  // One entry in 40 gets no file date, and then no last-accessed date either.
  if (Below(40) != 0) {
    e.fileDate = static_cast<catalogue::DayNumber>(from + static_cast<int32_t>(Below(static_cast<uint32_t>(to - from + 1))));
    if (Below(10) != 0) {
      // Later than the last possible file date, so the span below is never negative and no file
      // was accessed before its own date.
      int32_t end = catalogue::DateToDayNumber(1997, 6, 30);
      e.lastAccessed = static_cast<catalogue::DayNumber>(
          e.fileDate + static_cast<int32_t>(Below(static_cast<uint32_t>(end - e.fileDate + 1))));
    }
  }
  e.uploader = pick(first) + " " + pick(last);
  // At one byte a character in code page 437, the cut cannot split a character.
  if (e.uploader.size() > 25) e.uploader.resize(25);
  uint32_t r = Below(1000);
  // Roughly the cube of r, so most files have few downloads and a few have many: 500 gives 250 and
  // then 125, 999 gives 998 and then 997.
  e.downloads = static_cast<uint16_t>((r * r / 1000) * r / 1000);
  uint32_t f = Below(100);
  // Of 100 entries about 5 need a password, 3 are on CD-ROM and 2 offline, the rest have no flag.
  // A password is set only together with its flag.
  if (f < 5) {
    e.flags = catalogue::kFlagPasswordRequired;
    static const char* const words[] = {"SECRET", "SYSOP", "MEMBERS", "ELITE", "GOLD"};
    e.password = pick(words);
  } else if (f < 8) {
    e.flags = catalogue::kFlagOnCdRom;
  } else if (f < 10) {
    e.flags = catalogue::kFlagOffline;
  }
  e.description = pick(what) + pick(forText);
  if (e.description.size() > 62) e.description.resize(62);
  return e;
}

// ---- the allfiles fileblock -----------------------------------------------

bool AllfilesWriter::Open(const std::string& basePath, const AllfilesOptions& options,
                          int64_t recordCount, std::string* error) {
  // Stays false until everything below has worked, so after a failed Open Add does nothing and
  // Finish reports an error.
  ok_ = false;
  if (options.keyCount < 0 || options.keyCount > kAllfilesKeyCount) {
    *error = "allfiles has 0..4 keys";
    return false;
  }
  if (options.recordLength < catalogue::kFileRecordFieldsEnd) {
    *error = "a record length below " + std::to_string(catalogue::kFileRecordFieldsEnd) +
             " cannot hold a file record";
    return false;
  }
  // Bounds the sum so that it fits the 32-bit slot numbers it is cast to below, and the size in
  // bytes fits in 64 bits.
  if (options.deleted < 0 || recordCount < 0 ||
      recordCount + options.deleted > INT32_MAX / 2) {
    *error = "bad number of records or deleted slots";
    return false;
  }
  // Record positions are 32-bit signed offsets: a data file cannot reach
  // 2 GiB, and a station refuses to grow one past it. Refused before any
  // file is written.
  const int64_t bytes = (recordCount + options.deleted + 1) * int64_t{options.recordLength};
  // The size counts one slot more than the records: 1000 records and 50 deleted ones of 300 bytes
  // make 1051 * 300 = 315300 bytes.
  if (bytes > kMaxDataFileBytes) {
    *error = std::to_string(recordCount + options.deleted) + " record slots of " +
             std::to_string(options.recordLength) + " bytes make a data file of " + std::to_string(bytes) +
             " bytes, beyond the " + std::to_string(kMaxDataFileBytes) + " a data file can hold";
    return false;
  }
  options_ = options;
  base_ = basePath;
  // A fresh index writer, so that a second Open does not carry over keys from the fileblock
  // before.
  index_ = IndexFileWriter();
  for (int k = 1; k <= options.keyCount; ++k) {
    KeyShape shape = AllfilesKeyShape(k, options.itemsPerPage);
    shape.freePages = options.freePagesPerKey;
    index_.AddKey(shape);
    index_.Reserve(k, static_cast<size_t>(recordCount));
  }
  deletedSlots_ = SpreadPositions(static_cast<int32_t>(recordCount + options.deleted),
                                  options.deleted);
  nextDeleted_ = 0;
  // The deleted records draw from a generator of their own, so their number does not change the
  // live entries a caller draws from the same seed.
  former_ = RandomCatalogue(options.seed ^ 0xD1E7ull);
  DataFileOptions d;
  d.recordLength = options.recordLength;
  d.keyCount = options.keyCount;
  if (!data_.Open(basePath + ".DAT", d, error)) return false;
  ok_ = true;
  return true;
}

// Writes the deleted records due up to slot, in the order of deletedSlots_. If the next one is 2,
// a call with 1 writes nothing and a call with 2 writes one. nextDeleted_ moves on, so none is
// written twice.
void AllfilesWriter::AppendDeletedUpTo(int32_t slot) {
  while (nextDeleted_ < deletedSlots_.size() && deletedSlots_[nextDeleted_] <= slot) {
    catalogue::FileRecord old = MakeFileRecord(former_.Next());
    data_.AppendDeleted(std::string_view(reinterpret_cast<const char*>(old.bytes),
                                         static_cast<size_t>(std::min(options_.recordLength, catalogue::kRecordBufferSize))));
    ++nextDeleted_;
  }
}

void AllfilesWriter::Add(const CatalogueEntry& e) {
  if (!ok_) return;
  AppendDeletedUpTo(data_.SlotCount() + 1);
  catalogue::FileRecord rec = MakeFileRecord(e);
  // Hands over at most the record buffer, even when the record length is larger; a shorter length
  // cuts the tail, but Open has made sure that the fields fit.
  isam::RecordRef ref = data_.Append(std::string_view(
      reinterpret_cast<const char*>(rec.bytes),
      static_cast<size_t>(std::min(options_.recordLength, catalogue::kRecordBufferSize))));
  // A record that was not appended gets no keys, so the index does not point at it. Add itself
  // returns nothing, and callers have to look at Finish.
  if (ref < 0) return;
  for (int k = 1; k <= options_.keyCount; ++k) index_.AddEntry(k, AllfilesKey(rec, k), ref);
}

bool AllfilesWriter::Finish(FileBlockLayout* layout, std::string* error) {
  if (!ok_) {
    *error = "allfiles writer not open";
    return false;
  }
  // Cleared before the work, so a second Finish fails and a late Add is ignored, whether or not
  // this one succeeds.
  ok_ = false;
  // Writes the deleted records still waiting, such as those placed after the last live one.
  AppendDeletedUpTo(INT32_MAX);
  FileBlockLayout local;
  FileBlockLayout& out = layout ? *layout : local;
  out.dataPath = base_ + ".DAT";
  out.indexPath = base_ + ".IX";
  // The data file is completed first; if that fails, no index is written.
  if (!data_.Finish(&out.data, error)) return false;
  return index_.Write(out.indexPath, &out.index, error);
}

bool WriteAllfiles(const std::string& basePath, const AllfilesOptions& options,
                   const std::vector<CatalogueEntry>& entries, FileBlockLayout* layout,
                   std::string* error) {
  AllfilesWriter w;
  if (!w.Open(basePath, options, static_cast<int64_t>(entries.size()), error)) return false;
  for (const CatalogueEntry& e : entries) w.Add(e);
  return w.Finish(layout, error);
}

// ---- Vazizare.dat ---------------------------------------------------------

std::string VazizareBytes(std::string_view directory) {
  // The directory is stored as a length byte followed by its characters, and all other bytes are
  // zero. One byte holds at most 255, hence the cut.
  std::string out(kVazizareSize, '\0');
  size_t n = std::min<size_t>(directory.size(), 255);
  out[kVazizareDirectoryOffset] = static_cast<char>(n);
  std::memcpy(out.data() + kVazizareDirectoryOffset + 1, directory.data(), n);
  return out;
}

bool WriteVazizareConfig(const std::string& path, std::string_view directory,
                         std::string* error) {
  // Refused here, because VazizareBytes would shorten the directory without a word and the file
  // would name another one.
  if (directory.size() > 255) {
    *error = "a directory of more than 255 characters does not fit Vazizare.dat";
    return false;
  }
  return WriteWholeFile(path, VazizareBytes(directory), error);
}

}  // namespace qelmarn::mkdb
