// The shared screen operations and prompts, on the virtual screen with
// scripted keys.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <vector>

#include "app/appstate.h"
#include "app/fieldedit.h"
#include "app/prompts.h"
#include "app/screen.h"
#include "catalogue/textcase.h"
#include "app/waitnotice.h"
#include "isam/lockwait.h"
#include "isam/status.h"
#include "platform/console/keyboard.h"
#include "platform/nfs/nfs4client.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"

using namespace qelmarn;
using platform::KeyWord;
using platform::ScriptedKeys;
using platform::ScopedKeySource;

namespace {

class ScreenOps : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetScreen();
    platform::SetStartState(platform::kColourTextMode, 0x07);
    app::ChooseColours();
    app::App.CurrentKeyNr = 1;
    isam::ClearIsamStatus();
  }
  static std::string Row(int row, int col = 1, int len = 80) { return platform::RowText(row, col, len); }
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(ScreenOps, HeaderTitlesFrameAndKeyIndicator) {
  app::ShowHeader(" Main Menu ");
  EXPECT_EQ(Row(1, 36, 11), " Main Menu ");
  EXPECT_EQ(Row(1, 35, 1), " ");
  EXPECT_EQ(Row(1, 1, 27), " VORNIKASTELL For Vazizare!");
  EXPECT_EQ(Row(1, 62, 11), " Key: Name ");
  EXPECT_EQ(platform::GetCell(40, 1).attr, 0x1F);
  EXPECT_EQ(platform::CurrentAttr(), 0x1F);

  // The frame: double top and bottom lines, single sides, interior untouched.
  EXPECT_EQ(Row(2, 1, 3), Bytes({0xD5, 0xCD, 0xCD}));
  EXPECT_EQ(Row(2, 79, 2), Bytes({0xCD, 0xB8}));
  EXPECT_EQ(Row(24, 1, 2), Bytes({0xD4, 0xCD}));
  EXPECT_EQ(Row(24, 80, 1), Bytes({0xBE}));
  for (int r = 3; r <= 23; ++r) {
    EXPECT_EQ(Row(r, 1, 1), Bytes({0xB3})) << r;
    EXPECT_EQ(Row(r, 80, 1), Bytes({0xB3})) << r;
    EXPECT_EQ(platform::GetCell(40, r).attr, 0x07) << r;  // not cleared
  }

  app::App.CurrentKeyNr = 2;
  app::ShowHeader(" Status ");
  EXPECT_EQ(Row(1, 37, 8), " Status ");
  EXPECT_EQ(Row(1, 36, 1), " ");
  EXPECT_EQ(Row(1, 45, 1), " ");
  EXPECT_EQ(Row(1, 62, 11), " Key: Area ");  // the last blank is the template's
}

TEST_F(ScreenOps, StatusLineMessagesAndIsamError) {
  platform::ScreenWrite(1, 25, std::string(80, 'x'), 0x07);
  app::ShowStatusLine("Searching... ");
  EXPECT_EQ(Row(25), "Searching... " + std::string(67, ' '));
  EXPECT_EQ(platform::GetCell(80, 25).attr, 0x1F);

  // A key typed before the error showed does not dismiss it; the next key
  // after the pause does.
  ScriptedKeys keys{'q'};
  keys.PushPause();
  keys.Push(platform::kKeyF1);
  keys.Push('z');
  ScopedKeySource use(&keys);
  app::ShowIsamError(10010);
  EXPECT_EQ(Row(25), catalogue::PadRight(" IsamError : 10010  <Press any key>", 80));
  EXPECT_EQ(platform::ReadKeyCode(), 'z');  // F1 was read whole, its scan code too

  ScriptedKeys more;
  more.PushPause();
  more.Push('a');
  ScopedKeySource use2(&more);
  app::ShowIsamError(0);
  EXPECT_EQ(Row(25, 1, 17), " IsamError :    0");

  app::ShowMessage("No matching record found", false);
  EXPECT_EQ(Row(25), catalogue::PadRight(" No matching record found", 80));

  app::ReportTimed("Disk error, aborting. ", 0);
  EXPECT_EQ(Row(25), std::string(80, ' '));
}

TEST_F(ScreenOps, ATimedReportGivesWayToATerminationRequest) {
  platform::InstallTerminationSignals();
  raise(SIGTERM);
  // Were the pause not cut short, this test would sleep for an hour and be
  // ended by the test run's time limit.
  app::ReportTimed("Disk error, aborting. ", 3600 * 1000);
  EXPECT_EQ(Row(25), std::string(80, ' '));
  platform::ClearTerminationForTest();
}

TEST_F(ScreenOps, AskYesNoTakesOnlyYAndN) {
  struct Case {
    std::vector<KeyWord> keys;
    bool answer;
    size_t left;
  } cases[] = {
      // F1, Shift-F6 (scan 0x59 'Y') and Alt-F7 (scan 0x6E 'n') are ignored whole.
      {{platform::kKeyF1, 0x5900, 0x6E00, 'x', platform::kKeyEsc, platform::kKeyEnter, 'y', 'n'}, true, 1},
      {{'q', 'N', 'y'}, false, 1},
      {{'n'}, false, 0},
      {{'Y'}, true, 0},
  };
  for (const Case& c : cases) {
    ScriptedKeys keys;
    keys.PushPause();
    for (KeyWord k : c.keys) keys.Push(k);
    ScopedKeySource use(&keys);
    EXPECT_EQ(app::AskYesNo("Quit program?"), c.answer);
    EXPECT_EQ(keys.Remaining(), c.left);
    EXPECT_EQ(Row(25), std::string(80, ' '));  // cleared afterwards
  }
}

TEST_F(ScreenOps, AskKeyShowsThePromptAndDropsTypeAhead) {
  ScriptedKeys keys{'y', 'y'};  // typed before the question
  keys.PushPause();
  keys.Push('n');
  ScopedKeySource use(&keys);
  EXPECT_FALSE(app::AskYesNo("Quit program?"));
  EXPECT_EQ(keys.Remaining(), 0u);
}

TEST_F(ScreenOps, UserBreak) {
  {
    ScriptedKeys none;  // no key: never asks, never reads
    ScopedKeySource use(&none);
    platform::ScreenWrite(1, 25, "keep", 0x07);
    EXPECT_FALSE(app::UserBreak());
    EXPECT_EQ(Row(25, 1, 4), "keep");
  }
  {
    ScriptedKeys keys{'a', platform::kKeyF1, 'b'};  // typed during the job, dropped
    keys.PushPause();
    keys.Push('y');
    ScopedKeySource use(&keys);
    EXPECT_TRUE(app::UserBreak());
    EXPECT_EQ(keys.Remaining(), 0u);
  }
  {
    ScriptedKeys keys{' '};
    keys.PushPause();
    keys.Push('N');
    ScopedKeySource use(&keys);
    EXPECT_FALSE(app::UserBreak());
  }
}

TEST_F(ScreenOps, LockPromptAsksOnlyForLocks) {
  {
    ScriptedKeys none;
    ScopedKeySource use(&none);
    for (int16_t code : {0, 10210, 10250, 10140, 10010}) {
      isam::SetIsamError(code);
      platform::ScreenWrite(1, 25, "keep", 0x07);
      EXPECT_FALSE(app::LockPrompt()) << code;
      EXPECT_FALSE(app::App.LockBlocked) << code;
      EXPECT_EQ(Row(25, 1, 4), "keep") << code;
    }
  }
  ScriptedKeys keys;
  keys.PushPause();
  keys.Push('n');
  ScopedKeySource use(&keys);
  isam::SetIsamError(isam::kReadLockRefused);
  EXPECT_FALSE(app::LockPrompt());
  EXPECT_TRUE(app::App.LockBlocked);
  EXPECT_EQ(Row(25), std::string(80, ' '));
  keys.PushPause();
  keys.Push('Y');
  EXPECT_TRUE(app::LockPrompt());
  EXPECT_TRUE(app::App.LockBlocked);
}

// A conflict with another station is tried again with pauses; one that
// lasts shows the wait notice on the status line, where Esc gives it up (as
// Y would), and one that outlasts the retries asks the lock question. The
// status line comes back as it was when the wait ends.
TEST_F(ScreenOps, LockRetryWaitsThenAsksAndEscGivesUp) {
  app::InstallWaitNotice();
  struct Uninstall {
    ~Uninstall() { isam::SetLockWaitObserver(nullptr); }
  } uninstall;
  int calls = 0;
  bool noticeSeen = false;
  auto lasting = [&] {
    ++calls;
    if (Row(25).rfind(std::string(app::kWaitNotice), 0) == 0) noticeSeen = true;
    isam::SetIsamError(isam::kTemporaryReadLockRefused);
  };
  {
    SCOPED_TRACE("a conflict that goes is not asked about");
    ScriptedKeys none;  // a question would read past the script
    ScopedKeySource use(&none);
    bool finished = app::LockRetry([&] {
      ++calls;
      isam::SetIsamError(calls < 3 ? isam::kTemporaryReadLockRefused : isam::kEndOfIndex);
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(isam::IsamError, isam::kEndOfIndex);
    EXPECT_FALSE(app::App.LockBlocked);
  }
  {
    SCOPED_TRACE("Esc during the wait");
    // Keys typed ahead are read once the notice shows: the first is dropped,
    // Esc gives up. The keyboard is looked at only while the notice shows.
    struct NoticeKeys : platform::KeySource {
      ScriptedKeys keys{'x', platform::kKeyEsc};
      bool* seen = nullptr;
      std::optional<KeyWord> NextKey(int timeoutMs) override {
        if (Row(25).rfind(std::string(app::kWaitNotice), 0) == 0) *seen = true;
        else ADD_FAILURE() << "keys read without the notice: " << Row(25);
        return keys.NextKey(timeoutMs);
      }
      size_t Remaining() const { return keys.Remaining(); }
    } keys;
    keys.seen = &noticeSeen;
    ScopedKeySource use(&keys);
    platform::ScreenWrite(1, 25, "keep", 0x4E);
    calls = 0;
    EXPECT_FALSE(app::LockRetry(lasting));
    EXPECT_TRUE(noticeSeen);
    EXPECT_GT(calls, 1);
    EXPECT_TRUE(app::App.LockBlocked);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(Row(25, 1, 5), "keep ");
    EXPECT_EQ(platform::GetCell(1, 25).attr, 0x4E);
  }
  {
    SCOPED_TRACE("a conflict that outlasts the wait");
    ScriptedKeys keys;
    keys.PushPause();
    keys.Push('y');  // abort
    ScopedKeySource use(&keys);
    calls = 0;
    noticeSeen = false;
    EXPECT_FALSE(app::LockRetry(lasting));
    EXPECT_TRUE(noticeSeen);
    EXPECT_GT(calls, 1);
    EXPECT_TRUE(app::App.LockBlocked);
    EXPECT_EQ(keys.Remaining(), 0u);
  }
}

// A call kept waiting by the file server shows its own notice, also inside
// a wait for another station whose notice shows already: when the call ends
// the lock wait's notice comes back, and when that wait ends the status line
// as it was. Esc during the call's wait gives up the call and the lock wait
// around it, and counts as a wait given up. A call made after that (the
// abandoned command giving back its read lock) is not given up with it: it
// waits, shows the notice again, and only an Esc of its own gives it up.
TEST_F(ScreenOps, ServerWaitNoticeNestsInALockWaitAndEscGivesBothUp) {
  app::InstallWaitNotice();
  struct Uninstall {
    ~Uninstall() {
      isam::SetLockWaitObserver(nullptr);
      platform::nfs4::SetCallWaitObserver(nullptr);
    }
  } uninstall;
  platform::nfs4::CallWaitObserver server = platform::nfs4::SetCallWaitObserver(nullptr);
  platform::nfs4::SetCallWaitObserver(server);
  ASSERT_NE(server, nullptr);
  ScriptedKeys keys;
  ScopedKeySource use(&keys);
  platform::ScreenWrite(1, 25, "keep", 0x4E);
  auto shows = [](std::string_view notice) { return Row(25).rfind(std::string(notice), 0) == 0; };
  {
    SCOPED_TRACE("a call alone");
    EXPECT_TRUE(server(1000, false));
    EXPECT_TRUE(shows(app::kServerWaitNotice)) << Row(25);
    EXPECT_TRUE(server(1250, true));
    EXPECT_EQ(Row(25, 1, 5), "keep ");
  }
  {
    SCOPED_TRACE("a call inside a lock wait");
    isam::LockWait wait;
    EXPECT_TRUE(wait.Pause(app::kWaitNoticeAfterMs));
    EXPECT_TRUE(shows(app::kWaitNotice)) << Row(25);
    EXPECT_TRUE(server(1000, false));
    EXPECT_TRUE(shows(app::kServerWaitNotice)) << Row(25);
    keys.Push('x');
    keys.Push(platform::kKeyEsc);
    EXPECT_FALSE(server(1250, false));
    EXPECT_EQ(keys.Remaining(), 0u);
    server(1260, true);
    EXPECT_TRUE(shows(app::kWaitNotice)) << Row(25);
    EXPECT_FALSE(wait.Pause(8));
  }
  EXPECT_EQ(Row(25, 1, 5), "keep ");
  {
    SCOPED_TRACE("a give-back call after the wait given up");
    EXPECT_TRUE(server(1000, false));
    EXPECT_TRUE(shows(app::kServerWaitNotice)) << Row(25);
    keys.Push('x');
    EXPECT_TRUE(server(1250, false));
    EXPECT_TRUE(server(1500, false));
    keys.Push(platform::kKeyEsc);
    EXPECT_FALSE(server(1750, false));
    EXPECT_EQ(keys.Remaining(), 0u);
    server(1760, true);
  }
  EXPECT_EQ(Row(25, 1, 5), "keep ");
  EXPECT_EQ(platform::GetCell(1, 25).attr, 0x4E);
  EXPECT_TRUE(app::TakeWaitGivenUp());
  EXPECT_FALSE(app::TakeWaitGivenUp());
}

// Runs EditField on text with the keys and returns (ending code, text).
std::pair<uint8_t, std::string> Edit(std::string text, std::vector<KeyWord> script, int width = 25,
                                     std::initializer_list<uint8_t> exits = {13, 27, 72, 80}) {
  ScriptedKeys keys;
  for (KeyWord k : script) keys.Push(k);
  ScopedKeySource use(&keys);
  uint8_t code = app::EditField(text, 17, 5, width, exits);
  EXPECT_EQ(keys.Remaining(), 0u);
  return {code, text};
}

// Keys that note what the field showed each time a key was asked for.
class WatchingKeys : public platform::KeySource {
 public:
  explicit WatchingKeys(std::vector<KeyWord> keys) : keys_(std::move(keys)) {}
  std::optional<KeyWord> NextKey(int) override {
    shown.push_back(platform::RowText(5, 17, 25));
    attrs.push_back(platform::GetCell(17, 5).attr);
    cursor.push_back(platform::CursorCol());
    if (next_ >= keys_.size()) throw platform::KeyScriptExhausted();
    return keys_[next_++];
  }
  std::vector<std::string> shown;
  std::vector<uint8_t> attrs;
  std::vector<int> cursor;

 private:
  std::vector<KeyWord> keys_;
  size_t next_ = 0;
};

TEST_F(ScreenOps, EditFieldShowsThePaddedTextAndEndsUpperCasedAndTrimmed) {
  WatchingKeys keys({'d', platform::kKeyEsc});
  ScopedKeySource use(&keys);
  std::string text = "ABC";
  platform::SetCurrentAttr(0x1F);
  uint8_t code = app::EditField(text, 17, 5, 25, {13, 27, 72, 80});
  EXPECT_EQ(code, 27);
  EXPECT_EQ(text, "DBC");
  ASSERT_EQ(keys.shown.size(), 2u);
  EXPECT_EQ(keys.shown[0], "ABC" + std::string(22, ' '));
  EXPECT_EQ(keys.shown[1], "dBC" + std::string(22, ' '));
  EXPECT_EQ(keys.attrs[0], app::App.HighlightAttr);
  EXPECT_EQ(keys.cursor[0], 17);
  EXPECT_EQ(keys.cursor[1], 18);
  // Afterwards the field shows what was typed, in NormalAttr.
  EXPECT_EQ(Row(5, 17, 25), catalogue::PadRight("dBC", 25));
  EXPECT_EQ(platform::GetCell(17, 5).attr, app::App.NormalAttr);
  EXPECT_EQ(platform::GetCell(41, 5).attr, app::App.NormalAttr);
  EXPECT_EQ(platform::GetCell(42, 5).attr, 0x07);
  EXPECT_EQ(platform::CursorCol(), 18);
  EXPECT_EQ(platform::CursorRow(), 5);
}

TEST_F(ScreenOps, EditFieldKeys) {
  using namespace platform;
  auto typed = [](const char* s) {
    std::vector<KeyWord> v;
    for (; *s; ++s) v.push_back(AsciiKey(static_cast<uint8_t>(*s)));
    return v;
  };
  auto cat = [](std::vector<KeyWord> a, std::vector<KeyWord> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string start;
    std::vector<KeyWord> keys;
    uint8_t code;
    std::string result;
  } cases[] = {
      {"overwrite", "ABC", cat(typed("xy"), {kKeyEsc}), 27, "XYC"},
      {"typing at the last position overwrites it again",
       "", cat(typed("abcdefghijklmnopqrstuvwxyz0123"), {kKeyEsc}), 27, "ABCDEFGHIJKLMNOPQRSTUVWX3"},
      {"backspace at position 1 does nothing", "ABC", {kKeyBackspace, kKeyEsc}, 27, "ABC"},
      {"backspace pulls the rest left", "ABCD", {kKeyRight, kKeyRight, kKeyBackspace, kKeyEsc}, 27, "ACD"},
      {"del at the last position blanks only it", "ABCDEFGHIJKLMNOPQRSTUVWXY",
       {kKeyEnd, kKeyDel, kKeyEsc}, 27, "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"del in the middle", "ABCD", {kKeyRight, kKeyDel, kKeyEsc}, 27, "ACD"},
      {"ins opens a blank and loses the last character", "ABCDEFGHIJKLMNOPQRSTUVWXY",
       {kKeyRight, kKeyIns, kKeyEsc}, 27, "A BCDEFGHIJKLMNOPQRSTUVWX"},
      {"f9 blanks to the end", "ABCDEF", {kKeyRight, kKeyRight, FunctionKey(9), kKeyEsc}, 27, "AB"},
      {"pgup blanks all and goes home", "ABCDEF", cat({kKeyEnd, kKeyPgUp}, cat(typed("z"), {kKeyEsc})), 27, "Z"},
      {"home and left stop at 1", "ABC", cat({kKeyRight, kKeyHome, kKeyLeft}, cat(typed("q"), {kKeyEsc})), 27, "QBC"},
      {"right stops at the last", "", cat(std::vector<KeyWord>(30, kKeyRight), cat(typed("e"), {kKeyEsc})), 27,
       std::string(24, ' ') + "E"},
      {"enter ends when it is an exit code", "abc", {kKeyEnter}, 13, "ABC"},
      {"up is an exit code by its scan code", "abc", {kKeyUp}, 72, "ABC"},
      {"umlauts upper-cased, other accents kept", "\x84\x94\x81\x82", {kKeyEsc}, 27, "\x8E\x99\x9A\x82"},
      {"trailing blanks go, leading stay", "  a  ", {kKeyEsc}, 27, "  A"},
      {"control keys and unknown extended keys do nothing", "ab",
       {AsciiKey(1), AsciiKey(9), kKeyF1, kKeyCtrlPgUp, kKeyEsc}, 27, "AB"},
  };
  for (const Case& c : cases) {
    auto [code, text] = Edit(c.start, c.keys);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.result) << c.name;
  }
  // Enter that is not an exit code goes on editing.
  auto [code, text] = Edit("ab", {kKeyEnter, AsciiKey('z'), kKeyEsc}, 25, {27});
  EXPECT_EQ(code, 27);
  EXPECT_EQ(text, "ZB");
  // An overlong text is cut to the width.
  auto [code2, text2] = Edit("ABCDEFGHIJ", {kKeyEsc}, 4);
  EXPECT_EQ(text2, "ABCD");
  (void)code2;
}

TEST(UpperCasing, NationalUpCaseTable) {
  std::pair<int, int> changed[] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F}, {0x87, 0x80},
      {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49}, {0x8D, 0x49}, {0x91, 0x92},
      {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F}, {0x96, 0x55}, {0x97, 0x55}, {0x98, 0x59}, {0xA0, 0x41},
      {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F},
  };
  int expect[256];
  for (int c = 0; c < 256; ++c) expect[c] = (c >= 'a' && c <= 'z') ? c - 32 : c;
  for (auto [from, to] : changed) expect[from] = to;
  for (int c = 0; c < 256; ++c) EXPECT_EQ(catalogue::NationalUpCase(static_cast<uint8_t>(c)), expect[c]) << std::hex << c;
}

TEST(UpperCasing, UpperCaseTextAndTrimAndPad) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string up = catalogue::UpperCaseText(all);
  for (int c = 0; c < 256; ++c) {
    int e = (c >= 'a' && c <= 'z') ? c - 32 : c == 0x84 ? 0x8E : c == 0x94 ? 0x99 : c == 0x81 ? 0x9A : c;
    EXPECT_EQ(static_cast<uint8_t>(up[static_cast<size_t>(c)]), e) << std::hex << c;
  }
  EXPECT_EQ(catalogue::TrimRight("ab  "), "ab");
  EXPECT_EQ(catalogue::TrimRight("ab\t"), "ab\t");
  EXPECT_EQ(catalogue::TrimRight("   "), "");
  EXPECT_EQ(catalogue::PadRight("abc", 5), "abc  ");
  EXPECT_EQ(catalogue::PadRight("abcdef", 4), "abcd");
  EXPECT_EQ(catalogue::PadRight("abc", 0), "");
}

TEST(Colours, ChosenByTheStartTextMode) {
  platform::SetStartState(platform::kMonoTextMode, 0x07);
  app::ChooseColours();
  EXPECT_EQ(app::App.NormalAttr, 0x07);
  EXPECT_EQ(app::App.HighlightAttr, 0x70);
  EXPECT_EQ(app::App.ColumnHeadAttr, 0x0F);
  EXPECT_EQ(app::App.DetailAttr, 0x07);
  EXPECT_EQ(app::App.FrameAttr, 0x0F);
  platform::SetStartState(platform::kColourTextMode, 0x07);
  app::ChooseColours();
  EXPECT_EQ(app::App.NormalAttr, 0x1E);
  EXPECT_EQ(app::App.HighlightAttr, 0x3E);
  EXPECT_EQ(app::App.ColumnHeadAttr, 0x4E);
  EXPECT_EQ(app::App.DetailAttr, 0x17);
  EXPECT_EQ(app::App.FrameAttr, 0x1F);
}

struct TerminationSeen {
  int signo;
};

TEST(Keyboard, TwoStepReadAndTermination) {
  using namespace platform;
  ScriptedKeys keys{kKeyPgDn, AsciiKey('a')};
  ScopedKeySource use(&keys);
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKeyCode(), 0);
  EXPECT_TRUE(KeyPressed());  // the scan code is still waiting
  EXPECT_EQ(ReadKeyCode(), 0x51);
  EXPECT_EQ(ReadKeyWord(), AsciiKey('a'));
  EXPECT_FALSE(KeyPressed());
  EXPECT_FALSE(WaitForKey(0));

  // A termination signal makes the waits end through the termination handler.
  InstallTerminationSignals();
  auto previous = SetTerminationHandler([](int signo) { throw TerminationSeen{signo}; });
  keys.Push('x');
  raise(SIGTERM);
  EXPECT_TRUE(TerminationRequested());
  try {
    ReadKeyWord();
    ADD_FAILURE() << "read went on after SIGTERM";
  } catch (const TerminationSeen& t) {
    EXPECT_EQ(t.signo, SIGTERM);
  }
  EXPECT_THROW(KeyPressed(), TerminationSeen);
  EXPECT_THROW(WaitForKey(1000), TerminationSeen);
  ClearTerminationForTest();
  SetTerminationHandler(previous);
  EXPECT_EQ(ReadKeyWord(), 'x');
}

}  // namespace
