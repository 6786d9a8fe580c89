// The printer device PRN on Linux. Where the lines go is the setting
// QELMARN_PRN: unset, they are piped to lpr (started without a shell); a
// path, they are appended to that file as paper piles up in a printer;
// "|command", they are piped to /bin/sh -c command. Lines end with CR LF and
// go from code page 437 to UTF-8 unless QELMARN_PRN_ENCODING=cp437.
//
// Failures (a file that cannot be opened, a full disk, a command that cannot
// be started, goes away early or ends with a failure) are collected, not
// reported at once: the caller asks TakeError after each line, as a DOS
// program checks the printer's I/O result; ErrorReason says in a few words
// why the first one happened. A command that stops reading holds the
// listing up only until a termination signal: the waiting write then fails,
// and closing leaves the command to finish on its own. Lines for a file on
// disk are written in blocks of 64 KB: a failure there (a full disk) shows
// at the line that filled the block, or at Close.
//
// With the keyboard break on, a wait for the command (a line it does not
// take, its end at Close) also ends when a key is waiting at the terminal:
// Interrupted() is then true, the rest of the line is kept and goes first
// with the next line or at Close, and the caller may ask the operator, then
// go on (WriteLine, Close) or give up (Abandon).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qelmarn::platform {

class Printer {
 public:
  Printer() = default;
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Opens the device; a failure is kept for TakeError.
  void Open();
  void SetKeyboardBreak(bool on) { keyboardBreak_ = on; }
  // Writes one line of code page 437 text and CR LF.
  void WriteLine(std::string_view text);
  // True when any failure occurred since Open or the previous call.
  bool TakeError();
  // Why the first failure since Open happened ("lpr not found", "command
  // ended with exit code 3"); empty when there was none.
  const std::string& ErrorReason() const { return reason_; }
  // Whether the last WriteLine or Close stopped waiting for a key.
  bool Interrupted() const { return interrupted_; }
  // Sends what is kept, closes the output and waits for a printing command
  // to end. Returns false when closing failed or the command ended with a
  // failure; when Interrupted(), the printer is still open.
  bool Close();
  // Closes the output without waiting: the command ends on its own.
  void Abandon();

 private:
  // Sends pending_; false when it stopped (a failure, or a key).
  bool SendPending();
  void Fail(const std::string& reason);
  // Why the command's end with this wait status is a failure; "" for none.
  static std::string EndReason(int status);

  int fd_ = -1;
  pid_t child_ = -1;
  std::string childName_;  // the command, for "lpr not found"
  bool error_ = false;
  bool raw_ = false;
  bool keyboardBreak_ = false;
  bool interrupted_ = false;
  // A file on disk takes its lines in blocks (a write for many lines); a
  // device or a printing command a line at a time, so that its failure
  // shows at the line.
  bool blocks_ = false;
  std::string pending_;  // bytes of lines not yet taken
  std::string reason_;
};

}  // namespace qelmarn::platform
