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

}  // namespace qelmarn::platform
