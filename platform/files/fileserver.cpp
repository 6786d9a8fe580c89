// The file server facade: forwards to the NFS file system and its client.
#include "platform/files/fileserver.h"

#include "platform/nfs/nfs4client.h"
#include "platform/nfs/nfsfs.h"

namespace qelmarn::platform {

// Answers questions about file servers by passing each one on: paths, URLs, lost locks and waiting
// for a server go to nfsfs, while the wait observer, grace period and last trouble go to nfs4. No
// state is kept here, so an observer set through it lives in nfs4.
bool IsFileServerPath(const std::string& hostPath) { return nfsfs::IsNfsPath(hostPath); }

bool ParseFileServerUrl(const std::string& url, std::string* server, int* port, std::string* path) {
  return nfsfs::ParseUrl(url, server, port, path);
}

bool FileServerLocksLost() { return nfsfs::LeaseLost(); }

ServerWaitObserver SetServerWaitObserver(ServerWaitObserver observer) {
  return nfs4::SetCallWaitObserver(observer);
}

bool FileServerInGrace() { return nfs4::CallWaitIsGrace(); }

void SettleFileServerLocks() { nfsfs::SettleLocks(); }

int WaitForFileServer(const std::string& hostPath) {
  if (!nfsfs::IsNfsPath(hostPath)) return 0;
  return nfsfs::WaitForServer(hostPath);
}

std::string FileServerTrouble() { return nfs4::LastServerTrouble(); }

}  // namespace qelmarn::platform
