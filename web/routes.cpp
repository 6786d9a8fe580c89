#include "web/routes.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "platform/base/cp437.h"
#include "catalogue/export/format.h"
#include "web/render.h"

namespace qelmarn::web {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr const char* kCss = "text/css; charset=utf-8";

Reply Answer(int status, const char* type, std::string body) {
  Reply r;
  r.status = status;
  r.type = type;
  r.body = std::move(body);
  return r;
}

Reply ApiError(int status, std::string_view message) { return Answer(status, kJson, JsonError(message)); }
Reply PageError(int status, std::string_view message) { return Answer(status, kHtml, HtmlError(status, message)); }

// The answer to a catalogue call that did not succeed.
Reply Unavailable(Outcome o, int16_t error, bool api) {
  std::string m = o == Outcome::kBusy       ? "the catalogue is locked by another station; try again"
                  : o == Outcome::kNotReady ? "the catalogue is being indexed; try again in a moment"
                                            : "the catalogue could not be read (IsamError " + std::to_string(error) + ")";
  Reply r = api ? ApiError(503, m) : PageError(503, m);
  r.retryAfter = o == Outcome::kBusy || o == Outcome::kNotReady;
  return r;
}

const Site& TheSite() { return CurrentSite(); }

// Parameters that the JSON list of /api/files does not take.
bool PageOnlyParameter(const Params& params, std::string* name) {
  for (const auto& [n, v] : params) {
    if (n == "sort" || n == "q" || n == "days") {
      *name = n;
      return true;
    }
  }
  return false;
}

bool ParseRef(std::string_view s, isam::RecordRef* ref) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *ref);
  return ec == std::errc() && p == s.data() + s.size() && *ref >= 1;
}

// The cursors a list gives for the pages before and after it (empty when
// there is none): a page's own first and last entries, or, for an empty
// page, the position it was asked for; a scan cut short goes on from where
// it stopped.
struct PageCursors {
  std::string prev, next;
};

PageCursors CursorsOf(const ListRequest& rq, const ListResult& r) {
  PageCursors c;
  const bool backward = rq.before.has_value();
  const Cursor* asked = backward ? &*rq.before : (rq.after ? &*rq.after : nullptr);
  auto edge = [&](bool first) -> std::string {
    if (!r.entries.empty()) {
      const Entry& e = first ? r.entries.front() : r.entries.back();
      return EncodeCursor(rq.order, e.ref, e.key);
    }
    if (asked && !asked->end) return EncodeCursor(rq.order, asked->ref, asked->key);
    return "";
  };
  if (r.more_before) c.prev = edge(true);
  if (r.more_after) c.next = edge(false);
  if (r.cut_short) {
    (backward ? c.prev : c.next) = EncodeCursor(rq.order, r.cut_ref, r.cut_key);
  }
  return c;
}

Reply ApiFiles(Catalogue& cat, const Params& params) {
  ListRequest rq;
  std::string error, name;
  if (PageOnlyParameter(params, &name)) return ApiError(400, "unknown parameter " + name);
  if (!ParseListRequest(params, &rq, &error)) return ApiError(400, error);
  ListResult r = cat.List(rq);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, true);
  PageCursors c = CursorsOf(rq, r);
  return Answer(200, kJson, JsonList(r, c.next, c.prev));
}

Reply ApiSearch(Catalogue& cat, const Params& params) {
  ListRequest rq;
  std::string error;
  if (!ParseSearchRequest(params, &rq, &error)) return ApiError(400, error);
  ListResult r = cat.Search(rq);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, true);
  PageCursors c = CursorsOf(rq, r);
  return Answer(200, kJson, JsonList(r, c.next, c.prev));
}

Reply ApiFile(Catalogue& cat, std::string_view refText, const Params& params) {
  isam::RecordRef ref = 0;
  if (!params.empty()) return ApiError(400, "no parameters here");
  if (!ParseRef(refText, &ref)) return ApiError(404, "no such file");
  RecordResult r = cat.Record(ref);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, true);
  if (!r.found) return ApiError(404, "no such file");
  std::string body;
  exporting::AppendJsonObject(body, ref, r.record);
  body += '\n';
  return Answer(200, kJson, std::move(body));
}

Reply ApiStatus(Catalogue& cat, const Params& params) {
  if (!params.empty()) return ApiError(400, "no parameters here");
  Counts c = cat.Count();
  if (c.outcome != Outcome::kOk) return Unavailable(c.outcome, c.error, true);
  return Answer(200, kJson, JsonStatus(c, cat.network()));
}

Reply ApiAreas(Catalogue& cat, const Params& params) {
  if (!params.empty()) return ApiError(400, "no parameters here");
  std::shared_ptr<const SearchIndex> index = cat.Index();
  if (!index) return Unavailable(Outcome::kNotReady, 0, true);
  return Answer(200, kJson, JsonAreas(index->Areas(), TheSite().areaNames));
}

Reply PageAreas(Catalogue& cat, const Params& params) {
  if (!params.empty()) return PageError(400, "This page takes no parameters.");
  std::shared_ptr<const SearchIndex> index = cat.Index();
  if (!index) return Unavailable(Outcome::kNotReady, 0, false);
  return Answer(200, kHtml, HtmlAreas(index->Areas(), index->Years()));
}

std::string AreaText(uint16_t a) {
  std::string s = "area " + std::to_string(a);
  auto it = TheSite().areaNames.find(a);
  if (it != TheSite().areaNames.end()) s += " (" + it->second + ")";
  return s;
}

// The heading of a list: its order and every filter in force.
std::string Heading(const ListRequest& rq, bool newest) {
  std::string h = newest                          ? "Newest files"
                  : !rq.words.empty()             ? "Files matching \u201c" + rq.queryText + "\u201d"
                  : rq.sort == Sort::kDate        ? "Files, newest first"
                  : rq.sort == Sort::kSize        ? "Files, largest first"
                  : rq.sort == Sort::kDownloads   ? "Files, most downloaded first"
                  : rq.order == Order::kName      ? "Files by name"
                                                  : "Files by area";
  if (!rq.words.empty() && rq.sort != Sort::kKey && !newest) {
    h += rq.sort == Sort::kDate ? ", newest first" : rq.sort == Sort::kSize ? ", largest first" : ", most downloaded first";
  }
  const exporting::RecordFilter& f = rq.filters;
  if (f.HasArea()) {
    h += f.AreaFirst() == f.AreaLast()
             ? ", " + AreaText(f.AreaFirst())
             : ", areas " + std::to_string(f.AreaFirst()) + " to " + std::to_string(f.AreaLast());
  }
  for (const auto& [name, value] : rq.shown) {
    if (name == "name") h += ", names beginning with " + platform::Cp437ToUtf8(f.NamePrefix());
    else if (name == "uploader") h += ", uploaded by " + value;
    else if (name == "text") h += ", with the text \u201c" + value + "\u201d";
    else if (name == "since") h += ", dated " + value + " or later";
    else if (name == "until") h += ", dated " + value + " or earlier";
    else if (name == "days") h += ", of the last " + value + (value == "1" ? " day" : " days");
  }
  return h;
}

// The days of a list of new files: as given, else a week.
std::string GivenDays(const ListRequest& rq) {
  for (const auto& [name, value] : rq.shown) {
    if (name == "days") return value;
  }
  return "7";
}

// A list page: by key (name or area), a search, a ranked list, or the
// newest files (path /new: ranked by date). The links keep every
// parameter given but the cursor.
Reply PageList(Catalogue& cat, std::string_view path, const Params& params) {
  ListRequest rq;
  std::string error;
  const bool newest = path == "/new";
  Params given = params;
  if (newest) {
    for (const auto& [name, value] : params) {
      if (name == "sort") return PageError(400, "The newest files are sorted by date.");
    }
    given.emplace_back("sort", "date");
  }
  if (!ParseListRequest(given, &rq, &error)) return PageError(400, error);
  if (path == "/search" && rq.words.empty()) return PageError(400, "No search words given.");
  ListResult r;
  if (rq.sort != Sort::kKey) {
    SearchIndex::Rank rank = rq.sort == Sort::kDate   ? SearchIndex::Rank::kDate
                             : rq.sort == Sort::kSize ? SearchIndex::Rank::kSize
                                                      : SearchIndex::Rank::kDownloads;
    std::optional<Catalogue::RankPosition> after;
    if (rq.rankAfter) after = Catalogue::RankPosition{rq.rankAfter->value, rq.rankAfter->ref, rq.rankAfter->key};
    r = cat.Ranked(rq, rank, after);
    if (r.outcome == Outcome::kNotReady && newest) {
      // Until the kept ranks are made, the newest files without filters
      // come from a walk of the catalogue (the same order and cursors).
      NewestRequest nq;
      if (ParseNewestRequest(params, &nq, &error)) {
        r = cat.Newest(nq.limit, nq.older);
        for (Entry& e : r.entries) e.rank = e.file.FileDate();
      }
    }
  } else if (!rq.words.empty() && rq.order == Order::kName) {
    r = cat.Search(rq);
  } else {
    r = cat.List(rq);
  }
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, false);
  ListPage p;
  p.heading = Heading(rq, newest);
  p.title = p.heading + " - " + TheSite().title;
  p.request = &rq;
  p.entries = &r.entries;
  p.dateOrder = rq.sort == Sort::kDate;
  const std::string base = newest ? "/new" : path == "/search" ? "/search" : "/files";
  auto href = [&](std::string_view name, std::string_view cursor) {
    std::string q = ListQuery(rq, newest ? params : given, name, cursor);
    if (newest && q.starts_with("order=name")) q.erase(0, q.size() > 10 && q[10] == '&' ? 11 : 10);
    return base + (q.empty() ? "" : "?" + q);
  };
  if (rq.sort != Sort::kKey) {
    if (r.more_before) p.links.first = href("", "");
    if (r.more_after) {
      std::string next = r.cut_short || r.entries.empty()
                             ? EncodeRankCursor(rq.sort, r.cut_rank, r.cut_ref, r.cut_key)
                             : EncodeRankCursor(rq.sort, r.entries.back().rank, r.entries.back().ref, r.entries.back().key);
      p.links.next = href("after", next);
    }
  } else {
    PageCursors c = CursorsOf(rq, r);
    if (!c.prev.empty()) {
      p.links.first = href("", "");
      p.links.prev = href("before", c.prev);
    }
    if (!c.next.empty()) {
      p.links.next = href("after", c.next);
      p.links.last = href("before", "end");
    }
  }
  // The list as filtered, to take home.
  std::string filters;
  for (const auto& [name, value] : rq.shown) filters += (filters.empty() ? "" : "&") + name + "=" + EncodeQueryValue(value);
  if (rq.order == Order::kArea) filters = "order=area" + (filters.empty() ? "" : "&" + filters);
  p.downloads = filters;
  // The BBS's file lists of what the page shows by area and date.
  std::string area;
  for (const auto& [name, value] : rq.shown) {
    if (name == "area") area = "area=" + EncodeQueryValue(value);
  }
  p.textLists.emplace_back("ALLFILES", "/allfiles.txt" + (area.empty() ? "" : "?" + area));
  std::string days = GivenDays(rq);
  p.textLists.emplace_back("NEWFILES, " + days + (days == "1" ? " day" : " days"),
                           "/newfiles.txt?days=" + days + (area.empty() ? "" : "&" + area));
  if (r.cut_short) p.note = "Only part of the catalogue was searched for this page; the next link goes on.";
  return Answer(200, kHtml, HtmlList(p));
}

// The list as filtered, in key order, as CSV or JSON Lines: streamed
// through the consistent walk, a batch of entries under each hold of the
// read lock.
Reply Download(Catalogue& cat, std::string_view path, const Params& params) {
  ListRequest rq;
  std::string error;
  if (!ParseListRequest(params, &rq, &error)) return PageError(400, error);
  if (rq.after || rq.before || rq.rankAfter || rq.sort != Sort::kKey) {
    return PageError(400, "A download is the whole list as filtered, in name or area order.");
  }
  const bool csv = path == "/files.csv";
  Reply r = Answer(200, csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8", "");
  r.attachment = csv ? "files.csv" : "files.jsonl";
  r.stream = cat.Export(rq, csv ? Catalogue::ExportFormat::kCsv : Catalogue::ExportFormat::kJsonl);
  return r;
}

// The BBS's file lists as text: ALLFILES (/allfiles.txt) and NEWFILES
// (/newfiles.txt?days=N), with the site's title and area names, of one area
// or a range of them (area=) and of a stretch of dates (since, until; days).
// The generation line's totals come from the kept counts; the areas and
// their files are walked.
Reply TextList(Catalogue& cat, std::string_view path, const Params& params) {
  ListRequest rq;
  std::string error;
  if (!ParseListRequest(params, &rq, &error)) return PageError(400, error);
  int days = 0;
  for (const auto& [name, value] : rq.shown) {
    if (name == "days") days = std::stoi(value);
    else if (name != "area" && name != "since" && name != "until") {
      return PageError(400, "A file list takes an area, days or dates, not " + name + ".");
    }
  }
  if (rq.after || rq.before || rq.rankAfter || rq.sort != Sort::kKey) {
    return PageError(400, "A file list is the whole list, area by area.");
  }
  const bool newfiles = path == "/newfiles.txt";
  if (newfiles && days == 0) return PageError(400, "The list of new files needs days=N.");
  std::shared_ptr<const SearchIndex> index = cat.Index();
  if (!index) return Unavailable(Outcome::kNotReady, 0, false);
  exporting::FileListOptions options;
  options.title = TheSite().title;
  options.areaNames = &TheSite().areaNames;
  options.days = newfiles ? days : 0;
  options.generated = Today();
  if (!exporting::CheckFileListOptions(options, &error)) return PageError(400, error);
  // The totals of the files that pass, from the kept areas and dates.
  exporting::FileListTotals totals;
  std::vector<bool> areas(65536);
  catalogue::FileRecord probe;
  for (size_t i = 0; i < index->FileCount(); ++i) {
    probe.SetArea(index->AreaAt(i));
    probe.SetFileDate(index->DateAt(i));
    if (!rq.filters.Matches(probe)) continue;
    ++totals.files;
    totals.bytes += index->SizeAt(i);
    if (!areas[index->AreaAt(i)]) {
      areas[index->AreaAt(i)] = true;
      ++totals.areas;
    }
  }
  std::string preamble;
  exporting::AppendFileListPreamble(preamble, options, totals);
  Reply r = Answer(200, "text/plain; charset=utf-8", "");
  r.attachment = newfiles ? "newfiles.txt" : "allfiles.txt";
  r.stream = cat.Export(rq, Catalogue::ExportFormat::kFileList, &options, std::move(preamble));
  return r;
}

Reply PageFile(Catalogue& cat, std::string_view refText, const Params& params) {
  isam::RecordRef ref = 0;
  if (!params.empty()) return PageError(400, "This page takes no parameters.");
  if (!ParseRef(refText, &ref)) return PageError(404, "No such file.");
  RecordResult r = cat.Record(ref);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, false);
  if (!r.found) return PageError(404, "No such file.");
  return Answer(200, kHtml, HtmlDetail(ref, r.record));
}

Reply PageStatus(Catalogue& cat, const Params& params) {
  if (!params.empty()) return PageError(400, "This page takes no parameters.");
  Counts c = cat.Count();
  if (c.outcome != Outcome::kOk) return Unavailable(c.outcome, c.error, false);
  return Answer(200, kHtml, HtmlStatus(c, cat.network()));
}

}  // namespace

Reply Route(Catalogue& cat, std::string_view method, std::string_view path, const Params& params) {
  const bool api = path.starts_with("/api/");
  if (method != "GET" && method != "HEAD") {
    Reply r = api ? ApiError(405, "only GET and HEAD") : PageError(405, "Only GET and HEAD are served.");
    r.allowHeader = true;
    return r;
  }
  if (path == "/api/files") return ApiFiles(cat, params);
  if (path.starts_with("/api/files/")) return ApiFile(cat, path.substr(11), params);
  if (path == "/api/status") return ApiStatus(cat, params);
  if (path == "/api/search") return ApiSearch(cat, params);
  if (path == "/api/areas") return ApiAreas(cat, params);
  if (api) return ApiError(404, "no such path");
  if (path == "/" || path == "/files" || path == "/search" || path == "/new") return PageList(cat, path, params);
  if (path == "/areas") return PageAreas(cat, params);
  if (path == "/files.csv" || path == "/files.jsonl") return Download(cat, path, params);
  if (path == "/allfiles.txt" || path == "/newfiles.txt") return TextList(cat, path, params);
  if (path.starts_with("/file/")) return PageFile(cat, path.substr(6), params);
  if (path == "/status") return PageStatus(cat, params);
  if (path == "/style.css" && params.empty()) return Answer(200, kCss, std::string(StyleSheet()));
  return PageError(404, "No such page.");
}

bool AnsweredWithoutCatalogue(std::string_view method, std::string_view path) {
  return (method != "GET" && method != "HEAD") || path == "/style.css";
}

Reply BusyReply(std::string_view path) { return Unavailable(Outcome::kBusy, 0, path.starts_with("/api/")); }

namespace {

constexpr uint64_t kMul1 = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kMul2 = 0xc2b2ae3d27d4eb4fULL;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// One 8-byte word into a lane: one multiply, and for a given word a
// one-to-one map of the lane, so that a body that differs in one word
// always leaves its lane different.
inline uint64_t Round(uint64_t lane, uint64_t word) { return Rotl(lane ^ word, 29) * kMul1; }

// A 64-bit hash of a body: eight independent lanes of 8-byte words, so that
// a page of 20 kB costs a few thousand cycles rather than one multiply
// chain over every word; then the words and bytes left, the length, and a
// final mix that spreads every input bit over the result.
uint64_t HashBody(std::string_view body) {
  const char* p = body.data();
  size_t n = body.size();
  uint64_t lanes[8];
  for (int i = 0; i < 8; ++i) lanes[i] = (kMul1 * static_cast<uint64_t>(2 * i + 1)) ^ kMul2;
  for (; n >= 64; p += 64, n -= 64) {
    for (int i = 0; i < 8; ++i) lanes[i] = Round(lanes[i], Load64(p + 8 * i));
  }
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h += Rotl(lanes[i], 1 + 7 * i);
  for (uint64_t lane : lanes) h = (h ^ Round(0, lane)) * kMul1 + kMul2;
  h += body.size();
  for (; n >= 8; p += 8, n -= 8) h = Rotl(h ^ Round(0, Load64(p)), 27) * kMul1 + kMul2;
  for (; n > 0; ++p, --n) h = Rotl(h ^ (static_cast<uint8_t>(*p) * kMul2), 11) * kMul1;
  h ^= h >> 33;
  h *= kMul2;
  h ^= h >> 29;
  h *= kMul1;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::string EtagOf(std::string_view body) {
  // A hash of the bytes and the length: a change of the content gives
  // another tag.
  char buf[48];
  std::snprintf(buf, sizeof buf, "\"%016llx-%zx\"", static_cast<unsigned long long>(HashBody(body)), body.size());
  return buf;
}

bool EtagMatches(std::string_view header, std::string_view etag) {
  // A list of tags separated by commas, each maybe weak (W/).
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view tag = header.substr(i, j - i);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || (!tag.empty() && tag == etag)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace qelmarn::web
