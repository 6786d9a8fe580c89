// Fixture of the application's tests: a fresh directory made current, with a
// small allfiles catalogue written by the fileblock writer and a Vazizare.dat
// naming its directory; the virtual screen in colour text mode; scripted
// keys; and a record of every screen the program presented (at each key look
// and before each timed report) and of the status line at every wait for a
// key, so that prompts that are gone by the time a command returns can still
// be checked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "platform/console/keyboard.h"
#include "tests/support/tempdir.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn::testing {

// A catalogue entry with the fields the tests look at.
mkdb::CatalogueEntry Entry(uint16_t area, std::string name, int32_t size = 1000,
                           catalogue::DayNumber fileDate = 33970, std::string description = "");

// Five files whose area order differs from their name order:
//   1 README.TXT, 1 ALPHA.DOC, 2 BANNER.ARC, 2 bandit.exe, 3 ZIPPER.ZIP.
std::vector<mkdb::CatalogueEntry> SmallCatalogue();

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the allfiles fileblock (in the subdirectory DB) and a Vazizare.dat
  // naming "DB\"; App.DatabasePath is set to match.
  void WriteDatabase(const std::vector<mkdb::CatalogueEntry>& entries,
                     mkdb::AllfilesOptions options = {});
  // InitIsam and OpenDatabase; fails the test when the database does not open.
  void OpenDatabaseOrFail(isam::NetMode mode = isam::kNetSingleUser);
  // The RecordRef of the entry with this name (key 1), through the engine.
  isam::RecordRef RefOf(const std::string& name);

  // Answers to prompts that drop keys typed ahead (AskKey, AskYesNo): a
  // pause before each key, so that each reaches its own prompt.
  void Answer(const std::string& answers);

  // Text of a screen row (code page 437 bytes), trailing blanks removed.
  static std::string Row(int row);
  static std::string RowRange(int row, int col, int len);
  static uint8_t AttrAt(int col, int row);
  // Every status line presented so far (consecutive repeats once), trailing
  // blanks removed.
  const std::vector<std::string>& StatusLines() const;
  int CountStatus(const std::string& line) const;
  // Every full screen presented so far (25 rows joined by newlines).
  const std::vector<std::string>& Screens() const;
  // The status line at each wait for a key, in order (trailing blanks
  // removed): one entry per question, message or prompt that read a key.
  const std::vector<std::string>& Prompts() const { return watch_.prompts; }
  // The whole screen at each of those waits (25 rows joined by newlines,
  // trailing blanks kept).
  const std::vector<std::string>& WaitScreens() const { return watch_.screens; }
  // Runs before the key of wait number n (from 1) is taken from the script.
  void OnKeyWait(std::function<void(size_t n)> hook) { watch_.hook = std::move(hook); }

  TempDir dir_;
  platform::ScriptedKeys keys_;
  mkdb::FileBlockLayout layout_;  // of the last WriteDatabase

 private:
  struct WatchingKeys : platform::KeySource {
    platform::ScriptedKeys* inner = nullptr;
    std::vector<std::string> prompts;
    std::vector<std::string> screens;
    std::function<void(size_t)> hook;
    std::optional<platform::KeyWord> NextKey(int timeoutMs) override;
  };
  WatchingKeys watch_;
  std::unique_ptr<platform::ScopedKeySource> source_;
};

}  // namespace qelmarn::testing
