// The integrity check of a big catalogue beside a plain read of its files.
//
// The catalogue (1,000,000 random records of 512 bytes by default: at the
// BBS's record length a million records pass the 2 GiB a data file holds;
// QELMARN_BENCH_RECORDS sets another number) is written once into
// /tmp/qelmarn-check-bench-N and kept for later runs; QELMARN_BENCH_CATALOGUE names another fileblock
// instead. BM_PlainRead reads every byte of the data and index file with
// 64 KiB reads (bigger buffers run slower, out of the processor's cache);
// the check benchmarks report their time per run as a ratio to that read
// ("vs_plain_read"), measured in the same process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "check/check.h"
#include "testkit/mkdb/catalogue.h"

namespace {

using namespace qelmarn;

int64_t Records() {
  const char* s = std::getenv("QELMARN_BENCH_RECORDS");
  return s && *s ? std::max(1LL, std::atoll(s)) : 1000000;
}

// The fileblock's name, written first when it is not there.
const std::string& Catalogue() {
  static const std::string base = [] {
    if (const char* s = std::getenv("QELMARN_BENCH_CATALOGUE"); s && *s) return std::string(s);
    const int64_t n = Records();
    std::string dir = "/tmp/qelmarn-check-bench-" + std::to_string(n) + "x512";
    std::string b = dir + "/allfiles";
    if (!std::filesystem::exists(b + ".DAT") || !std::filesystem::exists(b + ".IX")) {
      std::filesystem::create_directories(dir);
      mkdb::AllfilesOptions options;
      options.recordLength = 512;
      mkdb::AllfilesWriter w;
      std::string error;
      mkdb::RandomCatalogue random(1);
      bool ok = w.Open(b + ".tmp", options, n, &error);
      for (int64_t i = 0; ok && i < n; ++i) w.Add(random.Next());
      mkdb::FileBlockLayout layout;
      ok = ok && w.Finish(&layout, &error);
      if (!ok) {
        std::fprintf(stderr, "check_bench: cannot write the catalogue: %s\n", error.c_str());
        std::exit(1);
      }
      std::filesystem::rename(b + ".tmp.IX", b + ".IX");
      std::filesystem::rename(b + ".tmp.DAT", b + ".DAT");
    }
    return b;
  }();
  return base;
}

int64_t ReadWhole(const std::string& path, std::vector<char>& buf) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    total += r;
  }
  close(fd);
  return total;
}

int64_t PlainRead() {
  static std::vector<char> buf(size_t{1} << 16);
  return ReadWhole(Catalogue() + ".DAT", buf) + ReadWhole(Catalogue() + ".IX", buf);
}

// Seconds of one plain read, the fastest of three (the files cached).
double PlainReadSeconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(PlainRead());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

void BM_PlainRead(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = PlainRead();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}

void RunCheck(benchmark::State& state, bool catalogue) {
  check::CheckOptions options;
  options.keysOfAllfiles = catalogue;
  const double plain = PlainReadSeconds();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    check::CheckResult r = check::CheckFileBlock(Catalogue(), options);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.Sound()) {
      state.SkipWithError(r.readable ? "the catalogue is not sound" : r.failure.c_str());
      return;
    }
  }
  state.counters["vs_plain_read"] = total / static_cast<double>(state.iterations()) / plain;
}

void BM_Check(benchmark::State& state) { RunCheck(state, false); }
void BM_CheckKeysOfAllfiles(benchmark::State& state) { RunCheck(state, true); }

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckKeysOfAllfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
