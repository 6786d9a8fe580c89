// The terminal of the end-to-end tests: a private tmux server, its pane read
// back as cells with colours, and the process helpers around it.
#include "tests/support/tmux_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace qelmarn::testing {

bool WaitUntil(const std::function<bool()>& done, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

namespace {

// The argument list for execvp, made before the fork: between fork and exec
// the child of a process with several threads must not allocate (another
// thread may have held the allocator's lock at the fork, and the child would
// wait for it for ever, as the sanitized allocator does).
std::vector<char*> ExecList(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

[[noreturn]] void Exec(const std::vector<char*>& args) {
  execvp(args[0], args.data());
  _exit(127);
}

void WriteAllTo(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string RunCommand(const std::vector<std::string>& argv, int* status, const std::string& input) {
  int out[2], in[2];
  if (pipe(out) != 0) return {};
  if (pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  const std::vector<char*> args = ExecList(argv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    Exec(args);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  WriteAllTo(in[1], input);
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return text;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool HaveTmux() {
  int st = 0;
  RunCommand({"tmux", "-V"}, &st);
  return ExitCodeOf(st) == 0;
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// ---- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOutput& where) {
  // [0] the read end, [1] the write end; -1 where no pipe is made.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeEnd = [](int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  };
  const bool piped = pipe(in) == 0 && (!where.outputPath.empty() || pipe(out) == 0) &&
                     (!where.captureErrors || !where.errorsPath.empty() || pipe(err) == 0);
  // Made before the fork (see ExecList).
  const std::vector<char*> args = ExecList(argv);
  if (piped) pid_ = fork();
  if (pid_ == 0) {
    const int o = where.outputPath.empty() ? out[1]
                                            : open(where.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0) _exit(120);
    dup2(in[0], 0);
    dup2(o, 1);
    if (err[1] >= 0) dup2(err[1], 2);
    if (o != out[1]) close(o);
    if (!where.errorsPath.empty()) {
      const int e = open(where.errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
      if (e < 0) _exit(120);
      dup2(e, 2);
      close(e);
    }
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeEnd(*fd);
    Exec(args);
  }
  // The child's ends; the parent's too when no child was started.
  for (int* fd : {&in[0], &out[1], &err[1]}) closeEnd(*fd);
  if (pid_ < 0) {
    for (int* fd : {&in[1], &out[0], &err[0]}) closeEnd(*fd);
    return;
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  for (int fd : {in_, out_, err_})
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !finished_) Finish();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ChildProcess::ReadAvailable(int timeoutMs) {
  pollfd p[2];
  nfds_t n = 0;
  if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
  if (n == 0 || poll(p, n, timeoutMs) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (p[i].revents == 0) continue;
    int& fd = p[i].fd == out_ ? out_ : err_;
    std::string& into = p[i].fd == out_ ? output_ : errors_;
    char buf[65536];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      close(fd);
      fd = -1;
    }
  }
}

bool ChildProcess::WaitForLine(const std::string& line, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto has = [&] {
    std::istringstream in(output_);
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  };
  while (!has()) {
    if (out_ < 0 || Clock::now() >= deadline) return false;
    ReadAvailable(20);
  }
  return true;
}

std::string ChildProcess::ReadLine(int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (size_t nl = output_.find('\n', lineCursor_); nl != std::string::npos) {
      std::string line = output_.substr(lineCursor_, nl - lineCursor_);
      lineCursor_ = nl + 1;
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return "";
    ReadAvailable(20);
  }
}

bool ChildProcess::ReadAtLeast(size_t bytes, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (output_.size() < bytes) {
    if (out_ < 0 || Clock::now() >= deadline) return false;
    ReadAvailable(20);
  }
  return true;
}

void ChildProcess::Write(const std::string& text) {
  if (in_ >= 0) WriteAllTo(in_, text);
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::Finish(int ms) {
  if (pid_ <= 0) return -1;
  if (finished_) return exitCode_;
  CloseInput();
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int st = 0;
  for (;;) {
    // Output is taken as it comes (a child blocked on a full pipe would
    // never end); once it has ended, a short sleep between the looks.
    if (out_ >= 0 || err_ >= 0) {
      ReadAvailable(10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      finished_ = true;
      exitCode_ = -1;
      return -1;
    }
  }
  // What is left in the pipes is read to their end, also past the deadline:
  // the child is gone, so all it wrote is in them and the end follows at
  // once (what it wrote just before its deadline is not lost). Only a
  // process the child started can hold a pipe open longer: it is given until
  // the deadline or, when that is nearer, a second after the child's end.
  const auto lastLook = std::max(deadline, Clock::now() + std::chrono::milliseconds(1000));
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < lastLook) ReadAvailable(100);
  finished_ = true;
  exitCode_ = ExitCodeOf(st);
  endSignal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return exitCode_;
}

ToolRun RunToEnd(const std::vector<std::string>& argv, const std::string& outputPath, int ms) {
  ChildProcess child(argv, ChildOutput{outputPath, true, ""});
  ToolRun r;
  r.exit = child.Finish(ms);
  r.signal = child.EndSignal();
  r.overran = r.exit == -1 && r.signal == 0;
  r.out = child.Output();
  r.err = child.Errors();
  return r;
}

// ---- Screen ----------------------------------------------------------------

namespace {

// Applies the parameters of one SGR sequence to the current cell state.
void ApplySgr(const std::string& body, Cell* state) {
  std::vector<int> params;
  std::string cur;
  for (char c : body) {
    if (c == ';' || c == ':') {
      params.push_back(cur.empty() ? 0 : std::atoi(cur.c_str()));
      cur.clear();
    } else {
      cur += c;
    }
  }
  params.push_back(cur.empty() ? 0 : std::atoi(cur.c_str()));
  for (size_t i = 0; i < params.size(); ++i) {
    int p = params[i];
    if (p == 0) {
      state->fg = state->bg = -1;
      state->bold = state->reverse = false;
    } else if (p == 1) {
      state->bold = true;
    } else if (p == 22) {
      state->bold = false;
    } else if (p == 7) {
      state->reverse = true;
    } else if (p == 27) {
      state->reverse = false;
    } else if (p >= 30 && p <= 37) {
      state->fg = p - 30;
    } else if (p == 39) {
      state->fg = -1;
    } else if (p >= 40 && p <= 47) {
      state->bg = p - 40;
    } else if (p == 49) {
      state->bg = -1;
    } else if (p >= 90 && p <= 97) {
      state->fg = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      state->bg = p - 100 + 8;
    } else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
      (p == 38 ? state->fg : state->bg) = params[i + 2];
      i += 2;
    } else if ((p == 38 || p == 48) && i + 1 < params.size() && params[i + 1] == 2) {
      (p == 38 ? state->fg : state->bg) = 1000;  // a direct colour: none of the 16
      i += std::min<size_t>(4, params.size() - 1 - i);
    }
  }
}

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

Screen::Screen(const std::string& captured, int rows, int width)
    : cells_(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(width))) {
  Cell state;
  int row = 0, col = 0;
  size_t i = 0;
  while (i < captured.size() && row < rows) {
    unsigned char c = static_cast<unsigned char>(captured[i]);
    if (c == '\n') {
      ++row;
      col = 0;
      ++i;
    } else if (c == 0x1b) {
      if (i + 1 < captured.size() && captured[i + 1] == '[') {
        size_t end = i + 2;
        while (end < captured.size() && (std::isdigit(static_cast<unsigned char>(captured[end])) ||
                                         captured[end] == ';' || captured[end] == ':'))
          ++end;
        if (end < captured.size() && captured[end] == 'm') ApplySgr(captured.substr(i + 2, end - i - 2), &state);
        i = end + 1;
      } else if (i + 1 < captured.size() && captured[i + 1] == ']') {
        // An OSC string up to BEL or ST.
        size_t end = captured.find_first_of("\a", i);
        size_t st = captured.find("\x1b\\", i + 2);
        if (end == std::string::npos || (st != std::string::npos && st < end)) end = st == std::string::npos ? captured.size() : st + 1;
        i = end + 1;
      } else {
        i += 2;  // charset selections and the like
      }
    } else {
      size_t n = std::min(Utf8Length(c), captured.size() - i);
      if (col < width) {
        Cell& cell = cells_[static_cast<size_t>(row)][static_cast<size_t>(col)];
        cell = state;
        cell.ch = captured.substr(i, n);
        cell.written = true;
      }
      ++col;
      i += n;
    }
  }
}

const Cell& Screen::At(int row, int col) const {
  static const Cell blank;
  if (row < 1 || row > rows() || col < 1) return blank;
  const auto& r = cells_[static_cast<size_t>(row - 1)];
  if (col > static_cast<int>(r.size())) return blank;
  return r[static_cast<size_t>(col - 1)];
}

std::string Screen::Text(int row, int col, int len) const {
  std::string s;
  for (int c = col; c < col + len; ++c) s += At(row, c).ch;
  return s;
}

std::string Screen::Row(int row) const {
  int width = cells_.empty() ? 80 : static_cast<int>(cells_[0].size());
  return Text(row, 1, width);
}

std::string Screen::TrimmedRow(int row) const {
  std::string s = Row(row);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Screen::Dump() const {
  std::string s;
  for (int r = 1; r <= rows(); ++r) s += TrimmedRow(r) + "\n";
  return s;
}

bool Screen::Contains(const std::string& text) const {
  for (int r = 1; r <= rows(); ++r)
    if (Row(r).find(text) != std::string::npos) return true;
  return false;
}

int DosColourOfTerminalColour(int colour) {
  // Terminal order black, red, green, yellow, blue, magenta, cyan, white;
  // DOS order black, blue, green, cyan, red, magenta, brown, grey.
  static const int kDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (colour < 0 || colour > 15) return -1;
  return kDos[colour & 7] | (colour & 8);
}

int Screen::Attr(int row, int col) const {
  const Cell& c = At(row, col);
  int fg = DosColourOfTerminalColour(c.fg), bg = DosColourOfTerminalColour(c.bg);
  if (fg < 0 || bg < 0) return -1;
  if (c.bold && fg < 8) fg |= 8;
  return (bg & 7) << 4 | fg;
}

std::string Screen::AttrMismatch(int row, int col, int len, int attr) const {
  for (int x = col; x < col + len; ++x) {
    const Cell& c = At(row, x);
    if (!c.written) continue;
    char buf[160];
    if (c.ch == " ") {
      int bg = DosColourOfTerminalColour(c.bg);
      if (bg == ((attr >> 4) & 7)) continue;
      snprintf(buf, sizeof buf, "row %d col %d: blank on terminal background %d, wanted attribute %02X", row, x,
               c.bg, attr);
      return buf;
    }
    if (Attr(row, x) == attr) continue;
    snprintf(buf, sizeof buf, "row %d col %d '%s': attribute %02X (terminal fg %d bg %d), wanted %02X", row, x,
             c.ch.c_str(), Attr(row, x) & 0xFF, c.fg, c.bg, attr);
    return buf;
  }
  return "";
}

// ---- TmuxSession -----------------------------------------------------------

TmuxSession::TmuxSession(std::string socketPath) : socket_(std::move(socketPath)) {}

TmuxSession::~TmuxSession() {
  if (!started_) return;
  // The pane's process group: the shell and the program it started.
  pid_t group = static_cast<pid_t>(atol(Show("#{pane_pid}").c_str()));
  Tmux({"kill-server"});
  if (group <= 1) return;
  // The hang-up ends the program at once as a rule; one still there after a
  // while (a sanitizer build caught in its leak check as its terminal went
  // away, say) is killed, so that no test leaves a process behind it.
  if (!WaitUntil([&] { return kill(-group, 0) != 0; }, 5000)) kill(-group, SIGKILL);
}

std::string TmuxSession::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  return RunCommand(args);
}

bool TmuxSession::Start(const std::string& shellCommand, int width, int height) {
  int st = 0;
  RunCommand({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y",
              std::to_string(height), "-s", "main", shellCommand},
             &st);
  started_ = ExitCodeOf(st) == 0;
  return started_;
}

void TmuxSession::Keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), names.begin(), names.end());
  Tmux(args);
}

void TmuxSession::Type(const std::string& text) const { Tmux({"send-keys", "-t", "main", "-l", text}); }

void TmuxSession::Bytes(const std::string& bytes) const {
  std::vector<std::string> args = {"send-keys", "-t", "main", "-H"};
  char hex[4];
  for (unsigned char c : bytes) {
    snprintf(hex, sizeof hex, "%02x", c);
    args.push_back(hex);
  }
  Tmux(args);
}

Screen TmuxSession::Capture() const { return Screen(Tmux({"capture-pane", "-p", "-e", "-t", "main"})); }

std::string TmuxSession::Show(const std::string& format) const {
  std::string s = Tmux({"display-message", "-p", "-t", "main", format});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool TmuxSession::WaitFor(const std::function<bool(const Screen&)>& pred, int ms, Screen* last) const {
  Screen s;
  bool ok = WaitUntil(
      [&] {
        s = Capture();
        return pred(s);
      },
      ms);
  if (last) *last = s;
  return ok;
}

bool TmuxSession::WaitForText(const std::string& text, int ms, Screen* last) const {
  return WaitFor([&](const Screen& s) { return s.Contains(text); }, ms, last);
}

bool TmuxSession::WaitForRowText(int row, int col, const std::string& text, int ms, Screen* last) const {
  return WaitFor(
      [&](const Screen& s) {
        std::string r;
        // Compare character by character: text is UTF-8, cells may be too.
        size_t chars = 0;
        for (size_t i = 0; i < text.size(); i += Utf8Length(static_cast<unsigned char>(text[i]))) ++chars;
        r = s.Text(row, col, static_cast<int>(chars));
        return r == text;
      },
      ms, last);
}

}  // namespace qelmarn::testing
