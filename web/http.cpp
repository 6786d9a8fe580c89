#include "web/http.h"

#include <cstdio>
#include <ctime>

namespace qelmarn::web {

const char* const kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

namespace {

// The characters of a token (a method, a field name).
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A request target is visible ASCII; a fragment is never sent.
bool IsTargetChar(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

// A field value: visible characters, blanks and bytes above 127.
bool IsValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding (and '+' as a blank in a query). False for a '%' not
// followed by two hex digits.
bool Decode(std::string_view s, bool plusIsBlank, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      *out += ' ';
    } else {
      *out += s[i];
    }
  }
  return true;
}

// The lines of a head: each ends in LF, a CR before it dropped. A CR
// anywhere else is refused.
struct LineReader {
  std::string_view bytes;
  size_t pos = 0;
  // False when no whole line is left; *bad when the line holds a lone CR.
  bool Next(std::string_view* line, bool* bad) {
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    std::string_view l = bytes.substr(pos, lf - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    *bad = l.find('\r') != std::string_view::npos;
    *line = l;
    pos = lf + 1;
    return true;
  }
};

HeadOutcome Refuse(int status, const char* reason) { return HeadOutcome{status, reason}; }

// Whether text, the start of a request line, can still become one: a
// method, a blank, a target, a blank and the beginning of "HTTP/d.d".
bool ViableRequestLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return true;
  if (i == 0 || s[i] != ' ') return false;
  size_t t = ++i;
  while (i < s.size() && IsTargetChar(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return true;
  if (i == t || s[i] != ' ') return false;
  std::string_view v = s.substr(i + 1);
  constexpr std::string_view kShape = "HTTP/0.0";
  if (v.size() > kShape.size()) return false;
  for (size_t k = 0; k < v.size(); ++k) {
    bool digit = kShape[k] == '0';
    if (digit ? !(v[k] >= '0' && v[k] <= '9') : v[k] != kShape[k]) return false;
  }
  return true;
}

// A field line complete so far: a name, a colon right after it, a value.
bool ValidFieldLine(std::string_view line, std::string_view* name, std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return false;  // a blank before the colon too
  }
  for (size_t i = colon + 1; i < line.size(); ++i) {
    if (!IsValueChar(static_cast<unsigned char>(line[i]))) return false;
  }
  *name = line.substr(0, colon);
  *value = Trim(line.substr(colon + 1));
  return true;
}

// A Host value: the characters of a host name, an address in brackets and
// a port.
bool ValidHost(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              std::string_view("-._~!$&'()*+,;=:[]%").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A Content-Length value: one or more lengths separated by commas, all the
// same digits. False for anything else.
bool ParseContentLength(std::string_view v, std::string* digits) {
  size_t i = 0;
  bool any = false;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view one = Trim(v.substr(i, j - i));
    if (one.empty()) return false;
    for (char c : one) {
      if (c < '0' || c > '9') return false;
    }
    while (one.size() > 1 && one.front() == '0') one.remove_prefix(1);
    if (!digits->empty() && *digits != one) return false;
    *digits = std::string(one);
    any = true;
    i = j + 1;
  }
  return any;
}

// The last coding of a Transfer-Encoding list.
std::string_view LastCoding(std::string_view v) {
  size_t comma = v.rfind(',');
  std::string_view last = Trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
  size_t semi = last.find(';');
  return Trim(semi == std::string_view::npos ? last : last.substr(0, semi));
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    if (EqualsNoCase(Trim(list.substr(i, j - i)), token)) return true;
    i = j + 1;
  }
  return false;
}

bool ParseQuery(std::string_view q, Params* params) {
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!Decode(pair.substr(0, eq), true, &name)) return false;
    if (eq == std::string_view::npos) {
      params->emplace_back(std::move(name), std::nullopt);
    } else {
      if (!Decode(pair.substr(eq + 1), true, &value)) return false;
      params->emplace_back(std::move(name), std::move(value));
    }
  }
  return true;
}

}  // namespace

HeadOutcome ParseRequestHead(std::string_view bytes, size_t limit, RequestHead* head) {
  // Blank lines before a request are passed over.
  size_t start = 0;
  while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) {
    if (bytes[start] == '\r' && start + 1 < bytes.size() && bytes[start + 1] != '\n') {
      return Refuse(400, "a line break that is not one");
    }
    ++start;
  }
  std::string_view rest = bytes.substr(start);
  LineReader lines{rest};
  std::string_view requestLine;
  bool bad = false;
  if (!lines.Next(&requestLine, &bad)) {
    std::string_view partial = rest;
    if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
    if (partial.find('\r') != std::string_view::npos) return Refuse(400, "a line break that is not one");
    if (!ViableRequestLine(partial)) return Refuse(400, "not an HTTP request");
    if (rest.size() > limit) return Refuse(414, "the request line is too long");
    return HeadOutcome{};
  }
  if (bad || !ViableRequestLine(requestLine)) return Refuse(400, "not an HTTP request");
  if (requestLine.size() > limit) return Refuse(414, "the request line is too long");
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.size() - sp2 - 1 != 8) return Refuse(400, "not an HTTP request");
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);

  // The fields, each checked as soon as its line is complete.
  std::string_view line;
  bool complete = false;
  int hosts = 0;
  std::string length;
  bool lengthSeen = false, badLength = false;
  std::optional<std::string> transfer, connection, ifNoneMatch;
  std::string_view hostValue;
  while (lines.Next(&line, &bad)) {
    if (bad) return Refuse(400, "a line break that is not one");
    if (line.empty()) {
      complete = true;
      break;
    }
    if (IsBlank(line.front())) return Refuse(400, "a folded header line");
    std::string_view name, value;
    if (!ValidFieldLine(line, &name, &value)) return Refuse(400, "a malformed header line");
    if (EqualsNoCase(name, "host")) {
      ++hosts;
      hostValue = value;
    } else if (EqualsNoCase(name, "content-length")) {
      lengthSeen = true;
      if (!ParseContentLength(value, &length)) badLength = true;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      transfer = transfer ? *transfer + ", " + std::string(value) : std::string(value);
    } else if (EqualsNoCase(name, "connection")) {
      connection = connection ? *connection + ", " + std::string(value) : std::string(value);
    } else if (EqualsNoCase(name, "if-none-match")) {
      ifNoneMatch = ifNoneMatch ? *ifNoneMatch + ", " + std::string(value) : std::string(value);
    }
  }
  const size_t headLength = start + lines.pos;
  if (!complete) {
    if (rest.size() > limit) return Refuse(431, "the header fields are too large");
    return HeadOutcome{};
  }
  if (headLength - start > limit) return Refuse(431, "the header fields are too large");

  // The whole head is here.
  if (version[5] != '1') return Refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version[7] == '0' || version[7] == '1') return Refuse(400, "not an HTTP request");
    // A later minor version is answered as 1.1.
  }
  const int minor = version == "HTTP/1.0" ? 0 : 1;
  if (hosts > 1) return Refuse(400, "more than one Host field");
  if (minor == 1 && hosts == 0) return Refuse(400, "no Host field");
  if (!ValidHost(hostValue)) return Refuse(400, "a malformed Host field");
  if (badLength) return Refuse(400, "a malformed or repeated Content-Length");
  if (transfer) {
    // The body's length cannot be known from both; a coding other than
    // chunked last leaves it unknown; HTTP/1.0 has no transfer codings.
    if (lengthSeen) return Refuse(400, "both Transfer-Encoding and Content-Length");
    if (minor == 0) return Refuse(400, "Transfer-Encoding in HTTP/1.0");
    if (!EqualsNoCase(LastCoding(*transfer), "chunked")) return Refuse(400, "a body of unknown length");
  }

  // The target: a path and a query, or the absolute form of it.
  std::string_view pathAndQuery = target;
  if (target.size() > 7 && (EqualsNoCase(target.substr(0, 7), "http://") ||
                            (target.size() > 8 && EqualsNoCase(target.substr(0, 8), "https://")))) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    if (slash == authority) return Refuse(400, "a target without a host");
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!pathAndQuery.empty() && pathAndQuery.front() == '?') {
      return Refuse(400, "a target without a path");
    }
  } else if (target.front() != '/') {
    if (target == "*") return Refuse(400, "no request here is for the server as a whole");
    return Refuse(400, "a target that is not a path");
  }
  size_t q = pathAndQuery.find('?');
  RequestHead h;
  if (!Decode(pathAndQuery.substr(0, q), false, &h.path)) return Refuse(400, "a malformed escape in the path");
  if (q != std::string_view::npos && !ParseQuery(pathAndQuery.substr(q + 1), &h.params)) {
    return Refuse(400, "a malformed escape in the query");
  }
  if (h.path.find('\0') != std::string::npos) return Refuse(404, "no such path");
  h.method = std::string(method);
  h.minorVersion = minor;
  h.keepAlive = minor == 1 ? !(connection && HasToken(*connection, "close"))
                           : connection && HasToken(*connection, "keep-alive");
  h.announcesBody = transfer.has_value() || (lengthSeen && length != "0");
  h.ifNoneMatch = std::move(ifNoneMatch);
  h.length = headLength;
  *head = std::move(h);
  return HeadOutcome{200, ""};
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

namespace {

// The Date header's value for now: formatted once a second by each thread
// that answers, rather than for every answer.
std::string_view DateNow() {
  thread_local std::time_t formatted = -1;
  thread_local char date[64];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted = now;
  }
  return {date, length};
}

}  // namespace

std::string AnswerHead(const Answer& a, size_t bodyLength) {
  std::string h;
  h.reserve(512);
  h += "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += ReasonPhrase(a.status);
  h += "\r\nDate: ";
  h += DateNow();
  h += "\r\n";
  if (a.status != 304) {
    if (!a.type.empty()) {
      h += "Content-Type: ";
      h += a.type;
      h += "\r\n";
    }
    if (a.chunked) {
      h += "Transfer-Encoding: chunked\r\n";
    } else if (!a.unknownLength) {
      h += "Content-Length: ";
      h += std::to_string(bodyLength);
      h += "\r\n";
    }
  }
  if (!a.attachment.empty()) {
    h += "Content-Disposition: attachment; filename=\"";
    h += a.attachment;
    h += "\"\r\n";
  }
  if (!a.etag.empty()) {
    h += "ETag: ";
    h += a.etag;
    h += "\r\n";
  }
  // The catalogue changes under the pages: a browser asks again every time
  // and the ETag saves the body when nothing changed.
  h += "Cache-Control: no-cache\r\n";
  h += "Content-Security-Policy: ";
  h += kContentSecurityPolicy;
  h += "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
  if (a.allowHeader) h += "Allow: GET, HEAD\r\n";
  if (a.retryAfter) h += "Retry-After: 1\r\n";
  if (a.close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

std::string Chunk(std::string_view part) {
  if (part.empty()) return "";
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  std::string c = size;
  c += part;
  c += "\r\n";
  return c;
}

std::string PlainAnswer(int status, std::string_view text, bool close) {
  Answer a;
  a.status = status;
  a.type = "text/plain; charset=utf-8";
  a.close = close;
  a.retryAfter = status == 503;
  std::string body(text);
  body += '\n';
  return AnswerHead(a, body.size()) + body;
}

}  // namespace qelmarn::web
