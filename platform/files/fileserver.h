// The file server behind nfs:// host paths, as the layers above the file
// services see it: whether a path names a folder on a server, whether a
// server has lost this station's locks, and the observer of calls that a
// server keeps waiting. The NFS client itself stays private to the file
// services; everything above asks here.
#pragma once

#include <cstdint>
#include <string>

namespace qelmarn::platform {

// True for a host path of the form nfs://SERVER[:PORT]/EXPORT/PATH.
bool IsFileServerPath(const std::string& hostPath);
// Splits such a URL; *path gets the absolute path on the server ("/" at
// least). False for anything else.
bool ParseFileServerUrl(const std::string& url, std::string* server, int* port, std::string* path);

// True when a file server lost its lease while files were open on it: their
// locks are gone and their calls fail until they are closed and opened again.
bool FileServerLocksLost();

// Called about every quarter of a second, once a call has waited a second for
// a server that does not answer, with the time waited; ended is true once
// when the wait is over. Returning false gives the call up at once (it fails
// as a drive that is not ready). Returns the previous observer.
using ServerWaitObserver = bool (*)(int32_t waitedMs, bool ended);
ServerWaitObserver SetServerWaitObserver(ServerWaitObserver observer);
// True while the wait being observed is a restarted server's grace period
// (the server answers, but refuses opens until it is over).
bool FileServerInGrace();

// Gives back every lock whose request got no answer and that the server may
// have granted all the same (a wait given up with Esc or ended by a
// termination signal): run before the program waits for its operator, so
// that such a lock keeps no station out meanwhile.
void SettleFileServerLocks();

// Waits until the file server of an nfs:// host path answers, shown and
// given up (Esc, a termination signal) as a call's wait is: 0, or an errno
// (ETIMEDOUT when given up, EHOSTUNREACH for a host name that is not known).
// 0 at once for a path on the local disk.
int WaitForFileServer(const std::string& hostPath);

// What kept the latest failed call from its file server, naming the server
// ("the host name fs1 is not known ..."); "" when no call failed so since
// the last that reached its server.
std::string FileServerTrouble();

}  // namespace qelmarn::platform
