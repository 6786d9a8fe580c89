// The engine on a fileblock of 1,000,000 records made by the writer: a full
// walk of key 1 with every record read (through GetRecord, and through
// GetRecordInWalk as the exports read), beside the floor of the same records
// copied from memory in the same order (in the same run); the walk of the
// keys alone; 10,000 random FindKeyAtLeast; open and close.
//
// The fileblock is written once to /tmp/qelmarn-bench-1m (or the directory
// in $QELMARN_BENCH_DIR) and reused while its stamp file matches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "testkit/mkdb/catalogue.h"

namespace {

using namespace qelmarn;

constexpr int64_t kRecords = 1000000;
// Short records keep the file at 256 MB; the walk's cost per record is the
// engine's, not the copying of long records.
constexpr int32_t kRecordLength = 256;
constexpr const char* kStamp = "allfiles 1000000 records of 256 bytes, seed 7, 4 keys\n";

std::string gDir;
std::string gBase;
std::vector<isam::RecordRef> gOrder;  // RecordRefs in key 1 order
std::vector<isam::KeyString> gKeys;   // key 1 in key order

bool MakeFileBlockOnce() {
  const char* env = std::getenv("QELMARN_BENCH_DIR");
  gDir = env && *env ? env : "/tmp/qelmarn-bench-1m";
  gBase = gDir + "/allfiles";
  std::string stampPath = gDir + "/stamp";
  {
    std::ifstream in(stampPath);
    std::string stamp((std::istreambuf_iterator<char>(in)), {});
    if (stamp == kStamp && std::filesystem::exists(gBase + ".DAT") && std::filesystem::exists(gBase + ".IX")) {
      return true;
    }
  }
  std::filesystem::create_directories(gDir);
  std::filesystem::remove(stampPath);
  std::fprintf(stderr, "engine_bench: writing %lld records to %s\n", static_cast<long long>(kRecords), gDir.c_str());
  mkdb::AllfilesOptions options;
  options.recordLength = kRecordLength;
  options.deleted = 1000;
  mkdb::AllfilesWriter w;
  std::string error;
  if (!w.Open(gBase, options, kRecords, &error)) {
    std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
    return false;
  }
  mkdb::RandomCatalogue random(7);
  for (int64_t i = 0; i < kRecords; ++i) w.Add(random.Next());
  mkdb::FileBlockLayout layout;
  if (!w.Finish(&layout, &error)) {
    std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
    return false;
  }
  std::ofstream(stampPath) << kStamp;
  return true;
}

isam::FileBlock* gFb = nullptr;

bool OpenAndLearnOrder() {
  isam::OpenFileBlock(gFb, gBase, false);
  if (!isam::IsamSuccess) return false;
  isam::ResetKeyPosition(gFb, 1);
  for (;;) {
    isam::RecordRef ref = 0;
    isam::KeyString key;
    isam::GetNextKey(gFb, 1, ref, key);
    if (!isam::IsamSuccess) break;
    gOrder.push_back(ref);
    gKeys.push_back(key);
  }
  return isam::IsamError == isam::kEndOfIndex && !gOrder.empty();
}

// Walks key 1 from start to end, reading every record with read (GetRecord
// or GetRecordInWalk).
template <typename ReadRecord>
void WalkWith(benchmark::State& state, ReadRecord read) {
  catalogue::FileRecord rec;
  for (auto _ : state) {
    isam::ResetKeyPosition(gFb, 1);
    int64_t n = 0;
    for (;;) {
      isam::RecordRef ref = 0;
      isam::KeyString key;
      isam::GetNextKey(gFb, 1, ref, key);
      if (!isam::IsamSuccess) break;
      read(gFb, ref, rec.bytes, sizeof rec.bytes);
      benchmark::DoNotOptimize(rec.bytes[4]);
      ++n;
    }
    if (isam::IsamError != isam::kEndOfIndex || n != static_cast<int64_t>(gOrder.size())) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gOrder.size()));
}

void BM_WalkWithRecords(benchmark::State& state) {
  WalkWith(state, [](isam::FileBlock* fb, isam::RecordRef ref, uint8_t* buf, size_t size) { isam::GetRecord(fb, ref, buf, size); });
}

// The walk of sequential readers (the exports): the records through
// GetRecordInWalk, from the data file's mapping.
void BM_WalkWithRecordsInWalk(benchmark::State& state) {
  WalkWith(state, [](isam::FileBlock* fb, isam::RecordRef ref, uint8_t* buf, size_t size) { isam::GetRecordInWalk(fb, ref, buf, size); });
}

// The floor of the walks above: the same records, in the same order, copied
// from the data file held in memory into a buffer of the application's size
// (the rest of the buffer zeroed, as the engine leaves it).
void BM_WalkFloorMemory(benchmark::State& state) {
  std::ifstream in(gBase + ".DAT", std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  if (image.size() < static_cast<size_t>(kRecords + 1) * kRecordLength) {
    state.SkipWithError("cannot read the data file");
    return;
  }
  catalogue::FileRecord rec;
  for (auto _ : state) {
    for (isam::RecordRef ref : gOrder) {
      std::memcpy(rec.bytes, image.data() + static_cast<size_t>(ref) * kRecordLength, kRecordLength);
      std::memset(rec.bytes + kRecordLength, 0, sizeof rec.bytes - kRecordLength);
      benchmark::DoNotOptimize(rec.bytes[4]);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gOrder.size()));
}

void BM_WalkKeysOnly(benchmark::State& state) {
  for (auto _ : state) {
    isam::ResetKeyPosition(gFb, 1);
    int64_t n = 0;
    for (;;) {
      isam::RecordRef ref = 0;
      isam::KeyString key;
      isam::GetNextKey(gFb, 1, ref, key);
      if (!isam::IsamSuccess) break;
      benchmark::DoNotOptimize(ref);
      ++n;
    }
    if (n != static_cast<int64_t>(gOrder.size())) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gOrder.size()));
}

void BM_FindKeyAtLeast10k(benchmark::State& state) {
  std::mt19937 gen(11);
  std::vector<isam::KeyString> probes;
  std::uniform_int_distribution<size_t> pick(0, gKeys.size() - 1);
  for (int i = 0; i < 10000; ++i) {
    isam::KeyString k = gKeys[pick(gen)];
    // Every other probe falls between two keys.
    if (i % 2 && k.len > 0) k.ch[k.len - 1] = static_cast<uint8_t>(k.ch[k.len - 1] ^ 1);
    probes.push_back(k);
  }
  for (auto _ : state) {
    for (const isam::KeyString& p : probes) {
      isam::RecordRef ref = 0;
      isam::KeyString key = p;
      isam::FindKeyAtLeast(gFb, 1, ref, key);
      if (!isam::IsamSuccess && isam::IsamError != isam::kNoKeyAtLeast) state.SkipWithError("search failed");
      benchmark::DoNotOptimize(ref);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

void BM_OpenClose(benchmark::State& state) {
  for (auto _ : state) {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, gBase, false);
    if (!isam::IsamSuccess) {
      state.SkipWithError("open failed");
      break;
    }
    isam::CloseFileBlock(fb);
    if (!isam::IsamSuccess) state.SkipWithError("close failed");
  }
}

BENCHMARK(BM_WalkWithRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkWithRecordsInWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkFloorMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkKeysOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindKeyAtLeast10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenClose)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!MakeFileBlockOnce()) return 1;
  isam::InitIsam(isam::kNetSingleUser);
  if (!isam::IsamSuccess || !OpenAndLearnOrder()) {
    std::fprintf(stderr, "engine_bench: the fileblock cannot be read (IsamError %d)\n", static_cast<int>(isam::IsamError));
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  isam::CloseFileBlock(gFb);
  isam::ExitIsam();
  benchmark::Shutdown();
  return 0;
}
