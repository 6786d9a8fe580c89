#include "web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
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
// No script of any kind, no frames, nothing from elsewhere: the stylesheet
// and the forms of this server alone.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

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
  std::string h = rq.order == Order::kName ? "Files by name" : "Files by area";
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

// The newest files. Parameters: limit, and after=CURSOR from the Next link
// ("dDAY." and the name-order cursor of the last file shown).
Reply PageNewest(Catalogue& cat, const Params& params) {
  int limit = kDefaultLimit;
  std::optional<Catalogue::NewestPosition> older;
  std::set<std::string> seen;
  for (const auto& [name, value] : params) {
    std::string_view v = value ? std::string_view(*value) : std::string_view();
    if (!seen.insert(name).second) return PageError(400, "Parameter " + name + " given twice.");
    if (name == "limit") {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || limit < 1 || limit > kMaxLimit) {
        return PageError(400, "Bad limit: a number from 1 to " + std::to_string(kMaxLimit) + ".");
      }
    } else if (name == "after") {
      // "dDAY." and the name-order cursor of the last file shown.
      size_t dot = v.find('.');
      Catalogue::NewestPosition pos;
      Cursor c;
      bool ok = v.size() > 1 && v[0] == 'd' && dot != std::string_view::npos;
      if (ok) {
        auto [p, ec] = std::from_chars(v.data() + 1, v.data() + dot, pos.date);
        ok = ec == std::errc() && p == v.data() + dot && pos.date != catalogue::kNoDate &&
             DecodeCursor(v.substr(dot + 1), Order::kName, &c) && !c.end;
      }
      if (!ok) return PageError(400, "Bad after: not a cursor of this list.");
      pos.ref = c.ref;
      pos.key = c.key;
      older = pos;
    } else {
      return PageError(400, "Unknown parameter " + name + ".");
    }
  }
  ListResult r = cat.Newest(limit, older);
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
    p.links.next = "/new?" + (lim.empty() ? "" : lim + "&") + "after=d" + std::to_string(last.record->FileDate()) +
                   "." + EncodeCursor(Order::kName, last.ref, last.key);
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
  if (api) return ApiError(404, "no such path");
  if (path == "/" || path == "/files") return PageFiles(cat, params);
  if (path.starts_with("/file/")) return PageFile(cat, path.substr(6), params);
  if (path == "/status") return PageStatus(cat, params);
  if (path == "/new") return PageNewest(cat, params);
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

namespace {

MHD_Result CollectParam(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
  auto* params = static_cast<Params*>(cls);
  std::optional<std::string> v;
  if (value) v = std::string(value, valueSize);
  params->emplace_back(std::string(key, keySize), std::move(v));
  return MHD_YES;
}

MHD_Result AddHeader(MHD_Response* r, const char* name, const std::string& value) {
  return MHD_add_response_header(r, name, value.c_str());
}

MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** state) {
  auto* server = static_cast<Server*>(cls);
  // The first call comes with the headers. No route takes a body: a request
  // that announces one is answered at once (the library then closes the
  // connection without reading the body); the others are answered on the
  // next call, once the request is complete, so that the connection can
  // serve the next request.
  static char answered;
  if (*state == &answered) {
    *uploadSize = 0;  // a body after the answer: dropped
    return MHD_YES;
  }
  Reply reply;
  if (*state == nullptr) {
    *state = server;
    const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* chunked = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (!chunked && (!length || std::string_view(length) == "0")) return MHD_YES;
    reply = Route(server->catalogue(), method, "", {});
    if (reply.status != 405) {
      reply.status = 413;
      reply.type = "text/plain; charset=utf-8";
      reply.body = "No request here takes a body.\n";
    }
  } else {
    Params params;
    MHD_get_connection_values_n(conn, MHD_GET_ARGUMENT_KIND, CollectParam, &params);
    reply = Route(server->catalogue(), method, url, params);
  }
  *state = &answered;

  std::string etag;
  bool notModified = false;
  if (reply.status == 200) {
    etag = EtagOf(reply.body);
    const char* inm = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    notModified = inm && EtagMatches(inm, etag);
  }
  MHD_Response* r = notModified
                        ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                        : MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                          MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  if (!notModified) AddHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  if (!etag.empty()) AddHeader(r, MHD_HTTP_HEADER_ETAG, etag);
  // The catalogue changes under the pages: a browser asks again every time
  // and the ETag saves the body when nothing changed.
  AddHeader(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  AddHeader(r, "Content-Security-Policy", kPolicy);
  AddHeader(r, "X-Content-Type-Options", "nosniff");
  AddHeader(r, "Referrer-Policy", "no-referrer");
  AddHeader(r, "X-Frame-Options", "DENY");
  if (reply.allowHeader) AddHeader(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  if (reply.retryAfter) AddHeader(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  MHD_Result ok = MHD_queue_response(conn, notModified ? MHD_HTTP_NOT_MODIFIED : reply.status, r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

bool Server::Start(const std::string& host, uint16_t port, const ServerLimits& limits, std::string* error) {
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    flags |= MHD_USE_IPv6;
  } else {
    *error = host + ": not an IPv4 or IPv6 address";
    return false;
  }
  MHD_Daemon* d = MHD_start_daemon(
      flags, port, nullptr, nullptr, &Handle, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_CONNECTION_TIMEOUT, limits.timeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory, MHD_OPTION_END);
  if (!d) {
    *error = "cannot listen on " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  daemon_ = d;
  return true;
}

void Server::Stop() {
  if (daemon_) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
  daemon_ = nullptr;
}

}  // namespace qelmarn::web
