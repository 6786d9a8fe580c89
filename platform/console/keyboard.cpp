// The keyboard: the key source, the look-ahead of KeyPressed and the pending
// second half of an extended key read one code at a time.
#include "platform/console/keyboard.h"

#include <cstring>

#include "platform/console/screen.h"
#include "platform/base/signals.h"

namespace qelmarn::platform {

namespace {

// Serves key reads from one installed source, using a shared state that holds at most one word
// taken ahead and one scan code still owed. KeyPressed and WaitForKey park a word in the
// look-ahead, and ReadKeyWord empties it before it asks the source again. A scan code owed by
// ReadKeyCode goes out before either. The scripted queue is one such source, and the scoped object
// swaps sources and clears both held values.
struct KeyboardState {
  KeySource* source = nullptr;
  std::optional<KeyWord> lookahead;   // taken by KeyPressed, not yet read
  std::optional<uint8_t> pendingScan; // second half of an extended key
};

KeyboardState& K() {
  static KeyboardState k;
  return k;
}

// Scan codes of the US keyboard for the printable ASCII characters 32..126.
constexpr uint8_t kScanOfAscii[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //  !"#$%&'
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ()*+,-./
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 01234567
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 89:;<=>?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ABCDEFG
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // HIJKLMNO
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // PQRSTUVW
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // XYZ[\]^_
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // `abcdefg
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // hijklmno
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // pqrstuvw
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // xyz{|}~
};

// A missing source looks like a time-out here, so ReadKeyWord has to test for one itself.
std::optional<KeyWord> FromSource(int timeoutMs) {
  KeyboardState& k = K();
  if (!k.source) return std::nullopt;
  return k.source->NextKey(timeoutMs);
}

}  // namespace

KeyWord AsciiKey(uint8_t ch) {
  uint8_t scan = 0;
  if (ch >= 32 && ch <= 126) {
    scan = kScanOfAscii[ch - 32];
  } else if (ch >= 1 && ch <= 26) {
    scan = kScanOfAscii['a' - 32 + ch - 1];  // Ctrl and the letter share the key
    if (ch == 8) scan = 0x0E;
    if (ch == 9) scan = 0x0F;
    if (ch == 13) scan = 0x1C;
  } else if (ch == 27) {
    scan = 0x01;
  }
  return static_cast<KeyWord>(scan << 8 | ch);
}

// Held keys survive the switch; ScopedKeySource drops them itself.
KeySource* SetKeySource(KeySource* source) {
  KeySource* old = K().source;
  K().source = source;
  return old;
}

KeySource* CurrentKeySource() { return K().source; }

bool KeyPressed() {
  HandleTerminationIfRequested();
  KeyboardState& k = K();
  if (k.pendingScan || k.lookahead) return true;
  PresentScreen();
  k.lookahead = FromSource(0);
  return k.lookahead.has_value();
}

bool WaitForKey(int timeoutMs) {
  HandleTerminationIfRequested();
  KeyboardState& k = K();
  if (k.pendingScan || k.lookahead) return true;
  PresentScreen();
  k.lookahead = FromSource(timeoutMs);
  // A signal may have ended the wait early, so the handler runs now and not at the next look.
  if (!k.lookahead) HandleTerminationIfRequested();
  return k.lookahead.has_value();
}

KeyWord ReadKeyWord() {
  KeyboardState& k = K();
  if (k.pendingScan) {
    // Rebuilds the whole word after ReadKeyCode has given out its 0: for F1 the owed 0x3B becomes
    // 0x3B00 again.
    KeyWord w = static_cast<KeyWord>(*k.pendingScan << 8);
    k.pendingScan.reset();
    return w;
  }
  for (;;) {
    HandleTerminationIfRequested();
    if (k.lookahead) {
      KeyWord w = *k.lookahead;
      k.lookahead.reset();
      return w;
    }
    PresentScreen();
    // Without this throw the loop would spin, since FromSource returns at once when there is no
    // source.
    if (!k.source) throw std::runtime_error("no keyboard");
    k.lookahead = FromSource(-1);
  }
}

uint8_t ReadKeyCode() {
  KeyboardState& k = K();
  if (k.pendingScan) {
    uint8_t scan = *k.pendingScan;
    k.pendingScan.reset();
    return scan;
  }
  KeyWord w = ReadKeyWord();
  uint8_t ascii = static_cast<uint8_t>(w & 0xFF);
  // F1 (0x3B00) returns 0 now and 0x3B at the next call.
  if (ascii == 0) k.pendingScan = static_cast<uint8_t>(w >> 8);
  return ascii;
}

void DiscardWaitingKeys() {
  KeyboardState& k = K();
  k.pendingScan.reset();
  k.lookahead.reset();
  // A scripted pause ends this loop, so keys queued behind it stay.
  while (FromSource(0)) {
  }
}

int KeyboardWakeFd() { return K().source ? K().source->WakeFd() : -1; }

void ScriptedKeys::PushText(const char* text) {
  for (size_t i = 0, n = std::strlen(text); i < n; ++i) Push(AsciiKey(static_cast<uint8_t>(text[i])));
}

size_t ScriptedKeys::Remaining() const {
  size_t n = 0;
  for (const Entry& e : queue_) n += e.pause ? 0 : 1;
  return n;
}

std::optional<KeyWord> ScriptedKeys::NextKey(int timeoutMs) {
  if (TerminationRequested()) return std::nullopt;
  while (!queue_.empty() && queue_.front().pause) {
    if (timeoutMs == 0) return std::nullopt;
    // Any wait, even a limited one, passes all pauses at the front and goes on without sleeping.
    queue_.pop_front();
  }
  if (queue_.empty()) {
    if (timeoutMs < 0) throw KeyScriptExhausted();
    return std::nullopt;
  }
  KeyWord w = queue_.front().key;
  queue_.pop_front();
  return w;
}

// The previous source is kept as a bare pointer and must outlive this object; nested scopes have
// to end in reverse order.
ScopedKeySource::ScopedKeySource(KeySource* s) : previous_(SetKeySource(s)) {
  K().lookahead.reset();
  K().pendingScan.reset();
}

ScopedKeySource::~ScopedKeySource() {
  K().lookahead.reset();
  K().pendingScan.reset();
  SetKeySource(previous_);
}

}  // namespace qelmarn::platform
