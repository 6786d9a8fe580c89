/*
 * Turns decoded query parameters into checked list, search and newest-files requests, and writes
 * the cursors and query strings that lead to further pages. The search parser runs the list parser
 * and then narrows its result; ranked and newest cursors wrap a name-order cursor, so their
 * decoding ends in DecodeCursor. The parsers and cursor decoders reset their output first and may
 * leave it partly filled when they fail, so it counts only after true. What an encoder writes must
 * stay in step with what its decoder accepts.
 */
#include "web/query.h"

#include <charconv>
#include <set>
#include <tuple>

#include <climits>
#include <ctime>

#include "catalogue/export/format.h"
#include "web/words.h"

namespace qelmarn::web {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Uppercase digits give -1 too, so a key has the one spelling that EncodeCursor writes.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char OrderLetter(Order o) { return o == Order::kName ? 'n' : 'a'; }

// from_chars skips no blanks, takes no plus sign and reports overflow; comparing p with the end
// refuses trailing text, so "12x" fails instead of giving 12.
template <typename T>
bool ParseWhole(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A parameter's name as a message may repeat it: letters, digits and
// underscores only, so that nothing a client sends comes back as markup or
// as bytes that are not UTF-8.
std::string Shown(const std::string& name) {
  bool plain = !name.empty() && name.size() <= 32;
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  return plain ? name : "(a name that is not shown)";
}

}  // namespace

std::string EncodeCursor(Order order, isam::RecordRef ref, const isam::KeyString& key) {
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
  // Accepted under either order, as it carries no letter. Callers with no use for the position
  // after the last entry test end themselves.
  if (text == "end") {
    out->end = true;
    return true;
  }
  size_t dot = text.find('.');
  if (text.empty() || text[0] != OrderLetter(order) || dot == std::string_view::npos) return false;
  std::string_view hex = text.substr(1, dot - 1);
  // Checked before the loop, which writes key.ch by index and reads the digits in pairs. No digits
  // at all is accepted: "n.5" gives a key of length 0.
  if (hex.size() % 2 != 0 || hex.size() > 2 * isam::kMaxKeyLength) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = HexValue(hex[i]), l = HexValue(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out->key.ch[i / 2] = static_cast<uint8_t>(h * 16 + l);
  }
  out->key.len = static_cast<uint8_t>(hex.size() / 2);
  std::string_view ref = text.substr(dot + 1);
  // "07" stops here; a lone "0" passes and is refused below, where the reference must be at least
  // 1.
  if (ref.size() > 1 && ref[0] == '0') return false;  // one spelling per position
  return ParseWhole(ref, &out->ref) && out->ref >= 1;
}

catalogue::DayNumber Today() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0. A negative result means no day number and becomes
  // kNoDate.
  int32_t d = catalogue::DateToDayNumber(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return d < 0 ? catalogue::kNoDate : static_cast<catalogue::DayNumber>(d);
}

namespace {

// kKey falls through to 'w' as well, so DecodeRankCursor has to refuse kKey by itself.
char SortLetter(Sort s) { return s == Sort::kDate ? 'd' : s == Sort::kSize ? 's' : 'w'; }

}  // namespace

std::string EncodeRankCursor(Sort sort, int64_t value, isam::RecordRef ref, const isam::KeyString& key) {
  std::string s(1, SortLetter(sort));
  s += std::to_string(value);
  s += '.';
  s += EncodeCursor(Order::kName, ref, key);
  return s;
}

bool DecodeRankCursor(std::string_view text, Sort sort, RankCursor* out) {
  *out = RankCursor{};
  // The first dot ends the value; the one inside the name-order cursor comes later and is left to
  // DecodeCursor.
  size_t dot = text.find('.');
  if (sort == Sort::kKey || text.size() < 2 || text[0] != SortLetter(sort) || dot == std::string_view::npos) return false;
  std::string_view v = text.substr(1, dot - 1);
  // Refuses "007", "-5" written as "-05", and "-0"; a plain "0" stays valid.
  if (v.size() > 1 && (v[0] == '0' || (v[0] == '-' && v[1] == '0'))) return false;  // one spelling per position
  if (!ParseWhole(v, &out->value) || out->value < INT32_MIN || out->value > INT32_MAX) return false;
  Cursor c;
  if (!DecodeCursor(text.substr(dot + 1), Order::kName, &c) || c.end) return false;
  out->ref = c.ref;
  out->key = c.key;
  return true;
}

// Works in two passes: the loop takes the parameters in whatever order they come, then the checks
// that depend on several of them (after with before, days with since, cursors with order and sort)
// run once all are known.
bool ParseListRequest(const Params& params, ListRequest* out, std::string* error) {
  *out = ListRequest{};
  std::set<std::string> seen;
  std::optional<int> days;
  bool since = false;
  // The cursors are read once the order is known.
  std::optional<std::string> after, before;
  for (const auto& param : params) {
    const std::string& name = param.first;
    const std::optional<std::string>& given = param.second;
    // The name alone counts: a second "area=" is refused even when both are empty.
    if (!seen.insert(name).second) {
      *error = "parameter " + Shown(name) + " given twice";
      return false;
    }
    // A parameter without "=" is treated like an empty one. The filters, q and days ignore that,
    // while sort, order, limit and the cursors fail on it.
    std::string v = given.value_or("");
    auto bad = [&](const std::string& why) {
      *error = "bad " + name + ": " + why;
      return false;
    };
    exporting::RecordFilter& f = out->filters;
    static const std::set<std::string> kShown = {"q", "area", "name", "since", "until", "uploader", "text", "days"};
    if (!v.empty() && kShown.count(name)) out->shown.emplace_back(name, v);
    if (name == "sort") {
      if (v == "name") out->sort = Sort::kKey;
      else if (v == "date") out->sort = Sort::kDate;
      else if (v == "size") out->sort = Sort::kSize;
      else if (v == "downloads") out->sort = Sort::kDownloads;
      else return bad("name, date, size or downloads");
    } else if (name == "q") {
      if (!v.empty()) {
        std::string why;
        if (!ParseQueryWords(v, &out->words, &why)) return bad(why);
        out->queryText = v;
      }
    } else if (name == "days") {
      int n = 0;
      if (!v.empty() && (!ParseWhole(v, &n) || n < 1 || n > 65535)) return bad("a number of days from 1 to 65535");
      if (!v.empty()) days = n;
    } else if (name == "order") {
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
    } else if (name == "area") {
      if (!v.empty() && !f.SetArea(std::string_view(v))) return bad("an area N or a range N-M, 0 to 65535");
    } else if (name == "name") {
      if (!v.empty() && !f.SetNamePrefix(v)) return bad("text of code page 437 characters");
    } else if (name == "since") {
      if (!v.empty() && !f.SetSince(v)) return bad("a date YYYY-MM-DD");
      // Set only by a date that was given, so a form sending "since=&days=7" does not run into the
      // exclusion below.
      since = since || !v.empty();
    } else if (name == "until") {
      if (!v.empty() && !f.SetUntil(v)) return bad("a date YYYY-MM-DD");
    } else if (name == "uploader") {
      if (!v.empty() && !f.SetUploader(v)) return bad("text of code page 437 characters");
    } else if (name == "text") {
      if (!v.empty() && !f.SetText(v)) return bad("text of code page 437 characters");
    } else {
      *error = "unknown parameter " + Shown(name);
      return false;
    }
  }
  if (after && before) {
    *error = "after and before exclude each other";
    return false;
  }
  if (days) {
    if (since) {
      *error = "since and days exclude each other";
      return false;
    }
    // The first day of the last N, today counted; before the first day of
    // the calendar, every dated file.
    const int32_t first = static_cast<int32_t>(Today()) - *days + 1;
    // With today at 35000 and days=7 the first day is 34994, which makes seven days. It is set
    // through the same text form as a since parameter.
    std::string iso;
    exporting::AppendIsoDate(iso, static_cast<catalogue::DayNumber>(first < 0 ? 0 : first));
    out->filters.SetSince(iso);
  }
  // Ranked lists return from this branch, so they fill rankAfter and leave after and before empty.
  if (out->sort != Sort::kKey) {
    if (out->order != Order::kName) {
      *error = "bad sort: a list by area is in key order";
      return false;
    }
    if (before) {
      *error = "bad before: a sorted list goes forward only";
      return false;
    }
    if (after) {
      RankCursor c;
      if (!DecodeRankCursor(*after, out->sort, &c)) {
        *error = "bad after: not a cursor of this list";
        return false;
      }
      out->rankAfter = c;
    }
    return true;
  }
  // "end" is refused for after, since nothing follows the last entry, but is valid for before.
  for (auto [text, slot, label] : {std::tuple{&after, &out->after, "after"}, std::tuple{&before, &out->before, "before"}}) {
    if (!*text) continue;
    Cursor c;
    if (!DecodeCursor(**text, out->order, &c) || (c.end && slot == &out->after)) {
      *error = std::string("bad ") + label + ": not a cursor of this order";
      return false;
    }
    *slot = c;
  }
  return true;
}

// The list parser goes first, so its message wins when several things are wrong. Past the order
// and sort check, the cursors it read are name-order ones.
bool ParseSearchRequest(const Params& params, ListRequest* out, std::string* error) {
  if (!ParseListRequest(params, out, error)) return false;
  if (out->order != Order::kName || out->sort != Sort::kKey) {
    *error = "bad order: a search is in name order";
    return false;
  }
  if (out->words.empty()) {
    bool given = false;
    // An empty q is no error to ParseListRequest, so it gets here with no words; this separates it
    // from a request without q.
    for (const auto& [name, value] : params) given = given || name == "q";
    *error = given ? "bad q: no search words given" : "no search words given (q)";
    return false;
  }
  return true;
}

std::string EncodeQueryValue(std::string_view v) {
  std::string s;
  for (char ch : v) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside the digit
    // table. As unsigned, 0xE9 becomes "%E9" and a blank "%20".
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

// Unlike the list's filters, an empty value is no default here: "limit=" and "after=" both fail.
bool ParseNewestRequest(const Params& params, NewestRequest* out, std::string* error) {
  *out = NewestRequest{};
  std::set<std::string> seen;
  for (const auto& [name, value] : params) {
    std::string_view v = value ? std::string_view(*value) : std::string_view();
    if (!seen.insert(name).second) {
      *error = "Parameter " + Shown(name) + " given twice.";
      return false;
    }
    if (name == "limit") {
      if (!ParseWhole(v, &out->limit) || out->limit < 1 || out->limit > kMaxLimit) {
        *error = "Bad limit: a number from 1 to " + std::to_string(kMaxLimit) + ".";
        return false;
      }
    } else if (name == "after") {
      size_t dot = v.find('.');
      NewestPosition pos;
      Cursor c;
      // The order matters: dot is known to exist before substr uses it, and the leading 'd' puts
      // it at 1 or later. A position without a date is refused, as is one whose inner cursor is
      // "end".
      bool ok = v.size() > 1 && v[0] == 'd' && dot != std::string_view::npos &&
                ParseWhole(v.substr(1, dot - 1), &pos.date) && pos.date != catalogue::kNoDate &&
                DecodeCursor(v.substr(dot + 1), Order::kName, &c) && !c.end;
      if (!ok) {
        *error = "Bad after: not a cursor of this list.";
        return false;
      }
      pos.ref = c.ref;
      pos.key = c.key;
      out->older = pos;
    } else {
      *error = "Unknown parameter " + Shown(name) + ".";
      return false;
    }
  }
  return true;
}

// DecodeCursor reads back the part after the first dot, so that part must be written in name
// order.
std::string EncodeNewestCursor(catalogue::DayNumber date, isam::RecordRef ref, const isam::KeyString& key) {
  std::string s = "d";
  s += std::to_string(date);
  s += '.';
  s += EncodeCursor(Order::kName, ref, key);
  return s;
}

// Names go in unencoded, which holds for parameters that ParseListRequest accepted, as it knows
// only plain names. For a name-order request with area=5, limit=20 and an old after, the new
// cursor n3b.7 gives "order=name&area=5&limit=20&after=n3b.7".
std::string ListQuery(const ListRequest& r, const Params& given, std::string_view cursorName,
                      std::string_view cursor) {
  std::string q = "order=";
  q += r.order == Order::kName ? "name" : "area";
  for (const auto& [name, value] : given) {
    // The order is already written and the old cursors are replaced; copying them would give a
    // parameter twice, which ParseListRequest refuses.
    if (name == "order" || name == "after" || name == "before" || !value || value->empty()) continue;
    // In key order the only sort that can have been given is "name", which is the default.
    if (name == "sort" && r.sort == Sort::kKey) continue;
    q += '&' + name + '=' + EncodeQueryValue(*value);
  }
  if (!cursorName.empty()) {
    q += '&';
    q += cursorName;
    q += '=';
    q += EncodeQueryValue(cursor);
  }
  return q;
}

}  // namespace qelmarn::web
