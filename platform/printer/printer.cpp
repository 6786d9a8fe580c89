// The printer device: a file, lpr, or a command of the operator's.
#include "platform/printer/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/cp437.h"
#include "platform/console/keyboard.h"
#include "platform/base/signals.h"

extern char** environ;

namespace qelmarn::platform {

namespace {

// Starts argv with its standard input reading from a new pipe; returns the
// pipe's write end, or -1 with *spawnError set (posix_spawn's error number).
int StartPipe(const char* const* argv, bool searchPath, pid_t* child, int* spawnError) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *spawnError = errno;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[0], STDIN_FILENO);
  // The printing command must not write over the screen.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // SIGPIPE is ignored here for our own sake; the command gets it back as
  // usual, so that a pipeline of its own ends quietly when it closes early.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int r = searchPath ? posix_spawnp(child, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ)
                     : posix_spawn(child, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(p[0]);
  if (r != 0) {
    close(p[1]);
    *child = -1;
    *spawnError = r;
    return -1;
  }
  // Written without blocking: a command that stops reading must not hold
  // the program beyond a termination signal (see WaitUntilReady).
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  return p[1];
}

enum class WaitEnd { kReady, kKey, kTerminated };

// Waits until fd reports events, or a termination signal arrives, or (with
// keyBreak, on a keyboard that can wake us) a key is waiting.
WaitEnd WaitUntilReady(int fd, short events, bool keyBreak) {
  int keyFd = keyBreak ? KeyboardWakeFd() : -1;
  for (;;) {
    if (TerminationRequested()) return WaitEnd::kTerminated;
    if (keyFd >= 0 && KeyPressed()) return WaitEnd::kKey;
    pollfd fds[3] = {{fd, events, 0}, {TerminationWakeFd(), POLLIN, 0}, {keyFd, POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0 && errno != EINTR) return WaitEnd::kTerminated;
    if (n > 0 && fds[0].revents) return TerminationRequested() ? WaitEnd::kTerminated : WaitEnd::kReady;
    // A terminal that went away: its end reaches the program through the
    // keyboard's own wait, not this one.
    if (n > 0 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL))) keyFd = -1;
  }
}

// Printing commands given up on while they ran; reaped once they end.
std::vector<pid_t>& Abandoned() {
  static std::vector<pid_t> pids;
  return pids;
}

void ReapAbandoned() {
  auto& pids = Abandoned();
  pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
             pids.end());
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Printer::~Printer() {
  if (fd_ >= 0 || child_ > 0) Close();
  if (fd_ >= 0 || child_ > 0) Abandon();
}

void Printer::Fail(const std::string& reason) {
  if (reason_.empty()) reason_ = reason;
  error_ = true;
}

std::string Printer::EndReason(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return "";
    if (code == 127) return "command not found";
    if (code == 126) return "command cannot be run";
    return "command ended with exit code " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "command ended by signal " + std::to_string(WTERMSIG(status));
  return "command ended";
}

void Printer::Open() {
  ReapAbandoned();
  error_ = false;
  interrupted_ = false;
  pending_.clear();
  reason_.clear();
  blocks_ = false;
  const char* enc = std::getenv("QELMARN_PRN_ENCODING");
  raw_ = enc && std::strcmp(enc, "cp437") == 0;
  // A command that goes away early must show as a write error, not end us.
  signal(SIGPIPE, SIG_IGN);
  const char* prn = std::getenv("QELMARN_PRN");
  int spawnError = 0;
  if (!prn || !*prn) {
    const char* argv[] = {"lpr", nullptr};
    childName_ = "lpr";
    fd_ = StartPipe(argv, true, &child_, &spawnError);
  } else if (prn[0] == '|') {
    const char* argv[] = {"/bin/sh", "-c", prn + 1, nullptr};
    childName_ = "/bin/sh";
    fd_ = StartPipe(argv, false, &child_, &spawnError);
  } else {
    do {
      fd_ = open(prn, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) spawnError = errno;
    childName_.clear();
    struct stat st;
    blocks_ = fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  if (fd_ < 0) {
    if (!childName_.empty() && spawnError == ENOENT) Fail(childName_ + " not found");
    else Fail(ErrnoText(spawnError));
  }
}

bool Printer::SendPending() {
  interrupted_ = false;
  if (fd_ < 0) {
    pending_.clear();
    error_ = true;
    return false;
  }
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t w = write(fd_, pending_.data() + done, pending_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      WaitEnd end = WaitUntilReady(fd_, POLLOUT, keyboardBreak_);
      if (end == WaitEnd::kReady) continue;
      if (end == WaitEnd::kKey) {
        pending_.erase(0, done);
        interrupted_ = true;
        return false;
      }
      Fail("interrupted");
      pending_.clear();
      return false;
    }
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      // The command went away; once it has ended, its end says why.
      std::string why = "command stopped reading";
      if (err == EPIPE && child_ > 0) {
        int status = 0;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child_, 0));
        if (pidfd >= 0) {
          pollfd pfd = {pidfd, POLLIN, 0};
          if (poll(&pfd, 1, 1000) > 0 && waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            std::string end = EndReason(status);
            if (!end.empty()) why = end;
          }
          close(pidfd);
        }
      }
      Fail(err == EPIPE ? why : ErrnoText(err));
      pending_.clear();
      return false;
    }
    done += static_cast<size_t>(w);
  }
  pending_.clear();
  return true;
}

void Printer::WriteLine(std::string_view text) {
  // What an earlier line kept goes first; a line that cannot follow it now
  // is kept after it.
  std::string line = raw_ ? std::string(text) : Cp437ToUtf8(text);
  line += "\r\n";
  if (fd_ < 0) {
    error_ = true;
    return;
  }
  pending_ += line;
  constexpr size_t kBlock = 64 * 1024;
  if (!blocks_ || pending_.size() >= kBlock) SendPending();
}

bool Printer::TakeError() {
  bool e = error_;
  error_ = false;
  return e;
}

bool Printer::Close() {
  interrupted_ = false;
  bool ok = true;
  if (fd_ >= 0 && !pending_.empty() && !SendPending()) {
    if (interrupted_) return false;
    ok = false;
  }
  if (fd_ >= 0) {
    if (close(fd_) != 0 && errno != EINTR) {
      Fail(ErrnoText(errno));
      ok = false;
    }
    fd_ = -1;
  }
  if (child_ > 0) {
    // The command's end, unless a termination signal comes first: then it
    // is left to finish on its own, reading the end of its input.
    int status = 0;
    pid_t r = -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child_, 0));
    if (pidfd >= 0) {
      WaitEnd end = WaitEnd::kReady;
      while ((end = WaitUntilReady(pidfd, POLLIN, keyboardBreak_)) == WaitEnd::kReady &&
             (r = waitpid(child_, &status, WNOHANG)) == 0) {
      }
      close(pidfd);
      if (end == WaitEnd::kKey) {
        interrupted_ = true;
        return false;
      }
    } else {
      do {
        r = waitpid(child_, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r == child_) {
      std::string end = EndReason(status);
      if (!end.empty()) {
        Fail(end);
        ok = false;
      }
    } else {
      Abandoned().push_back(child_);
      Fail("interrupted");
      ok = false;
    }
    child_ = -1;
  }
  if (!ok) error_ = true;
  return ok;
}

void Printer::Abandon() {
  interrupted_ = false;
  // Lines kept for a file on disk were printed as far as the operator
  // knows: they go to the file (which takes them without waiting).
  if (blocks_ && fd_ >= 0 && !pending_.empty()) SendPending();
  pending_.clear();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (child_ > 0) {
    Abandoned().push_back(child_);
    child_ = -1;
  }
  ReapAbandoned();
}

}  // namespace qelmarn::platform
