#include "web/render.h"

#include <cstdio>

#include "platform/base/cp437.h"
#include "catalogue/export/format.h"

namespace qelmarn::web {

// ---- JSON -----------------------------------------------------------------

void AppendJsonStringUtf8(std::string& out, std::string_view utf8) {
  out += '"';
  for (char ch : utf8) {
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

std::string JsonList(const ListResult& r, const std::string& next, const std::string& prev) {
  std::string s = "{\"files\":[";
  bool first = true;
  for (const Entry& e : r.entries) {
    if (!first) s += ',';
    first = false;
    exporting::AppendJsonObject(s, e.ref, *e.record);
  }
  s += "],\"next\":";
  if (next.empty()) s += "null"; else AppendJsonStringUtf8(s, next);
  s += ",\"prev\":";
  if (prev.empty()) s += "null"; else AppendJsonStringUtf8(s, prev);
  s += "}\n";
  return s;
}

std::string JsonStatus(const Counts& c, bool network) {
  return "{\"used\":" + std::to_string(c.used) + ",\"deleted\":" + std::to_string(c.deleted) +
         ",\"mode\":\"" + (network ? "network" : "single-user") + "\"}\n";
}

// ---- HTML -----------------------------------------------------------------

namespace {

void AppendEscapedUtf8Char(std::string& out, char ch) {
  switch (ch) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += ch;
  }
}

}  // namespace

void AppendHtmlUtf8(std::string& out, std::string_view utf8) {
  for (char ch : utf8) AppendEscapedUtf8Char(out, ch);
}

void AppendHtmlCp437(std::string& out, std::string_view cp437) {
  // Code page 437 as the exports write it (tab, line feed and carriage
  // return as themselves, every other byte as its printable character), with
  // the five markup characters escaped; a carriage return as a character
  // reference, since the page's parser would turn a plain one into a line
  // feed. Most texts hold none of them and go over whole.
  size_t from = 0;
  for (size_t i = 0; i < cp437.size(); ++i) {
    const char* entity = nullptr;
    switch (cp437[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      case '\r': entity = "&#13;"; break;
      default: continue;
    }
    exporting::AppendUtf8(out, cp437.substr(from, i - from));
    out += entity;
    from = i + 1;
  }
  exporting::AppendUtf8(out, cp437.substr(from));
}

std::string IsoDate(catalogue::DayNumber d) {
  std::string s;
  exporting::AppendIsoDate(s, d);
  return s;
}

namespace {

std::string Head(std::string_view title) {
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"stylesheet\" href=\"/style.css\"><title>";
  AppendHtmlUtf8(s, title);
  s += "</title></head><body>\n";
  return s;
}

// The menu and the search form on every page.
std::string Header(const ListRequest* rq) {
  std::string name, area;
  if (rq) {
    name = platform::Cp437ToUtf8(rq->filters.NamePrefix());
    if (rq->filters.HasArea() && rq->filters.AreaFirst() == rq->filters.AreaLast()) {
      area = std::to_string(rq->filters.AreaFirst());
    }
  }
  std::string s =
      "<header><nav class=\"menu\"><a href=\"/\">By name</a> <a href=\"/files?order=area\">By area</a> "
      "<a href=\"/new\">Newest</a> <a href=\"/status\">Counts</a></nav>\n"
      "<form class=\"words\" action=\"/search\" method=\"get\" role=\"search\"><label>Search "
      "<input type=\"search\" name=\"q\" maxlength=\"200\" size=\"20\" value=\"";
  if (rq) AppendHtmlUtf8(s, rq->queryText);
  s += "\"></label> <button type=\"submit\">Find</button></form>\n"
       "<form class=\"search\" action=\"/files\" method=\"get\"><input type=\"hidden\" name=\"order\" value=\"";
  s += rq && rq->order == Order::kArea ? "area" : "name";
  s += "\"><label>Name begins with <input name=\"name\" maxlength=\"12\" size=\"12\" value=\"";
  AppendHtmlUtf8(s, name);
  s += "\"></label> <label>Area <input name=\"area\" inputmode=\"numeric\" maxlength=\"11\" size=\"5\" value=\"";
  AppendHtmlUtf8(s, area);
  s += "\"></label> <button type=\"submit\">Show</button></form></header>\n<main>\n";
  return s;
}

const char* kFoot = "</main></body></html>\n";

void Link(std::string& s, const char* rel, const char* label, const std::string& href) {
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

std::string HtmlList(const ListPage& p) {
  std::string s = Head(p.title) + Header(p.request) + "<h1>";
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
    s.reserve(s.size() + p.entries->size() * 400 + 1024);
    for (const Entry& e : *p.entries) {
      const catalogue::FileRecord& r = *e.record;
      s += "<tr id=\"f";
      exporting::AppendNumber(s, e.ref);
      s += "\"><td class=\"area\">";
      exporting::AppendNumber(s, r.Area());
      s += "</td><td class=\"name\"><a href=\"/file/";
      exporting::AppendNumber(s, e.ref);
      s += "\">";
      AppendHtmlCp437(s, exporting::NameField(r));
      s += "</a></td><td class=\"num size\">";
      exporting::AppendNumber(s, r.Size());
      s += "</td><td class=\"date\">";
      exporting::AppendIsoDate(s, r.FileDate());
      s += "</td><td class=\"num downloads\">";
      exporting::AppendNumber(s, r.Downloads());
      s += "</td><td class=\"uploader\">";
      AppendHtmlCp437(s, exporting::UploaderField(r));
      s += "</td><td class=\"description\">";
      AppendHtmlCp437(s, exporting::DescriptionField(r));
      s += "</td></tr>\n";
    }
    s += "</tbody></table>\n";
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
  std::string s = Head(platform::Cp437ToUtf8(r.Name()) + " - file catalogue") + Header(nullptr) + "<h1>";
  AppendHtmlCp437(s, r.Name());
  s += "</h1>\n<dl class=\"detail\">\n";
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
  row("Size", std::to_string(r.Size()) + " bytes", "size");
  row("File date", IsoDate(r.FileDate()), "date");
  row("Last accessed", IsoDate(r.LastAccessed()), "last-access");
  row("Downloads", std::to_string(r.Downloads()), "downloads");
  row("Uploader", text(r.Uploader()), "uploader");
  row("Description", text(r.Description()), "description");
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
  std::string s = Head("Counts - file catalogue") + Header(nullptr) +
                  "<h1>Counts</h1>\n<dl class=\"detail\">\n<dt>Records used</dt><dd class=\"used\">" +
                  std::to_string(c.used) + "</dd>\n<dt>Records deleted</dt><dd class=\"deleted\">" +
                  std::to_string(c.deleted) + "</dd>\n<dt>Opened</dt><dd class=\"mode\">" +
                  (network ? "as a network station" : "single-user") + "</dd>\n</dl>\n";
  s += kFoot;
  return s;
}

std::string HtmlError(int status, std::string_view message) {
  std::string s = Head("Error " + std::to_string(status)) + Header(nullptr) + "<h1>";
  AppendHtmlUtf8(s, message);
  s += "</h1>\n<p><a href=\"/\">Back to the list</a></p>\n";
  s += kFoot;
  return s;
}

std::string_view StyleSheet() {
  return R"css(:root { color-scheme: light dark; --line: #8884; --muted: #888; }
body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 80rem; padding: 0.5rem 1rem; line-height: 1.4; }
header { display: flex; flex-wrap: wrap; gap: 0.5rem 1.5rem; align-items: baseline; border-bottom: 1px solid var(--line); padding-bottom: 0.5rem; }
.menu a { margin-right: 0.75rem; }
.search input { font: inherit; }
h1 { font-size: 1.25rem; }
table.files { border-collapse: collapse; width: 100%; }
table.files th, table.files td { text-align: left; padding: 0.2rem 0.5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
table.files .num { text-align: right; font-variant-numeric: tabular-nums; }
td.name, td.date { white-space: nowrap; font-family: ui-monospace, monospace; }
td.description, dd.description { white-space: pre-wrap; overflow-wrap: anywhere; }
nav.pages { margin: 1rem 0; display: flex; gap: 1rem; }
nav.pages .off { color: var(--muted); }
dl.detail { display: grid; grid-template-columns: max-content 1fr; gap: 0.25rem 1rem; }
dl.detail dt { font-weight: bold; }
dl.detail dd { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; }
.note { color: var(--muted); }
@media (max-width: 40rem) {
  table.files thead { display: none; }
  table.files tr { display: block; border-bottom: 1px solid var(--line); padding: 0.4rem 0; }
  table.files td { display: inline; border: 0; padding: 0 0.4rem 0 0; }
  table.files td.description { display: block; }
  table.files td.area::before { content: "Area "; color: var(--muted); }
  table.files td.downloads::after { content: " downloads"; color: var(--muted); }
  table.files td.size::after { content: " bytes"; color: var(--muted); }
}
)css";
}

}  // namespace qelmarn::web
