// The host file system over NFSv4, for host paths of the form
// nfs://SERVER[:PORT]/EXPORT/PATH (SERVER a name, an IPv4 address or an IPv6
// address in brackets; PORT 2049 when left out). A drive mapped to such a URL
// (QELMARN_DRIVE_C=nfs://fileserver/export/bbs) reaches the server without a
// mount, through nfs4::Client; everything else stays on the local disk.
//
// The default HostFileSystem sends these paths, and the descriptors opened
// from them, here: descriptors of files on a server are numbers above
// kFirstNfsFd, so they never meet a kernel descriptor. A duplicate shares the
// open (and its locks) with the descriptor it came from; the open is closed,
// its locks released, when the last of them is closed.
//
// The calls follow the HostFileSystem's conventions (0 or an errno value). A
// refused lock is EAGAIN; a server that does not answer within the bound of
// one call gives ETIMEDOUT (a drive that is not ready); a lease that was lost
// makes every later call on the files opened before it fail with ENOLCK but
// their unlocks and closes (see LeaseLost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nfs/nfs4client.h"

namespace qelmarn::platform::nfsfs {

constexpr int kFirstNfsFd = 0x40000000;

bool IsNfsPath(const std::string& hostPath);
inline bool IsNfsFd(int fd) { return fd >= kFirstNfsFd; }

// Splits an nfs:// URL. *path gets the absolute path on the server ("/" at
// least), with "." and ".." components resolved. False for anything else.
bool ParseUrl(const std::string& url, std::string* server, int* port, std::string* path);

int Open(const std::string& url, bool readOnly, int* fd);
// Opens files that are about to be opened (Open with the same URL and
// access, in this order) ahead, together (nfs4::Client::OpenTogether): each
// Open of one of them then takes the open made, or the refusal met, without
// a call of its own. ForgetPreparedOpens closes the opens not taken.
void PrepareOpens(const std::vector<std::string>& urls, bool readOnly);
void ForgetPreparedOpens();
int Create(const std::string& url, int* fd);
int Close(int fd);
int ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done);
int WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done);
int Size(int fd, int64_t* size);
int Truncate(int fd, int64_t length);
int Commit(int fd);
int Dup(int fd, int* newFd);
int Delete(const std::string& url);
int Stat(const std::string& url, bool* exists, bool* isDirectory);
int List(const std::string& url, std::vector<std::string>* names);
int Lock(int fd, int64_t start, int64_t length);
int Unlock(int fd, int64_t start, int64_t length);
int TestLock(int fd, int64_t start, int64_t length, bool* held);
// Reads under locks of their own, sent to the server together
// (nfs4::Client::LockedReads).
int LockedReads(int fd, nfs4::LockedRead* items, size_t n);
// Writes of one file sent together (nfs4::Client::Writes).
int Writes(int fd, const nfs4::BlockWrite* items, size_t n);
// Reads of several files read ahead (nfs4::Client::ReadAhead), each run of
// them on one server in one call; items on no open nfs:// file are left out.
struct AheadRead {
  int fd = -1;
  int64_t pos = 0;
  size_t count = 0;
  bool size = false;
};
void ReadAhead(const AheadRead* items, size_t n);
// Reads ahead made by the server in the compound of the next write, right
// after it (nfs4::Client::ReadAheadAfterWrite), when they and that write are
// on one server; otherwise nothing is read ahead.
void ReadAheadAfterWrite(const AheadRead* items, size_t n);

// True when a server connection lost its lease while files were open on it:
// their locks are gone and their calls fail until they are closed and opened
// again (which makes this station a new client of the server).
bool LeaseLost();
// COMPOUND calls sent to every server so far (for benchmarks).
long ServerCalls();
// Settles every client's locks in doubt (nfs4::Client::SettleLocks).
void SettleLocks();
// Waits until the server of an nfs:// URL answers (nfs4::Client::WaitForServer);
// ENOENT for a malformed URL.
int WaitForServer(const std::string& url);
// Waits for every server's answers so far: calls in flight together count
// once (for benchmarks).
long ServerRoundTrips();
// Makes the next open of a file on each server start a new client of it, as
// a program that starts does (a client id of its own, the lease asked for,
// the folders looked up). Files open stay open on the clients they were
// opened with, which live on. For benchmarks of a program's start.
void StartNewClients();

}  // namespace qelmarn::platform::nfsfs
