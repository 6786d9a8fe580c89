// The bodies the web server sends: the JSON API's documents and the HTML
// pages (server-side, usable without scripts, readable on a phone), with
// every text of the catalogue turned from code page 437 into UTF-8 and
// escaped for its place. The password never appears in either.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/export/areas.h"
#include "catalogue/filerecord.h"
#include "web/catalogue.h"
#include "web/query.h"
#include "web/search_index.h"

namespace qelmarn::web {

// What the sysop tells the pages: the title on every page (--title) and
// the names of the areas (--areas). Set once before the server serves.
struct Site {
  std::string title = "File catalogue";  // UTF-8
  exporting::AreaNames areaNames;
};
void SetSite(Site site);
const Site& CurrentSite();

// ---- JSON -----------------------------------------------------------------

// A UTF-8 text (a message, a cursor) as a JSON string, quotes included; the
// catalogue's own texts are written by the export formats.
void AppendJsonStringUtf8(std::string& out, std::string_view utf8);
std::string JsonError(std::string_view message);
// {"files": [...], "next": ..., "prev": ...}; next and prev empty for null.
std::string JsonList(const ListResult& r, const std::string& next, const std::string& prev);
std::string JsonStatus(const Counts& c, bool network);
// {"areas": [{"area": N, "name": TEXT or null, "files": N, "bytes": B}, ...]}
std::string JsonAreas(const std::vector<SearchIndex::AreaCount>& areas, const exporting::AreaNames& names);

// ---- HTML -----------------------------------------------------------------

// Code page 437 bytes as UTF-8, escaped for HTML text and attribute values.
void AppendHtmlCp437(std::string& out, std::string_view cp437);
// UTF-8 text escaped for HTML.
void AppendHtmlUtf8(std::string& out, std::string_view utf8);

// A day number as YYYY-MM-DD, empty for no date.
std::string IsoDate(catalogue::DayNumber d);
// A size for people: "512 B", "151 kB", "1.2 MB" (powers of 1000, the
// number and its unit joined by a no-break space).
std::string ReadableSize(int64_t bytes);

struct PageLinks {
  std::string first, prev, next, last;  // hrefs; empty = no such link
};

struct ListPage {
  std::string title;       // UTF-8
  std::string heading;     // UTF-8
  const ListRequest* request = nullptr;
  const std::vector<Entry>* entries = nullptr;
  PageLinks links;
  std::string note;        // UTF-8, shown above the table (a cut-short scan)
  bool dateOrder = false;  // the newest files
  // The filter parameters of the download links (empty: the whole list);
  // a page without them has none.
  std::optional<std::string> downloads;
  // The BBS's file lists offered beside them: label and href.
  std::vector<std::pair<std::string, std::string>> textLists;
};

std::string HtmlList(const ListPage& p);
std::string HtmlDetail(isam::RecordRef ref, const catalogue::FileRecord& rec);
std::string HtmlStatus(const Counts& c, bool network);
// Every area with its files and bytes, and pictures of the files per area
// and by year (inline SVG, with the same figures as a table).
std::string HtmlAreas(const std::vector<SearchIndex::AreaCount>& areas,
                      const std::vector<std::pair<int, uint64_t>>& years);
std::string HtmlError(int status, std::string_view message);

// The embedded stylesheet.
std::string_view StyleSheet();

}  // namespace qelmarn::web
