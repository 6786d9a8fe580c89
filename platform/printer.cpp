// The printer device: a file, lpr, or a command of the operator's.
#include "platform/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cp437.h"
#include "platform/signals.h"

extern char** environ;

namespace qelmarn::platform {

namespace {

// Starts argv with its standard input reading from a new pipe; returns the
// pipe's write end, or -1.
int StartPipe(const char* const* argv, bool searchPath, pid_t* child) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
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
    return -1;
  }
  // Written without blocking: a command that stops reading must not hold
  // the program beyond a termination signal (see WaitUntilReady).
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  return p[1];
}

// Waits until fd reports events, or a termination signal arrives (false).
bool WaitUntilReady(int fd, short events) {
  for (;;) {
    if (TerminationRequested()) return false;
    pollfd fds[2] = {{fd, events, 0}, {TerminationWakeFd(), POLLIN, 0}};
    int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[0].revents) return !TerminationRequested();
  }
}

}  // namespace

Printer::~Printer() {
  if (fd_ >= 0 || child_ > 0) Close();
}

void Printer::Open() {
  error_ = false;
  const char* enc = std::getenv("QELMARN_PRN_ENCODING");
  raw_ = enc && std::strcmp(enc, "cp437") == 0;
  // A command that goes away early must show as a write error, not end us.
  signal(SIGPIPE, SIG_IGN);
  const char* prn = std::getenv("QELMARN_PRN");
  if (!prn || !*prn) {
    const char* argv[] = {"lpr", nullptr};
    fd_ = StartPipe(argv, true, &child_);
  } else if (prn[0] == '|') {
    const char* argv[] = {"/bin/sh", "-c", prn + 1, nullptr};
    fd_ = StartPipe(argv, false, &child_);
  } else {
    do {
      fd_ = open(prn, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) error_ = true;
}

void Printer::WriteAll(const std::string& bytes) {
  if (fd_ < 0) {
    error_ = true;
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && WaitUntilReady(fd_, POLLOUT)) continue;
    if (w <= 0) {
      error_ = true;
      return;
    }
    done += static_cast<size_t>(w);
  }
}

void Printer::WriteLine(std::string_view text) {
  std::string line = raw_ ? std::string(text) : Cp437ToUtf8(text);
  line += "\r\n";
  WriteAll(line);
}

bool Printer::TakeError() {
  bool e = error_;
  error_ = false;
  return e;
}

bool Printer::Close() {
  bool ok = true;
  if (fd_ >= 0) {
    if (close(fd_) != 0 && errno != EINTR) ok = false;
    fd_ = -1;
  }
  if (child_ > 0) {
    // The command's end, unless a termination signal comes first: then it
    // is left to finish on its own, reading the end of its input.
    int status = 0;
    pid_t r = -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child_, 0));
    if (pidfd >= 0) {
      while (WaitUntilReady(pidfd, POLLIN) && (r = waitpid(child_, &status, WNOHANG)) == 0) {
      }
      close(pidfd);
    } else {
      do {
        r = waitpid(child_, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r != child_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    child_ = -1;
  }
  if (!ok) error_ = true;
  return ok;
}

}  // namespace qelmarn::platform
