// The list as the operator moves through it, on a catalogue of 1,000,000
// files: one PgDn and one Down on the last row (a scroll by one row) through
// the browser's page operations, with the program's own row builder and row
// painter on the virtual screen (no terminal), as the browse loop runs them:
// ScrollDown, then ValidatePage (every row's record read and its text built)
// and PaintPage (the rows whose entry changed painted). PgUp and Up on the
// first row for the other direction. The goal is well under 0.1 ms of CPU
// for a PgDn. F4 for a name that is not there (the search by name) ends in
// well under 10 ms: the key order shows where no later name can match.
//
// The catalogue is the one `qelmarn-mkdb --random 1000000 --seed 1
// --reclen 512 DIR/allfiles` writes (the same writer, called here), made once
// in /tmp/qelmarn-app-bench-1m (or $QELMARN_APP_BENCH_DIR) and reused while
// its stamp file matches; scripts/bench-startup.sh uses the same directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/appstate.h"
#include "app/print.h"
#include "app/search.h"
#include "catalogue/filerecord.h"
#include "catalogue/textcase.h"
#include "bench/list_window.h"
#include "browser/page.h"
#include "isam/isam.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "testkit/mkdb/catalogue.h"

namespace {

using namespace qelmarn;

constexpr int64_t kRecords = 1000000;
constexpr int32_t kRecordLength = 512;
constexpr const char* kStamp = "qelmarn-mkdb --random 1000000 --seed 1 --reclen 512\n";

std::string gBase;

bool MakeCatalogueOnce() {
  const char* env = std::getenv("QELMARN_APP_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/qelmarn-app-bench-1m";
  gBase = dir + "/allfiles";
  const std::string stampPath = dir + "/stamp";
  {
    std::ifstream in(stampPath);
    std::string stamp((std::istreambuf_iterator<char>(in)), {});
    if (stamp == kStamp && std::filesystem::exists(gBase + ".DAT") && std::filesystem::exists(gBase + ".IX"))
      return true;
  }
  std::filesystem::create_directories(dir);
  std::filesystem::remove(stampPath);
  std::fprintf(stderr, "app_bench: writing %lld records to %s\n", static_cast<long long>(kRecords), dir.c_str());
  mkdb::AllfilesOptions options;
  options.recordLength = kRecordLength;
  options.seed = 1;
  mkdb::AllfilesWriter w;
  std::string error;
  if (!w.Open(gBase, options, kRecords, &error)) {
    std::fprintf(stderr, "app_bench: %s\n", error.c_str());
    return false;
  }
  mkdb::RandomCatalogue random(1);
  for (int64_t i = 0; i < kRecords; ++i) w.Add(random.Next());
  if (!w.Finish(nullptr, &error)) {
    std::fprintf(stderr, "app_bench: %s\n", error.c_str());
    return false;
  }
  std::ofstream(stampPath) << kStamp;
  return true;
}

// The list window of the main loop over key 1, on the fileblock opened as
// the program opens it in single-user mode.
struct ListWindow : bench::ProgramListWindow {
  bool ok = false;

  ListWindow() {
    if (!MakeCatalogueOnce()) return;
    StartScreen();
    isam::InitIsam(isam::kNetSingleUser);
    if (!isam::IsamSuccess) return;
    isam::OpenFileBlock(app::App.fileblock, gBase, false);
    if (!isam::IsamSuccess) return;
    Attach();
    ok = Top() && Bottom() && Top();
  }
  ~ListWindow() {
    isam::CloseFileBlock(app::App.fileblock);
    isam::ExitIsam();
  }
};

ListWindow& Window() {
  static ListWindow list;
  return list;
}

// One browse command: the scroll, then the page's records read, its rows
// built and painted. At the end of the catalogue the page goes back to the
// other end (once in 50,000 PgDn).
template <bool kForward>
void Scroll(benchmark::State& state, int rows) {
  ListWindow& list = Window();
  if (!list.ok) {
    state.SkipWithError("the catalogue could not be opened");
    return;
  }
  if (kForward ? !list.Top() : !list.Bottom()) {
    state.SkipWithError("fill failed");
    return;
  }
  list.w.cursor = kForward ? 20 : 1;
  int64_t wraps = 0;
  for (auto _ : state) {
    int moved = 0;
    browse::PageResult r = kForward ? browse::ScrollDown(list.w, rows, moved) : browse::ScrollUp(list.w, rows, moved);
    if (r != browse::PageResult::kDone) {
      state.SkipWithError("scroll failed");
      break;
    }
    if (moved == 0) {
      ++wraps;
      if (!(kForward ? list.Top() : list.Bottom())) {
        state.SkipWithError("fill failed");
        break;
      }
      continue;
    }
    if (!list.Show()) {
      state.SkipWithError("page failed");
      break;
    }
    benchmark::DoNotOptimize(platform::ScreenGeneration());
  }
  state.counters["wraps"] = static_cast<double>(wraps);
  state.counters["rows"] = benchmark::Counter(static_cast<double>(state.iterations()) * rows, benchmark::Counter::kIsRate);
}

void BM_PageDown(benchmark::State& state) { Scroll<true>(state, 20); }
void BM_LineDownAtLastRow(benchmark::State& state) { Scroll<true>(state, 1); }
void BM_PageUp(benchmark::State& state) { Scroll<false>(state, 20); }
void BM_LineUpAtFirstRow(benchmark::State& state) { Scroll<false>(state, 1); }

// F4, a text typed, Esc, and the key that clears "No matching record found".
// The texts: one of 13 characters that begins with a name of the catalogue
// (only names of 13 characters could match it: the walk goes through the
// entries of that name's key), and a beginning no name has.
void Search(benchmark::State& state, bool longerThanAName) {
  ListWindow& list = Window();
  if (!list.ok) {
    state.SkipWithError("the catalogue could not be opened");
    return;
  }
  catalogue::FileRecord first;
  isam::GetRecord(app::App.fileblock, 1, first.bytes, sizeof first.bytes);
  const std::string text = longerThanAName ? catalogue::PadRight(first.Name(), 12) + "X" : "QQ#";
  int64_t found = 0;
  for (auto _ : state) {
    platform::ScriptedKeys keys;
    keys.PushText(text.c_str());
    keys.Push(platform::kKeyEsc);
    keys.Push(platform::kKeyEnter);  // for the message
    platform::ScopedKeySource source(&keys);
    app::App.CurrentKeyNr = 1;
    app::App.CurrentRef = 0;
    app::SearchByName();
    if (keys.Remaining() == 1) ++found;  // no message: a name matched
  }
  state.counters["found"] = static_cast<double>(found);
}
void BM_SearchLongerThanAName(benchmark::State& state) { Search(state, true); }

// F8, in name order, into a file: the whole million lines.
void BM_PrintListingToAFile(benchmark::State& state) {
  ListWindow& list = Window();
  if (!list.ok) {
    state.SkipWithError("the catalogue could not be opened");
    return;
  }
  const std::string out = gBase + ".printed";
  setenv("QELMARN_PRN", out.c_str(), 1);
  for (auto _ : state) {
    std::filesystem::remove(out);
    platform::ScriptedKeys keys;
    keys.PushPause();  // the order question drops keys typed ahead
    keys.PushText("F");
    platform::ScopedKeySource source(&keys);
    app::PrintListing();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
  std::filesystem::remove(out);
  unsetenv("QELMARN_PRN");
}
void BM_SearchForANameNotThere(benchmark::State& state) { Search(state, false); }

BENCHMARK(BM_PageDown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineDownAtLastRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineUpAtFirstRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintListingToAFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchLongerThanAName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchForANameNotThere)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
