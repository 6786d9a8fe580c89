// The machines of the NFS tests (tests/support/nfs-lab.sh): a file server
// exporting a folder of this test's own over NFSv4, and station machines
// s1, s2, s3, each a network namespace. The lab is built by Up and taken
// down by the destructor, also when the test fails (and by a watcher when
// the test process dies). Every name carries the test process's PID.
#pragma once

#include <string>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {

class NfsLab {
 public:
  NfsLab();
  ~NfsLab();
  NfsLab(const NfsLab&) = delete;
  NfsLab& operator=(const NfsLab&) = delete;

  // "" when the lab can run here, else why not (not root, no namespaces,
  // no server installed): the test then skips with that message.
  static std::string Unavailable();

  // Builds the machines and starts the server with a lease of this many
  // seconds. False with *error on failure.
  bool Up(int leaseSeconds, std::string* error);
  // Puts this test process on a station machine (its later connections
  // leave from there).
  bool Enter(const std::string& machine);

  // The exported folder on the server machine's disk, and a URL of a path in it.
  std::string ExportDir() const { return dir_ + "/export"; }
  std::string Url(const std::string& relative = "") const;
  static std::string ServerAddress() { return "10.81.0.1"; }

  bool Cut(const std::string& machine);
  bool Mend(const std::string& machine);
  bool RestartServer();
  // Stops the server, and starts it with a grace period of this many seconds
  // (its clients' records kept, so it does hold the grace).
  bool RestartServerWithGrace(int graceSeconds);
  bool StopServer();
  bool Delay(const std::string& machine, int ms);
  // The delay on what the machine receives only (the server's replies).
  bool DelayReplies(const std::string& machine, int ms);
  // The machine's plain link again.
  bool Undelay(const std::string& machine);
  int LeaseSeconds() const { return lease_; }

  // The command line that runs argv on a machine ("srv" for the server's).
  std::vector<std::string> On(const std::string& machine, const std::vector<std::string>& argv) const;

 private:
  int Script(const std::vector<std::string>& args, std::string* output = nullptr) const;

  std::string tag_;
  std::string dir_;
  int lease_ = 0;
  bool up_ = false;
};

// The fileblock shared through the file server and the program that reaches
// it from station machine s1.
struct ProgramOverNfs {
  Catalogue cat;                 // the catalogue as written
  std::string base;              // its fileblock on the server machine's disk, without extension
  std::string program;           // the script that starts the program on s1 (arguments passed on)
  std::vector<std::string> env;  // the program's environment: drive C: mapped to the export
};
// Writes entries as DB/allfiles into the lab's exported folder with a clean
// DIA file (4 keys, 250 stations), and into the program's own folder
// programDir a Vazizare.dat that names C:\DB\ and the script qelmarn-on-s1.
// False with *error on failure.
bool SetUpProgramOverNfs(const NfsLab& lab, const std::vector<mkdb::CatalogueEntry>& entries,
                         const std::string& programDir, ProgramOverNfs* out, std::string* error);

// A remote station: build/tests/qelmarn-nfsprobe on a station machine,
// driven line by line (see tests/nfsprobe/nfsprobe.cpp).
class NfsProbe {
 public:
  NfsProbe(const NfsLab& lab, const std::string& machine);
  // Sends one command and returns its answer line ("" when none came within
  // the generous deadline).
  std::string Send(const std::string& command, int deadlineSeconds = 60);
  // Sends without waiting for the answer.
  void SendOnly(const std::string& command) { child_.Write(command + "\n"); }
  void Kill(int signo);
  // Closes the probe's input and waits for its end: its exit code, -1 when
  // it ended by a signal or did not end within ms (then it is killed).
  int Finish(int ms) { return child_.Finish(ms); }

 private:
  ChildProcess child_;
};

}  // namespace qelmarn::testing
