// The terminal layer through a real terminal emulator: a probe program runs
// in a private tmux server at 80 x 25; keys are sent as the terminals send
// them, the pane is read back with its colours, and the terminal must be back
// in its normal mode after the probe ends, normally or by a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace {

using qelmarn::testing::HaveTmux;
using qelmarn::testing::TmuxSession;
using qelmarn::testing::WaitUntil;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The numbers of every SGR sequence in a captured line.
std::set<int> SgrParameters(const std::string& line) {
  std::set<int> params;
  for (size_t i = 0; (i = line.find("\x1b[", i)) != std::string::npos;) {
    size_t end = line.find_first_not_of("0123456789;", i + 2);
    if (end == std::string::npos) break;
    if (line[end] == 'm') {
      std::string body = line.substr(i + 2, end - i - 2);
      std::istringstream in(body);
      for (std::string p; std::getline(in, p, ';');) params.insert(p.empty() ? 0 : std::stoi(p));
    }
    i = end;
  }
  return params;
}

class Probe {
 public:
  // env: variables for the probe, e.g. "LANG=C.UTF-8".
  explicit Probe(const std::string& env) : tmux_(dir_.File("tmux.sock")) {
    const std::string probe = std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-ptyprobe";
    const std::string d = dir_.path();
    std::string script = "unset NO_COLOR TMUX; ulimit -c 0; stty -a > '" + d + "/before'; env TERM=xterm-256color " + env + " '" +
                         probe + "' '" + d + "/log'; echo $? > '" + d + "/exit'; stty -a > '" + d +
                         "/after'; exec sleep 120";
    started_ = tmux_.Start(script) && WaitUntil([&] { return Log().find("READY\n") != std::string::npos; });
  }

  bool started() const { return started_; }
  // The probe runs in the session "main" of this server.
  std::string Tmux(std::vector<std::string> args) { return tmux_.Tmux(std::move(args)); }
  std::string Log() const { return dir_.Read("log"); }
  std::string File(const std::string& name) const { return dir_.Read(name); }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& l : Lines(Log()))
      if (l.rfind("KEY ", 0) == 0) keys.push_back(l.substr(4));
    return keys;
  }
  int Pid() const {
    for (const auto& l : Lines(Log()))
      if (l.rfind("PID ", 0) == 0) return std::stoi(l.substr(4));
    return -1;
  }
  void SendBytes(const std::string& bytes) { tmux_.Bytes(bytes); }
  // Sends bytes and returns the key word that arrives for them ("" if none
  // arrives in time).
  std::string KeyFor(const std::string& bytes) {
    size_t before = Keys().size();
    SendBytes(bytes);
    if (!WaitUntil([&] { return Keys().size() > before; }, 5000)) return "";
    return Keys()[before];
  }
  std::vector<std::string> Screen(bool colours = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "main"};
    if (colours) args.push_back("-e");
    return Lines(Tmux(args));
  }
  std::string Show(const std::string& format) { return tmux_.Show(format); }
  // Waits for the probe's end; returns its exit status, -1 on time-out.
  int ExitStatus() {
    if (!WaitUntil([&] { return !File("after").empty(); })) return -1;
    return std::stoi(File("exit"));
  }
  // stty -a before and after, without the size line.
  bool ModeRestored() {
    auto strip = [](const std::string& s) { return s.substr(std::min(s.size(), s.find('\n'))); };
    return !File("before").empty() && strip(File("before")) == strip(File("after"));
  }

 private:
  qelmarn::testing::TempDir dir_;
  TmuxSession tmux_;  // after dir_, where its socket is
  bool started_ = false;
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(Terminal, KeysArriveAsKeyWordsInBothCursorKeyModes) {
  Probe p("LANG=C.UTF-8 LC_ALL=C.UTF-8");
  ASSERT_TRUE(p.started()) << p.Log();
  EXPECT_EQ(p.Show("#{keypad_cursor_flag}"), "1");  // the application cursor-key mode is on
  struct {
    std::string bytes;
    const char* key;
  } cases[] = {
      {"\x1b[A", "4800"}, {"\x1bOA", "4800"}, {"\x1b[B", "5000"}, {"\x1bOB", "5000"},
      {"\x1b[C", "4D00"}, {"\x1bOC", "4D00"}, {"\x1b[D", "4B00"}, {"\x1bOD", "4B00"},
      {"\x1b[H", "4700"}, {"\x1bOH", "4700"}, {"\x1b[1~", "4700"}, {"\x1b[7~", "4700"},
      {"\x1b[F", "4F00"}, {"\x1bOF", "4F00"}, {"\x1b[4~", "4F00"}, {"\x1b[8~", "4F00"},
      {"\x1b[5~", "4900"}, {"\x1b[6~", "5100"}, {"\x1b[2~", "5200"}, {"\x1b[3~", "5300"},
      {"\x1bOP", "3B00"}, {"\x1b[11~", "3B00"}, {"\x1bOQ", "3C00"}, {"\x1bOS", "3E00"}, {"\x1b[15~", "3F00"},
      {"\x1b[17~", "4000"}, {"\x1b[20~", "4300"}, {"\x1b[21~", "4400"}, {"\x1b[23~", "8500"}, {"\x1b[24~", "8600"},
      {"\x1b[5;5~", "8400"}, {"\x1b[6;5~", "7600"}, {"\x1b[1;5H", "7700"}, {"\x1b[1;5F", "7500"},
      {"\x1b[1;5D", "7300"}, {"\x1b[1;5C", "7400"},
      // The numeric keypad in application keypad mode (which the probe
      // switched on): the PC keypad without Num Lock, and its operator keys.
      {"\x1bOw", "4700"}, {"\x1bOx", "4800"}, {"\x1bOy", "4900"}, {"\x1bOt", "4B00"}, {"\x1bOu", "4C00"},
      {"\x1bOv", "4D00"}, {"\x1bOq", "4F00"}, {"\x1bOr", "5000"}, {"\x1bOs", "5100"}, {"\x1bOp", "5200"},
      {"\x1bOn", "5300"}, {"\x1bOk", "4E2B"}, {"\x1bOm", "4A2D"}, {"\x1bOj", "372A"}, {"\x1bOo", "352F"},
      {"\x1bOM", "1C0D"},
      {"\r", "1C0D"}, {"\x7f", "0E08"}, {"\x08", "0E08"}, {"\t", "0F09"}, {"\x1b", "011B"},
      {"\x03", "2E03"}, {"\x11", "1011"}, {"\x13", "1F13"}, {"\x1a", "2C1A"}, {"\x1c", "001C"},
      {"\x01", "1E01"}, {"a", "1E61"}, {"Z", "2C5A"}, {" ", "3920"},
      {"\xc3\xbc", "0081"}, {"\xc3\xa9", "0082"}, {"\xc3\x9f", "00E1"}, {"\xe2\x96\x91", "00B0"},
      // Nothing of the code page, a stray byte, a pasted arrow glyph: dropped,
      // and the key after them still arrives.
      {"\xe2\x82\xac" "b", "3062"}, {"\xff" "c", "2E63"}, {"\xe2\x86\x90" "d", "2064"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.KeyFor(c.bytes), c.key) << "bytes " << testing::PrintToString(c.bytes);
  // tmux's own cursor key, sent in the mode the probe switched on.
  size_t before = p.Keys().size();
  p.Tmux({"send-keys", "-t", "main", "Up"});
  ASSERT_TRUE(WaitUntil([&] { return p.Keys().size() > before; }));
  EXPECT_EQ(p.Keys()[before], "4800");

  p.SendBytes("!");
  EXPECT_EQ(p.ExitStatus(), 0);
  EXPECT_TRUE(p.ModeRestored()) << p.File("before") << p.File("after");
  EXPECT_EQ(p.Show("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}"), "0 1 0");
}

TEST_F(Terminal, DrawsCodePageGlyphsInColour) {
  Probe p("LANG=C.UTF-8 LC_ALL=C.UTF-8");
  ASSERT_TRUE(p.started()) << p.Log();
  EXPECT_NE(p.Log().find("MODE 3\n"), std::string::npos);
  std::vector<std::string> rows = p.Screen();
  ASSERT_GE(rows.size(), 25u);
  EXPECT_EQ(rows[0].rfind(" VORNIKASTELL For Vazizare!", 0), 0u) << rows[0];  // not cleared by the ESC bytes
  std::string top = "\u2552";
  for (int i = 0; i < 78; ++i) top += "\u2550";
  top += "\u2555";
  EXPECT_EQ(rows[1], top);
  EXPECT_EQ(rows[2].rfind("\u2502", 0), 0u);
  EXPECT_EQ(rows[4].rfind("\u2502 M\u00fcnchen \u2190 end ", 0), 0u) << rows[4];
  EXPECT_EQ(rows[5].rfind("\u2502 \u2190[2J\u2190]0;x\u2022\u00a2c|", 0), 0u) << rows[5];
  EXPECT_EQ(rows[24].rfind("READY", 0), 0u);
  EXPECT_NE(p.Show("#{pane_title}"), "x");  // the OSC bytes set no title

  std::vector<std::string> coloured = p.Screen(true);
  ASSERT_GE(coloured.size(), 7u);
  std::set<int> frame = SgrParameters(coloured[0]), name = SgrParameters(coloured[4]),
                bar = SgrParameters(coloured[6]);
  EXPECT_TRUE(frame.count(97) && frame.count(44)) << testing::PrintToString(coloured[0]);  // 1F
  EXPECT_TRUE(name.count(93)) << testing::PrintToString(coloured[4]);                      // 1E
  EXPECT_TRUE(bar.count(46)) << testing::PrintToString(coloured[6]);                       // 3E
  EXPECT_EQ(p.Show("#{cursor_flag}"), "0");  // the probe hid the cursor
  p.SendBytes("!");
  EXPECT_EQ(p.ExitStatus(), 0);
}

TEST_F(Terminal, NoColorGivesMonochromeAttributes) {
  Probe p("NO_COLOR=1 LANG=C.UTF-8 LC_ALL=C.UTF-8");
  ASSERT_TRUE(p.started()) << p.Log();
  EXPECT_NE(p.Log().find("MODE 7\n"), std::string::npos);
  std::vector<std::string> coloured = p.Screen(true);
  ASSERT_GE(coloured.size(), 7u);
  for (int row : {0, 4, 6})
    for (int sgr : SgrParameters(coloured[static_cast<size_t>(row)]))
      EXPECT_FALSE((sgr >= 30 && sgr <= 38) || (sgr >= 40 && sgr <= 48) || sgr >= 90) << row << ": " << sgr;
  EXPECT_TRUE(SgrParameters(coloured[0]).count(1));  // 0F: bold
  EXPECT_TRUE(SgrParameters(coloured[6]).count(7));  // 70: reverse
  p.SendBytes("!");
  EXPECT_EQ(p.ExitStatus(), 0);
}

TEST_F(Terminal, PlainLocaleUsesLineDrawingAndSubstitutes) {
  Probe p("LANG=C LC_ALL=C");
  ASSERT_TRUE(p.started()) << p.Log();
  std::vector<std::string> rows = p.Screen(true);
  ASSERT_GE(rows.size(), 7u);
  // The frame goes out in the line-drawing set (shift out, "l q ... k").
  EXPECT_NE(rows[1].find("\x0elqqqq"), std::string::npos) << testing::PrintToString(rows[1]);
  std::vector<std::string> plain = p.Screen();
  EXPECT_NE(plain[4].find(" Munchen < end"), std::string::npos) << plain[4];
  for (const auto& r : plain)
    for (unsigned char c : r) EXPECT_LT(c, 0x80) << r;
  EXPECT_EQ(p.KeyFor("\x1b[B"), "5000");
  p.SendBytes("!");
  EXPECT_EQ(p.ExitStatus(), 0);
}

TEST_F(Terminal, SmallTerminalShowsANoticeAndResizeRedraws) {
  Probe p("LANG=C.UTF-8 LC_ALL=C.UTF-8");
  ASSERT_TRUE(p.started()) << p.Log();
  p.Tmux({"resize-window", "-t", "main", "-x", "70", "-y", "20"});
  EXPECT_TRUE(WaitUntil([&] {
    auto rows = p.Screen();
    return !rows.empty() && rows[0].find("needs a terminal of 80 x 25; this one is 70 x 20") != std::string::npos;
  })) << testing::PrintToString(p.Screen());
  p.Tmux({"resize-window", "-t", "main", "-x", "100", "-y", "30"});
  EXPECT_TRUE(WaitUntil([&] {
    auto rows = p.Screen();
    return rows.size() >= 25 && rows[0].rfind(" VORNIKASTELL", 0) == 0 && rows[24].rfind("READY", 0) == 0;
  })) << testing::PrintToString(p.Screen());
  auto rows = p.Screen();
  ASSERT_GE(rows.size(), 25u);
  EXPECT_EQ(rows[1].size(), std::string("\u2552").size() * 80);  // nothing right of column 80
  for (size_t r = 25; r < rows.size(); ++r) EXPECT_EQ(rows[r], "") << r;
  EXPECT_EQ(p.KeyFor("\x1b[6~"), "5100");
  p.SendBytes("!");
  EXPECT_EQ(p.ExitStatus(), 0);
}

TEST_F(Terminal, UnnamedSequencesAndAltChordsAreDroppedUnderEveryTerminalType) {
  // What terminals send for keys that a terminal description may not name:
  // Shift-F1, Shift-F5, Ctrl-F5 and Alt+Up of xterm, Ctrl-F5 and Alt+Up of
  // urxvt, Alt+x (and Alt with an accented letter), Alt+Esc, an SS3 key.
  // Each is followed by "b": it must come alone or after one extended key
  // word (where the description names the sequence), never after an Esc or
  // stray characters of the sequence.
  const std::vector<std::string> sequences = {
      "\x1b[1;2P", "\x1b[15;2~", "\x1b[15;5~", "\x1b[1;3A", "\x1b[15^", "\x1b\x1b[A",
      "\x1bx", "\x1b\xc3\xa9", "\x1b\x1b", "\x1bOz", "\x1b[?1;2c"};
  for (const char* term : {"xterm-256color", "vt100", "vt220", "linux", "screen", "rxvt-unicode"}) {
    SCOPED_TRACE(term);
    Probe p(std::string("TERM=") + term + " LANG=C.UTF-8 LC_ALL=C.UTF-8");
    ASSERT_TRUE(p.started()) << p.Log();
    for (const std::string& seq : sequences) {
      size_t before = p.Keys().size();
      p.SendBytes(seq + "b");
      std::vector<std::string> got;
      ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> keys = p.Keys();
        got.assign(keys.begin() + static_cast<long>(std::min(before, keys.size())), keys.end());
        return !got.empty() && got.back() == "3062";
      }, 5000)) << testing::PrintToString(seq) << " gave " << testing::PrintToString(got);
      EXPECT_TRUE(got.size() == 1 || (got.size() == 2 && got[0].substr(2) == "00"))
          << testing::PrintToString(seq) << " gave " << testing::PrintToString(got);
    }
    // A lone Esc still acts, after the escape delay; control characters are
    // themselves, Ctrl-Z also where the description calls it the suspend
    // key; Ctrl-L paints the screen again and is no key.
    EXPECT_EQ(p.KeyFor("\x1b"), "011B");
    EXPECT_EQ(p.KeyFor("\x1a"), "2C1A");
    EXPECT_EQ(p.KeyFor("\x03"), "2E03");
    EXPECT_EQ(p.KeyFor("\x17"), "1117");
    EXPECT_EQ(p.KeyFor("\x0c" "b"), "3062");
    p.SendBytes("!");
    EXPECT_EQ(p.ExitStatus(), 0);
  }
}

TEST_F(Terminal, CtrlLPaintsOverWhatAnotherProgramWrote) {
  for (const char* term : {"xterm-256color", "vt100"}) {
    SCOPED_TRACE(term);
    Probe p(std::string("TERM=") + term + " LANG=C.UTF-8 LC_ALL=C.UTF-8");
    ASSERT_TRUE(p.started()) << p.Log();
    std::vector<std::string> painted;
    ASSERT_TRUE(WaitUntil([&] {
      painted = p.Screen(true);
      return painted.size() >= 25 && painted[24].find("READY") != std::string::npos;
    }));
    std::string tty = p.Show("#{pane_tty}");
    int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << tty;
    const std::string garbage = "\x1b[H\x1b[2JMessage from a background job\r\n";
    EXPECT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    close(fd);
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> rows = p.Screen();
      return !rows.empty() && rows[0].find("background job") != std::string::npos;
    }));
    p.SendBytes("\x0c");
    EXPECT_TRUE(WaitUntil([&] { return p.Screen(true) == painted; })) << testing::PrintToString(p.Screen());
    EXPECT_EQ(p.KeyFor("b"), "3062") << "Ctrl-L came as a key";
    EXPECT_EQ(p.Keys().size(), 1u);
    p.SendBytes("!");
    EXPECT_EQ(p.ExitStatus(), 0);
  }
}

TEST_F(Terminal, RestoredAfterTerminationAndFatalSignals) {
  // Termination signals end through the program's exit path with 128 + the
  // signal; fatal ones restore the terminal and end by the signal itself
  // (which the shell also reports as 128 + the signal).
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGABRT, SIGQUIT, SIGUSR1}) {
    Probe p("LANG=C.UTF-8 LC_ALL=C.UTF-8");
    ASSERT_TRUE(p.started()) << p.Log();
    ASSERT_EQ(p.Show("#{alternate_on}"), "1");
    ASSERT_GT(p.Pid(), 0);
    kill(p.Pid(), sig);
    EXPECT_EQ(p.ExitStatus(), 128 + sig) << sig;
    EXPECT_TRUE(p.ModeRestored()) << sig << p.File("after");
    EXPECT_EQ(p.Show("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}"), "0 1 0") << sig;
    EXPECT_EQ(p.Log().find("END"), std::string::npos);  // it did not just run on to its end
  }
}

// A terminal that goes away under a probe that is not its session's: no
// hang-up signal comes, only the hung-up descriptor. The probe must end as on
// a hang-up, not wait on a descriptor that is always ready.
TEST(TerminalGone, EndsAsOnAHangUpWithoutTheSignal) {
  qelmarn::testing::TempDir dir;
  const std::string probe = std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-ptyprobe";
  const std::string log = dir.File("log");
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // a session without a controlling terminal
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(120);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(fd, TIOCSWINSZ, &ws);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(probe.c_str(), probe.c_str(), log.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  ASSERT_GT(pid, 0);
  // Take the probe's output until it is ready, so that it never blocks on a
  // full terminal.
  bool ready = WaitUntil([&] {
    pollfd fd{master, POLLIN, 0};
    char buf[4096];
    while (poll(&fd, 1, 0) > 0 && read(master, buf, sizeof buf) > 0) {
    }
    return dir.Read("log").find("READY\n") != std::string::npos;
  });
  close(master);
  int status = 0;
  bool ended = ready && WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ready) << dir.Read("log");
  ASSERT_TRUE(ended) << "the probe still runs after its terminal went away";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGHUP) << status;
}

}  // namespace

// A terminal type that cannot drive a full screen, or one the terminal
// database does not know: the program says so on standard error and ends
// with 1, painting nothing.
TEST(TerminalRefused, ATerminalThatCannotPlaceTheCursorEndsTheProgramWithAMessage) {
  struct Case {
    const char* term;
    const char* said;  // part of the message
    // The terminal library keeps the screen it prepared for a type it then
    // does not find, lost to the leak checker of a sanitized build.
    bool libraryLeaks;
  };
  const Case kCases[] = {
      {"dumb", "terminal type dumb cannot place the cursor or clear the screen", false},
      {"qelmarn-no-such-terminal", "unknown terminal type qelmarn-no-such-terminal", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    qelmarn::testing::TempDir dir;
    const std::string program = std::string(QELMARN_BUILD_DIR) + "/qelmarn";
    const std::string errors = dir.File("errors");
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(120);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(err, 2);
      setenv("TERM", c.term, 1);
#ifdef QELMARN_SANITIZED_BUILD
      if (c.libraryLeaks) setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
#endif
      execl(program.c_str(), program.c_str(), "/D", static_cast<char*>(nullptr));
      _exit(121);
    }
    ASSERT_GT(pid, 0);
    std::string painted;
    int status = 0;
    bool ended = WaitUntil([&] {
      pollfd fd{master, POLLIN, 0};
      char buf[4096];
      ssize_t n;
      while (poll(&fd, 1, 0) > 0 && (n = read(master, buf, sizeof buf)) > 0) painted.append(buf, n);
      return waitpid(pid, &status, WNOHANG) == pid;
    });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(master);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(qelmarn::testing::ExitCodeOf(status), 1);
    std::ifstream in(errors);
    std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(said.rfind("qelmarn: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(painted, "") << "the program painted on a terminal it cannot drive";
  }
}
