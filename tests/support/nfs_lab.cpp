// The NFS test lab and the remote station probe.
#include "tests/support/nfs_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qelmarn::testing {

namespace {

std::string ScriptPath() { return std::string(QELMARN_SOURCE_DIR) + "/tests/support/nfs-lab.sh"; }

// Runs argv, waits for it, and returns its exit code; its standard output
// goes to *output when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

NfsLab::NfsLab() {
  tag_ = "t" + std::to_string(getpid());
  dir_ = (std::filesystem::temp_directory_path() / ("qelmarn-nfslab-" + std::to_string(getpid()))).string();
}

NfsLab::~NfsLab() {
  if (up_) Script({"down", tag_, dir_});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NfsLab::Unavailable() {
  std::string out;
  int r = RunCommand({"sh", ScriptPath(), "check"}, &out);
  if (r == 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "the NFS lab cannot run here: " + (out.empty() ? std::string("check failed") : out);
}

int NfsLab::Script(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv{"sh", ScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, output);
}

bool NfsLab::Up(int leaseSeconds, std::string* error) {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
  lease_ = leaseSeconds;
  up_ = true;  // whatever was built is taken down
  std::string out;
  int r = Script({"up", tag_, dir_, std::to_string(leaseSeconds), std::to_string(getpid())}, &out);
  if (r != 0 || out.find("ok") == std::string::npos) {
    *error = "the lab did not come up: " + out;
    return false;
  }
  return true;
}

bool NfsLab::Enter(const std::string& machine) {
  std::string path = "/var/run/netns/ql" + tag_ + "-" + machine;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

std::string NfsLab::Url(const std::string& relative) const {
  return "nfs://" + ServerAddress() + "/export" + (relative.empty() ? "" : "/" + relative);
}

bool NfsLab::Cut(const std::string& machine) { return Script({"cut", tag_, machine}) == 0; }
bool NfsLab::Mend(const std::string& machine) { return Script({"mend", tag_, machine}) == 0; }
bool NfsLab::RestartServer() { return Script({"restart", tag_, dir_}) == 0; }
bool NfsLab::Delay(const std::string& machine, int ms) {
  return Script({"delay", tag_, machine, std::to_string(ms), dir_}) == 0;
}

std::vector<std::string> NfsLab::On(const std::string& machine, const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", "ql" + tag_ + "-" + machine};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

NfsProbe::NfsProbe(const NfsLab& lab, const std::string& machine) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = lab.On(machine, {std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-nfsprobe"});
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

NfsProbe::~NfsProbe() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void NfsProbe::SendOnly(const std::string& command) {
  std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
  }
}

std::string NfsProbe::Send(const std::string& command, int deadlineSeconds) {
  SendOnly(command);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void NfsProbe::Kill(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

int NfsProbe::Wait(int deadlineSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace qelmarn::testing
