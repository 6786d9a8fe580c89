/*
 * Turns catalogue results into the text of replies: JSON documents, whole HTML pages and the
 * stylesheet they link to. Each function builds its own string and escapes text as it goes in,
 * with separate paths for UTF-8 and for code page 437 bytes. A page is assembled in a fixed order,
 * since each part leaves tags open for the next: the head opens the body, the header opens the
 * main element, and kFoot closes them. The one thing shared between calls that can change is the
 * site setting, read for titles and area names; nothing here locks it, so it has to be set before
 * pages are built on other threads.
 */
#include "web/render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/base/cp437.h"
#include "catalogue/export/format.h"

namespace qelmarn::web {

namespace {
// The static inside the function is made on first use, so the setter and the getter reach one
// object whatever the order of start-up.
Site& SiteSetting() {
  static Site site;
  return site;
}
}  // namespace

// Assigns over the same object, so a reference obtained earlier from CurrentSite stays valid but
// shows the new title and names.
void SetSite(Site site) { SiteSetting() = std::move(site); }
const Site& CurrentSite() { return SiteSetting(); }

// ---- JSON -----------------------------------------------------------------

void AppendJsonStringUtf8(std::string& out, std::string_view utf8) {
  // Bytes from 0x80 up go through unchanged, so the answer is valid UTF-8 only if the text given
  // was.
  out += '"';
  for (char ch : utf8) {
    // Where char is signed, a byte such as 0xC3 would be negative, count as less than 0x20 and be
    // escaped as a control character; the cast prevents that.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The characters a browser could take for markup are escaped too, so
        // that a JSON answer shown as a page runs nothing.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string JsonError(std::string_view message) {
  std::string s = "{\"error\":";
  AppendJsonStringUtf8(s, message);
  s += "}\n";
  return s;
}

// The entries are written by the export format's own JSON writer, so a file looks the same here as
// in the answer for a single file. An empty cursor becomes null rather than an empty string, which
// tells a client that there is no page that way.
std::string JsonList(const ListResult& r, const std::string& next, const std::string& prev) {
  std::string s = "{\"files\":[";
  bool first = true;
  for (const Entry& e : r.entries) {
    if (!first) s += ',';
    first = false;
    exporting::AppendJsonObject(s, e.ref, e.file);
  }
  s += "],\"next\":";
  if (next.empty()) s += "null"; else AppendJsonStringUtf8(s, next);
  s += ",\"prev\":";
  if (prev.empty()) s += "null"; else AppendJsonStringUtf8(s, prev);
  s += "}\n";
  return s;
}

// Holds just numbers and fixed words, so nothing needs escaping.
std::string JsonStatus(const Counts& c, bool network) {
  return "{\"used\":" + std::to_string(c.used) + ",\"deleted\":" + std::to_string(c.deleted) +
         ",\"mode\":\"" + (network ? "network" : "single-user") + "\"}\n";
}

// The areas keep the order they are given in. One missing from names is still listed, with null as
// its name; bytes is the exact sum, not a rounded size.
std::string JsonAreas(const std::vector<SearchIndex::AreaCount>& areas, const exporting::AreaNames& names) {
  std::string s = "{\"areas\":[";
  bool first = true;
  for (const SearchIndex::AreaCount& a : areas) {
    if (!first) s += ',';
    first = false;
    s += "{\"area\":" + std::to_string(a.area) + ",\"name\":";
    auto it = names.find(a.area);
    if (it == names.end()) s += "null";
    else AppendJsonStringUtf8(s, it->second);
    s += ",\"files\":" + std::to_string(a.files) + ",\"bytes\":" + std::to_string(a.bytes) + "}";
  }
  s += "]}\n";
  return s;
}

// ---- HTML -----------------------------------------------------------------

namespace {

// The pages are written through a pointer into room made once for the
// longest form of a part (a list row, a text), instead of an append for
// each piece. Each writer returns the end of what it wrote.
template <size_t N>
inline char* Put(char* p, const char (&literal)[N]) {
  // N counts the literal's closing NUL, which is left out: "</a>" has N = 5 and four bytes are
  // copied. The caller must have made the room, as nothing is checked here.
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

// A number in decimal: at most 20 bytes.
inline char* PutNumber(char* p, long long v) { return std::to_chars(p, p + 20, v).ptr; }

// The HTML form of each code page 437 byte: the byte as the exports write
// it (tab and line feed as themselves, every other byte as the UTF-8 of its
// printable character), or the character reference of one of the five
// markup characters or of a carriage return, which the page's parser would
// otherwise turn into a line feed. Each row is padded to kHtmlCharRoom
// bytes, so that a character is one copy of a row and a length.
constexpr size_t kHtmlCharRoom = 8;

// Built once and then just read. A form may not be longer than a row: the longest reference,
// &quot;, takes six bytes and a UTF-8 character at most four, so both fit in eight.
struct HtmlCp437Table {
  char bytes[256][kHtmlCharRoom];
  uint8_t len[256];
  HtmlCp437Table() {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      std::string form;
      switch (b) {
        case '&': form = "&amp;"; break;
        case '<': form = "&lt;"; break;
        case '>': form = "&gt;"; break;
        case '"': form = "&quot;"; break;
        case '\'': form = "&#39;"; break;
        case '\r': form = "&#13;"; break;
        case '\t':
        case '\n': form.push_back(static_cast<char>(b)); break;
        default: platform::AppendCp437AsUtf8(static_cast<uint8_t>(b), &form);
      }
      // The padding is zeroed because PutHtmlCp437 copies whole rows, unused bytes included.
      std::memset(bytes[b], 0, kHtmlCharRoom);
      std::memcpy(bytes[b], form.data(), form.size());
      len[b] = static_cast<uint8_t>(form.size());
    }
  }
};

// The language makes the first call build the table exactly once, even when several threads arrive
// together.
const HtmlCp437Table& HtmlCp437() {
  static const HtmlCp437Table table;
  return table;
}

// Code page 437 text as HTML: room for kHtmlCharRoom bytes a character.
inline char* PutHtmlCp437(char* p, std::string_view cp437) {
  const HtmlCp437Table& t = HtmlCp437();
  for (char ch : cp437) {
    const auto b = static_cast<uint8_t>(ch);
    // Copies all eight bytes but advances by the form's length, so the next character overwrites
    // the padding. For "a&b" the copies start at 0, 1 and 6 and the end is 7; the last copy
    // touches bytes up to 13, within the 24 allowed for three characters. Room for just the
    // finished text would be overrun.
    std::memcpy(p, t.bytes[b], kHtmlCharRoom);
    p += t.len[b];
  }
  return p;
}

// A size for people (ReadableSize): at most 14 bytes.
char* PutReadableSize(char* p, int64_t bytes) {
  // Whole-number arithmetic: exact halves round up (1.15 kB shows 1.2 kB),
  // and every list row pays for two divisions rather than a float format.
  static const char kUnits[][3] = {"kB", "MB", "GB", "TB"};
  // The negation is done unsigned because the lowest int64_t has no positive counterpart and
  // negating it signed would overflow.
  const uint64_t magnitude = bytes < 0 ? uint64_t{0} - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  if (bytes < 0) *p++ = '-';
  // Below 1000 the count is exact and has at most three digits, which is the room to_chars is
  // given.
  if (magnitude < 1000) {
    p = std::to_chars(p, p + 3, magnitude).ptr;
    return Put(p, "\u00a0B");
  }
  // The unit: the largest whose value still rounds to less than 1000.
  uint64_t per = 1000;  // bytes in one of the unit
  int unit = 0;
  // Counts in half units, so the test asks whether the value has reached 999.5 of the unit. 999499
  // / 500 is 1998 and stays "999 kB"; 999500 / 500 is 1999 and moves on to "1.0 MB", where "1000
  // kB" would otherwise appear. The bound on unit stops at TB, the last row of kUnits.
  while (unit < 3 && magnitude / (per / 2) >= 1999) {
    per *= 1000;
    ++unit;
  }
  const uint64_t tenth = per / 10;
  // Tenths of the unit, halves rounded up: 1150 gives 11 with 50 left over, which is half of 100,
  // so 12 and "1.2".
  const uint64_t tenths = magnitude / tenth + (magnitude % tenth >= tenth / 2 ? 1 : 0);
  // The rounded value decides the form, so that "10.0" cannot appear: 9949 gives 99 tenths and
  // "9.9 kB", while 9950 gives 100 and goes to the whole-number branch as "10 kB".
  if (tenths < 100) {
    *p++ = static_cast<char>('0' + tenths / 10);
    *p++ = '.';
    *p++ = static_cast<char>('0' + tenths % 10);
  } else {
    // At most 7 digits: the largest 64-bit magnitude is 9223372 TB.
    p = std::to_chars(p, p + 7, magnitude / per + (magnitude % per >= per / 2 ? 1 : 0)).ptr;
  }
  p = Put(p, "\u00a0");
  // Copies the two letters of the unit without their NUL.
  std::memcpy(p, kUnits[unit], 2);
  return p + 2;
}

}  // namespace

// The text must not be a view into out, because appending may move the string's storage while the
// text is still being read.
void AppendHtmlUtf8(std::string& out, std::string_view utf8) {
  // Most texts hold no markup character and go over whole.
  size_t from = 0;
  // Going byte by byte is sound for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above and cannot equal one of the five ASCII characters looked for.
  for (size_t i = 0; i < utf8.size(); ++i) {
    std::string_view entity;
    switch (utf8[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      // This continue belongs to the for loop: an ordinary byte skips the copying below and just
      // lengthens the run that began at from.
      default: continue;
    }
    // Writes the plain run before the markup character, then its reference. For "a<b" that is "a",
    // then &lt;, and from becomes 2, leaving "b" for the append after the loop.
    out.append(utf8.data() + from, i - from);
    out += entity;
    from = i + 1;
  }
  out.append(utf8.data() + from, utf8.size() - from);
}

void AppendHtmlCp437(std::string& out, std::string_view cp437) {
  const size_t at = out.size();
  // Grows the string to the worst case first, then cuts it back to what was written. The pointer
  // is taken after the resize, which may move the storage; for the same reason cp437 must not
  // point into out.
  out.resize(at + kHtmlCharRoom * cp437.size());
  char* end = PutHtmlCp437(out.data() + at, cp437);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string ReadableSize(int64_t bytes) {
  // The writer adds no NUL, so the string is made from the buffer and a length.
  char buf[16];
  return std::string(buf, static_cast<size_t>(PutReadableSize(buf, bytes) - buf));
}

std::string IsoDate(catalogue::DayNumber d) {
  std::string s;
  exporting::AppendIsoDate(s, d);
  return s;
}

namespace {

void AppendHead(std::string& s, std::string_view title) {
  s += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<link rel=\"stylesheet\" href=\"/style.css\"><title>";
  // The title is taken as plain UTF-8 and escaped here; a caller that escaped it first would show
  // the references themselves.
  AppendHtmlUtf8(s, title);
  s += "</title></head><body>\n";
}

// For the pages built by joining strings; HtmlList appends straight into its one buffer instead.
std::string Head(std::string_view title) {
  std::string s;
  AppendHead(s, title);
  return s;
}

// The value of parameter name as the request gave it, "" when not given.
std::string_view GivenValue(const ListRequest* rq, std::string_view name) {
  // Pages that are not lists pass no request, and their form fields come out empty.
  if (!rq) return "";
  // The first parameter of that name wins. The result is a view into the request's own list, so it
  // lasts only as long as the request does.
  for (const auto& [n, v] : rq->shown) {
    if (n == name) return v;
  }
  return "";
}

// Only value is escaped. The label, name and attrs go in as they stand, so they have to be
// finished markup.
void Field(std::string& s, std::string_view label, std::string_view name, std::string_view attrs,
           std::string_view value) {
  s += "<label>";
  s += label;
  s += " <input name=\"";
  s += name;
  s += "\" ";
  s += attrs;
  s += " value=\"";
  AppendHtmlUtf8(s, value);
  s += "\"></label> ";
}

// The site's name, the menu and the form on every page: the search words,
// and the filters and order of a list, each filled in as the request gave it.
void AppendHeader(std::string& s, const ListRequest* rq) {
  std::string name, area;
  if (rq) {
    // The name and area fields are rebuilt from the parsed filters rather than from the request's
    // text. The name prefix is held in code page 437 and is converted before Field escapes it.
    name = platform::Cp437ToUtf8(rq->filters.NamePrefix());
    if (rq->filters.HasArea()) {
      exporting::AppendNumber(area, rq->filters.AreaFirst());
      // A single area is shown as one number, "5", and a range as "5-9".
      if (rq->filters.AreaFirst() != rq->filters.AreaLast()) {
        area += '-';
        exporting::AppendNumber(area, rq->filters.AreaLast());
      }
    }
  }
  s += "<header><p class=\"site\"><a href=\"/\">";
  AppendHtmlUtf8(s, CurrentSite().title);
  s += "</a></p><nav class=\"menu\"><a href=\"/\">By name</a> <a href=\"/files?order=area\">By area</a> "
       "<a href=\"/areas\">Areas</a> <a href=\"/new\">Newest</a> <a href=\"/status\">Counts</a></nav>\n"
       "<form class=\"search\" action=\"/files\" method=\"get\" role=\"search\"><input type=\"hidden\" name=\"order\" value=\"";
  // The order goes along as a hidden field, so a search or a new filter sent from an area list
  // stays in area order. No cursor is put in the form, so sending it starts again from the first
  // page.
  s += rq && rq->order == Order::kArea ? "area" : "name";
  s += "\">";
  Field(s, "Search", "q", "type=\"search\" maxlength=\"200\" size=\"18\"", rq ? std::string_view(rq->queryText) : "");
  s += "<button type=\"submit\">Find</button>\n";
  // The search words have their own field outside the fold. Any other parameter, or an order other
  // than by key, opens the fold so that the reader sees what is narrowing or sorting the list.
  const bool more = rq && std::any_of(rq->shown.begin(), rq->shown.end(), [](const auto& f) { return f.first != "q"; });
  s += more || (rq && rq->sort != Sort::kKey) ? "<details open>" : "<details>";
  s += "<summary>Filters and order</summary>";
  Field(s, "Name begins with", "name", "maxlength=\"12\" size=\"12\"", name);
  Field(s, "Area", "area", "inputmode=\"numeric\" maxlength=\"11\" size=\"5\"", area);
  Field(s, "Uploader", "uploader", "maxlength=\"25\" size=\"14\"", GivenValue(rq, "uploader"));
  Field(s, "Text", "text", "maxlength=\"62\" size=\"14\"", GivenValue(rq, "text"));
  Field(s, "From", "since", "type=\"date\"", GivenValue(rq, "since"));
  Field(s, "To", "until", "type=\"date\"", GivenValue(rq, "until"));
  // This field appears just when days was given. Without it, sending the form again would silently
  // drop that limit, as a form sends no more than its own fields.
  if (!GivenValue(rq, "days").empty()) Field(s, "Last days", "days", "inputmode=\"numeric\" size=\"4\"", GivenValue(rq, "days"));
  s += "<label>Order <select name=\"sort\">";
  const Sort sort = rq ? rq->sort : Sort::kKey;
  for (auto [value, label, which] : {std::tuple{"name", "by name", Sort::kKey}, std::tuple{"date", "newest first", Sort::kDate},
                                     std::tuple{"size", "largest first", Sort::kSize},
                                     std::tuple{"downloads", "most downloaded first", Sort::kDownloads}}) {
    s += "<option value=\"";
    s += value;
    // Both alternatives begin with the quote that closes the value attribute.
    s += sort == which ? "\" selected>" : "\">";
    s += label;
    s += "</option>";
  }
  s += "</select></label> <button type=\"submit\">Show</button></details></form></header>\n<main>\n";
}

std::string Header(const ListRequest* rq) {
  std::string s;
  AppendHeader(s, rq);
  return s;
}

// Closes the main element opened by the header and the body and html elements opened by the head,
// so it goes last on a page that has both.
const char* kFoot = "</main></body></html>\n";

// Only the href is escaped, which turns the & between its parameters into &amp;. The rel and label
// must already be fit for HTML.
void Link(std::string& s, const char* rel, const char* label, const std::string& href) {
  // A missing link leaves its label as plain text, so the row of links keeps its shape from page
  // to page.
  if (href.empty()) {
    s += "<span class=\"off\">";
    s += label;
    s += "</span>";
  } else {
    s += "<a rel=\"";
    s += rel;
    s += "\" href=\"";
    AppendHtmlUtf8(s, href);
    s += "\">";
    s += label;
    s += "</a>";
  }
}

}  // namespace

// The entries pointer must be set, even for an empty list; the request may be null, which leaves
// the form blank. Both are read here and not kept.
std::string HtmlList(const ListPage& p) {
  // The whole page in one buffer: the head, the form and the links take
  // about 4 kB, a row at most kRowFixed bytes and its texts.
  std::string s;
  // An estimate rather than a limit: with longer rows the string simply grows.
  s.reserve(4096 + p.entries->size() * 700);
  AppendHead(s, p.title);
  AppendHeader(s, p.request);
  s += "<h1>";
  AppendHtmlUtf8(s, p.heading);
  s += "</h1>\n";
  if (!p.note.empty()) {
    s += "<p class=\"note\">";
    AppendHtmlUtf8(s, p.note);
    s += "</p>\n";
  }
  if (p.entries->empty()) {
    s += "<p class=\"empty\">No files.</p>\n";
  } else {
    s += "<table class=\"files\"><thead><tr><th>Area</th><th>Name</th><th class=\"num\">Size</th>"
         "<th>Date</th><th class=\"num\">Downloads</th><th>Uploader</th><th>Description</th></tr></thead>"
         "<tbody>\n";
    // A row's markup takes about 240 bytes and its numbers and date at most
    // 2 * 20 + 3 * 20 + 14 + 10; each character of its texts kHtmlCharRoom.
    constexpr size_t kRowFixed = 512;
    for (const Entry& e : *p.entries) {
      const catalogue::FileFields& r = e.file;
      const size_t at = s.size();
      // Makes room for the longest form this row could take. The 512 covers about 240 bytes of
      // markup plus 124 for numbers, size and date; the texts get eight bytes a character, which
      // PutHtmlCp437 needs for its whole-row copies. A new column has to be counted here.
      s.resize(at + kRowFixed + kHtmlCharRoom * (r.Name().size() + r.Uploader().size() + r.Description().size()));
      // Taken anew for each row because the resize may have moved the buffer. Until the row is cut
      // to length nothing may append to s, or q would point into old storage.
      char* q = s.data() + at;
      q = Put(q, "<tr id=\"f");
      q = PutNumber(q, e.ref);
      q = Put(q, "\"><td class=\"area\">");
      q = PutNumber(q, r.Area());
      q = Put(q, "</td><td class=\"name\"><a href=\"/file/");
      q = PutNumber(q, e.ref);
      q = Put(q, "\">");
      q = PutHtmlCp437(q, r.Name());
      q = Put(q, "</a></td><td class=\"num size\"><data value=\"");
      // The exact byte count goes in the attribute and the rounded size in the text.
      q = PutNumber(q, r.Size());
      q = Put(q, "\">");
      q = PutReadableSize(q, r.Size());
      q = Put(q, "</data></td><td class=\"date\">");
      q = exporting::PutIsoDate(q, r.FileDate());
      q = Put(q, "</td><td class=\"num downloads\">");
      q = PutNumber(q, r.Downloads());
      q = Put(q, "</td><td class=\"uploader\">");
      q = PutHtmlCp437(q, r.Uploader());
      q = Put(q, "</td><td class=\"description\">");
      q = PutHtmlCp437(q, r.Description());
      q = Put(q, "</td></tr>\n");
      // Drops the unused room, so that the next row starts right after this one.
      s.resize(static_cast<size_t>(q - s.data()));
    }
    s += "</tbody></table>\n";
  }
  // Present but empty means the whole list, with no query on the links; absent means no download
  // line at all, and then textLists is not shown either.
  if (p.downloads) {
    // The list as filtered, to take home.
    const std::string q = p.downloads->empty() ? "" : "?" + *p.downloads;
    s += "<p class=\"downloads\">Download this list: ";
    Link(s, "alternate", "CSV", "/files.csv" + q);
    s += ' ';
    Link(s, "alternate", "JSON Lines", "/files.jsonl" + q);
    for (const auto& [label, href] : p.textLists) {
      s += ' ';
      Link(s, "alternate", label.c_str(), href);
    }
    s += "</p>\n";
  }
  s += "<nav class=\"pages\">";
  Link(s, "first", "First", p.links.first);
  s += ' ';
  Link(s, "prev", "Previous", p.links.prev);
  s += ' ';
  Link(s, "next", "Next", p.links.next);
  s += ' ';
  Link(s, "last", "Last", p.links.last);
  s += "</nav>\n";
  s += kFoot;
  return s;
}

std::string HtmlDetail(isam::RecordRef ref, const catalogue::FileRecord& r) {
  // The name is converted to UTF-8 for the title, where Head escapes it; in the heading below the
  // raw bytes go through the table instead.
  std::string s = Head(platform::Cp437ToUtf8(r.Name()) + " - " + CurrentSite().title) + Header(nullptr) + "<h1>";
  AppendHtmlCp437(s, r.Name());
  s += "</h1>\n";
  // Its place in the list: the page that begins with the first file of its
  // name (the position just before its key), scrolled to its row.
  isam::KeyString key = catalogue::BuildKey(r, 1);
  // Takes one from the key as if it were a single big number, borrowing from the right: bytes 41
  // 42 00 00 become 41 41 FF FF. If every byte is zero there is nothing lower, i ends at -1 and
  // the link simply opens the list at its start.
  int i = key.len - 1;
  while (i >= 0 && key.ch[i] == 0) key.ch[i--] = 0xFF;
  std::string place = "/files";
  if (i >= 0) {
    --key.ch[i];
    // The lowered key goes into the cursor with 2147483647, the largest signed 32-bit number, as
    // its record number.
    place += "?after=" + EncodeQueryValue(EncodeCursor(Order::kName, 2147483647, key));
  }
  // Matches the id that HtmlList gives each row, "f" and the record number; the two must change
  // together.
  place += "#f" + std::to_string(ref);
  // The & is left plain here because the whole address is escaped when it is written into the
  // attribute below.
  std::string areaHref = "/files?order=area&area=" + std::to_string(r.Area());
  s += "<p class=\"back\"><a rel=\"up\" href=\"";
  AppendHtmlUtf8(s, place);
  s += "\">Its place in the list</a> <a href=\"";
  AppendHtmlUtf8(s, areaHref);
  s += "\">The files of area " + std::to_string(r.Area());
  auto named = CurrentSite().areaNames.find(r.Area());
  if (named != CurrentSite().areaNames.end()) {
    s += ": ";
    AppendHtmlUtf8(s, named->second);
  }
  s += "</a></p>\n<dl class=\"detail\">\n";
  // Writes htmlValue unescaped, so a text from the record has to pass through the text helper
  // first; numbers, dates and yes or no can go in directly.
  auto row = [&](const char* label, const std::string& htmlValue, const char* cls) {
    s += "<dt>";
    s += label;
    s += "</dt><dd class=\"";
    s += cls;
    s += "\">" + htmlValue + "</dd>\n";
  };
  auto text = [](std::string_view cp437) {
    std::string h;
    AppendHtmlCp437(h, cp437);
    return h;
  };
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  row("Area", std::to_string(r.Area()), "area");
  row("Name", text(r.Name()), "name");
  // The exact size stands beside the rounded one, which can hide up to half a unit: 1499999 bytes
  // reads "1.5 MB".
  row("Size", std::to_string(r.Size()) + " bytes", "size");
  row("Size, rounded", ReadableSize(r.Size()), "size-readable");
  row("File date", IsoDate(r.FileDate()), "date");
  row("Last accessed", IsoDate(r.LastAccessed()), "last-access");
  row("Downloads", std::to_string(r.Downloads()), "downloads");
  row("Uploader", text(r.Uploader()), "uploader");
  row("Description", text(r.Description()), "description");
  // Tells only whether the flag is set; these rows are the place to keep the password itself out
  // of the page.
  row("Password required", yes(r.HasFlag(catalogue::kFlagPasswordRequired)), "password-required");
  row("On CD-ROM", yes(r.HasFlag(catalogue::kFlagOnCdRom)), "on-cdrom");
  row("Offline", yes(r.HasFlag(catalogue::kFlagOffline)), "offline");
  row("Flags", std::to_string(r.Flags()), "flags");
  row("Record", std::to_string(ref), "ref");
  s += "</dl>\n";
  s += kFoot;
  return s;
}

std::string HtmlStatus(const Counts& c, bool network) {
  std::string s = Head("Counts - " + CurrentSite().title) + Header(nullptr) +
                  "<h1>Counts</h1>\n<dl class=\"detail\">\n<dt>Records used</dt><dd class=\"used\">" +
                  std::to_string(c.used) + "</dd>\n<dt>Records deleted</dt><dd class=\"deleted\">" +
                  std::to_string(c.deleted) + "</dd>\n<dt>Opened</dt><dd class=\"mode\">" +
                  (network ? "as a network station" : "single-user") + "</dd>\n</dl>\n";
  s += kFoot;
  return s;
}

// The message can carry text from the request, such as a parameter name, so it is escaped as UTF-8
// like any other text. The status number appears just in the title.
std::string HtmlError(int status, std::string_view message) {
  std::string s = Head("Error " + std::to_string(status) + " - " + CurrentSite().title) + Header(nullptr) + "<h1>";
  AppendHtmlUtf8(s, message);
  s += "</h1>\n<p><a href=\"/\">Back to the list</a></p>\n";
  s += kFoot;
  return s;
}

namespace {

// A bar picture: one bar a row, its length the share of the largest value,
// the label on the left and the figure on the right; text browsers show
// the table beside it instead.
void AppendBars(std::string& s, const char* caption, const std::vector<std::pair<std::string, uint64_t>>& bars) {
  // Starts at 1 so that a set of zeros does not divide by zero below.
  uint64_t most = 1;
  for (const auto& b : bars) most = std::max(most, b.second);
  // In the drawing's own units, which the browser scales to the page: 150 for labels, 260 for the
  // longest bar and 90 for the figure after it, 500 in all.
  const int rowHeight = 18, labelWidth = 150, barWidth = 260, width = labelWidth + barWidth + 90;
  // Two units of margin above and two below: three bars give 3 * 18 + 4 = 58.
  const int height = rowHeight * static_cast<int>(bars.size()) + 4;
  s += "<figure class=\"bars\"><svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" viewBox=\"0 0 " +
       std::to_string(width) + " " + std::to_string(height) + "\" width=\"100%\" preserveAspectRatio=\"xMinYMin meet\">";
  s += "<title>";
  AppendHtmlUtf8(s, caption);
  s += "</title>";
  int y = 2;
  for (const auto& [label, value] : bars) {
    // The division is done in floating point, since whole numbers would give 0 for every value
    // below the largest. With a largest value of 200, a value of 50 gives 0.25 * 260 = 65; adding
    // 0.5 rounds to the nearest unit.
    const int w = static_cast<int>(static_cast<double>(value) / static_cast<double>(most) * barWidth + 0.5);
    s += "<g><text x=\"" + std::to_string(labelWidth - 6) + "\" y=\"" + std::to_string(y + 13) +
         "\" text-anchor=\"end\" font-size=\"12\" fill=\"currentColor\">";
    AppendHtmlUtf8(s, label.size() > 22 ? label.substr(0, 21) + "\u2026" : label);
    // At least one unit wide, so that a zero or a very small value still leaves a mark. The
    // figure's position below uses the same width.
    s += "</text><rect x=\"" + std::to_string(labelWidth) + "\" y=\"" + std::to_string(y + 2) + "\" width=\"" +
         std::to_string(std::max(w, 1)) + "\" height=\"" + std::to_string(rowHeight - 4) + "\" fill=\"#4a7ab5\"/>";
    s += "<text x=\"" + std::to_string(labelWidth + std::max(w, 1) + 4) + "\" y=\"" + std::to_string(y + 13) +
         "\" font-size=\"12\" fill=\"currentColor\">" + std::to_string(value) + "</text></g>";
    y += rowHeight;
  }
  s += "</svg><figcaption>";
  AppendHtmlUtf8(s, caption);
  s += "</figcaption></figure>\n";
}

}  // namespace

std::string HtmlAreas(const std::vector<SearchIndex::AreaCount>& areas,
                      const std::vector<std::pair<int, uint64_t>>& years) {
  const exporting::AreaNames& names = CurrentSite().areaNames;
  std::string s = Head("Areas - " + CurrentSite().title) + Header(nullptr) + "<h1>Areas</h1>\n";
  uint64_t files = 0;
  int64_t bytes = 0;
  // Summed in a pass of its own because the totals are printed above the table. The size is
  // rounded once, from the exact sum, not added up from rounded rows.
  for (const auto& a : areas) {
    files += a.files;
    bytes += a.bytes;
  }
  s += "<p class=\"total\">" + std::to_string(files) + " files, " + ReadableSize(bytes) + " in " +
       std::to_string(areas.size()) + (areas.size() == 1 ? " area" : " areas") + ".</p>\n";
  s += "<table class=\"areas\"><thead><tr><th class=\"num\">Area</th><th>Name</th><th class=\"num\">Files</th>"
       "<th class=\"num\">Size</th></tr></thead><tbody>\n";
  // Filled in the same loop as the table, so the picture shows the same areas in the same order
  // with the same counts.
  std::vector<std::pair<std::string, uint64_t>> bars;
  for (const auto& a : areas) {
    auto it = names.find(a.area);
    const std::string area = std::to_string(a.area);
    // The &amp; is written out by hand because this address goes straight into the markup and not
    // through Link.
    s += "<tr id=\"a" + area + "\"><td class=\"num area\"><a href=\"/files?order=area&amp;area=" + area + "\">" + area +
         "</a></td><td class=\"name\">";
    if (it != names.end()) AppendHtmlUtf8(s, it->second);
    s += "</td><td class=\"num files\">" + std::to_string(a.files) + "</td><td class=\"num bytes\"><data value=\"" +
         std::to_string(a.bytes) + "\">" + ReadableSize(a.bytes) + "</data></td></tr>\n";
    // An area with a name is labelled by number and name, one without as "Area 5", so that no
    // label is a bare number.
    bars.emplace_back(it != names.end() ? area + " " + it->second : "Area " + area, a.files);
  }
  s += "</tbody></table>\n";
  // With no areas the picture is left out, as it would be an empty frame; the table's headings
  // remain.
  if (!bars.empty()) AppendBars(s, "Files per area", bars);
  std::vector<std::pair<std::string, uint64_t>> byYear;
  s += "<h2>Files by year of their date</h2>\n<table class=\"years\"><thead><tr><th class=\"num\">Year</th>"
       "<th class=\"num\">Files</th></tr></thead><tbody>\n";
  // The years come in the caller's order, and both the table and the picture keep it.
  for (const auto& [year, n] : years) {
    s += "<tr><td class=\"num year\">" + std::to_string(year) + "</td><td class=\"num files\">" + std::to_string(n) +
         "</td></tr>\n";
    byYear.emplace_back(std::to_string(year), n);
  }
  s += "</tbody></table>\n";
  if (!byYear.empty()) AppendBars(s, "Files by year", byYear);
  s += kFoot;
  return s;
}

// The view refers to a string literal, so it stays valid for the life of the program. The
// selectors rely on class names written by the functions above, such as "num", "off" and
// "downloads"; renaming one means changing both. The pre-wrap rule on descriptions makes the line
// feeds kept by the character table visible, and on narrow screens, where the column headings are
// hidden, "Area" and "downloads" are added to their cells instead.
std::string_view StyleSheet() {
  return R"css(:root { color-scheme: light dark; --line: #8884; --muted: #888; }
*, *::before, *::after { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 80rem; padding: 0.5rem 1rem; line-height: 1.4; overflow-wrap: break-word; }
header { display: flex; flex-wrap: wrap; gap: 0.5rem 1.5rem; align-items: baseline; border-bottom: 1px solid var(--line); padding-bottom: 0.5rem; }
header .site { margin: 0; font-weight: bold; }
.menu a { margin-right: 0.75rem; white-space: nowrap; }
.search { display: flex; flex-wrap: wrap; gap: 0.4rem 0.75rem; align-items: baseline; max-width: 100%; }
.search input, .search select, .search button { font: inherit; max-width: 100%; }
.search label { white-space: nowrap; max-width: 100%; }
.search details { flex-basis: 100%; }
.search details label { display: inline-block; margin: 0.2rem 0.75rem 0.2rem 0; }
h1 { font-size: 1.25rem; }
h2 { font-size: 1.1rem; }
table.files, table.areas, table.years { border-collapse: collapse; }
table.files { width: 100%; }
table th, table td { text-align: left; padding: 0.2rem 0.5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
table .num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.name, td.date { white-space: nowrap; font-family: ui-monospace, monospace; }
td.description, dd.description { white-space: pre-wrap; overflow-wrap: anywhere; }
nav.pages { margin: 1rem 0; display: flex; flex-wrap: wrap; gap: 1rem; }
nav.pages .off { color: var(--muted); }
.downloads a { margin-right: 0.75rem; }
figure.bars { margin: 1rem 0; max-width: 40rem; }
figure.bars svg { display: block; max-width: 100%; height: auto; }
dl.detail { display: grid; grid-template-columns: max-content 1fr; gap: 0.25rem 1rem; }
dl.detail dt { font-weight: bold; }
dl.detail dd { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; }
.note { color: var(--muted); }
@media (max-width: 40rem) {
  body { padding: 0.5rem; }
  table.files, table.files tbody { display: block; width: 100%; }
  table.files thead { display: none; }
  table.files tr { display: block; border-bottom: 1px solid var(--line); padding: 0.4rem 0; }
  table.files td { display: inline; border: 0; padding: 0 0.4rem 0 0; white-space: normal; }
  table.files td.name, table.files td.date, table.files td.num { white-space: nowrap; }
  table.files td.description { display: block; }
  table.files td.area::before { content: "Area "; color: var(--muted); }
  table.files td.downloads::after { content: " downloads"; color: var(--muted); }
  dl.detail { grid-template-columns: 1fr; }
}
)css";
}

}  // namespace qelmarn::web
