// qelmarn-web: the live file catalogue for a web browser, read-only, served
// while the BBS runs (as a network station) or while it is down
// (single-user).
//
//   qelmarn-web [--listen HOST:PORT] [--mode D|M] [--areas FILE]
//               [--title TEXT] [--workers N] [--max-connections N]
//               [--timeout SECONDS] [--access-log FILE|-] FILEBLOCK
//
// Defaults 127.0.0.1:8080, mode M, a worker for each processor, 128
// connections, 30 seconds. HOST is a name or an address; it is resolved and
// listened on before the catalogue is opened. FILEBLOCK is the host path of
// the fileblock without extension.
//
// This process listens, starts the workers and watches them: each worker is
// a process of its own on the listening sockets this process made (one per
// address, shared by all; a worker takes newcomers while it holds fewer
// than its share of the open connections), serving with its own engine
// state; in network mode each opens the fileblock as a
// station of its own, in single-user mode they share this process's open
// (made before they start; nobody writes the catalogue then). The word
// index of the search is made by the first worker alone and shared with
// the others as an image in memory (web/index_share.h). A worker that dies
// is started again; the listening sockets stay open meanwhile, so the
// connections that arrive then wait for the other workers, none lost. Once
// every worker has its catalogue it prints
// "listening on http://HOST:PORT/" (the port it got when 0 was asked). The
// opens wait out another station's open lock with the patience of every
// tool (catalogue::OpenFileBlockPatiently).
// SIGTERM, SIGINT and SIGHUP end it: the workers are told, each ends a wait
// for another station at once, finishes the requests begun, releases its
// read lock and closes its fileblock; exit 0. A fileblock that does not
// open, or an address that does not resolve or cannot be listened on,
// exits 1 with the failure on stderr; bad usage exits 2.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/export/areas.h"
#include "isam/isam.h"
#include "platform/base/cp437.h"
#include "platform/base/signals.h"
#include "cli/cli.h"
#include "cli/fileblock_arg.h"
#include "cli/options.h"
#include "web/catalogue.h"
#include "web/index_share.h"
#include "web/server.h"

namespace {

using namespace qelmarn;

const cli::Command kWeb = {
    "qelmarn-web",
    "Usage: qelmarn-web [--listen HOST:PORT] [--mode D|M] [--areas FILE]\n"
    "                   [--title TEXT] [--workers N] [--max-connections N]\n"
    "                   [--timeout SECONDS] [--access-log FILE|-] FILEBLOCK\n"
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
    "  --listen HOST:PORT     the address to listen on (default 127.0.0.1:8080);\n"
    "                         HOST is a host name (localhost:8080, every address\n"
    "                         it has), an IPv4 address or an IPv6 address in\n"
    "                         brackets ([::1]:8080); port 0 takes any free port\n"
    "  --mode D|M             D single-user (nobody else uses the catalogue),\n"
    "                         M as a network station beside the BBS (default)\n"
    "  --areas FILE           the names of the areas: lines N<TAB>name (UTF-8;\n"
    "                         empty lines and lines starting with # ignored)\n"
    "  --title TEXT           the title on every page (default File catalogue)\n"
    "  --workers N            worker processes, 1..256 (default one for each\n"
    "                         processor; in mode M each is a station)\n"
    "  --max-connections N    open connections at once, 1..4096 (default 128)\n"
    "  --timeout SECONDS      a connection without progress is closed after\n"
    "                         this long, 1..3600 (default 30); the request line\n"
    "                         and headers must all arrive within 10 seconds\n"
    "                         (or the timeout, when shorter)\n"
    "  --access-log FILE|-    a line per request in the common log format,\n"
    "                         appended to FILE or written to standard output\n"
    "                         (-); off by default\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "Exit status: 0 ended by a signal, 1 the catalogue did not open or the\n"
    "address does not resolve or cannot be listened on, 2 bad usage.\n"};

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

unsigned Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

struct Setup {
  bool network = true;
  std::string base;
  const char* fileblock = nullptr;
  web::ServerLimits limits;
  web::Listeners listeners;
  web::ConnectionTally* tally = nullptr;
  web::Catalogue* shared = nullptr;  // single-user: this process's open
  int readyFd = -1;                  // a worker writes a byte once it serves
  const web::AccessLog* accessLog = nullptr;  // shared by the workers
  web::IndexShare* indexShare = nullptr;      // the word index, made by worker 0
};

// The worker's side of the fork: never returns.
[[noreturn]] void RunWorker(Setup& s, unsigned index, pid_t parent) {
  platform::RenewTerminationWakeAfterFork();
  // A worker ends with the process that started it, however that ended.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) platform::RequestTermination(SIGTERM);
  web::Catalogue own;
  web::Catalogue* cat = s.shared;
  if (!cat) {
    switch (own.Open(s.base, s.network)) {
      case web::Catalogue::Opened::kOk: break;
      case web::Catalogue::Opened::kTerminated: _exit(0);  // ended while it waited for another station
      case web::Catalogue::Opened::kFailed:
        cli::ReportOpenFailure(kWeb, isam::IsamError, s.fileblock, s.network);
        _exit(1);
    }
    cat = &own;
  }
  // The word index of the search is made once the worker serves, by the
  // first worker; the others take up what it publishes.
  cat->StartIndexing(s.indexShare, index == 0);
  char ready = 'R';
  ssize_t n = write(s.readyFd, &ready, 1);
  (void)n;
  close(s.readyFd);
  std::string error;
  int code = 0;
  if (!web::ServeWorker(*cat, s.limits, s.listeners.fds, s.tally, index, &error, s.accessLog)) {
    cli::ReportFailure(kWeb, error);
    code = 1;
  }
  if (cat == &own) {
    own.Close();
    if (!isam::IsamSuccess) {
      cli::ReportIsamFailure(kWeb, isam::IsamError, cli::FailurePath(s.fileblock, isam::IsamError));
      code = 1;
    }
  }
  // The fileblock of a single-user open is this process's parent's to close.
  _exit(code);
}

pid_t StartWorker(Setup& s, unsigned index) {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) RunWorker(s, index, parent);
  return pid;
}

// Waits for a byte from each of count workers just started. False when one
// ended first (it said why) or a termination signal came.
bool AwaitReady(int readFd, const std::vector<pid_t>& pids, unsigned count) {
  unsigned got = 0;
  while (got < count) {
    if (platform::TerminationRequested()) return false;
    pollfd p{readFd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char b[64];
      ssize_t n = read(readFd, b, sizeof b);
      if (n > 0) got += static_cast<unsigned>(n);
    }
    for (pid_t pid : pids) {
      int st = 0;
      if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) return false;
    }
  }
  return true;
}

// Tells every worker to end and waits for them; true when each ended well.
bool StopWorkers(std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (pid > 0) kill(pid, SIGTERM);
  }
  bool ok = true;
  for (pid_t& pid : pids) {
    if (pid <= 0) continue;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
    pid = -1;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  unsigned workers = 0;
  Setup s;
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
      if (s.fileblock) return cli::ReportBadUsage(kWeb, "more than one FILEBLOCK given");
      s.fileblock = scan.Operand();
    } else if (a == "--listen") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseListen(v, &host, &port)) return cli::ReportBadUsage(kWeb, "--listen needs HOST:PORT");
    } else if (a == "--mode") {
      const char* v = value();
      if (!v || !cli::ParseMode(v, &s.network)) return cli::ReportBadUsage(kWeb, cli::kModeUsage);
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
    } else if (a == "--workers") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseNumber<unsigned>(v, 1, 256, &workers)) return cli::ReportBadUsage(kWeb, "--workers needs 1..256");
    } else if (a == "--max-connections") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseNumber<unsigned>(v, 1, 4096, &s.limits.connections))
        return cli::ReportBadUsage(kWeb, "--max-connections needs 1..4096");
    } else if (a == "--timeout") {
      const char* v = value();
      if (!v) return missing();
      if (!ParseNumber<unsigned>(v, 1, 3600, &s.limits.timeoutSeconds))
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
  if (!s.fileblock || !*s.fileblock) return cli::ReportBadUsage(kWeb, "no FILEBLOCK given");
  if (workers == 0) workers = Processors();

  std::string error;
  // The areas file is read before the fileblock's directory is entered,
  // relative to where the program was started.
  if (!areasFile.empty() && !exporting::ReadAreaNames(areasFile, &site.areaNames, &error)) {
    cli::ReportFailure(kWeb, error);
    return 1;
  }
  web::SetSite(std::move(site));
  if (!cli::EnterFileBlockDirectory(s.fileblock, &s.base, &error)) {
    if (s.base.empty()) return cli::ReportBadUsage(kWeb, error);
    cli::ReportFailure(kWeb, error);
    return 1;
  }
  // Over a file server a page's reads are round trips: the connection
  // thread, which serves every connection of its worker, leaves them all
  // to the engine thread.
  s.limits.quickReads = !cli::OnFileServer(s.fileblock);

  // A termination signal only raises the flag and wakes the waits; the
  // workers are told by this process.
  platform::InstallTerminationSignals();
  // Every connection is a descriptor: as many as the system lets this user
  // have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // The address first: a name that does not resolve or an address in use is
  // reported before the catalogue is touched.
  if (!web::OpenListeners(host, port, &s.listeners, &error)) {
    cli::ReportFailure(kWeb, error);
    return 1;
  }
  web::AccessLog accessLog;
  if (!accessLogPath.empty()) {
    if (!accessLog.Open(accessLogPath, &error)) {
      cli::ReportFailure(kWeb, error);
      return 1;
    }
    s.accessLog = &accessLog;
  }
  s.tally = web::ConnectionTally::Create(workers);
  if (!s.tally) {
    cli::ReportFailure(kWeb, "cannot share the connection count between the workers");
    return 1;
  }
  s.indexShare = web::IndexShare::Create(&error);
  if (!s.indexShare) {
    cli::ReportFailure(kWeb, error);
    return 1;
  }
  web::Catalogue single;
  if (!s.network) {
    switch (single.Open(s.base, false)) {
      case web::Catalogue::Opened::kOk: break;
      case web::Catalogue::Opened::kTerminated: return 0;  // a signal ends the server cleanly, also before it listens
      case web::Catalogue::Opened::kFailed:
        cli::ReportOpenFailure(kWeb, isam::IsamError, s.fileblock, false);
        return 1;
    }
    s.shared = &single;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
    cli::ReportFailure(kWeb, "cannot start the workers");
    return 1;
  }
  s.readyFd = ready[1];

  // The first worker alone, so that a catalogue that does not open is
  // reported once; then the others.
  std::vector<pid_t> pids(workers, -1);
  bool started = (pids[0] = StartWorker(s, 0)) > 0 && AwaitReady(ready[0], {pids[0]}, 1);
  for (unsigned w = 1; started && w < workers; ++w) started = (pids[w] = StartWorker(s, w)) > 0;
  if (started) started = AwaitReady(ready[0], pids, workers - 1);
  if (!started) {
    bool signalled = platform::TerminationRequested();
    StopWorkers(pids);
    if (s.shared) single.Close();
    if (!signalled) return 1;
    return 0;
  }
  bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%u/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
              static_cast<unsigned>(s.listeners.port));
  std::fflush(stdout);

  // A worker that dies is started again; its connections are gone, the
  // other workers go on and take the newcomers.
  int code = 0;
  while (!platform::TerminationRequested()) {
    pollfd wake{platform::TerminationWakeFd(), POLLIN, 0};
    poll(&wake, 1, 200);
    char b[64];
    while (read(ready[0], b, sizeof b) > 0) {
    }
    int st = 0;
    pid_t pid;
    while (!platform::TerminationRequested() && (pid = waitpid(-1, &st, WNOHANG)) > 0) {
      for (unsigned w = 0; w < workers; ++w) {
        if (pids[w] != pid) continue;
        s.tally->Forget(w);
        pids[w] = -1;
        if (WIFEXITED(st) && WEXITSTATUS(st) == 1) {
          // Its catalogue failed: the server cannot go on as it was.
          code = 1;
          platform::RequestTermination(SIGTERM);
          break;
        }
        std::fprintf(stderr, "qelmarn-web: worker %u ended (%s %d); starting it again\n", w,
                     WIFSIGNALED(st) ? "signal" : "exit", WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
        pids[w] = StartWorker(s, w);
      }
    }
  }
  if (!StopWorkers(pids)) code = 1;
  s.listeners.Close();
  if (s.shared) {
    single.Close();
    if (!isam::IsamSuccess) {
      cli::ReportIsamFailure(kWeb, isam::IsamError, cli::FailurePath(s.fileblock, isam::IsamError));
      return 1;
    }
  }
  return code;
}
