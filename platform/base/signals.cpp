// Termination and fatal signal handling.
#include "platform/base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <initializer_list>

namespace qelmarn::platform {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gQuit = 0;
int gWakeRead = -1;
int gWakeWrite = -1;
bool gInstalled = false;
bool gHandling = false;
EmergencyRestore gRestore = nullptr;

int ExitCodeOf(int signo) { return signo > 0 ? 128 + signo : 0; }
void DefaultTermination(int signo) { std::exit(ExitCodeOf(signo)); }
bool Requested() { return gSignal != 0 || gQuit != 0; }
TerminationHandler gHandler = DefaultTermination;

void OnTerminationSignal(int signo) {
  int saved = errno;
  if (gSignal == 0) gSignal = signo;
  if (gWakeWrite >= 0) {
    char b = 1;
    ssize_t r = write(gWakeWrite, &b, 1);  // a full pipe already wakes the wait
    (void)r;
  }
  errno = saved;
}

// Every signal whose default action ends the process, apart from the
// termination signals above and SIGPIPE, which is ignored.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT, SIGQUIT,
                                 SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};

void OnFatalSignal(int signo) {
  if (gRestore) gRestore();
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void InstallTerminationSignals() {
  if (gInstalled) return;
  gInstalled = true;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool TerminationRequested() { return Requested(); }

void RequestTermination(int signo) { OnTerminationSignal(signo); }

void RequestQuit() {
  gQuit = 1;
  if (gWakeWrite >= 0) {
    char b = 1;
    ssize_t r = write(gWakeWrite, &b, 1);
    (void)r;
  }
}
int TerminationSignal() { return gSignal; }
int TerminationWakeFd() { return gWakeRead; }

void RenewTerminationWakeAfterFork() {
  if (!gInstalled) return;
  int fds[2];
  if (gWakeRead >= 0) close(gWakeRead);
  if (gWakeWrite >= 0) close(gWakeWrite);
  gWakeRead = gWakeWrite = -1;
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
}

bool SleepUnlessTerminated(int ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + (ms > 0 ? ms : 0);
  for (;;) {
    if (Requested()) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = deadline - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    if (left <= 0) return true;
    if (gWakeRead >= 0) {
      // The wake-up pipe turns readable with the signal (and stays so: the
      // flag is never lowered again but by tests).
      pollfd fd{gWakeRead, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    } else {
      // No handlers installed: a termination signal ends the process anyway;
      // sleep in short steps for a flag raised by RequestTermination.
      timespec step{0, static_cast<long>(left < 50 ? left : 50) * 1000000L};
      nanosleep(&step, nullptr);
    }
  }
}

TerminationHandler SetTerminationHandler(TerminationHandler h) {
  TerminationHandler old = gHandler;
  gHandler = h ? h : DefaultTermination;
  return old;
}

void HandleTerminationIfRequested() {
  if (!Requested() || gHandling) return;
  gHandling = true;
  struct Done {  // also when the handler throws
    ~Done() { gHandling = false; }
  } done;
  int signo = gSignal;
  gHandler(signo);
  std::exit(ExitCodeOf(signo));
}

void InstallFatalSignals(EmergencyRestore restore) {
  gRestore = restore;
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int s : kFatalSignals) sigaction(s, &sa, nullptr);
}

void ClearTerminationForTest() {
  gSignal = 0;
  gQuit = 0;
  if (gWakeRead >= 0) {
    char buf[64];
    while (read(gWakeRead, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace qelmarn::platform
