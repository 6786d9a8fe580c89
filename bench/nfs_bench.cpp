// The fileblock on an NFSv4 server, reached by this process from a station
// machine of the NFS test lab (tests/support/nfs-lab.sh: the server in a
// network namespace of its own, this process on machine s1): server calls
// and time for an open in network mode, one PgDn and one Down on the last row
// in the list as the program runs it in network mode (the page's read lock,
// the scroll, every row's record read, the rows painted), and a walk over
// 100,000 records as `qelmarn-dump --mode M` makes it (batches of 256 entries
// under one read lock each) and as the web catalogue makes it, the dump tool
// itself, and F4 for a name that is not there.
//
// Needs root and network namespaces (it skips otherwise). The link gets
// QELMARN_NFS_BENCH_DELAY_MS of added delay (the lab's delay line on s1's
// link) when that is set: in each direction, or with
// QELMARN_NFS_BENCH_DELAY_ON=replies only on what the station machine
// receives (1.25 ms there gives a round trip of about 1.4 ms). The "calls"
// counter is server calls per iteration, "round_trips" the waits for the
// server among them (requests in flight together count once), "packets" the
// packets the station machine sent; "rtt_us" the time of one small call
// measured here. Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/appstate.h"
#include "app/print.h"
#include "app/search.h"
#include "bench/list_window.h"
#include "browser/browse.h"
#include "app/listrows.h"
#include "browser/page.h"
#include "browser/settings.h"
#include "isam/isam.h"
#include "platform/console/keyboard.h"
#include "platform/files/hostfs.h"
#include "platform/nfs/nfsfs.h"
#include "isam/bytes.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "testkit/mkdb/dia.h"
#include "catalogue/catalogue_walk.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/writer.h"
#include "cli/fileblock_arg.h"
#include "web/catalogue.h"
#include "web/words.h"

namespace {

using namespace qelmarn;

constexpr int64_t kRecords = 100000;

std::string gTag, gDir, gUrl, gError;
bool gUp = false;

int Lab(const std::string& args) {
  std::string cmd = "QELMARN_DELAY_LINE=" + std::string(QELMARN_BUILD_DIR) + "/tests/qelmarn-delayline sh " +
                    std::string(QELMARN_SOURCE_DIR) + "/tests/support/nfs-lab.sh " + args + " >/dev/null";
  return std::system(cmd.c_str());
}

bool SetUpLab() {
  gTag = "b" + std::to_string(getpid());
  gDir = (std::filesystem::temp_directory_path() / ("qelmarn-nfsbench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(gDir);
  if (Lab("check") != 0) {
    gError = "the NFS lab cannot run here (root and network namespaces needed)";
    return false;
  }
  gUp = true;
  if (Lab("up " + gTag + " " + gDir + " 10 " + std::to_string(getpid())) != 0) {
    gError = "the lab did not come up";
    return false;
  }
  if (const char* d = std::getenv("QELMARN_NFS_BENCH_DELAY_MS"); d && std::atof(d) > 0) {
    // QELMARN_NFS_BENCH_DELAY_ON=replies: the delay on what comes to s1 only.
    const char* on = std::getenv("QELMARN_NFS_BENCH_DELAY_ON");
    const std::string replies = on && std::string(on) == "replies" ? " replies" : "";
    if (Lab("delay " + gTag + " s1 " + d + " " + gDir + replies) != 0) {
      gError = "the delay line did not come up (build/tests/qelmarn-delayline built?)";
      return false;
    }
  }
  int fd = open(("/var/run/netns/ql" + gTag + "-s1").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    gError = "cannot enter the station machine";
    return false;
  }
  close(fd);
  std::string base = gDir + "/export/allfiles";
  mkdb::AllfilesOptions options;
  options.seed = 1;
  options.recordLength = 512;
  mkdb::AllfilesWriter w;
  if (!w.Open(base, options, kRecords, &gError)) return false;
  mkdb::RandomCatalogue random(1);
  for (int64_t i = 0; i < kRecords; ++i) w.Add(random.Next());
  if (!w.Finish(nullptr, &gError)) return false;
  gUrl = "nfs://10.81.0.1/export";
  setenv("QELMARN_DRIVE_C", gUrl.c_str(), 1);
  return true;
}

void TearDownLab() {
  if (gUp) Lab("down " + gTag + " " + gDir);
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

// Packets sent so far by this process's network namespace (the station
// machine once SetUpLab entered it) on its link to the lab, from the
// kernel's counters of eth0.
double StationPackets() {
  std::FILE* f = std::fopen("/proc/self/net/dev", "r");
  if (!f) return -1;
  char line[512];
  double packets = -1;
  while (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ') ++p;
    if (std::strncmp(p, "eth0:", 5) != 0) continue;
    // receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets ...
    unsigned long long v[10] = {};
    if (std::sscanf(p + 5, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 10)
      packets = static_cast<double>(v[9]);
  }
  std::fclose(f);
  return packets;
}

// The file layer as the program has it, with the times the station's read
// lock is held (from the lock of the own DIA slot to its unlock) noted.
class ReadLockWatch : public platform::HostFileSystem {
 public:
  int Open(const std::string& hostPath, bool readOnly, int* fd) override {
    const int e = platform::HostFileSystem::Open(hostPath, readOnly, fd);
    if (e == 0 && hostPath.size() > 4 && strcasecmp(hostPath.c_str() + hostPath.size() - 4, ".DIA") == 0) dia_ = *fd;
    return e;
  }
  int LockedReads(int fd, platform::LockedRead* items, size_t n) override {
    const int e = platform::HostFileSystem::LockedReads(fd, items, n);
    if (fd == dia_ && n == 1 && items[0].keepLock && !items[0].unlocked) Taken(items[0].lockStart);
    return e;
  }
  int Lock(int fd, int64_t start, int64_t length) override {
    const int e = platform::HostFileSystem::Lock(fd, start, length);
    if (e == 0 && fd == dia_ && length > 1) Taken(start);
    return e;
  }
  int Unlock(int fd, int64_t start, int64_t length) override {
    if (fd == dia_ && held_ && start == heldAt_) {
      holds_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since_).count());
      held_ = false;
    }
    return platform::HostFileSystem::Unlock(fd, start, length);
  }
  void Clear() { holds_.clear(); }
  // The longest hold and the median one, in milliseconds.
  double Longest() const { return holds_.empty() ? 0 : *std::max_element(holds_.begin(), holds_.end()); }
  double Median() {
    if (holds_.empty()) return 0;
    std::nth_element(holds_.begin(), holds_.begin() + holds_.size() / 2, holds_.end());
    return holds_[holds_.size() / 2];
  }

 private:
  void Taken(int64_t at) {
    held_ = true;
    heldAt_ = at;
    since_ = std::chrono::steady_clock::now();
  }
  int dia_ = -1;
  bool held_ = false;
  int64_t heldAt_ = 0;
  std::chrono::steady_clock::time_point since_;
  std::vector<double> holds_;
};

ReadLockWatch gWatch;

// The time of one small call to the server (a size query of an open file).
double RoundTripUs() {
  int fd = -1;
  if (platform::nfsfs::Open(gUrl + "/allfiles.IX", true, &fd) != 0) return -1;
  int64_t size = 0;
  const int n = 50;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) platform::nfsfs::Size(fd, &size);
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  platform::nfsfs::Close(fd);
  return us;
}

void BM_OpenNetwork(benchmark::State& state) {
  isam::InitIsam(isam::kNetMsNet);
  long calls0 = platform::nfsfs::ServerCalls();
  for (auto _ : state) {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "C:\\allfiles", true);
    if (!isam::IsamSuccess) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    long before = platform::nfsfs::ServerCalls();
    isam::CloseFileBlock(fb);
    calls0 += platform::nfsfs::ServerCalls() - before;  // the close does not count
    state.ResumeTiming();
  }
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) /
                            static_cast<double>(state.iterations() ? state.iterations() : 1);
  isam::ExitIsam();
}

// The list window of the main loop over key 1 in network mode, as the
// program sets it up (the page under the read lock).
struct ListWindow : bench::ProgramListWindow {
  bool ok = false;
  double rtt = 0;

  ListWindow() {
    StartScreen();
    isam::InitIsam(isam::kNetMsNet);
    if (!isam::IsamSuccess) return;
    isam::OpenFileBlock(app::App.fileblock, "C:\\allfiles", true);
    if (!isam::IsamSuccess) return;
    browse::LockDuringFill = true;
    Attach();
    rtt = RoundTripUs();
    ok = Top();
  }
  ~ListWindow() {
    isam::CloseFileBlock(app::App.fileblock);
    isam::ExitIsam();
  }
};

ListWindow* Window() {
  static ListWindow* list = new ListWindow;
  return list;
}

void Scroll(benchmark::State& state, int rows) {
  ListWindow* list = Window();
  if (!list->ok || !list->Top()) {
    state.SkipWithError("the catalogue could not be opened over NFS");
    return;
  }
  list->w.cursor = 20;
  long calls0 = platform::nfsfs::ServerCalls();
  for (auto _ : state) {
    int moved = 0;
    if (browse::ScrollDown(list->w, rows, moved) != browse::PageResult::kDone || !list->Show()) {
      state.SkipWithError("scroll failed");
      break;
    }
    if (moved == 0) {  // the end: back to the top, not counted
      state.PauseTiming();
      long before = platform::nfsfs::ServerCalls();
      list->Top();
      list->w.cursor = 20;
      calls0 += platform::nfsfs::ServerCalls() - before;
      state.ResumeTiming();
    }
  }
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) /
                            static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["rtt_us"] = list->rtt;
}

void BM_PageDownNetwork(benchmark::State& state) { Scroll(state, 20); }
void BM_LineDownAtLastRowNetwork(benchmark::State& state) { Scroll(state, 1); }

// F4, a beginning no name has, Esc, and the key that clears the message.
void BM_SearchForANameNotThereNetwork(benchmark::State& state) {
  ListWindow* list = Window();
  if (!list->ok) {
    state.SkipWithError("the catalogue could not be opened over NFS");
    return;
  }
  long calls0 = platform::nfsfs::ServerCalls();
  for (auto _ : state) {
    platform::ScriptedKeys keys;
    keys.PushText("QQ#");
    keys.Push(platform::kKeyEsc);
    keys.Push(platform::kKeyEnter);
    platform::ScopedKeySource source(&keys);
    app::App.CurrentKeyNr = 1;
    app::SearchByName();
  }
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) /
                            static_cast<double>(state.iterations() ? state.iterations() : 1);
}

// The dump's walk over every record, in batches of 256 under one read lock,
// each record under its record lock as `qelmarn-dump --mode M` reads them
// (plain:0), or plainly under the read lock as the web catalogue reads them
// (plain:1). hold_ms is the median time a batch held the read lock,
// hold_max_ms the longest.
void BM_DumpWalkNetwork(benchmark::State& state) {
  isam::InitIsam(isam::kNetMsNet);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "C:\\allfiles", true);
  if (!isam::IsamSuccess) {
    state.SkipWithError("open failed");
    isam::ExitIsam();
    return;
  }
  std::vector<uint8_t> record(catalogue::kFileRecordFieldsEnd);
  long calls0 = platform::nfsfs::ServerCalls();
  long trips0 = platform::nfsfs::ServerRoundTrips();
  const double packets0 = StationPackets();
  gWatch.Clear();
  int64_t entries = 0;
  for (auto _ : state) {
    catalogue::CatalogueWalk walk(fb, 1, record);
    walk.SetBatchSize(256);
    if (state.range(0) == 1) walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
    walk.SeekStart();
    for (;;) {
      catalogue::WalkResult r = walk.Forward(256, [&](const catalogue::WalkEntry& e) {
        benchmark::DoNotOptimize(e.record.data());
        ++entries;
        return true;
      });
      if (r == catalogue::WalkResult::kEnd) break;
      if (r != catalogue::WalkResult::kStopped) {
        state.SkipWithError("walk failed");
        break;
      }
    }
  }
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) / iters;
  state.counters["round_trips"] = static_cast<double>(platform::nfsfs::ServerRoundTrips() - trips0) / iters;
  state.counters["packets"] = (StationPackets() - packets0) / iters;
  state.counters["entries"] = static_cast<double>(entries) / iters;
  state.counters["hold_ms"] = gWatch.Median();
  state.counters["hold_max_ms"] = gWatch.Longest();
  isam::CloseFileBlock(fb);
  isam::ExitIsam();
}

// The step of F8's print and of F4's long walk in network mode: the next
// entry of key 1 and its record, one entry a step (NextRecord), each call
// under a read lock of its own.
void BM_NextRecordNetwork(benchmark::State& state) {
  ListWindow* list = Window();
  if (!list->ok) {
    state.SkipWithError("the catalogue could not be opened over NFS");
    return;
  }
  isam::FileBlock* fb = app::App.fileblock;
  isam::ResetKeyPosition(fb, 1);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  long calls0 = platform::nfsfs::ServerCalls();
  long trips0 = platform::nfsfs::ServerRoundTrips();
  for (auto _ : state) {
    if (!app::NextRecord(fb, app::App.RecordBuffer, 1, ref, key) && !isam::IsamSuccess) {
      state.SkipWithError("the step failed");
      break;
    }
  }
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) / iters;
  state.counters["round_trips"] = static_cast<double>(platform::nfsfs::ServerRoundTrips() - trips0) / iters;
}

// `qelmarn-dump --mode M` itself over nfs://, from the station machine, its
// output thrown away: the whole run (start, open, the walk, the lines, the
// close). packets: what the station machine sent meanwhile.
void BM_DumpToolNetwork(benchmark::State& state) {
  const std::string cmd = std::string(QELMARN_BUILD_DIR) + "/qelmarn-dump --mode M " + gUrl + "/allfiles >/dev/null";
  const double packets0 = StationPackets();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the dump failed");
      break;
    }
  }
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["packets"] = (StationPackets() - packets0) / iters;
}

BENCHMARK(BM_OpenNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageDownNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDownAtLastRowNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchForANameNotThereNetwork)->Unit(benchmark::kMillisecond);
// Before the walks, which end the engine (ExitIsam) that the list window uses.
BENCHMARK(BM_NextRecordNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpWalkNetwork)->Unit(benchmark::kMillisecond)->Iterations(1)->ArgName("plain")->Arg(0)->Arg(1);
BENCHMARK(BM_DumpToolNetwork)->Unit(benchmark::kMillisecond)->Iterations(1);

// The replay's own fileblock, folder REPLAY of the export: 104,000 records,
// whose pages make a save log of 8.6 MB (the walks' 100,000 make 8.3 MB).
constexpr int64_t kReplayRecords = 104000;
const char kReplayFileBlock[] = "C:\\REPLAY\\allfiles";

bool WriteReplayFileBlock(std::string* error) {
  std::filesystem::create_directories(gDir + "/export/REPLAY");
  mkdb::AllfilesOptions options;
  options.seed = 2;
  options.recordLength = 512;
  mkdb::AllfilesWriter w;
  if (!w.Open(gDir + "/export/REPLAY/allfiles", options, kReplayRecords, error)) return false;
  mkdb::RandomCatalogue random(2);
  for (int64_t i = 0; i < kReplayRecords; ++i) w.Add(random.Next());
  return w.Finish(nullptr, error);
}

// A save log of 8.6 MB: every page of the four keys in use, each with the
// image it has on disk, so that every replay leaves the same files. Read
// from the index file on the server machine's disk, with the layout the
// open found.
std::string ReplayLogOfEveryPage() {
  std::string log;
  std::string error;
  if (!WriteReplayFileBlock(&error)) return log;
  isam::InitIsam(isam::kNetMsNet);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, kReplayFileBlock, true);
  if (isam::IsamSuccess) {
    const int fd = open((gDir + "/export/REPLAY/allfiles.IX").c_str(), O_RDONLY | O_CLOEXEC);
    mkdb::SaveLogBuilder b;
    std::vector<uint8_t> page(isam::kMaxPageImage);
    for (int k = 1; fd >= 0 && k <= fb->keyCount; ++k) {
      const isam::KeyDescriptor& key = fb->keys[k];
      const size_t itemLength = key.keyLength + 9u;
      for (isam::PageRef n = 1; n <= key.pageSlots; ++n) {
        if (pread(fd, page.data(), static_cast<size_t>(key.pageSize), isam::PagePosition(fb, k, n)) != key.pageSize)
          continue;
        const uint16_t count = isam::Get16(page.data());
        if (count < 1 || count > isam::kMaxItemsPerPage) continue;  // a free page
        b.AddRawPage(count, static_cast<uint16_t>(k),
                     std::string_view(reinterpret_cast<const char*>(page.data()) + 6, count * itemLength), n,
                     static_cast<isam::PageRef>(isam::Get32(page.data() + 2)));
      }
    }
    if (fd >= 0) close(fd);
    log = b.AddEnd().Bytes();
    isam::CloseFileBlock(fb);
  }
  isam::ExitIsam();
  return log;
}

// The open in network mode that finds that log in the DIA file and replays
// it: read in large pieces, its page writes gathered and sent together.
// "calls" and "round_trips" per open with its replay (the open alone: see
// BM_OpenNetwork), "log_mb" the log's size.
void BM_SaveLogReplayAtOpenNetwork(benchmark::State& state) {
  static const std::string log = ReplayLogOfEveryPage();
  if (log.size() < 1024 * 1024) {
    state.SkipWithError("no save log could be made");
    return;
  }
  const std::string dia = gDir + "/export/REPLAY/allfiles.DIA";
  long calls = 0, trips = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    if (!mkdb::WriteWholeFile(dia, log, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const long calls0 = platform::nfsfs::ServerCalls(), trips0 = platform::nfsfs::ServerRoundTrips();
    state.ResumeTiming();
    isam::InitIsam(isam::kNetMsNet);
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, kReplayFileBlock, true);
    const bool opened = isam::IsamSuccess;
    state.PauseTiming();
    calls += platform::nfsfs::ServerCalls() - calls0;
    trips += platform::nfsfs::ServerRoundTrips() - trips0;
    if (opened) isam::CloseFileBlock(fb);
    isam::ExitIsam();
    if (!opened || std::filesystem::file_size(dia) >= log.size()) {
      state.SkipWithError("the open did not replay the log");
      break;
    }
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(calls) / iters;
  state.counters["round_trips"] = static_cast<double>(trips) / iters;
  state.counters["log_mb"] = static_cast<double>(log.size()) / 1e6;
}
BENCHMARK(BM_SaveLogReplayAtOpenNetwork)->Unit(benchmark::kMillisecond)->Iterations(3);
// ---- F8 and F4's long walk through the batched steps --------------------

// The program's fileblock opened over nfs:// in network mode, as the program
// opens it (drive C: mapped to the server), with the screen started.
struct ProgramOverNfs {
  bool ok = false;
  ProgramOverNfs() {
    bench::ProgramListWindow::StartScreen();
    // The list window's fileblock, when an earlier benchmark left it open,
    // and its engine are closed first.
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
    app::App.fileblock = nullptr;
    app::App.NetMode = isam::kNetMsNet;
    app::App.DatabasePath = "C:\\allfiles";
    isam::InitIsam(isam::kNetMsNet);
    if (!isam::IsamSuccess) return;
    isam::OpenFileBlock(app::App.fileblock, app::App.DatabasePath, true);
    ok = isam::IsamSuccess;
  }
  ~ProgramOverNfs() {
    if (ok) isam::CloseFileBlock(app::App.fileblock);
    app::App.fileblock = nullptr;
    isam::ExitIsam();
  }
};

void CountWalk(benchmark::State& state, long calls0, long trips0, double packets0) {
  double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) / iters;
  state.counters["round_trips"] = static_cast<double>(platform::nfsfs::ServerRoundTrips() - trips0) / iters;
  state.counters["packets"] = (StationPackets() - packets0) / iters;
  state.counters["hold_ms"] = gWatch.Median();
  state.counters["hold_max_ms"] = gWatch.Longest();
}

// F8 in file-name order of all 100,000 records into a file, as the program
// prints it over nfs://: the steps a batch of 256 at a time, each under one
// read lock, the records under their record locks read together. lines:
// the file lines printed.
void BM_PrintListingNetwork(benchmark::State& state) {
  ProgramOverNfs program;
  if (!program.ok) {
    state.SkipWithError("the catalogue could not be opened over NFS");
    return;
  }
  const std::string printed = gDir + "/printed.txt";
  setenv("QELMARN_PRN", printed.c_str(), 1);
  long calls0 = platform::nfsfs::ServerCalls();
  long trips0 = platform::nfsfs::ServerRoundTrips();
  const double packets0 = StationPackets();
  gWatch.Clear();
  double lines = 0;
  for (auto _ : state) {
    platform::ScriptedKeys keys;
    keys.PushPause();  // the order prompt drops keys typed ahead
    keys.PushText("F");
    platform::ScopedKeySource source(&keys);
    app::PrintListing();
    state.PauseTiming();
    if (std::FILE* f = std::fopen(printed.c_str(), "rb")) {
      for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
      std::fclose(f);
      lines -= 3;  // the heading
    }
    std::error_code ec;
    std::filesystem::remove(printed, ec);
    state.ResumeTiming();
  }
  CountWalk(state, calls0, trips0, packets0);
  state.counters["lines"] = lines / static_cast<double>(state.iterations() ? state.iterations() : 1);
  unsetenv("QELMARN_PRN");
}

// F4's walk through the whole index over nfs://: the search starts on an
// entry whose record carries another name than its key (an index out of
// step with the data file), so the key order proves nothing and the walk
// goes once round all 100,000 entries to the message. The record is
// changed on the server machine's disk before the walk, and stays so.
void BM_SearchLongWalkNetwork(benchmark::State& state) {
  ProgramOverNfs program;
  if (!program.ok) {
    state.SkipWithError("the catalogue could not be opened over NFS");
    return;
  }
  // From the 50,001st name on, the first whose key no neighbour has (no
  // other record has its name): the search for it starts there.
  isam::FileBlock* fb = app::App.fileblock;
  isam::ResetKeyPosition(fb, 1);
  isam::RecordRef ref = 0, nextRef = 0;
  isam::KeyString before, key, next;
  for (int i = 0; i < kRecords / 2 && isam::IsamSuccess; ++i) isam::GetNextKey(fb, 1, ref, before);
  if (isam::IsamSuccess) isam::GetNextKey(fb, 1, ref, key);
  for (;;) {
    if (isam::IsamSuccess) isam::GetNextKey(fb, 1, nextRef, next);
    if (!isam::IsamSuccess || (isam::CompareKeys(before, key) != 0 && isam::CompareKeys(key, next) != 0)) break;
    before = key;
    key = next;
    ref = nextRef;
  }
  catalogue::FileRecord rec;
  if (isam::IsamSuccess) isam::GetRecord(fb, ref, rec.bytes, sizeof rec.bytes);
  if (!isam::IsamSuccess) {
    state.SkipWithError("the start entry could not be read");
    return;
  }
  const std::string text = rec.Name();
  std::string error;
  if (!mkdb::PatchFile(gDir + "/export/allfiles.DAT", int64_t{ref} * 512 + catalogue::FileRecordField::kName + 1,
                       "#", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  long calls0 = platform::nfsfs::ServerCalls();
  long trips0 = platform::nfsfs::ServerRoundTrips();
  const double packets0 = StationPackets();
  gWatch.Clear();
  for (auto _ : state) {
    platform::ScriptedKeys keys;
    keys.PushText(text.c_str());
    keys.Push(platform::kKeyEsc);
    keys.PushPause();  // the walk's looks at the keyboard stop here
    keys.Push(platform::kKeyEnter);  // clears the message
    platform::ScopedKeySource source(&keys);
    app::App.CurrentKeyNr = 1;
    app::App.CurrentRef = 0;
    app::SearchByName();
    if (app::App.CurrentRef != ref) {
      state.SkipWithError("the search did not come back to its start");
      break;
    }
  }
  CountWalk(state, calls0, trips0, packets0);
}

BENCHMARK(BM_PrintListingNetwork)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SearchLongWalkNetwork)->Unit(benchmark::kMillisecond)->Iterations(1);

// The program's start to its first page painted, each time as a new client
// of the server (a program that starts is one): the engine started, the
// fileblock opened in network mode (the three files, the DIA file's open
// lock, station slot and save log check), the list of key 1 filled from the
// top under the read lock, every row's record read and the page painted by
// the browse loop, which the scripted Esc then leaves. "calls" is server
// calls, "round_trips" the waits for the server, per start.
void BM_StartToFirstPageNetwork(benchmark::State& state) {
  bench::ProgramListWindow::StartScreen();
  browse::LockDuringFill = true;
  browse::ScrollStep = 1;
  long calls = 0, trips = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::nfsfs::StartNewClients();
    app::ResetRowCache();
    platform::ScriptedKeys keys;
    keys.Push(platform::kKeyEsc);
    platform::ScopedKeySource source(&keys);
    const long calls0 = platform::nfsfs::ServerCalls(), trips0 = platform::nfsfs::ServerRoundTrips();
    state.ResumeTiming();
    // (An engine that runs already, for the list window of the benchmarks
    // before, is kept.)
    isam::InitIsam(isam::kNetMsNet);
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "C:\\allfiles", true);
    if (!isam::IsamSuccess) {
      state.SkipWithError("open failed");
      isam::ExitIsam();
      break;
    }
    for (int k = 1; k <= 4; ++k) isam::SetKeyResync(fb, k, true);
    int16_t row = 0;
    uint16_t shift = 0;
    isam::RecordRef ref = 0;
    isam::KeyString key;
    browse::BrowseCommand command = 0;
    const int result = browse::Browse(fb, 1, isam::KeyString{}, isam::KeyString::From("\xff"), 4, app::kListRows, row,
                                      shift, std::span<uint8_t>(app::App.RecordBuffer), ref, key, command,
                                      app::BuildRowText, app::ShowListRow);
    state.PauseTiming();
    calls += platform::nfsfs::ServerCalls() - calls0;
    trips += platform::nfsfs::ServerRoundTrips() - trips0;
    isam::CloseFileBlock(fb);
    isam::ExitIsam();
    state.ResumeTiming();
    if (result != browse::kBrowseCommand || command != browse::BrowseCmd::Leave) {
      state.SkipWithError("the first page was not shown");
      break;
    }
  }
  const double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(calls) / iters;
  state.counters["round_trips"] = static_cast<double>(trips) / iters;
}

BENCHMARK(BM_StartToFirstPageNetwork)->Unit(benchmark::kMillisecond)->Iterations(20);

// The web server's catalogue over nfs:// as `qelmarn-web --mode M` keeps it
// (the pages are rendered from what it hands out, which costs no server
// call): a list page of 50 files by name, each after the last of the page
// before (from the start again at the end), and the first page of a search
// for a word of the first file's name by the word index. "calls" and
// "round_trips" per page; items/s is pages a second.
struct WebOverNfs {
  web::Catalogue cat;
  bool ok = false;
  std::string error;

  WebOverNfs() {
    isam::ExitIsam();  // the engine of the benchmarks before, if one runs
    std::string base;
    if (!cli::EnterFileBlockDirectory(gUrl + "/allfiles", &base, &error)) return;
    ok = cat.Open(base, true) == web::Catalogue::Opened::kOk;
    if (!ok) error = "the catalogue did not open over NFS (" + std::to_string(isam::IsamError) + ")";
  }
};

WebOverNfs* Web() {
  static WebOverNfs* web = new WebOverNfs;
  return web;
}

void BM_WebListPageNetwork(benchmark::State& state) {
  WebOverNfs* w = Web();
  if (!w->ok) {
    state.SkipWithError(w->error.c_str());
    return;
  }
  web::ListRequest rq;
  rq.limit = 50;
  const long calls0 = platform::nfsfs::ServerCalls(), trips0 = platform::nfsfs::ServerRoundTrips();
  for (auto _ : state) {
    web::ListResult r = w->cat.List(rq);
    if (r.outcome != web::Outcome::kOk || r.entries.empty()) {
      state.SkipWithError("a list page failed");
      break;
    }
    if (r.more_after) {
      rq.after = web::Cursor{false, r.entries.back().ref, r.entries.back().key};
    } else {
      rq.after.reset();
    }
  }
  const double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) / iters;
  state.counters["round_trips"] = static_cast<double>(platform::nfsfs::ServerRoundTrips() - trips0) / iters;
  state.SetItemsProcessed(state.iterations());
}

void BM_WebSearchFirstPageNetwork(benchmark::State& state) {
  WebOverNfs* w = Web();
  if (!w->ok) {
    state.SkipWithError(w->error.c_str());
    return;
  }
  web::ListRequest first;
  first.limit = 1;
  web::ListResult one = w->cat.List(first);
  std::vector<std::string> words;
  if (one.outcome == web::Outcome::kOk && !one.entries.empty()) {
    web::FoldedWordsCp437(one.entries[0].file.Name(), &words);
    if (words.empty()) web::FoldedWordsCp437(one.entries[0].file.Description(), &words);
  }
  if (words.empty()) {
    state.SkipWithError("no word to search for");
    return;
  }
  // The word index, made by one walk of key 1 over NFS.
  w->cat.StartIndexing();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!w->cat.Index() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!w->cat.Index()) {
    state.SkipWithError("the word index was not made");
    return;
  }
  web::ListRequest rq;
  rq.limit = 50;
  rq.words = {words.front()};
  const long calls0 = platform::nfsfs::ServerCalls(), trips0 = platform::nfsfs::ServerRoundTrips();
  for (auto _ : state) {
    web::ListResult r = w->cat.Search(rq);
    if (r.outcome != web::Outcome::kOk || r.entries.empty()) {
      state.SkipWithError("a search failed");
      break;
    }
  }
  const double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["calls"] = static_cast<double>(platform::nfsfs::ServerCalls() - calls0) / iters;
  state.counters["round_trips"] = static_cast<double>(platform::nfsfs::ServerRoundTrips() - trips0) / iters;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WebListPageNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSearchFirstPageNetwork)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUpLab()) {
    std::fprintf(stderr, "nfs_bench: skipped: %s\n", gError.c_str());
    TearDownLab();
    return 0;
  }
  platform::SetHostFileSystem(&gWatch);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::SetHostFileSystem(nullptr);
  TearDownLab();
  return 0;
}
