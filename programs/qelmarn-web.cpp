// qelmarn-web: the live file catalogue for a web browser, read-only, served
// while the BBS runs (as a network station) or while it is down
// (single-user).
//
//   qelmarn-web [--listen HOST:PORT] [--mode D|M] [--areas FILE]
//               [--title TEXT] [--max-connections N] [--timeout SECONDS]
//               [--access-log FILE|-] FILEBLOCK
//
// Defaults 127.0.0.1:8080, mode M, 128 connections, 30 seconds. FILEBLOCK is
// the host path of the fileblock without extension. Once it accepts
// connections it prints "listening on http://HOST:PORT/" (the port it got
// when 0 was asked). SIGTERM, SIGINT and SIGHUP end it: a wait for another
// station ends at once, the request being answered is finished, the read
// lock released, the fileblock closed, exit 0. The open waits out another
// station's open lock with the patience of every tool
// (catalogue::OpenFileBlockPatiently). A fileblock that does not open, or an
// address it cannot listen on, exits 1 with the failure on stderr; bad usage
// exits 2.
#include <poll.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue/export/areas.h"
#include "isam/isam.h"
#include "platform/base/cp437.h"
#include "platform/base/signals.h"
#include "cli/cli.h"
#include "cli/fileblock_arg.h"
#include "cli/options.h"
#include "web/catalogue.h"
#include "web/server.h"

namespace {

using namespace qelmarn;

const cli::Command kWeb = {
    "qelmarn-web",
    "Usage: qelmarn-web [--listen HOST:PORT] [--mode D|M] [--areas FILE]\n"
    "                   [--title TEXT] [--max-connections N] [--timeout SECONDS]\n"
    "                   [--access-log FILE|-] FILEBLOCK\n"
    "\n"
    "Serves the file catalogue FILEBLOCK (a host path without extension, for\n"
    "example db/allfiles) read-only to web browsers: the list by name or area,\n"
    "sorted by date, size or downloads, a search by the words of the names,\n"
    "uploaders and descriptions, the areas with their counts, the newest files,\n"
    "a page per file, the counts and downloads of the list as CSV and JSON\n"
    "Lines, and the same as JSON under /api/. Prints \"listening on\n"
    "http://HOST:PORT/\" once it accepts connections; SIGTERM, SIGINT and SIGHUP\n"
    "end it.\n"
    "\n"
    "  --listen HOST:PORT     the address to listen on (default 127.0.0.1:8080;\n"
    "                         an IPv6 address in brackets, [::1]:8080; port 0\n"
    "                         takes any free port)\n"
    "  --mode D|M             D single-user (nobody else uses the catalogue),\n"
    "                         M as a network station beside the BBS (default)\n"
    "  --areas FILE           the names of the areas: lines N<TAB>name (UTF-8;\n"
    "                         empty lines and lines starting with # ignored)\n"
    "  --title TEXT           the title on every page (default File catalogue)\n"
    "  --max-connections N    open connections at once, 1..4096 (default 128)\n"
    "  --timeout SECONDS      an idle connection is closed after this long,\n"
    "                         1..3600 (default 30)\n"
    "  --access-log FILE|-    a line per request in the common log format,\n"
    "                         appended to FILE or written to standard output\n"
    "                         (-); off by default\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "Exit status: 0 ended by a signal, 1 the catalogue did not open or the\n"
    "address cannot be listened on, 2 bad usage.\n"};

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
  web::Site site;
  std::string areasFile;
  std::string accessLogPath;
  cli::OptionScanner scan(kWeb, argc, argv);
  while (scan.Next()) {
    std::string_view a = scan.Arg();
    // The option's value, or null (bad usage) when none follows.
    auto value = [&]() -> const char* { return scan.Value(); };
    auto missing = [&] { return cli::ReportBadUsage(kWeb, std::string(a) + " needs a value"); };
    if (scan.IsOperand()) {
      if (fileblock) return cli::ReportBadUsage(kWeb, "more than one FILEBLOCK given");
      fileblock = scan.Operand();
    } else if (a == "--listen") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseListen(v, &host, &port)) return cli::ReportBadUsage(kWeb, "--listen needs HOST:PORT");
    } else if (a == "--mode") {
      const char* v = value();
      if (!v || !cli::ParseMode(v, &network)) return cli::ReportBadUsage(kWeb, cli::kModeUsage);
    } else if (a == "--areas") {
      const char* v = value();
      if (!v) return missing();
      areasFile = v;
    } else if (a == "--title") {
      const char* v = value();
      if (!v) return missing();
      std::string_view t = v;
      size_t k = 0;
      bool utf8 = !t.empty();
      while (utf8 && k < t.size()) utf8 = platform::DecodeUtf8(t, &k) >= 0;
      if (!utf8) return cli::ReportBadUsage(kWeb, "--title needs text in UTF-8");
      site.title = std::string(t);
    } else if (a == "--max-connections") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseNumber<unsigned>(v, 1, 4096, &limits.connections))
        return cli::ReportBadUsage(kWeb, "--max-connections needs 1..4096");
    } else if (a == "--timeout") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseNumber<unsigned>(v, 1, 3600, &limits.timeoutSeconds))
        return cli::ReportBadUsage(kWeb, "--timeout needs 1..3600 seconds");
    } else if (a == "--access-log") {
      const char* v = value();
      if (!v || !*v) return cli::ReportBadUsage(kWeb, "--access-log needs a file name or -");
      accessLogPath = v;
    } else {
      return scan.Unknown().status();
    }
  }
  if (scan.Outcome().ended()) return scan.Outcome().status();
  if (!fileblock || !*fileblock) return cli::ReportBadUsage(kWeb, "no FILEBLOCK given");

  std::string base, error;
  // The areas file is read before the fileblock's directory is entered,
  // relative to where the program was started.
  if (!areasFile.empty() && !exporting::ReadAreaNames(areasFile, &site.areaNames, &error)) {
    cli::ReportFailure(kWeb, error);
    return 1;
  }
  web::SetSite(std::move(site));
  if (!cli::EnterFileBlockDirectory(fileblock, &base, &error)) {
    if (base.empty()) return cli::ReportBadUsage(kWeb, error);
    cli::ReportFailure(kWeb, error);
    return 1;
  }

  // A termination signal only raises the flag and wakes this thread's wait
  // below; a wait for another station that the server's thread is in at
  // that moment ends at once, so the answer being built is given up quickly.
  platform::InstallTerminationSignals();

  // The open waits for another station's open lock as every tool's does.
  web::Catalogue cat;
  switch (cat.Open(base, network)) {
    case web::Catalogue::Opened::kOk: break;
    case web::Catalogue::Opened::kTerminated: return 0;  // a signal ends the server cleanly, also before it listens
    case web::Catalogue::Opened::kFailed:
      cli::ReportOpenFailure(kWeb, isam::IsamError, fileblock, network);
      return 1;
  }
  web::AccessLog accessLog;
  if (!accessLogPath.empty() && !accessLog.Open(accessLogPath, &error)) {
    cli::ReportFailure(kWeb, error);
    cat.Close();
    return 1;
  }
  web::Server server(cat);
  if (accessLog.IsOpen()) server.SetAccessLog(&accessLog);
  if (!server.Start(host, port, limits, &error)) {
    cli::ReportFailure(kWeb, error);
    cat.Close();
    return 1;
  }
  bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%u/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
              static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  // The word index of the search is made once the server listens.
  cat.StartIndexing();

  while (!platform::TerminationRequested()) {
    pollfd wake{platform::TerminationWakeFd(), POLLIN, 0};
    poll(&wake, 1, wake.fd >= 0 ? -1 : 100);
  }
  server.Stop();
  cat.Close();
  if (!isam::IsamSuccess) {
    cli::ReportIsamFailure(kWeb, isam::IsamError, cli::FailurePath(fileblock, isam::IsamError));
    return 1;
  }
  return 0;
}
