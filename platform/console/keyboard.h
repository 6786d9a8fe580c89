// The keyboard: 16-bit key words as the PC BIOS delivers them, ASCII code in
// the low byte and scan code in the high byte. An extended key (function,
// cursor and editing keys) has ASCII 0 and is known by its scan code.
//
// Keys come from a KeySource: the terminal's (terminal.h) when it is up, a
// scripted queue in tests. Before the keyboard waits it brings the screen up
// to date (PresentScreen), and at every look it runs the termination handler
// when a termination signal arrived (signals.h).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace qelmarn::platform {

using KeyWord = uint16_t;

// Key words of the keys the program names (ASCII | scan << 8).
constexpr KeyWord kKeyEnter = 0x1C0D;
constexpr KeyWord kKeyEsc = 0x011B;
constexpr KeyWord kKeyBackspace = 0x0E08;
constexpr KeyWord kKeyTab = 0x0F09;
constexpr KeyWord kKeyShiftTab = 0x0F00;
constexpr KeyWord kKeyF1 = 0x3B00;   // F1..F10: 0x3B00..0x4400
constexpr KeyWord kKeyF11 = 0x8500;
constexpr KeyWord kKeyF12 = 0x8600;
constexpr KeyWord kKeyHome = 0x4700;
constexpr KeyWord kKeyUp = 0x4800;
constexpr KeyWord kKeyPgUp = 0x4900;
constexpr KeyWord kKeyLeft = 0x4B00;
constexpr KeyWord kKeyRight = 0x4D00;
constexpr KeyWord kKeyEnd = 0x4F00;
constexpr KeyWord kKeyDown = 0x5000;
constexpr KeyWord kKeyPgDn = 0x5100;
constexpr KeyWord kKeyIns = 0x5200;
constexpr KeyWord kKeyDel = 0x5300;
constexpr KeyWord kKeyCtrlLeft = 0x7300;
constexpr KeyWord kKeyCtrlRight = 0x7400;
constexpr KeyWord kKeyCtrlEnd = 0x7500;
constexpr KeyWord kKeyCtrlPgDn = 0x7600;
constexpr KeyWord kKeyCtrlHome = 0x7700;
constexpr KeyWord kKeyCtrlPgUp = 0x8400;
constexpr KeyWord kKeyCtrlUp = 0x8D00;
constexpr KeyWord kKeyCtrlDown = 0x9100;
constexpr KeyWord FunctionKey(int n) {  // F1..F12
  return n <= 10 ? static_cast<KeyWord>((0x3A + n) << 8) : static_cast<KeyWord>((0x84 + n - 10) << 8);
}
// The key word of an ordinary key: its character and the scan code of the
// key that types it on a US keyboard (0 when there is no such key).
KeyWord AsciiKey(uint8_t ch);

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The next key word. timeoutMs < 0 waits without limit, 0 only looks.
  // Returns nothing on time-out, or when a termination signal arrived.
  virtual std::optional<KeyWord> NextKey(int timeoutMs) = 0;
  // A descriptor that turns readable when a key may have come (the
  // terminal), for waits on other things that a key should end; -1 when
  // the source has none.
  virtual int WakeFd() const { return -1; }
};

// The source the keyboard reads (nullptr: no keyboard; reads then report
// termination at once). Returns the previous one.
KeySource* SetKeySource(KeySource* source);
KeySource* CurrentKeySource();

// Whether a key is waiting (the second half of an extended key read with
// ReadKeyCode counts as waiting).
bool KeyPressed();
// Waits for and returns one whole key word.
KeyWord ReadKeyWord();
// The two-step form: one code at a time. For an ordinary key its ASCII code;
// for an extended key 0, and the scan code at the next call.
uint8_t ReadKeyCode();
// Waits up to timeoutMs (< 0: no limit) for a key without taking it. True
// when a key is waiting; false on time-out, and early when a termination
// signal arrived and its handler returned.
bool WaitForKey(int timeoutMs);
// Drops every key waiting, the pending half of an extended key included.
void DiscardWaitingKeys();
// The current source's WakeFd, -1 without one.
int KeyboardWakeFd();

// The key source of tests: a queue of key words. Every key in the queue
// counts as typed ahead, up to a pause: a look (time-out 0) at a pause finds
// no key and leaves the pause, a wait passes it (the operator typed on). Reading from an empty queue
// with no limit throws KeyScriptExhausted, so a test that expects more keys
// than it scripted fails instead of hanging.
struct KeyScriptExhausted : std::runtime_error {
  KeyScriptExhausted() : std::runtime_error("key script exhausted") {}
};
class ScriptedKeys : public KeySource {
 public:
  ScriptedKeys() = default;
  ScriptedKeys(std::initializer_list<KeyWord> keys) {
    for (KeyWord k : keys) Push(k);
  }
  void Push(KeyWord k) { queue_.push_back({k, false}); }
  void PushText(const char* text);  // ordinary keys, one per byte
  void PushPause() { queue_.push_back({0, true}); }
  size_t Remaining() const;  // keys still queued, pauses not counted
  std::optional<KeyWord> NextKey(int timeoutMs) override;

 private:
  struct Entry {
    KeyWord key;
    bool pause;
  };
  std::deque<Entry> queue_;
};

// Installs a ScriptedKeys source for the life of the object and drops any
// key held by the keyboard before and after.
class ScopedKeySource {
 public:
  explicit ScopedKeySource(KeySource* s);
  ~ScopedKeySource();
  ScopedKeySource(const ScopedKeySource&) = delete;
  ScopedKeySource& operator=(const ScopedKeySource&) = delete;

 private:
  KeySource* previous_;
};

}  // namespace qelmarn::platform
