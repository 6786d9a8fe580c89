// The printer device PRN on Linux. Where the lines go is the setting
// QELMARN_PRN: unset, they are piped to lpr (started without a shell); a
// path, they are appended to that file as paper piles up in a printer;
// "|command", they are piped to /bin/sh -c command. Lines end with CR LF and
// go from code page 437 to UTF-8 unless QELMARN_PRN_ENCODING=cp437.
//
// Failures (a file that cannot be opened, a full disk, a command that cannot
// be started, goes away early or ends with a failure) are collected, not
// reported at once: the caller asks TakeError after each line, as a DOS
// program checks the printer's I/O result. A command that stops reading
// holds the listing up only until a termination signal: the waiting write
// then fails, and closing leaves the command to finish on its own.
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
  // Writes one line of code page 437 text and CR LF.
  void WriteLine(std::string_view text);
  // True when any failure occurred since Open or the previous call.
  bool TakeError();
  // Closes the output and waits for a printing command to end. Returns false
  // when closing failed or the command ended with a failure.
  bool Close();

 private:
  void WriteAll(const std::string& bytes);

  int fd_ = -1;
  pid_t child_ = -1;
  bool error_ = false;
  bool raw_ = false;
};

}  // namespace qelmarn::platform
