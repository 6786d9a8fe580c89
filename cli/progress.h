// The progress line of a long export: when standard error is a terminal and
// the work has gone on for a while (2 s), one line, rewritten in place about
// four times a second, says how many entries are written of how many and how
// many a second; Stop clears it. Nothing is ever written to a standard error
// that is not a terminal, nor when the user asked for quiet.
//
//   ProgressLine progress(2, !quiet, "qelmarn-dump");
//   progress.SetTotal(used);
//   ... progress.Add(entries) after each write ...
//   progress.Stop();   // also before an error line
//
// The line is drawn by a thread of its own, so that it goes on while the
// tool waits on a full pipe or a lock; Add is a relaxed atomic addition.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qelmarn::cli {

class ProgressLine {
 public:
  static constexpr int kDefaultDelayMs = 2000;

  // fd: where the line goes (standard error); enabled false or an fd that is
  // not a terminal: nothing is shown.
  ProgressLine(int fd, bool enabled, std::string tool, int delayMs = kDefaultDelayMs);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void SetTotal(uint64_t total) { total_.store(total, std::memory_order_relaxed); }
  void Add(uint64_t entries) { written_.fetch_add(entries, std::memory_order_relaxed); }
  // Ends the line's thread and clears the line if it was shown. Idempotent.
  void Stop();

 private:
  void Run();
  void Draw(double seconds);

  int fd_;
  std::string tool_;
  int delayMs_;
  std::atomic<uint64_t> written_{0}, total_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;  // only the line's thread touches it until joined
  std::thread thread_;
};

}  // namespace qelmarn::cli
