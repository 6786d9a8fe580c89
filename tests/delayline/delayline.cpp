// qelmarn-delayline: the NFS lab's delay line (tests/support/nfs-lab.sh
// delay). It joins two tap devices, one on the lab's bridge and one that is
// a station machine's eth0, each in its own network namespace, and passes
// every frame from one to the other after a fixed delay per direction.
//
//   qelmarn-delayline NETNS-A TAP-A NETNS-B TAP-B MS-A-TO-B MS-B-TO-A PIDFILE
//
// NETNS-A/B are the namespaces' files (/run/netns/NAME). Both taps are
// opened with a virtio-net header on every frame, so that a frame may be a
// whole TCP super-segment with the header telling its segment size: tap A
// takes the bridge's super-segments as they come (checksum and segmentation
// offload on), and they reach the station machine whole, as a LAN card's
// receive coalescing hands them to the stack, which then acknowledges each
// once instead of every second segment. Tap B offloads nothing: the station
// machine cuts what it sends into wire-sized frames itself, so its packet
// counters count the frames a LAN card would send.
//
// Each frame leaves its delay's time after it was read, in the order read.
// The pid file is written once both taps are open; SIGTERM, SIGINT or SIGHUP
// end the line. Exit status 0 at such an end, 1 when it could not start or a
// tap failed, 2 on bad usage.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The virtio-net header before each frame: flags, GSO type, header length,
// GSO size, checksum start and offset (the kernel's header is not C++).
constexpr int kFrameHeaderSize = 10;

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "qelmarn-delayline: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

// Opens tap device name in the namespace of nsPath with a virtio-net header
// on every frame and the given offloads; *fd is non-blocking.
bool OpenTap(const char* nsPath, const char* name, unsigned offloads, int* fd) {
  const int ns = open(nsPath, O_RDONLY | O_CLOEXEC);
  if (ns < 0) return Fail(std::string("cannot open ") + nsPath);
  const bool entered = setns(ns, CLONE_NEWNET) == 0;
  close(ns);
  if (!entered) return Fail(std::string("cannot enter ") + nsPath);
  *fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return Fail("cannot open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(*fd, TUNSETIFF, &ifr) != 0) return Fail(std::string("cannot attach to tap ") + name);
  int headerSize = kFrameHeaderSize;
  if (ioctl(*fd, TUNSETVNETHDRSZ, &headerSize) != 0) return Fail("cannot set the frame header size");
  if (ioctl(*fd, TUNSETOFFLOAD, offloads) != 0) return Fail(std::string("cannot set the offloads of ") + name);
  return true;
}

struct Frame {
  int64_t due;  // ns, monotonic
  std::vector<char> bytes;
};

// One direction of the line.
struct Way {
  int from = -1;
  int to = -1;
  int64_t delayNs = 0;
  std::deque<Frame> queue;
  std::vector<std::vector<char>> spare;  // buffers of frames sent, for reuse
};

constexpr size_t kLargestFrame = 65536 + 128;

// Reads every frame waiting on way.from into its queue; false when the tap failed.
bool Take(Way& way) {
  for (;;) {
    std::vector<char> buffer;
    if (!way.spare.empty()) {
      buffer = std::move(way.spare.back());
      way.spare.pop_back();
    }
    buffer.resize(kLargestFrame);
    const ssize_t n = read(way.from, buffer.data(), buffer.size());
    if (n < 0) {
      way.spare.push_back(std::move(buffer));
      if (errno == EAGAIN || errno == EINTR) return true;
      return Fail("cannot read a frame");
    }
    buffer.resize(static_cast<size_t>(n));
    way.queue.push_back(Frame{NowNs() + way.delayNs, std::move(buffer)});
  }
}

// Sends the frames that are due; false when the tap failed.
bool Give(Way& way, int64_t now) {
  while (!way.queue.empty() && way.queue.front().due <= now) {
    Frame& f = way.queue.front();
    const ssize_t n = write(way.to, f.bytes.data(), f.bytes.size());
    // A frame the receiving side cannot take is dropped, as on a wire.
    if (n < 0 && errno != EAGAIN && errno != EINVAL && errno != EIO) return Fail("cannot write a frame");
    if (way.spare.size() < 64) way.spare.push_back(std::move(f.bytes));
    way.queue.pop_front();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: qelmarn-delayline NETNS-A TAP-A NETNS-B TAP-B MS-A-TO-B MS-B-TO-A PIDFILE\n");
    return 2;
  }
  char* end = nullptr;
  const double msAB = std::strtod(argv[5], &end);
  const bool goodAB = *end == '\0' && msAB >= 0;
  const double msBA = std::strtod(argv[6], &end);
  if (!goodAB || *end != '\0' || msBA < 0) {
    std::fprintf(stderr, "qelmarn-delayline: the delays are milliseconds, 0 or more\n");
    return 2;
  }
  // Frames leave on time to the microsecond, not the timer's default slack.
  prctl(PR_SET_TIMERSLACK, 1UL);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  int a = -1, b = -1;
  if (!OpenTap(argv[1], argv[2], TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, &a)) return 1;
  if (!OpenTap(argv[3], argv[4], 0, &b)) return 1;
  Way ab, ba;
  ab.from = a;
  ab.to = b;
  ab.delayNs = static_cast<int64_t>(msAB * 1e6);
  ba.from = b;
  ba.to = a;
  ba.delayNs = static_cast<int64_t>(msBA * 1e6);

  {
    const std::string pid = std::to_string(getpid()) + "\n";
    const std::string temp = std::string(argv[7]) + ".new";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f || std::fputs(pid.c_str(), f) < 0 || std::fclose(f) != 0 || rename(temp.c_str(), argv[7]) != 0) {
      Fail(std::string("cannot write ") + argv[7]);
      return 1;
    }
  }

  while (!gStop) {
    const int64_t now = NowNs();
    if (!Give(ab, now) || !Give(ba, now)) return 1;
    int64_t next = -1;
    for (const Way* w : {&ab, &ba})
      if (!w->queue.empty() && (next < 0 || w->queue.front().due < next)) next = w->queue.front().due;
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (next >= 0) {
      const int64_t left = next > now ? next - now : 0;
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    const int r = ppoll(fds, 2, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("cannot wait for frames");
      return 1;
    }
    if ((fds[0].revents & POLLIN) && !Take(ab)) return 1;
    if ((fds[1].revents & POLLIN) && !Take(ba)) return 1;
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fprintf(stderr, "qelmarn-delayline: a tap went away\n");
      return 1;
    }
  }
  return 0;
}
