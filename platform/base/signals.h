// Termination signals (SIGINT, SIGTERM, SIGHUP) and fatal ones.
//
// A termination signal only sets a flag and wakes the keyboard wait through a
// pipe. The keyboard sees the flag at its next look (KeyPressed, a key read,
// a timed wait) and runs the termination handler there, outside the signal
// handler, so that the program's own exit path runs: locks released,
// fileblocks closed, the terminal restored by its atexit step.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, and the others
// whose default action ends the process: SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU,
// SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2) run the emergency restore
// (async-signal-safe: it puts the terminal mode back and writes a prepared
// reset string) and then end the process with the signal's default action.
#pragma once

namespace qelmarn::platform {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (with SA_RESTART, so
// file calls are not broken off) and ignores SIGPIPE, so that a printer pipe
// that closes early gives a write error instead of ending the process.
// Repeated calls do nothing.
void InstallTerminationSignals();

// True once a termination signal arrived.
bool TerminationRequested();
// What a termination signal does, for an end the program finds itself (the
// terminal went away): the flag and the wake-up, whatever the signal's
// disposition or mask.
void RequestTermination(int signo);
// The signal number that arrived first, 0 when none.
int TerminationSignal();
// The operator asked to end the program where no question can be shown (the
// terminal is too small for one): the flag and the wake-up of a termination
// signal, so that every wait gives way and the program leaves through its
// exit path, but the end is the program's own: the handler gets 0 and the
// default one ends with exit code 0. TerminationSignal() stays 0.
void RequestQuit();
// The read end of the wake-up pipe (for poll), -1 before installation.
int TerminationWakeFd();
// In a child process just made by fork (one thread): a wake-up pipe of its
// own in place of the one it shares with its parent, so that a signal to one
// process wakes the waits of that process alone; the flag stays as it was.
// Nothing when the handlers were not installed.
void RenewTerminationWakeAfterFork();

// Sleeps ms milliseconds on the monotonic clock unless a termination signal
// arrives: returns false at once when one arrived before or during the
// sleep, true after a sleep in full. For waits that must give way to a
// termination request (the lock waits of the engine).
bool SleepUnlessTerminated(int ms);

// What happens when the program sees the flag. The default handler ends the
// process with std::exit(128 + signal number), or 0 after RequestQuit, which
// runs the atexit chain (the application's exit handler, then the terminal
// restore).
using TerminationHandler = void (*)(int signo);
TerminationHandler SetTerminationHandler(TerminationHandler h);  // returns the previous one

// Runs the termination handler when a termination signal arrived (or a quit
// was asked for). The handler is expected not to return (tests throw from
// it); if it does, the process ends as the default handler ends it. Calls
// made while the handler runs do nothing.
void HandleTerminationIfRequested();

// Fatal signals: the emergency restore must be async-signal-safe.
using EmergencyRestore = void (*)();
void InstallFatalSignals(EmergencyRestore restore);

// For tests that raise a termination signal: lowers the flag again.
void ClearTerminationForTest();

}  // namespace qelmarn::platform
