// The cost of one step through the catalogue (GetNextKey + GetRecord) in
// network mode, with a temporary read lock per operation and under one
// explicit read lock, beside the same step single-user. Run with
// --benchmark_counters_tabular=true; compare the three in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

constexpr int kRecords = 100000;

const std::string& Directory() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qelmarn-network-bench").string();
    std::filesystem::create_directories(d);
    if (!std::filesystem::exists(d + "/allfiles.DAT")) {
      mkdb::AllfilesOptions opt;
      mkdb::RandomCatalogue cat(11);
      std::vector<mkdb::CatalogueEntry> entries;
      for (int i = 0; i < kRecords; ++i) entries.push_back(cat.Next());
      std::string error;
      mkdb::FileBlockLayout layout;
      if (!mkdb::WriteAllfiles(d + "/allfiles", opt, entries, &layout, &error)) std::abort();
    }
    return d;
  }();
  return dir;
}

enum class Mode { kSingleUser, kTemporaryLocks, kExplicitLock };

void Step(benchmark::State& state, Mode mode) {
  if (chdir(Directory().c_str()) != 0) std::abort();
  bool net = mode != Mode::kSingleUser;
  isam::InitIsam(net ? isam::kNetMsNet : isam::kNetSingleUser);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "allfiles", net);
  if (!isam::IsamSuccess) {
    state.SkipWithError("open failed");
    isam::ExitIsam();
    return;
  }
  if (mode == Mode::kExplicitLock) isam::ReadLockFileBlock(fb);
  isam::ResetKeyPosition(fb, 1);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  catalogue::FileRecord rec;
  for (auto _ : state) {
    isam::GetNextKey(fb, 1, ref, key);
    if (!isam::IsamSuccess) isam::GetNextKey(fb, 1, ref, key);  // wrapped around
    isam::GetRecord(fb, ref, rec.bytes, sizeof rec.bytes, mode == Mode::kExplicitLock);
    benchmark::DoNotOptimize(rec.bytes[8]);
  }
  if (mode == Mode::kExplicitLock) isam::UnlockFileBlock(fb);
  isam::CloseFileBlock(fb);
  isam::ExitIsam();
}

BENCHMARK_CAPTURE(Step, single_user, Mode::kSingleUser);
BENCHMARK_CAPTURE(Step, network_temporary_read_locks, Mode::kTemporaryLocks);
BENCHMARK_CAPTURE(Step, network_explicit_read_lock, Mode::kExplicitLock);

}  // namespace
}  // namespace qelmarn

BENCHMARK_MAIN();
