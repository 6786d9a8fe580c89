// The host file seam over NFSv4 against a real server with a real lock
// manager: the server runs on its own machine (a network namespace), this
// test process sits on station machine s1, and remote stations (the probe)
// run on s2 and s3. The server's lease is short (4 s), so a lost station's
// locks come free within seconds; every wait below is a poll with a
// generous deadline, never a timed assertion.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/dos.h"
#include "platform/files/hostfs.h"
#include "platform/nfs/nfs4client.h"
#include "platform/nfs/nfsfs.h"
#include "tests/support/nfs_lab.h"

namespace qelmarn {
namespace {

using platform::DosHandle;
using testing::NfsLab;
using testing::NfsProbe;

constexpr int kLease = 4;

bool Eventually(const std::function<bool()>& cond, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A classic local lock attempt on a file of the export, as a native station
// on the server machine takes it: 0 when granted, else the errno.
int LocalOfdLock(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// Whether another open holds a lock over the range, as a native station
// sees it (nothing is locked by looking).
bool LocalOfdHeld(int fd, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

class NfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(Lease(), &error)) << error;
    ASSERT_TRUE(lab_.Enter("s1"));
    setenv("QELMARN_DRIVE_N", lab_.Url().c_str(), 1);
  }
  void TearDown() override { unsetenv("QELMARN_DRIVE_N"); }
  virtual int Lease() const { return kLease; }

  void WriteLocal(const std::string& name, const std::string& text) {
    std::ofstream(lab_.ExportDir() + "/" + name, std::ios::binary) << text;
  }
  std::string ReadLocal(const std::string& name) {
    std::ifstream in(lab_.ExportDir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The probe's handle of the file it opened ("ok 1073741824" -> the number).
  static std::string Handle(const std::string& answer) {
    return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : "";
  }

  NfsLab lab_;
};

TEST_F(NfsTest, DosFileServicesWorkOnAFolderOfTheServer) {
  WriteLocal("AllFiles.DAT", "catalogue");
  std::filesystem::create_directory(lab_.ExportDir() + "/Sub");

  // Names resolve case-insensitively through the server's directory listing.
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\ALLFILES.dat", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  char buf[64] = {};
  uint32_t done = 0;
  ASSERT_EQ(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);
  EXPECT_EQ(std::string(buf, done), "catalogue");

  // A write larger than one request goes out in pieces and arrives whole.
  std::string big(20000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(platform::DosSeek(h, 3), platform::kDosOk);
  ASSERT_EQ(platform::DosWrite(h, big.data(), static_cast<uint32_t>(big.size()), &done), platform::kDosOk);
  EXPECT_EQ(done, big.size());
  ASSERT_EQ(platform::DosCommit(h), platform::kDosOk);
  int64_t size = 0;
  ASSERT_EQ(platform::DosSeekEnd(h, &size), platform::kDosOk);
  EXPECT_EQ(size, 3 + 20000);
  EXPECT_EQ(ReadLocal("AllFiles.DAT"), "cat" + big);

  // A zero-byte write cuts the file; the server machine's disk agrees.
  ASSERT_EQ(platform::DosSeek(h, 5), platform::kDosOk);
  ASSERT_EQ(platform::DosWrite(h, "", 0, &done), platform::kDosOk);
  ASSERT_EQ(platform::DosSeekEnd(h, &size), platform::kDosOk);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(ReadLocal("AllFiles.DAT"), "catab");
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);

  // Create, attributes, delete; a folder is no file; missing names.
  ASSERT_EQ(platform::DosCreate("N:\\sub\\new.ix", &h), platform::kDosOk);
  ASSERT_EQ(platform::DosWrite(h, "xy", 2, &done), platform::kDosOk);
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
  EXPECT_EQ(ReadLocal("Sub/new.ix"), "xy");
  ASSERT_EQ(platform::DosCreate("N:\\SUB\\NEW.IX", &h), platform::kDosOk);  // the same file, cut
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
  EXPECT_EQ(ReadLocal("Sub/new.ix"), "");
  EXPECT_EQ(platform::DosGetAttributes("N:\\SUB\\NEW.IX"), platform::kDosOk);
  EXPECT_EQ(platform::DosDelete("N:\\Sub\\New.Ix"), platform::kDosOk);
  EXPECT_FALSE(std::filesystem::exists(lab_.ExportDir() + "/Sub/new.ix"));
  EXPECT_EQ(platform::DosGetAttributes("N:\\SUB\\NEW.IX"), platform::kDosFileNotFound);
  EXPECT_EQ(platform::DosOpen("N:\\SUB", platform::DosAccess::kReadOnly, &h), platform::kDosAccessDenied);
  EXPECT_EQ(platform::DosOpen("N:\\nothing.dat", platform::DosAccess::kReadOnly, &h), platform::kDosFileNotFound);
  EXPECT_EQ(platform::DosOpen("N:\\NODIR\\A.DAT", platform::DosAccess::kReadOnly, &h), platform::kDosPathNotFound);
  EXPECT_EQ(platform::DosOpenHandleCount(), 0);
}

TEST_F(NfsTest, LocksBelongToTheOpenAndExcludeLocalStationsBothWays) {
  WriteLocal("A.DIA", std::string(600, '\0'));
  DosHandle a, b, dup;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &a), platform::kDosOk);
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &b), platform::kDosOk);

  // Two opens in one process exclude each other, as open file description
  // locks do; a refusal is the DOS lock violation, and it does not stick.
  ASSERT_EQ(platform::DosLock(a, 10, 5), platform::kDosOk);
  bool held = false;
  ASSERT_EQ(platform::DosTestLock(b, 14, 4, &held), platform::kDosOk);
  EXPECT_TRUE(held);
  ASSERT_EQ(platform::DosTestLock(a, 14, 4, &held), platform::kDosOk);
  EXPECT_FALSE(held);  // its own lock does not count
  ASSERT_EQ(platform::DosTestLock(b, 15, 4, &held), platform::kDosOk);
  EXPECT_FALSE(held);
  EXPECT_EQ(platform::DosLock(b, 12, 1), platform::kDosLockViolation);
  EXPECT_EQ(platform::DosLock(b, 12, 1), platform::kDosLockViolation);
  EXPECT_EQ(platform::DosLock(b, 15, 1), platform::kDosOk);  // adjacent
  ASSERT_EQ(platform::DosUnlock(a, 10, 5), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(b, 12, 1), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(a, 12, 1), platform::kDosLockViolation);
  ASSERT_EQ(platform::DosUnlock(b, 12, 1), platform::kDosOk);
  ASSERT_EQ(platform::DosUnlock(b, 15, 1), platform::kDosOk);

  // A lock to the end of the file and beyond (length 0).
  ASSERT_EQ(platform::DosLock(a, 500, 0), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(b, 100000, 1), platform::kDosLockViolation);

  // The duplicate shares the open: closing it keeps the locks.
  ASSERT_EQ(platform::DosDuplicate(a, &dup), platform::kDosOk);
  ASSERT_EQ(platform::DosClose(dup), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(b, 600, 1), platform::kDosLockViolation);

  // The native station on the server machine: its local lock and ours refuse
  // each other both ways.
  int local = open((lab_.ExportDir() + "/A.DIA").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(local, 0);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 500, 1), EAGAIN);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 20, 10), 0);
  EXPECT_EQ(platform::DosLock(b, 25, 1), platform::kDosLockViolation);
  EXPECT_EQ(LocalOfdLock(local, F_UNLCK, 20, 10), 0);
  EXPECT_EQ(platform::DosLock(b, 25, 1), platform::kDosOk);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 25, 1), EAGAIN);

  // Closing an open releases its locks, on the server too.
  ASSERT_EQ(platform::DosClose(a), platform::kDosOk);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 500, 1), 0);
  ASSERT_EQ(platform::DosClose(b), platform::kDosOk);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 0, 0), 0);
  close(local);
}

// A page of record reads, each under its record's lock, goes to the server
// in a round trip or two (LOCK, READ, LOCKU per record in one compound); a
// record another station holds is refused without stopping the others, and
// no lock is left behind. A read that keeps its lock holds it afterwards.
TEST_F(NfsTest, LockedReadsGoTogetherEachUnderItsLockAndLeaveNoLockBehind) {
  constexpr int kRecords = 40, kSize = 16;
  std::string data;
  for (int r = 0; r < kRecords; ++r)
    for (int i = 0; i < kSize; ++i) data.push_back(static_cast<char>('A' + (r * 7 + i) % 26));
  WriteLocal("R.DAT", data);
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\R.DAT", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  int local = open((lab_.ExportDir() + "/R.DAT").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(local, 0);
  ASSERT_EQ(LocalOfdLock(local, F_WRLCK, 7 * kSize, 4), 0);  // a native station rewrites record 7

  struct Round {
    int first, count;
    bool plain;  // reads without locks (a walk under the read lock)
    long calls;  // at most
    long trips;  // round trips, at most
  };
  // The first round begins with the open's first lock (taken alone; its
  // unlock goes ahead of the next reads, in their compound); the second
  // starts with the lock state in place. Plain reads ask for no lock:
  // record 7 is read too.
  // More than a compound's worth goes on lock owners of the reads' own
  // (made by two calls first): the compound that meets record 7 stops
  // there and the rest of it is sent again.
  for (Round round : {Round{0, 25, false, 6, 3}, Round{5, 20, false, 3, 2}, Round{0, 40, true, 1, 1},
                      Round{0, 40, false, 6, 6}}) {
    SCOPED_TRACE(round.first);
    std::vector<std::string> bufs(static_cast<size_t>(round.count), std::string(kSize, '\0'));
    std::vector<platform::LockedRead> items(static_cast<size_t>(round.count));
    for (int k = 0; k < round.count; ++k) {
      const int r = round.first + k;
      items[k].lockStart = r * kSize;
      items[k].lockLength = round.plain ? 0 : 4;
      items[k].pos = r * kSize;
      items[k].buf = bufs[k].data();
      items[k].count = kSize;
    }
    const long calls = platform::nfsfs::ServerCalls(), trips = platform::nfsfs::ServerRoundTrips();
    ASSERT_EQ(platform::DosLockedReads(h, items.data(), items.size()), platform::kDosOk);
    // One by one the reads would take three calls each (plain: one each).
    EXPECT_LE(platform::nfsfs::ServerCalls() - calls, round.calls);
    EXPECT_LE(platform::nfsfs::ServerRoundTrips() - trips, round.trips);
    for (int k = 0; k < round.count; ++k) {
      const int r = round.first + k;
      EXPECT_TRUE(items[k].unlocked) << r;
      if (r == 7 && !round.plain) {
        EXPECT_EQ(items[k].error, EAGAIN);
        EXPECT_EQ(items[k].done, 0u);
      } else {
        EXPECT_EQ(items[k].error, 0) << r;
        EXPECT_EQ(bufs[k].substr(0, items[k].done), data.substr(static_cast<size_t>(r * kSize), kSize)) << r;
      }
    }
  }
  ASSERT_EQ(LocalOfdLock(local, F_UNLCK, 7 * kSize, 4), 0);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 0, kRecords * kSize), 0) << "a lock was left on the server";
  ASSERT_EQ(LocalOfdLock(local, F_UNLCK, 0, 0), 0);

  // A read that keeps its lock: the bytes come with the lock, which stays.
  char head[8] = {};
  platform::LockedRead keep;
  keep.lockStart = 30 * kSize;
  keep.lockLength = 1;
  keep.pos = 0;
  keep.buf = head;
  keep.count = sizeof head;
  keep.keepLock = true;
  ASSERT_EQ(platform::DosLockedReads(h, &keep, 1), platform::kDosOk);
  EXPECT_EQ(keep.error, 0);
  EXPECT_FALSE(keep.unlocked);
  EXPECT_EQ(std::string(head, keep.done), data.substr(0, sizeof head));
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 30 * kSize, 1), EAGAIN);
  ASSERT_EQ(platform::DosUnlock(h, 30 * kSize, 1), platform::kDosOk);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 30 * kSize, 1), 0);
  close(local);
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

// A read ahead on an open that never locked makes its lock owner with a
// lock of one byte far beyond the file: the first locked reads then go in
// one round trip, that lock given back at their head, each record still
// read under its own lock (a record a native station holds is refused).
TEST_F(NfsTest, AReadAheadMakesTheLockOwnerSoTheFirstLockedReadsGoTogether) {
  constexpr int kRecords = 20, kSize = 16;
  std::string data;
  for (int r = 0; r < kRecords; ++r)
    for (int i = 0; i < kSize; ++i) data.push_back(static_cast<char>('a' + (r * 5 + i) % 26));
  WriteLocal("B.DAT", data);
  int local = open((lab_.ExportDir() + "/B.DAT").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(local, 0);
  struct Case {
    int held;    // the record a native station holds, if any
    long trips;  // of the locked reads: the compound stops at a refused lock
  };
  for (const Case c : {Case{-1, 1}, Case{7, 2}}) {
    const int held = c.held;
    SCOPED_TRACE(held);
    DosHandle h;
    ASSERT_EQ(platform::DosOpen("N:\\B.DAT", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
    platform::DosAheadRead ahead[1];
    ahead[0].handle = h;
    ahead[0].pos = 0;
    ahead[0].count = kSize;
    long trips = platform::nfsfs::ServerRoundTrips();
    platform::DosReadAhead(ahead, 1);
    EXPECT_EQ(platform::nfsfs::ServerRoundTrips() - trips, 1);
    // Every byte a station locks is free; a lock to the end of all offsets
    // meets the new owner's own.
    EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 0, kRecords * kSize), 0);
    ASSERT_EQ(LocalOfdLock(local, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 0, 0), EAGAIN);
    if (held >= 0) {
      ASSERT_EQ(LocalOfdLock(local, F_WRLCK, held * kSize, 4), 0);
    }
    std::vector<std::string> bufs(kRecords, std::string(kSize, '\0'));
    std::vector<platform::LockedRead> items(kRecords);
    for (int r = 0; r < kRecords; ++r) {
      items[r].lockStart = r * kSize;
      items[r].lockLength = 4;
      items[r].pos = r * kSize;
      items[r].buf = bufs[r].data();
      items[r].count = kSize;
    }
    trips = platform::nfsfs::ServerRoundTrips();
    ASSERT_EQ(platform::DosLockedReads(h, items.data(), items.size()), platform::kDosOk);
    EXPECT_EQ(platform::nfsfs::ServerRoundTrips() - trips, c.trips);
    for (int r = 0; r < kRecords; ++r) {
      EXPECT_TRUE(items[r].unlocked) << r;
      if (r == held) {
        EXPECT_EQ(items[r].error, EAGAIN);
        EXPECT_EQ(items[r].done, 0u);
      } else {
        EXPECT_EQ(items[r].error, 0) << r;
        EXPECT_EQ(bufs[r].substr(0, items[r].done), data.substr(static_cast<size_t>(r * kSize), kSize)) << r;
      }
    }
    if (held >= 0) {
      ASSERT_EQ(LocalOfdLock(local, F_UNLCK, held * kSize, 4), 0);
    }
    // The birth lock and every record lock are given back.
    EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 0, 0), 0) << "a lock was left on the server";
    ASSERT_EQ(LocalOfdLock(local, F_UNLCK, 0, 0), 0);
    ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
  }
  close(local);
}

TEST_F(NfsTest, IdleOpenKeepsItsLocksOverManyLeases) {
  WriteLocal("A.DIA", std::string(16, '\0'));
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  ASSERT_EQ(platform::DosLock(h, 3, 1), platform::kDosOk);
  // Three leases without a call of ours: the renewal keeps the lock, so a
  // station on another machine is refused all along.
  NfsProbe other(lab_, "s2");
  std::string oh = Handle(other.Send("open " + lab_.Url("A.DIA")));
  ASSERT_FALSE(oh.empty());
  for (int i = 0; i < 3 * kLease; ++i) {
    EXPECT_EQ(other.Send("lock " + oh + " 3 1"), "err " + std::to_string(EAGAIN));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_FALSE(platform::nfsfs::LeaseLost());
  uint32_t done;
  char c;
  EXPECT_EQ(platform::DosRead(h, &c, 1, &done), platform::kDosOk);
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
  EXPECT_EQ(other.Send("lock " + oh + " 3 1"), "ok");
}

TEST_F(NfsTest, SlowLinkKeepsLocksAndTransfersWhole) {
  ASSERT_TRUE(lab_.Delay("s2", 5));  // 5 ms each way on the remote station's link
  NfsProbe remote(lab_, "s2");
  std::string rh = Handle(remote.Send("create " + lab_.Url("SLOW.DAT")));
  ASSERT_FALSE(rh.empty());
  std::string text;
  for (int i = 0; i < 10000; ++i) text += static_cast<char>('A' + i % 26);
  ASSERT_EQ(remote.Send("write " + rh + " 0 " + text), "ok");
  ASSERT_EQ(remote.Send("commit " + rh), "ok");
  EXPECT_EQ(remote.Send("read " + rh + " 9990 20"), "ok " + text.substr(9990));
  ASSERT_EQ(remote.Send("lock " + rh + " 0 8"), "ok");

  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\SLOW.DAT", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  std::string got(text.size(), '\0');
  uint32_t done = 0;
  ASSERT_EQ(platform::DosRead(h, got.data(), static_cast<uint32_t>(got.size()), &done), platform::kDosOk);
  EXPECT_EQ(done, text.size());
  EXPECT_TRUE(got == text);
  // Three leases long the slow station keeps its lock by its renewals alone.
  for (int i = 0; i < 3 * kLease; ++i) {
    EXPECT_EQ(platform::DosLock(h, 4, 1), platform::kDosLockViolation);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(remote.Send("lost"), "ok 0");
  EXPECT_EQ(remote.Send("close " + rh), "ok");
  EXPECT_EQ(platform::DosLock(h, 4, 1), platform::kDosOk);
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

// Frames this process's station machine received on its link to the lab,
// from the kernel's counters of eth0; -1 when they cannot be read.
long long ReceivedFrames() {
  std::ifstream in("/proc/self/net/dev");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("eth0") == std::string::npos) continue;
    long long bytes = 0, frames = -1;
    std::istringstream fields(line.substr(colon + 1));
    fields >> bytes >> frames;
    return frames;
  }
  return -1;
}

// The lab's delay line: the delay it is given, on both ways or on the
// replies only, and the server's large replies handed to the station
// machine as whole super-segments, as a LAN card's receive coalescing hands
// them on (1 MB would take 725 frames of 1,448 bytes).
TEST_F(NfsTest, TheDelayLineDelaysAsToldAndHandsOnWholeSuperSegments) {
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  WriteLocal("BIG.DAT", text);
  struct Case {
    bool repliesOnly;
    int ms;
    int leastMs;  // the least a round trip can take
  };
  for (const Case& c : {Case{true, 20, 20}, Case{false, 20, 40}}) {
    SCOPED_TRACE(c.repliesOnly ? "on the replies" : "each way");
    ASSERT_TRUE(c.repliesOnly ? lab_.DelayReplies("s1", c.ms) : lab_.Delay("s1", c.ms));
    DosHandle h;
    ASSERT_EQ(platform::DosOpen("N:\\BIG.DAT", platform::DosAccess::kReadOnly, &h), platform::kDosOk);
    const long long before = ReceivedFrames();
    ASSERT_GE(before, 0);
    std::string got(text.size(), '\0');
    uint32_t done = 0;
    ASSERT_EQ(platform::DosRead(h, got.data(), static_cast<uint32_t>(got.size()), &done), platform::kDosOk);
    const long long frames = ReceivedFrames() - before;
    EXPECT_EQ(done, text.size());
    EXPECT_TRUE(got == text);
    EXPECT_LT(frames, 725 / 2) << "frames received for 1 MB";
    // A small read: each of its round trips takes the delay at least.
    ASSERT_EQ(platform::DosSeek(h, 12345), platform::kDosOk);
    const long trips0 = platform::nfsfs::ServerRoundTrips();
    const auto start = std::chrono::steady_clock::now();
    char one = 0;
    ASSERT_EQ(platform::DosRead(h, &one, 1, &done), platform::kDosOk);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const long trips = platform::nfsfs::ServerRoundTrips() - trips0;
    EXPECT_EQ(one, text[12345]);
    ASSERT_GE(trips, 1);
    EXPECT_GE(us / trips, c.leastMs * 1000);
    std::printf("%s: a round trip of %lld us; 1 MB came in %lld frames\n", c.repliesOnly ? "replies" : "each way",
                static_cast<long long>(us / trips), frames);
    ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
  }
  ASSERT_TRUE(lab_.Undelay("s1"));
}

TEST_F(NfsTest, KilledRemoteStationsLocksComeFreeAfterTheLease) {
  WriteLocal("A.DIA", std::string(16, '\0'));
  NfsProbe remote(lab_, "s2");
  std::string rh = Handle(remote.Send("open " + lab_.Url("A.DIA")));
  ASSERT_FALSE(rh.empty());
  ASSERT_EQ(remote.Send("lock " + rh + " 0 8"), "ok");
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(h, 4, 1), platform::kDosLockViolation);
  remote.Kill(SIGKILL);
  EXPECT_EQ(remote.Finish(30000), -1);  // ended by the signal
  EXPECT_TRUE(Eventually([&] { return platform::DosLock(h, 4, 1) == platform::kDosOk; }));
  EXPECT_FALSE(platform::nfsfs::LeaseLost());
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

TEST_F(NfsTest, StationCutOffLongerThanTheLeaseKnowsItsLocksAreGone) {
  WriteLocal("A.DIA", "0123456789");
  NfsProbe remote(lab_, "s2");
  std::string rh = Handle(remote.Send("open " + lab_.Url("A.DIA")));
  ASSERT_FALSE(rh.empty());
  ASSERT_EQ(remote.Send("lock " + rh + " 0 8"), "ok");
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  ASSERT_EQ(platform::DosLock(h, 4, 1), platform::kDosLockViolation);

  ASSERT_TRUE(lab_.Cut("s2"));
  // The server gives the cut-off station's range to us once its lease ran out.
  EXPECT_TRUE(Eventually([&] { return platform::DosLock(h, 4, 1) == platform::kDosOk; }));
  ASSERT_TRUE(lab_.Mend("s2"));

  // Reconnected, the station does not carry on as if it held anything: every
  // call on its old open fails, writes included, and it says why.
  EXPECT_EQ(remote.Send("lock " + rh + " 100 1"), "err " + std::to_string(ENOLCK));
  EXPECT_EQ(remote.Send("write " + rh + " 0 STALE"), "err " + std::to_string(ENOLCK));
  EXPECT_EQ(remote.Send("read " + rh + " 0 4"), "err " + std::to_string(ENOLCK));
  EXPECT_EQ(remote.Send("size " + rh), "err " + std::to_string(ENOLCK));
  EXPECT_EQ(remote.Send("lost"), "ok 1");
  EXPECT_EQ(remote.Send("unlock " + rh + " 0 8"), "ok");  // nothing is held any more
  EXPECT_EQ(ReadLocal("A.DIA"), "0123456789");
  // Its old open is let go without asking the server; a new open is a new
  // station and works.
  EXPECT_EQ(remote.Send("close " + rh), "ok");
  EXPECT_EQ(remote.Send("lost"), "ok 0");
  std::string again = Handle(remote.Send("open " + lab_.Url("A.DIA")));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(remote.Send("lock " + again + " 4 1"), "err " + std::to_string(EAGAIN));  // ours now
  EXPECT_EQ(remote.Send("lock " + again + " 5 1"), "ok");
  EXPECT_EQ(remote.Send("close " + again), "ok");
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

TEST_F(NfsTest, ServerRestartFailsOpenFilesCleanlyAndNewOpensWork) {
  WriteLocal("A.DIA", "0123456789");
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  ASSERT_EQ(platform::DosLock(h, 4, 1), platform::kDosOk);
  ASSERT_TRUE(lab_.RestartServer());
  uint32_t done = 0;
  char buf[4];
  EXPECT_NE(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);
  EXPECT_NE(platform::DosLock(h, 6, 1), platform::kDosOk);
  EXPECT_TRUE(platform::nfsfs::LeaseLost());
  platform::DosClose(h);
  EXPECT_FALSE(platform::nfsfs::LeaseLost());
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  EXPECT_EQ(platform::DosLock(h, 4, 1), platform::kDosOk);
  EXPECT_EQ(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);
  EXPECT_EQ(std::string(buf, done), "0123");
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

// A long lease makes the bound of one call long (15 s): the probe ends well
// before it because the signal cut the wait short.
class NfsLongLeaseTest : public NfsTest {
 protected:
  int Lease() const override { return 30; }
};

TEST_F(NfsLongLeaseTest, TerminationSignalEndsACallToAServerThatDoesNotAnswer) {
  WriteLocal("A.DIA", "0123456789");
  NfsProbe remote(lab_, "s3");
  std::string rh = Handle(remote.Send("open " + lab_.Url("A.DIA")));
  ASSERT_FALSE(rh.empty());
  ASSERT_TRUE(lab_.Cut("s3"));
  remote.SendOnly("lock " + rh + " 0 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  remote.Kill(SIGTERM);
  EXPECT_EQ(remote.Finish(10000), 128 + SIGTERM);
  ASSERT_TRUE(lab_.Mend("s3"));
}

// What the observer of waiting calls was told.
std::vector<int32_t> gWaitedMs;
int gEnds = 0;

bool GiveUpOnTheThirdLook(int32_t waitedMs, bool ended) {
  if (ended) {
    ++gEnds;
    return true;
  }
  gWaitedMs.push_back(waitedMs);
  return gWaitedMs.size() < 3;
}

TEST_F(NfsLongLeaseTest, AWaitForAServerThatDoesNotAnswerIsShownAndCanBeGivenUp) {
  WriteLocal("A.DAT", "0123456789");
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DAT", platform::DosAccess::kReadOnly, &h), platform::kDosOk);
  gWaitedMs.clear();
  gEnds = 0;
  auto old = platform::nfs4::SetCallWaitObserver(GiveUpOnTheThirdLook);
  char buf[4];
  uint32_t done = 0;
  EXPECT_EQ(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);  // answered: nothing shown
  EXPECT_TRUE(gWaitedMs.empty());
  ASSERT_TRUE(lab_.Cut("s1"));
  // The call waits unanswered; the observer sees it after a second, with
  // the time growing, and its "no" on the third look ends it (the bound of
  // the call would have allowed 15 s and some sixty looks).
  EXPECT_NE(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);
  ASSERT_TRUE(lab_.Mend("s1"));
  platform::nfs4::SetCallWaitObserver(old);
  ASSERT_EQ(gWaitedMs.size(), 3u);
  EXPECT_GE(gWaitedMs[0], 1000);
  EXPECT_LT(gWaitedMs[0], gWaitedMs[1]);
  EXPECT_LT(gWaitedMs[1], gWaitedMs[2]);
  EXPECT_EQ(gEnds, 1);
  // The connection comes back for the next call; the lease held meanwhile.
  EXPECT_EQ(platform::DosSeek(h, 0), platform::kDosOk);
  EXPECT_EQ(platform::DosRead(h, buf, sizeof buf, &done), platform::kDosOk);
  EXPECT_EQ(std::string(buf, done), "0123");
  platform::DosClose(h);
}

bool GiveUpAtTheFirstLook(int32_t, bool) { return false; }

// A lock request given up while the slow link still carries it is granted
// by the server later all the same. The client keeps the range in doubt and,
// at its next contact, asks again with the same sequence ids (the server's
// reply cache tells what it did) and gives back what was granted: nobody is
// kept out by a lock the program no longer knows it has.
TEST_F(NfsLongLeaseTest, ALockGrantedAfterItWasGivenUpIsGivenBackAtTheNextContact) {
  WriteLocal("A.DIA", std::string(64, '\0'));
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\A.DIA", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  ASSERT_EQ(platform::DosLock(h, 40, 1), platform::kDosOk);  // the open's lock state in place
  ASSERT_EQ(platform::DosUnlock(h, 40, 1), platform::kDosOk);
  ASSERT_TRUE(lab_.Delay("s1", 1500));  // each way: an answer comes after 3 s
  auto old = platform::nfs4::SetCallWaitObserver(GiveUpAtTheFirstLook);
  EXPECT_NE(platform::DosLock(h, 10, 1), platform::kDosOk);  // given up after a second
  platform::nfs4::SetCallWaitObserver(old);
  // The request reaches the server after 1.5 s and is granted there.
  int local = open((lab_.ExportDir() + "/A.DIA").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(local, 0);
  EXPECT_TRUE(Eventually([&] { return LocalOfdHeld(local, 10, 1); }, 10));
  // The next contact, whatever it asks, settles the range first: the lock
  // asked again and given back in one request, then the lock test.
  bool held = true;
  const long before = platform::nfsfs::ServerCalls();
  EXPECT_EQ(platform::DosTestLock(h, 50, 1, &held), platform::kDosOk);
  EXPECT_EQ(platform::nfsfs::ServerCalls() - before, 2);
  EXPECT_FALSE(held);
  EXPECT_FALSE(LocalOfdHeld(local, 10, 1)) << "the late grant was not given back";
  // And the open's locks go on as before.
  EXPECT_EQ(platform::DosLock(h, 20, 1), platform::kDosOk);
  EXPECT_EQ(LocalOfdLock(local, F_WRLCK, 20, 1), EAGAIN);
  EXPECT_EQ(platform::DosUnlock(h, 20, 1), platform::kDosOk);
  close(local);
  platform::DosClose(h);
}

// A server that refuses the connection (nothing listens on its port: the
// service restarting) is a server that does not answer: the call tries
// again, the wait shows after a second and gives up on the observer's "no",
// instead of failing at once.
TEST_F(NfsTest, ARefusedConnectionIsWaitedForLikeAServerThatDoesNotAnswer) {
  platform::nfs4::Client client(NfsLab::ServerAddress(), 2050);  // no service there
  gWaitedMs.clear();
  gEnds = 0;
  auto old = platform::nfs4::SetCallWaitObserver(GiveUpOnTheThirdLook);
  uint64_t file = 0;
  const int e = client.Open("/export/A.DAT", true, false, &file);
  platform::nfs4::SetCallWaitObserver(old);
  EXPECT_EQ(e, ETIMEDOUT);
  ASSERT_EQ(gWaitedMs.size(), 3u);
  EXPECT_GE(gWaitedMs[0], 1000);
  EXPECT_LT(gWaitedMs[1], gWaitedMs[2]);
  EXPECT_EQ(gEnds, 1);
  EXPECT_EQ(client.ServerCalls(), 0);
}

}  // namespace
}  // namespace qelmarn

namespace qelmarn {
namespace {

// Writes of one file sent together: gaps, runs of bytes that go on from one
// write to the next, writes larger than one request holds and tiny ones, in
// any order; the file then holds exactly what a write at a time would have
// made of it, in far fewer calls and round trips. Writes that overlap are
// refused before anything is sent.
// Reads of two files made ahead go in one round trip and answer the reads
// and the size they cover without a call; a read they do not cover asks the
// server, and any call (a read of other bytes, an own write) drops them, so
// what another station or this one wrote since is read.
TEST_F(NfsTest, ReadsMadeAheadAnswerWhatTheyCoverUntilTheNextCall) {
  std::string a(3000, '\0'), b = "0123456789";
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i % 26);
  WriteLocal("A.DAT", a);
  WriteLocal("B.DAT", b);
  DosHandle ha, hb;
  ASSERT_EQ(platform::DosOpen("N:\\A.DAT", platform::DosAccess::kReadWrite, &ha), platform::kDosOk);
  ASSERT_EQ(platform::DosOpen("N:\\B.DAT", platform::DosAccess::kReadWrite, &hb), platform::kDosOk);
  auto readAt = [](DosHandle h, int64_t pos, uint32_t count) {
    std::string got(count, '\0');
    uint32_t done = 0;
    EXPECT_EQ(platform::DosSeek(h, pos), platform::kDosOk);
    EXPECT_EQ(platform::DosRead(h, got.data(), count, &done), platform::kDosOk);
    got.resize(done);
    return got;
  };
  const platform::DosAheadRead ahead[] = {{ha, 100, 500, false}, {hb, 0, 64, true}};
  long trips = platform::nfsfs::ServerRoundTrips(), calls = platform::nfsfs::ServerCalls();
  platform::DosReadAhead(ahead, 2);
  EXPECT_EQ(platform::nfsfs::ServerRoundTrips() - trips, 1);
  EXPECT_EQ(platform::nfsfs::ServerCalls() - calls, 1);

  struct Case {
    DosHandle h;
    int64_t pos;
    uint32_t count;
    const std::string& file;
    long calls;  // made by the read
  };
  // Within the first range, at its ends, past the end of the short file
  // (all of it came back), then bytes beyond the range.
  const Case cases[] = {{ha, 150, 100, a, 0}, {ha, 100, 500, a, 0}, {ha, 599, 1, a, 0},
                        {hb, 0, 10, b, 0},    {hb, 4, 30, b, 0},    {ha, 550, 100, a, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    calls = platform::nfsfs::ServerCalls();
    const size_t at = static_cast<size_t>(c.pos);
    EXPECT_EQ(readAt(c.h, c.pos, c.count), c.file.substr(at, c.count));
    EXPECT_EQ(platform::nfsfs::ServerCalls() - calls, c.calls);
    if (&c == &cases[3]) {
      int64_t size = 0;
      EXPECT_EQ(platform::DosSeekEnd(hb, &size), platform::kDosOk);
      EXPECT_EQ(size, 10);
      EXPECT_EQ(platform::nfsfs::ServerCalls() - calls, 0);
    }
  }
  // The read beyond the range was a call: another station's write since is
  // seen in the range.
  WriteLocal("A.DAT", std::string(3000, 'N'));
  EXPECT_EQ(readAt(ha, 150, 100), std::string(100, 'N'));
  // An own write after a read ahead: the read sees it.
  platform::DosReadAhead(ahead, 2);
  uint32_t done = 0;
  ASSERT_EQ(platform::DosSeek(ha, 120), platform::kDosOk);
  ASSERT_EQ(platform::DosWrite(ha, "own", 3, &done), platform::kDosOk);
  EXPECT_EQ(readAt(ha, 110, 20), std::string(10, 'N') + "own" + std::string(7, 'N'));

  // Reads asked for after the next write go in its request and see it (the
  // written file's own bytes too); the reads then cost no call. Anything
  // else asked first, or a write refused, leaves them unmade: they are read
  // when asked for, and see what is there then.
  struct AfterWrite {
    const char* what;
    bool callFirst;  // a size asked for between
    bool writeRefused;
    long trips;      // of the write and the two reads (a write to a read-only open is refused without one)
  };
  for (const AfterWrite& c : {AfterWrite{"carried", false, false, 1}, AfterWrite{"a call between", true, false, 3},
                              AfterWrite{"a write refused", false, true, 2}}) {
    SCOPED_TRACE(c.what);
    WriteLocal("A.DAT", std::string(3000, 'N'));
    WriteLocal("B.DAT", b);
    DosHandle hw = ha;
    if (c.writeRefused) {
      ASSERT_EQ(platform::DosOpen("N:\\A.DAT", platform::DosAccess::kReadOnly, &hw), platform::kDosOk);
    }
    int64_t size = 0;
    const platform::DosAheadRead after[] = {{ha, 100, 40, false}, {hb, 0, 64, true}};
    platform::DosReadAheadAfterWrite(after, 2);
    if (c.callFirst) {
      ASSERT_EQ(platform::DosSeekEnd(ha, &size), platform::kDosOk);
    }
    trips = platform::nfsfs::ServerRoundTrips();
    ASSERT_EQ(platform::DosSeek(hw, 120), platform::kDosOk);
    const int written = platform::DosWrite(hw, "own", 3, &done);
    EXPECT_EQ(written == platform::kDosOk, !c.writeRefused);
    WriteLocal("B.DAT", "changed since");  // after the request that read it
    const std::string mine = c.writeRefused ? std::string(40, 'N') : std::string(20, 'N') + "own" + std::string(17, 'N');
    EXPECT_EQ(readAt(ha, 100, 40), mine);
    EXPECT_EQ(readAt(hb, 0, 10), c.trips == 1 ? b : std::string("changed si"));
    EXPECT_EQ(platform::nfsfs::ServerRoundTrips() - trips, c.trips);
    if (hw != ha) {
      EXPECT_EQ(platform::DosClose(hw), platform::kDosOk);
    }
  }
  EXPECT_EQ(platform::DosClose(ha), platform::kDosOk);
  EXPECT_EQ(platform::DosClose(hb), platform::kDosOk);
}

TEST_F(NfsTest, WritesSentTogetherLandByteForByteInFewRequests) {
  std::string file(200000, '.');
  WriteLocal("W.DAT", file);
  DosHandle h;
  ASSERT_EQ(platform::DosOpen("N:\\W.DAT", platform::DosAccess::kReadWrite, &h), platform::kDosOk);
  struct Piece {
    int64_t pos;
    size_t count;
  };
  // Given out of order: pages with gaps, a run of touching pieces, a piece of
  // three requests' worth, single bytes, and bytes past the file's end.
  const std::vector<Piece> pieces = {
      {150000, 1246}, {0, 1246},    {2000, 1246},  {4000, 1246}, {10000, 100}, {10100, 3000},
      {13100, 5},     {13105, 900}, {20000, 9000}, {40000, 1},   {40002, 1},  {199990, 30},
  };
  std::vector<std::string> bytes;
  std::vector<platform::BlockWrite> items;
  std::string expected = file;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string b(pieces[i].count, '\0');
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<char>('A' + (i * 5 + j) % 26);
    bytes.push_back(b);
    const auto at = static_cast<size_t>(pieces[i].pos);
    if (expected.size() < at + b.size()) expected.resize(at + b.size(), '\0');
    expected.replace(at, b.size(), b);
  }
  size_t total = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    platform::BlockWrite w;
    w.pos = pieces[i].pos;
    w.buf = bytes[i].data();
    w.count = bytes[i].size();
    items.push_back(w);
    total += w.count;
  }
  const long calls = platform::nfsfs::ServerCalls(), trips = platform::nfsfs::ServerRoundTrips();
  ASSERT_EQ(platform::DosWriteMany(h, items.data(), items.size()), platform::kDosOk);
  const long madeCalls = platform::nfsfs::ServerCalls() - calls;
  // A write at a time would take a call per 3,944 bytes of each piece.
  EXPECT_LE(madeCalls, static_cast<long>(total / 3944 + 3));
  EXPECT_LT(madeCalls, static_cast<long>(pieces.size()));
  EXPECT_EQ(platform::nfsfs::ServerRoundTrips() - trips, 1);
  for (const auto& w : items) EXPECT_EQ(w.done, w.count);
  ASSERT_EQ(platform::DosCommit(h), platform::kDosOk);
  EXPECT_EQ(ReadLocal("W.DAT"), expected);

  // Overlapping writes: refused, nothing written.
  std::string x(100, 'x'), y(100, 'y');
  platform::BlockWrite overlap[2];
  overlap[0].pos = 500;
  overlap[0].buf = x.data();
  overlap[0].count = x.size();
  overlap[1].pos = 599;
  overlap[1].buf = y.data();
  overlap[1].count = y.size();
  EXPECT_NE(platform::DosWriteMany(h, overlap, 2), platform::kDosOk);
  EXPECT_EQ(ReadLocal("W.DAT"), expected);
  ASSERT_EQ(platform::DosClose(h), platform::kDosOk);
}

// Plain reads of records apart from each other (none joined to the next) go
// to the server many to a compound: a batch of 256 costs three calls. A
// client set to put more in one compound than the server takes learns the
// server's limit from its refusal, reads every record right all the same,
// and its next batch goes in compounds the server takes, without a refusal.
TEST_F(NfsTest, PlainReadsFillCompoundsUpToWhatTheServerTakes) {
  constexpr int kRecords = 300, kSize = 512, kStride = 4000;
  std::string data;
  for (int i = 0; i < kRecords * kStride; ++i) data.push_back(static_cast<char>('a' + (i * 13 + i / kStride) % 26));
  WriteLocal("P.DAT", data);
  platform::nfs4::Client client(NfsLab::ServerAddress(), 2049);
  uint64_t file = 0;
  ASSERT_EQ(client.Open("/export/P.DAT", true, false, &file), 0);
  // Reads records [0, n) backwards, each item kSize bytes of its record; the
  // calls it took.
  auto readBatch = [&](int n) -> long {
    std::vector<std::string> bufs(static_cast<size_t>(n), std::string(kSize, '\0'));
    std::vector<platform::LockedRead> items(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      const int r = n - 1 - k;
      items[k].pos = r * kStride + 7;
      items[k].buf = bufs[k].data();
      items[k].count = kSize;
    }
    const long calls = client.ServerCalls();
    EXPECT_EQ(client.LockedReads(file, items.data(), items.size()), 0);
    for (int k = 0; k < n; ++k) {
      const int r = n - 1 - k;
      EXPECT_EQ(items[k].error, 0) << r;
      EXPECT_EQ(bufs[k].substr(0, items[k].done), data.substr(static_cast<size_t>(r * kStride + 7), kSize)) << r;
    }
    return client.ServerCalls() - calls;
  };
  auto compounds = [](int n, size_t per) { return static_cast<long>((static_cast<size_t>(n) + per - 1) / per); };

  ASSERT_EQ(client.PlainReadsPerCompound(), platform::nfs4::kUsualPlainReadsPerCompound);
  EXPECT_EQ(readBatch(256), 3);
  EXPECT_EQ(client.PlainReadsPerCompound(), platform::nfs4::kUsualPlainReadsPerCompound);

  struct Case {
    size_t set;  // more than the lab's server takes in one compound
    int n;
  };
  for (Case c : {Case{112, 300}, Case{110, 110}, Case{100, 256}}) {
    SCOPED_TRACE(c.set);
    client.SetPlainReadsPerCompound(c.set);
    const long first = readBatch(c.n);
    const size_t learned = client.PlainReadsPerCompound();
    EXPECT_LT(learned, c.set);
    EXPECT_GE(learned, 1u);
    // The refused compounds, then the batch in compounds the server took.
    EXPECT_GT(first, compounds(c.n, c.set));
    EXPECT_LE(first, compounds(c.n, c.set) + compounds(c.n, learned) + 2);
    EXPECT_EQ(readBatch(c.n), compounds(c.n, learned));
    EXPECT_EQ(client.PlainReadsPerCompound(), learned);
  }
  // No more than libnfs encodes in one request.
  client.SetPlainReadsPerCompound(1000);
  EXPECT_EQ(client.PlainReadsPerCompound(), platform::nfs4::kMostPlainReadsPerCompound);
  EXPECT_LE(readBatch(300), compounds(300, platform::nfs4::kMostPlainReadsPerCompound) + 3);
  EXPECT_EQ(client.Close(file), 0);
}

}  // namespace
}  // namespace qelmarn
