#include "web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

namespace qelmarn::web {

namespace {

MHD_Result CollectParam(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
  auto* params = static_cast<Params*>(cls);
  std::optional<std::string> v;
  if (value) v = std::string(value, valueSize);
  params->emplace_back(std::string(key, keySize), std::move(v));
  return MHD_YES;
}

// A body made while it is sent: the parts of the reply's stream, handed to
// the library as it asks for them.
struct Streaming {
  std::function<StreamStep(std::string*)> next;
  std::string part;
  size_t sent = 0;
  bool end = false;
};

ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max) {
  auto* st = static_cast<Streaming*>(cls);
  while (st->sent == st->part.size()) {
    if (st->end) return MHD_CONTENT_READER_END_OF_STREAM;
    st->part.clear();
    st->sent = 0;
    StreamStep step = st->next(&st->part);
    // A walk that failed midway ends the transfer without its last chunk,
    // so that the client sees the download was cut short.
    if (step == StreamStep::kFailed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (step == StreamStep::kEnd) st->end = true;
  }
  size_t n = std::min(max, st->part.size() - st->sent);
  std::memcpy(buf, st->part.data() + st->sent, n);
  st->sent += n;
  return static_cast<ssize_t>(n);
}

void StreamFree(void* cls) { delete static_cast<Streaming*>(cls); }

MHD_Result AddHeader(MHD_Response* r, const char* name, const std::string& value) {
  return MHD_add_response_header(r, name, value.c_str());
}

// The client's address as text, "-" when the daemon does not tell.
std::string ClientAddress(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  }
  return text;
}

MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* version,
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
  Params params;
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
    MHD_get_connection_values_n(conn, MHD_GET_ARGUMENT_KIND, CollectParam, &params);
    reply = Route(server->catalogue(), method, url, params);
  }
  *state = &answered;

  std::string etag;
  bool notModified = false;
  if (reply.status == 200 && !reply.stream) {
    etag = EtagOf(reply.body);
    const char* inm = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    notModified = inm && EtagMatches(inm, etag);
  }
  MHD_Response* r = nullptr;
  if (reply.stream) {
    auto* st = new Streaming{std::move(reply.stream), {}, 0, false};
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &StreamRead, st, &StreamFree);
    if (!r) delete st;
  } else {
    r = notModified ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                    : MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!r) return MHD_NO;
  if (!notModified) AddHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  if (!etag.empty()) AddHeader(r, MHD_HTTP_HEADER_ETAG, etag);
  // The catalogue changes under the pages: a browser asks again every time
  // and the ETag saves the body when nothing changed.
  AddHeader(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  AddHeader(r, "Content-Security-Policy", kContentSecurityPolicy);
  AddHeader(r, "X-Content-Type-Options", "nosniff");
  AddHeader(r, "Referrer-Policy", "no-referrer");
  AddHeader(r, "X-Frame-Options", "DENY");
  if (reply.allowHeader) AddHeader(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  if (!reply.attachment.empty()) {
    AddHeader(r, MHD_HTTP_HEADER_CONTENT_DISPOSITION, "attachment; filename=\"" + reply.attachment + "\"");
  }
  if (reply.retryAfter) AddHeader(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  const int status = notModified ? MHD_HTTP_NOT_MODIFIED : reply.status;
  MHD_Result ok = MHD_queue_response(conn, status, r);
  MHD_destroy_response(r);
  if (const AccessLog* log = server->accessLog()) {
    const size_t bytes = notModified || std::string_view(method) == "HEAD" ? 0 : reply.body.size();
    log->Write(CommonLogLine(ClientAddress(conn), std::time(nullptr), method, RequestTarget(url, params),
                             version ? version : "-", status, bytes));
  }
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
