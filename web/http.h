// The HTTP/1.1 wire of qelmarn-web: the head of a request read strictly
// (request line, header fields, the path and the parameters decoded), and
// the bytes of an answer with the headers every answer carries.
//
// The parser looks at the bytes a connection has received so far, again
// after every read: a head that cannot become a request (a byte that no
// request line starts with, a field name followed by a blank) is refused as
// soon as it arrives, not when the connection's time runs out. No request
// here has a body: one that announces one is refused after its head.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/query.h"

namespace qelmarn::web {

struct RequestHead {
  std::string method;
  std::string path;  // percent-decoded
  Params params;     // the query's name=value pairs, decoded, in the order sent
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
  bool keepAlive = true;
  bool announcesBody = false;  // a Content-Length above 0 or a Transfer-Encoding
  std::optional<std::string> ifNoneMatch;
  size_t length = 0;  // bytes of the head, its blank line included
};

// What the bytes received so far make.
struct HeadOutcome {
  // 0: not complete yet and nothing wrong so far; 200: a whole head in *head;
  // otherwise the status to answer with before the connection is closed
  // (400, 404 for a NUL in the path, 414, 431, 505).
  int status = 0;
  const char* reason = "";  // for the answer's text
};

// Reads the head at the start of bytes. limit bounds the head (request line
// and fields, 414 for a longer request line, 431 for longer fields).
HeadOutcome ParseRequestHead(std::string_view bytes, size_t limit, RequestHead* head);

// The Content-Security-Policy of every answer: no script of any kind, no
// frames, nothing from elsewhere; the stylesheet and the forms of this
// server alone.
extern const char* const kContentSecurityPolicy;

// The reason phrase of a status code.
const char* ReasonPhrase(int status);

// One answer as it goes out.
struct Answer {
  int status = 200;
  std::string type;  // Content-Type; empty for none
  std::string etag;
  bool allowHeader = false;  // 405: GET, HEAD
  bool retryAfter = false;   // 503: try again in a second
  bool close = false;        // Connection: close, and the connection ends after it
  bool headOnly = false;     // HEAD: the length of the body, not the body
  // A body of unknown length: chunked (HTTP/1.1), or ended by the close
  // (HTTP/1.0, close set too). No Content-Length either way.
  bool unknownLength = false;
  bool chunked = false;
  std::string attachment;  // Content-Disposition: attachment; filename="..."
};

// A part of a chunked body as it goes out ("" makes nothing: the last chunk
// is LastChunk()).
std::string Chunk(std::string_view part);
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The status line and headers of an answer with a body of bodyLength bytes,
// its security headers included (a 304 carries no length and no type).
std::string AnswerHead(const Answer& a, size_t bodyLength);

// An answer of the HTTP layer itself: a line of text and the headers.
std::string PlainAnswer(int status, std::string_view text, bool close);

}  // namespace qelmarn::web
