#include "web/routes.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <set>

#include "platform/base/cp437.h"
#include "catalogue/export/format.h"
#include "web/render.h"

namespace qelmarn::web {

// No script of any kind, no frames, nothing from elsewhere: the stylesheet
// and the forms of this server alone.
const char* const kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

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
  std::string m = o == Outcome::kBusy ? "the catalogue is locked by another station; try again"
                                      : "the catalogue could not be read (IsamError " + std::to_string(error) + ")";
  Reply r = api ? ApiError(503, m) : PageError(503, m);
  r.retryAfter = o == Outcome::kBusy;
  return r;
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
  std::string error;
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

std::string Heading(const ListRequest& rq) {
  std::string h = !rq.words.empty() ? "Files matching \u201c" + rq.queryText + "\u201d"
                  : rq.order == Order::kName ? "Files by name" : "Files by area";
  const exporting::RecordFilter& f = rq.filters;
  if (f.HasArea()) {
    h += f.AreaFirst() == f.AreaLast()
             ? ", area " + std::to_string(f.AreaFirst())
             : ", areas " + std::to_string(f.AreaFirst()) + " to " + std::to_string(f.AreaLast());
  }
  if (!f.NamePrefix().empty()) h += ", names beginning with " + platform::Cp437ToUtf8(f.NamePrefix());
  return h;
}

Reply PageFiles(Catalogue& cat, const Params& params) {
  ListRequest rq;
  std::string error;
  if (!ParseListRequest(params, &rq, &error)) return PageError(400, error);
  ListResult r = cat.List(rq);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, false);
  PageCursors c = CursorsOf(rq, r);
  ListPage p;
  p.heading = Heading(rq);
  p.title = p.heading + " - file catalogue";
  p.request = &rq;
  p.entries = &r.entries;
  auto href = [&](std::string_view name, std::string_view cursor) {
    return "/files?" + ListQuery(rq, params, name, cursor);
  };
  if (!c.prev.empty()) {
    p.links.first = href("", "");
    p.links.prev = href("before", c.prev);
  }
  if (!c.next.empty()) {
    p.links.next = href("after", c.next);
    p.links.last = href("before", "end");
  }
  if (r.cut_short) p.note = "Only part of the catalogue was searched for this page; the next link goes on.";
  return Answer(200, kHtml, HtmlList(p));
}

Reply PageSearch(Catalogue& cat, const Params& params) {
  ListRequest rq;
  std::string error;
  if (!ParseSearchRequest(params, &rq, &error)) return PageError(400, error);
  ListResult r = cat.Search(rq);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, false);
  PageCursors c = CursorsOf(rq, r);
  ListPage p;
  p.heading = Heading(rq);
  p.title = p.heading + " - file catalogue";
  p.request = &rq;
  p.entries = &r.entries;
  auto href = [&](std::string_view name, std::string_view cursor) {
    return "/search?" + ListQuery(rq, params, name, cursor);
  };
  if (!c.prev.empty()) {
    p.links.first = href("", "");
    p.links.prev = href("before", c.prev);
  }
  if (!c.next.empty()) {
    p.links.next = href("after", c.next);
    p.links.last = href("before", "end");
  }
  if (r.cut_short) p.note = "Only part of the catalogue was searched for this page; the next link goes on.";
  return Answer(200, kHtml, HtmlList(p));
}

// The newest files (the parameters: ParseNewestRequest).
Reply PageNewest(Catalogue& cat, const Params& params) {
  NewestRequest nq;
  std::string error;
  if (!ParseNewestRequest(params, &nq, &error)) return PageError(400, error);
  const int limit = nq.limit;
  ListResult r = cat.Newest(limit, nq.older);
  if (r.outcome != Outcome::kOk) return Unavailable(r.outcome, r.error, false);
  ListPage p;
  p.heading = "Newest files";
  p.title = "Newest files - file catalogue";
  ListRequest rq;
  p.request = &rq;
  p.entries = &r.entries;
  p.dateOrder = true;
  std::string lim = limit == kDefaultLimit ? "" : "limit=" + std::to_string(limit);
  if (r.more_before) p.links.first = "/new" + (lim.empty() ? "" : "?" + lim);
  if (r.more_after) {
    const Entry& last = r.entries.back();
    p.links.next = "/new?" + (lim.empty() ? "" : lim + "&") + "after=" +
                   EncodeNewestCursor(last.record->FileDate(), last.ref, last.key);
  }
  return Answer(200, kHtml, HtmlList(p));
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
  if (api) return ApiError(404, "no such path");
  if (path == "/" || path == "/files") return PageFiles(cat, params);
  if (path.starts_with("/file/")) return PageFile(cat, path.substr(6), params);
  if (path == "/status") return PageStatus(cat, params);
  if (path == "/new") return PageNewest(cat, params);
  if (path == "/search") return PageSearch(cat, params);
  if (path == "/style.css" && params.empty()) return Answer(200, kCss, std::string(StyleSheet()));
  return PageError(404, "No such page.");
}

std::string EtagOf(std::string_view body) {
  // The standard library's hash of the bytes (64 bits here) and the length:
  // a change of the content gives another tag.
  char buf[48];
  std::snprintf(buf, sizeof buf, "\"%016zx-%zx\"", std::hash<std::string_view>{}(body), body.size());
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
