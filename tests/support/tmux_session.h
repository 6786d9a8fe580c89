// A real terminal for end-to-end tests: a private tmux server (its own
// socket) runs one shell command in an 80 x 25 session; keys go in as the
// terminal sends them (send-keys), and the pane comes back as a grid of cells
// with their characters and colours (capture-pane -e, parsed here), so that a
// test can read the DOS attributes of what the program painted. Waiting is
// always polling with a deadline.
//
// Also the small process helpers such tests need: running a command and
// taking its output, a child with pipes on its standard input and output
// (a peer station that prints "ready" and holds until its input ends), and
// a tool run to its end with its standard output and error apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qelmarn::testing {

using Clock = std::chrono::steady_clock;

// Polls done() every 10 ms until it holds or ms have passed; the last answer.
bool WaitUntil(const std::function<bool()>& done, int ms = 10000);

// Runs argv (PATH searched) with input on its standard input, standard
// error to /dev/null; returns its standard output. *status gets the wait
// status.
std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr,
                       const std::string& input = "");
// The exit code of a wait status, -1 when the process did not exit normally.
int ExitCodeOf(int status);

bool HaveTmux();

// A text in single quotes for /bin/sh.
std::string ShellQuote(const std::string& text);

// Where a child's standard output and standard error go.
struct ChildOutput {
  // "": a pipe, read into Output(). Otherwise this file, made anew, or a
  // device such as /dev/full (a child that cannot open it exits with 120).
  std::string outputPath;
  // A pipe read into Errors(); otherwise the test's own standard error.
  bool captureErrors = false;
  // When set (captureErrors then not): standard error to this file, made
  // anew, or device, such as the slave side of a terminal the test opened.
  std::string errorsPath;
};

// A child process with a pipe to its standard input and, as ChildOutput
// says, from its standard output and error.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOutput& where = {});
  ~ChildProcess();  // closes its input and waits for it (SIGKILL after 10 s)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until a line equal to line arrives (true), the output ends
  // or ms pass (false). Everything read is kept in Output().
  bool WaitForLine(const std::string& line, int ms = 10000);
  const std::string& Output() const { return output_; }
  // The next line of output not yet returned by ReadLine (without its
  // newline); "" when none is complete within ms.
  std::string ReadLine(int ms = 10000);
  // Reads until Output() holds at least bytes (true), the output ends or ms
  // pass (false). Reading nothing more leaves the child to fill the pipe.
  bool ReadAtLeast(size_t bytes, int ms = 10000);
  void Write(const std::string& text);
  void CloseInput();
  // Closes the input and waits for the end; the exit code, -1 on a signal or
  // after ms without an end (then the child is killed). After an end, what
  // the child wrote is all read, also when it ended just before ms ran out.
  int Finish(int ms = 10000);
  // After Finish: the signal that ended the child, 0 when it exited (or
  // was killed after ms).
  int EndSignal() const { return endSignal_; }
  // Standard error as read so far, when captured.
  const std::string& Errors() const { return errors_; }

 private:
  void ReadAvailable(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::string errors_;
  size_t lineCursor_ = 0;
  bool finished_ = false;
  int exitCode_ = -1;
  int endSignal_ = 0;
};

// A program run to its end.
struct ToolRun {
  int exit = -1;      // the exit code; -1 when it did not exit by itself
  int signal = 0;     // the signal that ended it; 0 when it exited or overran
  bool overran = false;  // still running after the deadline: killed
  std::string out;    // standard output, unless it went to a path
  std::string err;    // standard error
};

// Runs argv (PATH searched) with an empty standard input to its end, or
// kills it after ms. Standard output goes to outputPath when one is given
// (ChildOutput), else it is captured as standard error always is.
ToolRun RunToEnd(const std::vector<std::string>& argv, const std::string& outputPath = "", int ms = 120000);

// ---- the pane as cells ----------------------------------------------------

// One cell of the pane. Colours are the terminal's numbers (0..255), -1 for
// the terminal's default.
struct Cell {
  std::string ch = " ";  // UTF-8 of one character
  int fg = -1;
  int bg = -1;
  bool bold = false;
  bool reverse = false;
  bool written = false;  // false: beyond what tmux reported for the line
};

class Screen {
 public:
  Screen() = default;
  // Parses capture-pane -p -e output (SGR state carries over line ends, as
  // tmux writes it) into rows x width cells.
  Screen(const std::string& captured, int rows = 25, int width = 80);

  int rows() const { return static_cast<int>(cells_.size()); }
  // Rows and columns count from 1, as on the DOS screen.
  const Cell& At(int row, int col) const;
  // len characters from (row, col), UTF-8.
  std::string Text(int row, int col, int len) const;
  // The whole row (80 characters) and the row without trailing blanks.
  std::string Row(int row) const;
  std::string TrimmedRow(int row) const;
  // Every row, trimmed, one per line (for failure messages).
  std::string Dump() const;
  // True when any row contains text.
  bool Contains(const std::string& text) const;

  // The DOS attribute of a cell (background << 4 | foreground, the bright
  // terminal colours 8..15 giving the intensity bit), -1 when the cell has a
  // default colour.
  int Attr(int row, int col) const;
  // Checks len cells from (row, col) against a DOS attribute; a blank cell
  // is held to the background only (the terminal may clear it with any
  // foreground), an unwritten cell to nothing. Returns "" when all agree,
  // else a description of the first cell that differs.
  std::string AttrMismatch(int row, int col, int len, int attr) const;

 private:
  std::vector<std::vector<Cell>> cells_;
};

// The DOS colour (0..15) of a terminal colour number, -1 for the default or
// a colour outside the 16.
int DosColourOfTerminalColour(int colour);

// ---- a private tmux server with one session --------------------------------

class TmuxSession {
 public:
  // socketPath: where the server's socket goes (a test's temporary
  // directory). Nothing starts until Start.
  explicit TmuxSession(std::string socketPath);
  ~TmuxSession();  // kills the server and with it whatever still runs there
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Starts the session running shellCommand under /bin/sh at width x height.
  bool Start(const std::string& shellCommand, int width = 80, int height = 25);
  std::string Tmux(std::vector<std::string> args) const;

  // Keys by tmux's names ("Down", "NPage", "F5", "Escape", "Enter") or as
  // literal text with Type.
  void Keys(const std::vector<std::string>& names) const;
  void Type(const std::string& text) const;
  // Bytes exactly as given (e.g. "\x1b[6;5~" for Ctrl-PgDn).
  void Bytes(const std::string& bytes) const;

  Screen Capture() const;
  // A tmux format about the pane, e.g. "#{alternate_on}".
  std::string Show(const std::string& format) const;
  // Polls the pane until pred holds; the last screen in *last.
  bool WaitFor(const std::function<bool(const Screen&)>& pred, int ms = 10000,
               Screen* last = nullptr) const;
  bool WaitForText(const std::string& text, int ms = 10000, Screen* last = nullptr) const;
  // Waits until row begins with text at column col.
  bool WaitForRowText(int row, int col, const std::string& text, int ms = 10000,
                      Screen* last = nullptr) const;

 private:
  std::string socket_;
  bool started_ = false;
};

}  // namespace qelmarn::testing
