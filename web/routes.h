// The routes of qelmarn-web: the pages and the JSON API, answered from the
// catalogue. Every answer is built under one hold of the fileblock's read
// lock and carries a Content-Security-Policy that allows no script at all;
// the daemon (server.h) adds the ETag and the headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/catalogue.h"
#include "web/query.h"
#include "web/render.h"

namespace qelmarn::web {

// One answer before it becomes an HTTP response.
struct Reply {
  int status = 200;
  std::string type;  // Content-Type
  std::string body;
  bool allowHeader = false;  // 405: say which methods there are
  bool retryAfter = false;   // 503: a lock outlasted the patience
  // A body made while it is sent (a download): each call appends the next
  // part; body is then empty and no ETag is given. The daemon calls it
  // where it calls Route, one part after the other as the client takes
  // them, between the other requests.
  std::function<StreamStep(std::string* part)> stream;
  std::string attachment;  // Content-Disposition: attachment with this file name
};

// Routes a GET or HEAD request (path already percent-decoded by the HTTP
// library, parameters decoded and in the order sent).
Reply Route(Catalogue& cat, std::string_view method, std::string_view path, const Params& params);

// Whether Route answers this request without the catalogue (the stylesheet,
// a method not served): the daemon answers it at once, never behind a
// request that waits for a lock.
bool AnsweredWithoutCatalogue(std::string_view method, std::string_view path);

// The 503 (with Retry-After) of a request to path while another station
// holds the catalogue's locks: what Route answers when its wait outlasts
// the patience, for the requests queued behind that wait.
Reply BusyReply(std::string_view path);

// A strong ETag of a body.
std::string EtagOf(std::string_view body);
// Whether an If-None-Match header value names this ETag (or is "*").
bool EtagMatches(std::string_view ifNoneMatch, std::string_view etag);


}  // namespace qelmarn::web
