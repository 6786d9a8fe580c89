/*
 * A thread sleeps on wake_ between drawings, so Stop wakes it at once rather than after the rest
 * of the delay or quarter second. It reads the atomic counters without the mutex, which goes with
 * stop_. Stop joins the thread before it clears the line, so a late drawing cannot bring it back.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace qelmarn::cli {

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a progress line that cannot be written is no failure
    at += static_cast<size_t>(n);
  }
}

}  // namespace

ProgressLine::ProgressLine(int fd, bool enabled, std::string tool, int delayMs)
    : fd_(fd), tool_(std::move(tool)), delayMs_(delayMs) {
  if (enabled && isatty(fd)) thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Not joinable when no thread was started or an earlier Stop joined it, which lets the
  // destructor call Stop again.
  if (thread_.joinable()) thread_.join();
  if (shown_) WriteAll(fd_, "\r\033[K");
  shown_ = false;
}

void ProgressLine::Draw(double seconds) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  const uint64_t total = total_.load(std::memory_order_relaxed);
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s: %llu of %llu entries written, %.0f per second\033[K", tool_.c_str(),
                        static_cast<unsigned long long>(written), static_cast<unsigned long long>(total),
                        seconds > 0 ? static_cast<double>(written) / seconds : 0.0);
  // snprintf returns the length it wanted, so a line of 200 is sent as the 159 characters that
  // fit.
  if (n > 0) WriteAll(fd_, std::string(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1));
  shown_ = true;
}

void ProgressLine::Run() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point first = start + std::chrono::milliseconds(delayMs_);
  std::unique_lock<std::mutex> lock(mu_);
  // Work that stops within the delay never shows a line.
  if (wake_.wait_until(lock, first, [this] { return stop_; })) return;
  for (;;) {
    Draw(std::chrono::duration<double>(Clock::now() - start).count());
    if (wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) return;
  }
}

}  // namespace qelmarn::cli
