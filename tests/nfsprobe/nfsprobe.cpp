// A remote station for the NFS tests: takes commands on standard input, one
// a line, carries them out through the host file seam and answers each with
// one line on standard output ("ok ...", or "err ERRNO").
//
//   open URL | ro URL | create URL   -> ok HANDLE
//   close H | lock H START LEN | unlock H START LEN | size H | commit H
//   write H POS TEXT | read H POS COUNT -> ok TEXT
//   lost                              -> ok 0|1 (the lease was lost)
//   calls                             -> ok N (server calls so far)
//   hold                              -> waits without a call until stdin ends
//
// The termination signals are those of the program: a SIGTERM during a call
// to a server that does not answer ends the wait and the probe.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/files/hostfs.h"
#include "platform/nfs/nfsfs.h"
#include "platform/base/signals.h"

using namespace qelmarn::platform;

int main() {
  InstallTerminationSignals();
  HostFileSystem* fs = CurrentHostFileSystem();
  std::string line;
  while (std::getline(std::cin, line)) {
    HandleTerminationIfRequested();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int e = 0;
    std::string answer;
    if (cmd == "open" || cmd == "ro" || cmd == "create") {
      std::string url;
      in >> url;
      int fd = -1;
      e = cmd == "create" ? fs->Create(url, &fd) : fs->Open(url, cmd == "ro", &fd);
      answer = std::to_string(fd);
    } else if (cmd == "close") {
      int fd = -1;
      in >> fd;
      e = fs->Close(fd);
    } else if (cmd == "lock" || cmd == "unlock") {
      int fd = -1;
      long long start = 0, len = 0;
      in >> fd >> start >> len;
      e = cmd == "lock" ? fs->Lock(fd, start, len) : fs->Unlock(fd, start, len);
    } else if (cmd == "size") {
      int fd = -1;
      in >> fd;
      int64_t size = 0;
      e = fs->Size(fd, &size);
      answer = std::to_string(size);
    } else if (cmd == "commit") {
      int fd = -1;
      in >> fd;
      e = fs->Commit(fd);
    } else if (cmd == "write") {
      int fd = -1;
      long long pos = 0;
      std::string text;
      in >> fd >> pos >> text;
      size_t done = 0;
      e = fs->WriteAt(fd, text.data(), text.size(), pos, &done);
    } else if (cmd == "read") {
      int fd = -1;
      long long pos = 0;
      size_t count = 0;
      in >> fd >> pos >> count;
      if (count > (1u << 20)) count = 1u << 20;
      std::string buf(count, '\0');
      size_t done = 0;
      e = fs->ReadAt(fd, buf.data(), count, pos, &done);
      buf.resize(done);
      answer = buf;
    } else if (cmd == "lost") {
      answer = std::to_string(nfsfs::LeaseLost() ? 1 : 0);
    } else if (cmd == "calls") {
      answer = std::to_string(nfsfs::ServerCalls());
    } else if (cmd == "hold") {
      std::cout << "ok holding" << std::endl;
      while (std::getline(std::cin, line)) {
      }
      break;
    } else {
      e = EINVAL;
    }
    HandleTerminationIfRequested();
    if (e) std::cout << "err " << e << std::endl;
    else if (answer.empty()) std::cout << "ok" << std::endl;
    else std::cout << "ok " << answer << std::endl;
  }
  return 0;
}
