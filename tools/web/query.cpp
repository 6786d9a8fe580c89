/*
 * Turns the query parameters of a catalogue request into a checked ListRequest, and positions and
 * requests back into query text. ParseListRequest reads the parameters in one pass, then decodes
 * the cursors, because a cursor is only valid for the order it was made in. Filter text is
 * converted to code page 437 and upper-cased once here, so Filters::Matches folds only the
 * record's side. EncodeCursor and DecodeCursor must stay exact inverses. ListQuery carries the
 * client's own values, not the converted ones, so its result can be parsed again in the same way.
 */
#include "tools/web/query.h"

#include <charconv>
#include <set>

#include "app/screen.h"
#include "platform/cp437.h"
#include "tools/mkdb/catalogue.h"

namespace qelmarn::web {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Capitals are refused, since EncodeCursor writes lower case and a key keeps a single spelling.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char OrderLetter(Order o) { return o == Order::kName ? 'n' : 'a'; }

// The number must fill the whole text: "12x" stops at the x and fails, as do a leading space, a
// plus sign and a value too large for T.
template <typename T>
bool ParseWhole(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// YYYY-MM-DD within the range of a day number.
bool ParseIsoDate(std::string_view s, DayNumber* out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  if (!ParseWhole(s.substr(0, 4), &y) || !ParseWhole(s.substr(5, 2), &m) || !ParseWhole(s.substr(8, 2), &d)) {
    return false;
  }
  int32_t n = mkdb::DateToDayNumber(y, m, d);
  // kNoDate itself is refused, because it marks a record without a date.
  if (n < 0 || n >= kNoDate) return false;
  *out = static_cast<DayNumber>(n);
  return true;
}

// Text a client typed, as the catalogue's code page 437, upper-cased as the
// program compares names.
bool ParseText(std::string_view s, size_t maxChars, std::string* out) {
  std::string cp;
  // Length is measured after conversion, so a letter of two bytes in UTF-8 counts as one
  // character.
  if (!platform::Utf8ToCp437(s, &cp) || cp.size() > maxChars) return false;
  *out = UpperCaseText(cp);
  return true;
}

// A single area becomes a range of one: "5" gives 5 to 5, "3-7" gives 3 to 7. "7-3", "5-" and
// "70000" are refused.
bool ParseArea(std::string_view s, std::pair<uint16_t, uint16_t>* out) {
  size_t dash = s.find('-');
  uint16_t lo = 0, hi = 0;
  if (dash == std::string_view::npos) {
    if (!ParseWhole(s, &lo)) return false;
    hi = lo;
  } else if (!ParseWhole(s.substr(0, dash), &lo) || !ParseWhole(s.substr(dash + 1), &hi) || lo > hi) {
    return false;
  }
  *out = {lo, hi};
  return true;
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Order letter, key bytes in hex, a dot, then the record number: key bytes 41 42 (hex) with ref 7
// in name order give "n4142.7".
std::string EncodeCursor(Order order, RecordRef ref, const KeyString& key) {
  std::string s(1, OrderLetter(order));
  for (int i = 0; i < key.len; ++i) {
    s += kHexDigits[key.ch[i] >> 4];
    s += kHexDigits[key.ch[i] & 15];
  }
  s += '.';
  s += std::to_string(ref);
  return s;
}

bool DecodeCursor(std::string_view text, Order order, Cursor* out) {
  *out = Cursor{};
  if (text == "end") {
    out->end = true;
    return true;
  }
  size_t dot = text.find('.');
  // The order letter keeps a key of one index from being used in the other. With that letter at
  // position 0 the dot is at 1 or later, so dot - 1 below cannot wrap.
  if (text.empty() || text[0] != OrderLetter(order) || dot == std::string_view::npos) return false;
  std::string_view hex = text.substr(1, dot - 1);
  // Checked before the loop, which writes one key byte for each pair of digits and has no bound of
  // its own.
  if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxKeyLength) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = HexValue(hex[i]), l = HexValue(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out->key.ch[i / 2] = static_cast<uint8_t>(h * 16 + l);
  }
  out->key.len = static_cast<uint8_t>(hex.size() / 2);
  std::string_view ref = text.substr(dot + 1);
  if (ref.size() > 1 && ref[0] == '0') return false;  // one spelling per position
  return ParseWhole(ref, &out->ref) && out->ref >= 1;
}

// Every filter that is set must pass. The name matches as a prefix, the uploader anywhere in the
// field, and each word anywhere in the name, uploader or description, so two words may be found in
// different fields.
bool Filters::Matches(const FileRecord& rec) const {
  if (area && (rec.Area() < area->first || rec.Area() > area->second)) return false;
  if (since || until) {
    DayNumber d = rec.FileDate();
    // An undated record fails as soon as either bound is set. Without the explicit test it would
    // pass a lone since, as kNoDate lies above every date ParseIsoDate accepts.
    if (d == kNoDate || (since && d < *since) || (until && d > *until)) return false;
  }
  if (!name.empty() && !UpperCaseText(rec.Name()).starts_with(name)) return false;
  if (!uploader.empty() && !Contains(UpperCaseText(rec.Uploader()), uploader)) return false;
  if (!words.empty()) {
    std::string n = UpperCaseText(rec.Name()), u = UpperCaseText(rec.Uploader()),
                d = UpperCaseText(rec.Description());
    for (const std::string& w : words) {
      if (!Contains(n, w) && !Contains(u, w) && !Contains(d, w)) return false;
    }
  }
  return true;
}

bool ParseListRequest(const Params& params, ListRequest* out, std::string* error) {
  *out = ListRequest{};
  std::set<std::string> seen;
  // The cursors are read once the order is known.
  std::optional<std::string> after, before;
  for (const auto& [name, given] : params) {
    if (!seen.insert(name).second) {
      *error = "parameter " + name + " given twice";
      return false;
    }
    // A parameter without a value is treated like an empty one. For a filter that means no filter;
    // for order, limit, after and before it is an error.
    std::string v = given.value_or("");
    auto bad = [&](const std::string& why) {
      *error = "bad " + name + ": " + why;
      return false;
    };
    if (name == "order") {
      if (v == "name") out->order = Order::kName;
      else if (v == "area") out->order = Order::kArea;
      else return bad("name or area");
    } else if (name == "after") {
      after = v;
    } else if (name == "before") {
      before = v;
    } else if (name == "limit") {
      if (!ParseWhole(v, &out->limit) || out->limit < 1 || out->limit > kMaxLimit) {
        return bad("a number from 1 to " + std::to_string(kMaxLimit));
      }
    } else if (v.empty() && (name == "area" || name == "name" || name == "since" || name == "until" ||
                             name == "uploader" || name == "text")) {
      // An empty field of a form: no filter.
    } else if (name == "area") {
      std::pair<uint16_t, uint16_t> a;
      if (!ParseArea(v, &a)) return bad("an area N or a range N-M, 0 to 65535");
      out->filters.area = a;
    } else if (name == "name") {
      if (!ParseText(v, FileRecordField::kNameMax, &out->filters.name)) {
        return bad("at most 12 characters of code page 437");
      }
    } else if (name == "since" || name == "until") {
      DayNumber d;
      if (!ParseIsoDate(v, &d)) return bad("a date YYYY-MM-DD from 1900-01-01 to 2079-06-05");
      (name == "since" ? out->filters.since : out->filters.until) = d;
    } else if (name == "uploader") {
      if (!ParseText(v, FileRecordField::kUploaderMax, &out->filters.uploader)) {
        return bad("at most 25 characters of code page 437");
      }
    } else if (name == "text") {
      std::string all;
      if (!ParseText(v, FileRecordField::kDescriptionMax, &all)) {
        return bad("at most 62 characters of code page 437");
      }
      // Splits at spaces; a run of them yields no empty word. In "A  B" the second space is met
      // with j == i and skipped, leaving A and B.
      for (size_t i = 0; i < all.size();) {
        size_t j = all.find(' ', i);
        if (j == std::string::npos) j = all.size();
        if (j > i) out->filters.words.push_back(all.substr(i, j - i));
        i = j + 1;
      }
    } else {
      *error = "unknown parameter " + name;
      return false;
    }
  }
  if (after && before) {
    *error = "after and before exclude each other";
    return false;
  }
  for (auto [text, slot, label] : {std::tuple{&after, &out->after, "after"}, std::tuple{&before, &out->before, "before"}}) {
    if (!*text) continue;
    Cursor c;
    // The position "end" is accepted for before alone, where it asks for the last page; nothing
    // could follow it.
    if (!DecodeCursor(**text, out->order, &c) || (c.end && slot == &out->after)) {
      *error = std::string("bad ") + label + ": not a cursor of this order";
      return false;
    }
    *slot = c;
  }
  return true;
}

std::string EncodeQueryValue(std::string_view v) {
  std::string s;
  for (char ch : v) {
    // Unsigned, so that bytes above 127 give indexes 0 to 15 below instead of negative ones.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      s += ch;
    } else {
      s += '%';
      s += "0123456789ABCDEF"[c >> 4];
      s += "0123456789ABCDEF"[c & 15];
    }
  }
  return s;
}

std::string ListQuery(const ListRequest& r, const Params& given, std::string_view cursorName,
                      std::string_view cursor) {
  std::string q = "order=";
  q += r.order == Order::kName ? "name" : "area";
  for (const auto& [name, value] : given) {
    // The old cursors are dropped because the new one replaces them, and order because it is
    // already written; a repeated parameter would be refused by ParseListRequest.
    if (name == "order" || name == "after" || name == "before" || !value || value->empty()) continue;
    q += '&' + name + '=' + EncodeQueryValue(*value);
  }
  // An empty cursorName gives the query without a position, which starts at the first page.
  if (!cursorName.empty()) {
    q += '&';
    q += cursorName;
    q += '=';
    q += EncodeQueryValue(cursor);
  }
  return q;
}

}  // namespace qelmarn::web
