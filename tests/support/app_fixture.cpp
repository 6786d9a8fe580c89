// The application's test fixture.
#include "tests/support/app_fixture.h"

#include <cstdlib>

#include "app/appstate.h"
#include "app/opendb.h"
#include "catalogue/textcase.h"
#include "browser/keytable.h"
#include "browser/settings.h"
#include "isam/status.h"
#include "platform/console/screen.h"

namespace qelmarn::testing {

namespace {

// These two logs are filled by the presenter while the program under test runs, and WatchingKeys
// keeps its own pair for key waits, so a test can check screens that are gone by the time a
// command returns. They outlive each fixture object, which is why SetUp has to clear them.
std::vector<std::string> gStatusLines;
std::vector<std::string> gScreens;

std::string WholeScreen() {
  std::string screen;
  for (int r = 1; r <= platform::kScreenRows; ++r) {
    screen += platform::RowText(r);
    screen += '\n';
  }
  return screen;
}

void RecordPresent() {
  std::string status = catalogue::TrimRight(platform::RowText(25));
  // Only the newest entry is compared, so the presented lines A, A, B, A are kept as A, B, A.
  if (gStatusLines.empty() || gStatusLines.back() != status) gStatusLines.push_back(status);
  std::string screen = WholeScreen();
  if (gScreens.empty() || gScreens.back() != screen) gScreens.push_back(screen);
}

}  // namespace

mkdb::CatalogueEntry Entry(uint16_t area, std::string name, int32_t size, catalogue::DayNumber fileDate,
                           std::string description) {
  mkdb::CatalogueEntry e;
  e.area = area;
  e.name = std::move(name);
  e.size = size;
  e.fileDate = fileDate;
  e.uploader = "Sysop";
  // By now name has been moved from, so the default text has to come from e.name.
  e.description = description.empty() ? "About " + e.name : std::move(description);
  return e;
}

std::vector<mkdb::CatalogueEntry> SmallCatalogue() {
  return {Entry(1, "README.TXT"), Entry(1, "ALPHA.DOC"), Entry(2, "BANNER.ARC"),
          Entry(2, "bandit.exe"), Entry(3, "ZIPPER.ZIP")};
}

void AppTest::SetUp() {
  dir_.Enter();
  app::App = app::AppState{};
  platform::ResetScreen();
  platform::SetStartState(platform::kColourTextMode, 0x07);
  app::ChooseColours();
  gStatusLines.clear();
  gScreens.clear();
  platform::SetPresenter(RecordPresent);
  // The watcher stands in front of the scripted keys. Its inner source is set before it is
  // installed because NextKey forwards every call to it.
  watch_.inner = &keys_;
  source_ = std::make_unique<platform::ScopedKeySource>(&watch_);
  // The browser's settings and key table as at program start.
  browse::BrowseKeyBlock = browse::kDefaultBrowseKeyArray;
  browse::ScrollStep = 0;
  browse::LockDuringFill = false;
  browse::IdleHook = nullptr;
  browse::InitBrowserKeyReader();
  // Values inherited from the shell that runs the tests would otherwise reach the code under test.
  unsetenv("QELMARN_PRN");
  unsetenv("QELMARN_PRN_ENCODING");
}

void AppTest::TearDown() {
  isam::UnlockAllFileBlocks();
  isam::CloseAllFileBlocks();
  isam::ExitIsam();
  app::App.fileblock = nullptr;
  // The source was given the address of watch_, a member of this fixture, so it is released while
  // that member still exists.
  source_.reset();
  platform::SetPresenter(nullptr);
}

void AppTest::WriteDatabase(const std::vector<mkdb::CatalogueEntry>& entries,
                            mkdb::AllfilesOptions options) {
  std::string error;
  std::filesystem::create_directories(dir_.File("DB"));
  ASSERT_TRUE(mkdb::WriteAllfiles(dir_.File("DB/allfiles"), options, entries, &layout_, &error))
      << error;
  ASSERT_TRUE(mkdb::WriteVazizareConfig(dir_.File("Vazizare.dat"), "DB\\", &error)) << error;
  // Reached only when both writes succeeded, since a failed ASSERT_TRUE returns from this function
  // at once.
  app::App.DatabasePath = "DB\\allfiles";
}

void AppTest::OpenDatabaseOrFail(isam::NetMode mode) {
  app::App.NetMode = mode;
  isam::InitIsam(mode);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  ASSERT_TRUE(app::OpenDatabase()) << isam::IsamError;
}

isam::RecordRef AppTest::RefOf(const std::string& name) {
  catalogue::FileRecord pattern;
  pattern.SetName(name);
  isam::KeyString key = catalogue::BuildKey(pattern, 1);
  isam::RecordRef ref = 0;
  isam::FindKeyAtLeast(app::App.fileblock, 1, ref, key);
  EXPECT_TRUE(isam::IsamSuccess) << name;
  return ref;
}

// Answer("YN") queues pause, Y, pause, N.
void AppTest::Answer(const std::string& answers) {
  for (char c : answers) {
    keys_.PushPause();
    keys_.Push(platform::AsciiKey(static_cast<uint8_t>(c)));
  }
}

std::string AppTest::Row(int row) { return catalogue::TrimRight(platform::RowText(row)); }

std::string AppTest::RowRange(int row, int col, int len) { return platform::RowText(row, col, len); }

uint8_t AppTest::AttrAt(int col, int row) { return platform::GetCell(col, row).attr; }

const std::vector<std::string>& AppTest::StatusLines() const { return gStatusLines; }

int AppTest::CountStatus(const std::string& line) const {
  int n = 0;
  // Because repeats in a row were merged on recording, this counts separate appearances of the
  // line, not presents.
  for (const std::string& s : gStatusLines) n += s == line;
  return n;
}

const std::vector<std::string>& AppTest::Screens() const { return gScreens; }

std::optional<platform::KeyWord> AppTest::WatchingKeys::NextKey(int timeoutMs) {
  // A zero timeout is a mere poll and goes unrecorded; any other value counts as a wait.
  if (timeoutMs != 0) {
    prompts.push_back(catalogue::TrimRight(platform::RowText(25)));
    screens.push_back(WholeScreen());
    // The prompt is already stored, so the first wait passes 1, and keys the hook queues are there
    // before the script is read.
    if (hook) hook(prompts.size());
  }
  return inner->NextKey(timeoutMs);
}

}  // namespace qelmarn::testing
