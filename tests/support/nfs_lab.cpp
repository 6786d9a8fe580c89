// The NFS test lab and the remote station probe.
#include "tests/support/nfs_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::testing {

namespace {

// Drives the NFS lab by running a shell script with one verb per action, and judges the result by
// the exit code and, for some verbs, by the word "ok" in the output. The tag and folder that tie
// those runs together both come from the process's PID, so each call finds what Up built. Up has
// to come first: it empties the folder that SetUpProgramOverNfs then fills. The program and the
// probe reach a station through the command prefix that On builds.
std::string ScriptPath() { return std::string(QELMARN_SOURCE_DIR) + "/tests/support/nfs-lab.sh"; }

int RunScript(const std::vector<std::string>& args, std::string* output) {
  // The delay line of this build.
  std::vector<std::string> argv{"env", "QELMARN_DELAY_LINE=" + std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-delayline",
                                "sh", ScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string out = RunCommand(argv, &status);
  if (output) *output = out;
  return ExitCodeOf(status);
}

}  // namespace

NfsLab::NfsLab() {
  std::string pid = std::to_string(getpid());
  tag_ = pid;
  // With PID 4711 the tag is "t4711" and the folder ends in "qelmarn-nfslab-4711".
  tag_.insert(tag_.begin(), 't');
  dir_ = std::filesystem::temp_directory_path().string();
  dir_ += "/qelmarn-nfslab-";
  dir_ += pid;
}

NfsLab::~NfsLab() {
  if (up_) Script({"down", tag_, dir_});
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string NfsLab::Unavailable() {
  std::string out;
  int r = RunScript({"check"}, &out);
  if (r == 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "the NFS lab cannot run here: " + (out.empty() ? std::string("check failed") : out);
}

int NfsLab::Script(const std::vector<std::string>& args, std::string* output) const {
  return RunScript(args, output);
}

bool NfsLab::Up(int leaseSeconds, std::string* error) {
  std::error_code ec;
  // PIDs are reused, so a folder left by an earlier process may carry this name.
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

// Must build the same namespace name as On: tag "t4711" and machine "s1" give "qlt4711-s1". setns
// moves only the calling thread; threads it starts later inherit the namespace, those already
// running stay where they were. Nothing here moves the thread back.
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
bool NfsLab::StopServer() { return Script({"stop-server", tag_, dir_}) == 0; }
bool NfsLab::Delay(const std::string& machine, int ms) {
  return Script({"delay", tag_, machine, std::to_string(ms), dir_}) == 0;
}
bool NfsLab::DelayReplies(const std::string& machine, int ms) {
  return Script({"delay", tag_, machine, std::to_string(ms), dir_, "replies"}) == 0;
}
bool NfsLab::RestartServerWithGrace(int graceSeconds) {
  std::string out;
  return Script({"restart-grace", tag_, dir_, std::to_string(graceSeconds)}, &out) == 0 &&
         out.find("ok") != std::string::npos;
}
bool NfsLab::Undelay(const std::string& machine) { return Script({"undelay", tag_, machine, dir_}) == 0; }

std::vector<std::string> NfsLab::On(const std::string& machine, const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", "ql" + tag_ + "-" + machine};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool SetUpProgramOverNfs(const NfsLab& lab, const std::vector<mkdb::CatalogueEntry>& entries,
                         const std::string& programDir, ProgramOverNfs* out, std::string* error) {
  // Written straight to the server's disk, not over NFS, so no mount is needed.
  if (!WriteCatalogue(lab.ExportDir(), entries, {}, &out->cat, error)) return false;
  out->base = lab.ExportDir() + "/DB/allfiles";
  if (!mkdb::WriteWholeFile(out->base + ".DIA", mkdb::CleanDiaBytes(4, 250, 0, 0), error)) return false;
  const std::string vazizare = programDir + "/Vazizare.dat";
  int status = 0;
  std::string said = RunCommand({ToolPath("qelmarn-mkdb"), "--vazizare", "C:\\DB\\", vazizare}, &status);
  if (ExitCodeOf(status) != 0) {
    *error = "qelmarn-mkdb --vazizare failed: " + said;
    return false;
  }
  std::string onS1;
  // The words pass through sh again, so each is quoted; the space after the last one separates it
  // from "$@".
  for (const auto& w : lab.On("s1", {ProgramPath()})) onS1 += ShellQuote(w) + " ";
  out->program = programDir + "/qelmarn-on-s1";
  {
    // The block closes the stream before the script is used, since Linux refuses to execute a file
    // still open for writing.
    std::ofstream script(out->program);
    script << "#!/bin/sh\nexec " << onS1 << "\"$@\"\n";
    if (!script.flush()) {
      *error = "cannot write " + out->program;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::permissions(out->program, std::filesystem::perms::owner_all, ec);
  if (ec) {
    *error = "cannot make " + out->program + " executable: " + ec.message();
    return false;
  }
  out->env = {"QELMARN_DRIVE_C=" + lab.Url()};
  return true;
}

NfsProbe::NfsProbe(const NfsLab& lab, const std::string& machine)
    : child_(lab.On(machine, {std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-nfsprobe"})) {}

// Returns the next unread line, not one matched to the command: after SendOnly, or after a Send
// that timed out, the earlier command's answer comes back first.
std::string NfsProbe::Send(const std::string& command, int deadlineSeconds) {
  SendOnly(command);
  return child_.ReadLine(deadlineSeconds * 1000);
}

void NfsProbe::Kill(int signo) {
  // Without the check, a pid of -1 from a failed start would make kill signal every process it may
  // reach.
  if (child_.pid() > 0) kill(child_.pid(), signo);
}

}  // namespace qelmarn::testing
