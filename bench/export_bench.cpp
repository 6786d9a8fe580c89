// The floor of the exports: the records of the engine benchmark's fileblock
// (1,000,000 records, made by engine_bench in /tmp/qelmarn-bench-1m or
// $QELMARN_BENCH_DIR), copied from memory in key 1 order and formatted in
// each text format into a buffer that is emptied, never written. Beside the
// time of qelmarn-dump for the same export (bench/export-bench.sh) it shows
// what the walk and the output add to the formatting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "catalogue/export/format.h"

namespace {

using namespace qelmarn;
using exporting::Format;

std::vector<char> gImage;
std::vector<isam::RecordRef> gOrder;
std::vector<isam::KeyString> gKeys;
int32_t gRecLen = 0;

bool Load() {
  const char* env = std::getenv("QELMARN_BENCH_DIR");
  std::string base = std::string(env && *env ? env : "/tmp/qelmarn-bench-1m") + "/allfiles";
  isam::InitIsam(isam::kNetSingleUser);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, base, false);
  if (!isam::IsamSuccess) {
    std::fprintf(stderr, "export_bench: %s cannot be opened (run engine_bench once to make it)\n", base.c_str());
    return false;
  }
  isam::ResetKeyPosition(fb, 1);
  for (;;) {
    isam::RecordRef ref = 0;
    isam::KeyString key;
    isam::GetNextKey(fb, 1, ref, key);
    if (!isam::IsamSuccess) break;
    gOrder.push_back(ref);
    gKeys.push_back(key);
  }
  isam::CloseFileBlock(fb);
  isam::ExitIsam();
  std::ifstream in(base + ".DAT", std::ios::binary);
  gImage.assign(std::istreambuf_iterator<char>(in), {});
  if (gImage.size() < 16) return false;
  std::memcpy(&gRecLen, gImage.data() + 12, 4);
  return !gOrder.empty() && gRecLen > 0 && gRecLen <= catalogue::kRecordBufferSize;
}

void BM_FormatFromMemory(benchmark::State& state) {
  const size_t kCopied = static_cast<size_t>(std::min<int32_t>(gRecLen, catalogue::kFileRecordFieldsEnd));
  const auto format = static_cast<Format>(state.range(0));
  catalogue::FileRecord rec;
  std::string out;
  out.reserve(1 << 17);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (format == Format::kCsv) exporting::AppendCsvHeader(out);
    if (format == Format::kListing) exporting::AppendListingHeading(out, exporting::ListingEncoding::kUtf8);
    for (size_t i = 0; i < gOrder.size(); ++i) {
      const isam::RecordRef ref = gOrder[i];
      // As the dump reads them: the bytes of the record's fields.
      std::memcpy(rec.bytes, gImage.data() + static_cast<size_t>(ref) * static_cast<size_t>(gRecLen), kCopied);
      switch (format) {
        case Format::kTsv: exporting::AppendTsvLine(out, ref, gKeys[i], rec); break;
        case Format::kCsv: exporting::AppendCsvLine(out, ref, rec); break;
        case Format::kJsonl:
          exporting::AppendJsonObject(out, ref, rec);
          out.push_back('\n');
          break;
        default: exporting::AppendListingLine(out, rec, exporting::ListingEncoding::kUtf8); break;
      }
      if (out.size() >= (1 << 16)) {
        bytes += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
    bytes += static_cast<int64_t>(out.size());
    out.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gOrder.size()));
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_FormatFromMemory)
    ->ArgName("format")
    ->Arg(static_cast<int>(Format::kTsv))
    ->Arg(static_cast<int>(Format::kCsv))
    ->Arg(static_cast<int>(Format::kJsonl))
    ->Arg(static_cast<int>(Format::kListing))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Load()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
