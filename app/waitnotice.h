// The program's side of waits for another station (isam/lockwait.h) and for
// a file server that does not answer (platform/files/fileserver.h): a wait
// that lasts more than about a second shows a notice on the status line,
// during which Esc gives the wait up; when the wait ends the status line
// comes back as it was. A wait the operator gave up is answered as Y to the
// lock question: the command is abandoned. A call to the server given up
// fails as a drive that is not ready, which the program treats like a lock
// conflict.
#pragma once

#include <string_view>

namespace qelmarn::app {

// The notice shown on the status line while a wait lasts.
extern const std::string_view kWaitNotice;
// The notice shown while a call to the file server waits for its answer.
extern const std::string_view kServerWaitNotice;
// The notice shown while a restarted file server's grace period is waited out.
extern const std::string_view kServerGraceNotice;
// The notice shown while a save log is replayed.
extern const std::string_view kReplayNotice;
// How long a wait runs before its notice shows.
constexpr int kWaitNoticeAfterMs = 1000;

// Installs the observers of the engine's waits, of its save log replays and
// of the file server's calls (once at start-up).
void InstallWaitNotice();

// Whether the operator gave up a wait with Esc since the last call; the
// answer is taken (the next call is false until another wait is given up).
// While a given-up wait is not yet taken, every further wait for another
// station ends at once; a call to the file server is given up only by an Esc
// that comes while it waits.
bool TakeWaitGivenUp();

}  // namespace qelmarn::app
