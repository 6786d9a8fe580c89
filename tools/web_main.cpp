// qelmarn-web: the live file catalogue for a web browser, read-only, served
// while the BBS runs (as a network station) or while it is down
// (single-user).
//
//   qelmarn-web [--listen HOST:PORT] [--mode D|M] [--max-connections N]
//               [--timeout SECONDS] FILEBLOCK
//
// Defaults 127.0.0.1:8080, mode M, 128 connections, 30 seconds. FILEBLOCK is
// the host path of the fileblock without extension. Once it accepts
// connections it prints "listening on http://HOST:PORT/" (the port it got
// when 0 was asked). SIGTERM, SIGINT and SIGHUP end it: the request being
// answered is finished, the read lock released, the fileblock closed, exit
// 0. A fileblock that does not open prints "qelmarn-web: IsamError NNNN" and
// exits 1; an address it cannot listen on exits 1; bad usage exits 2.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "isam/isam.h"
#include "tools/fileblock_arg.h"
#include "tools/web/catalogue.h"
#include "tools/web/server.h"

namespace {

using namespace qelmarn;

constexpr const char* kUsage =
    "usage: qelmarn-web [--listen HOST:PORT] [--mode D|M] [--max-connections N] [--timeout SECONDS] FILEBLOCK\n";

[[noreturn]] void BadUsage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "qelmarn-web: %s\n", why);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

template <typename T>
bool ParseNumber(std::string_view s, T lo, T hi, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && *out >= lo && *out <= hi;
}

// HOST:PORT, with an IPv6 address in brackets ([::1]:8080).
bool ParseListen(std::string_view s, std::string* host, uint16_t* port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  *host = std::string(h);
  return ParseNumber<uint16_t>(s.substr(colon + 1), 0, 65535, port);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  bool network = true;
  web::ServerLimits limits;
  const char* fileblock = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (++i >= argc) BadUsage();
      return argv[i];
    };
    if (a == "--listen") {
      if (!ParseListen(value(), &host, &port)) BadUsage("--listen needs HOST:PORT");
    } else if (a == "--mode") {
      std::string_view m = value();
      if (m == "D" || m == "d") network = false;
      else if (m == "M" || m == "m") network = true;
      else BadUsage("--mode is D or M");
    } else if (a == "--max-connections") {
      if (!ParseNumber<unsigned>(value(), 1, 4096, &limits.connections)) BadUsage("--max-connections needs 1..4096");
    } else if (a == "--timeout") {
      if (!ParseNumber<unsigned>(value(), 1, 3600, &limits.timeoutSeconds)) BadUsage("--timeout needs 1..3600 seconds");
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      BadUsage();
    } else if (fileblock) {
      BadUsage();
    } else {
      fileblock = argv[i];
    }
  }
  if (!fileblock || !*fileblock) BadUsage();

  std::string base, error;
  if (!tools::EnterFileBlockDirectory(fileblock, &base, &error)) {
    std::fprintf(stderr, "qelmarn-web: %s\n", error.c_str());
    return 1;
  }

  // The termination signals are taken by this thread alone, in sigwait
  // below; the server's thread, started with them blocked, never sees one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  web::Catalogue cat;
  if (!cat.Open(base, network)) {
    std::fprintf(stderr, "qelmarn-web: IsamError %d\n", static_cast<int>(IsamError));
    return 1;
  }
  web::Server server(cat);
  if (!server.Start(host, port, limits, &error)) {
    std::fprintf(stderr, "qelmarn-web: %s\n", error.c_str());
    cat.Close();
    return 1;
  }
  bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%u/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
              static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  int signo = 0;
  sigwait(&stop, &signo);
  server.Stop();
  cat.Close();
  return IsamSuccess ? 0 : 1;
}
