/*
 * Converts filter texts typed in UTF-8 to upper-cased code page 437 once, tests records against
 * them, and narrows the index walk that looks for such records. The Set* methods fill a
 * RecordFilter, KeyRange::For derives an index stretch from its area and name prefix, and Matches
 * gives the verdict on a record. A KeyRange is a snapshot: filters set after For do not change it.
 * It cannot replace Matches, since six bits a character cannot tell 256 byte values apart.
 */
#include "catalogue/export/filter.h"

#include <charconv>
#include <chrono>

#include "catalogue/textcase.h"
#include "platform/base/cp437.h"
#include "catalogue/export/format.h"

namespace qelmarn::exporting {

namespace {

// The program's upper-casing of one byte, made once from UpperCaseText.
struct UpperTable {
  uint8_t to[256];
  UpperTable() {
    for (int b = 0; b < 256; ++b) {
      // Matching relies on a byte's upper case not depending on its neighbours, because filter
      // texts are upper-cased as whole strings.
      std::string s = catalogue::UpperCaseText(std::string(1, static_cast<char>(b)));
      to[b] = static_cast<uint8_t>(s[0]);
    }
  }
};

const UpperTable& Upper() {
  static const UpperTable t;
  return t;
}

// The upper case of at most 62 bytes into buf; returns its view.
std::string_view UpperInto(std::string_view s, char* buf) {
  const UpperTable& u = Upper();
  for (size_t i = 0; i < s.size(); ++i) buf[i] = static_cast<char>(u.to[static_cast<uint8_t>(s[i])]);
  return {buf, s.size()};
}

bool UpperCp437(std::string_view utf8, std::string* out) {
  if (!platform::Utf8ToCp437(utf8, out)) return false;
  *out = catalogue::UpperCaseText(*out);
  return true;
}

std::string_view TrimRightView(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool ParseUnsigned16(std::string_view s, uint16_t* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  // from_chars takes no sign or blank, and it must reach the end, so "5x" is refused. The wider
  // type lets 70000 fail the range test instead of wrapping to 4464.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// A key byte, 0 beyond the key's end (a shorter key is a damaged one; it is
// judged as if zero-filled rather than ending the walk).
inline uint8_t KeyByte(const isam::KeyString& k, int i) { return i < k.len ? k.ch[i] : 0; }

}  // namespace

bool ParseIsoDate(std::string_view text, int32_t* dayNumber) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto digits = [&](size_t from, size_t n, int* v) {
    *v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      *v = *v * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digits(0, 4, &y) || !digits(5, 2, &m) || !digits(8, 2, &d) || y == 0) return false;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // The digit checks let 2023-02-29 through; this refuses it.
  if (!ymd.ok()) return false;
  // 1900-01-01 gives 0, 1900-01-02 gives 1 and 1899-12-31 gives -1.
  constexpr year_month_day kEpoch{year{1900}, January, day{1}};
  *dayNumber = static_cast<int32_t>((sys_days{ymd} - sys_days{kEpoch}).count());
  return true;
}

bool RecordFilter::SetArea(std::string_view text) {
  uint16_t first, last;
  // "12" becomes 12 to 12, "3-7" becomes 3 to 7. The split is at the first dash, so "1-2-3" fails
  // on its second part and "-5" on its empty first. A refusal leaves the earlier area in force.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseUnsigned16(text, &first)) return false;
    last = first;
  } else if (!ParseUnsigned16(text.substr(0, dash), &first) ||
             !ParseUnsigned16(text.substr(dash + 1), &last) || first > last) {
    return false;
  }
  SetArea(first, last);
  return true;
}

void RecordFilter::SetArea(uint16_t first, uint16_t last) {
  hasArea_ = true;
  areaFirst_ = first;
  areaLast_ = last;
}

bool RecordFilter::SetNamePrefix(std::string_view utf8) { return UpperCp437(utf8, &namePrefix_); }

// The later day wins: with 100 set, 90 changes nothing and 120 replaces it. Call it after
// SetSince, which overwrites the bound, or clears it when its date is refused.
void RecordFilter::RequireSince(int32_t dayNumber) {
  since_ = hasSince_ && since_ > dayNumber ? since_ : dayNumber;
  hasSince_ = true;
}

bool RecordFilter::SetSince(std::string_view isoDate) {
  hasSince_ = ParseIsoDate(isoDate, &since_);
  return hasSince_;
}

bool RecordFilter::SetUntil(std::string_view isoDate) {
  hasUntil_ = ParseIsoDate(isoDate, &until_);
  return hasUntil_;
}

// Unlike an empty prefix or text, an empty uploader is a filter: it passes the records whose
// uploader is empty or blank.
bool RecordFilter::SetUploader(std::string_view utf8) {
  if (!UpperCp437(utf8, &uploader_)) return false;
  uploader_ = std::string(TrimRightView(uploader_));
  hasUploader_ = true;
  return true;
}

bool RecordFilter::SetText(std::string_view utf8) {
  std::string all;
  if (!UpperCp437(utf8, &all)) return false;
  words_.clear();
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && all[i] == ' ') ++i;
    size_t j = i;
    while (j < all.size() && all[j] != ' ') ++j;
    if (j > i) words_.push_back(all.substr(i, j - i));
    i = j;
  }
  return true;
}

bool RecordFilter::Empty() const {
  return !hasArea_ && namePrefix_.empty() && !hasSince_ && !hasUntil_ && !hasUploader_ && words_.empty();
}

bool RecordFilter::Matches(const catalogue::FileRecord& rec) const {
  if (hasArea_) {
    uint16_t a = rec.Area();
    if (a < areaFirst_ || a > areaLast_) return false;
  }
  if (hasSince_ || hasUntil_) {
    catalogue::DayNumber d = rec.FileDate();
    if (d == catalogue::kNoDate) return false;
    if (hasSince_ && d < since_) return false;
    if (hasUntil_ && d > until_) return false;
  }
  // The upper-cased name and uploader are kept for the word search, so each is converted at most
  // once, and only when a filter needs it.
  char nameBuf[catalogue::FileRecordField::kNameMax];
  std::string_view name;
  bool nameDone = false;
  if (!namePrefix_.empty()) {
    name = UpperInto(NameField(rec), nameBuf);
    nameDone = true;
    if (!name.starts_with(namePrefix_)) return false;
  }
  char uploaderBuf[catalogue::FileRecordField::kUploaderMax];
  std::string_view uploader;
  bool uploaderDone = false;
  if (hasUploader_) {
    uploader = UpperInto(UploaderField(rec), uploaderBuf);
    uploaderDone = true;
    if (TrimRightView(uploader) != uploader_) return false;
  }
  if (!words_.empty()) {
    if (!nameDone) name = UpperInto(NameField(rec), nameBuf);
    if (!uploaderDone) uploader = UpperInto(UploaderField(rec), uploaderBuf);
    char descriptionBuf[catalogue::FileRecordField::kDescriptionMax];
    std::string_view description = UpperInto(DescriptionField(rec), descriptionBuf);
    for (const std::string& w : words_) {
      // A word must lie within one field, but different words may be found in different fields.
      if (name.find(w) == std::string_view::npos && uploader.find(w) == std::string_view::npos &&
          description.find(w) == std::string_view::npos)
        return false;
    }
  }
  return true;
}

KeyRange KeyRange::For(const RecordFilter& filter, int keyNr) {
  KeyRange r;
  const std::string& prefix = filter.NamePrefix();
  // Six bits a character: the prefix "ABC" fixes the first 18 bits of a key 1 entry.
  const int nameBits = 6 * static_cast<int>(std::min<size_t>(prefix.size(), catalogue::FileRecordField::kNameMax));
  const std::string packed = catalogue::PackText6(prefix, catalogue::kNameKeyLength);
  if (keyNr == 1 && !prefix.empty()) {
    r.whole_ = false;
    r.first_ = isam::KeyString::From(packed);
    r.prefixBits_ = nameBits;
  } else if (keyNr == 2 && filter.HasArea()) {
    r.whole_ = false;
    auto first = catalogue::BigEndianWord(filter.AreaFirst());
    std::string k{static_cast<char>(first[0]), static_cast<char>(first[1])};
    // Within one area the prefix narrows the stretch further, to 16 + 18 = 34 fixed bits for
    // "ABC". Across several areas the matching names are scattered, so only the areas bound the
    // stretch.
    if (filter.AreaFirst() == filter.AreaLast() && !prefix.empty()) {
      r.first_ = isam::KeyString::From(k + packed);
      r.prefixBits_ = 16 + nameBits;
    } else {
      r.first_ = isam::KeyString::From(k);
      r.lastArea_ = filter.AreaLast();
    }
  }
  return r;
}

bool KeyRange::Contains(const isam::KeyString& key) const {
  if (whole_) return true;
  // Only the upper end is tested. An area below the first would pass too, so the walk has to begin
  // at First().
  if (lastArea_ >= 0 && (KeyByte(key, 0) << 8 | KeyByte(key, 1)) > lastArea_) return false;
  int bits = prefixBits_;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // With 18 bits, two bytes are compared whole and the third under the mask 0xC0.
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((KeyByte(key, i) & mask) != (KeyByte(first_, i) & mask)) return false;
  }
  return true;
}

bool KeyRange::Past(isam::KeyString* key) const {
  if (whole_) return false;
  if (lastArea_ >= 0) {
    // No two-byte area follows 65535. Otherwise the next area is the answer: 7 gives the bytes 00
    // 08.
    if (lastArea_ >= 0xFFFF) return false;
    auto next = catalogue::BigEndianWord(static_cast<uint16_t>(lastArea_ + 1));
    *key = isam::KeyString::From(std::string_view(reinterpret_cast<const char*>(next.data()), next.size()));
    return true;
  }
  // The prefix bits of first_ counted up by one, followed by zero bits.
  const int bytes = (prefixBits_ + 7) / 8;
  // A stretch without lastArea_ has a non-empty prefix, so bytes is at least 1 and bytes - 1 a
  // valid index.
  isam::KeyString k;
  k.len = static_cast<uint8_t>(bytes);
  for (int i = 0; i < bytes; ++i) k.ch[i] = KeyByte(first_, i);
  const int unused = bytes * 8 - prefixBits_;
  k.ch[bytes - 1] = static_cast<uint8_t>(k.ch[bytes - 1] & (0xFF << unused));
  // The carry starts at the prefix's lowest bit. For the 18 bits in 12 34 C0 (hex), unused is 6:
  // C0 + 40 overflows to 00, the carry turns 34 into 35, and the result is 12 35 00.
  unsigned carry = 1u << unused;
  for (int i = bytes - 1; i >= 0 && carry; --i) {
    unsigned v = k.ch[i] + carry;
    k.ch[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  if (carry) return false;  // every bit of the prefix was 1
  *key = k;
  return true;
}

}  // namespace qelmarn::exporting
