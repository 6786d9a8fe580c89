// The ncurses renderer and key source.
#define NCURSES_WIDECHAR 1
#include "platform/console/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/cp437.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"

namespace qelmarn::platform {

namespace {

// DOS colour numbers (blue = 1, green = 2, cyan = 3, red = 4, ...) to curses
// colour numbers (red = 1, green = 2, yellow = 3, blue = 4, ...).
constexpr short kCursesColourOfDos[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                         COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

constexpr int kEscDelayMs = 50;
// Key codes of our own for the sequences we define; they index kOwnKeys.
// ncurses keeps key codes in 16 bits; its own extended codes start just
// above KEY_MAX, far below this.
constexpr int kOwnCodeBase = 0x2000;

struct Glyph {
  wchar_t wc = L' ';
  attr_t extra = A_NORMAL;  // A_ALTCHARSET for line drawing without Unicode
};

struct TerminalState {
  SCREEN* screen = nullptr;
  bool up = false;
  bool unicode = true;
  bool colour = false;
  bool brightColours = false;
  termios savedMode{};
  bool savedModeValid = false;
  Glyph glyphs[256];
  Cell shadow[kScreenRows][kScreenCols];
  bool shadowValid = false;
  bool tooSmall = false;
  int cursorState = -1;  // last curs_set value, -1 unknown
  bool canHideCursor = true;
  bool alternateScreen = true;  // the terminal keeps the shell's screen apart
  uint64_t shownGeneration = 0;
  short pairOf[16][16] = {};  // curses pair of a foreground/background; 0 none yet
  int nextPair = 1;
  bool atexitInstalled = false;
  char resetString[256] = {};
  size_t resetLength = 0;
};

TerminalState& T() {
  static TerminalState t;
  return t;
}

std::terminate_handler gPreviousTerminate = nullptr;

// ---------------------------------------------------------------- glyphs --

// Plain ASCII stand-ins for the glyphs, for a locale that cannot show them.
constexpr char kPlainLow[] = " oo*****#o#mfdd*><|!PS_|^v><L-^v";  // 0x00-0x1F
constexpr char kPlainHigh[] =                                          // 0x80-0xFF
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"
    "aiounNao?--?\?!<>###|++++++|+++++"
    "++++-++++++++=+++++++++++++#####"
    "aBGpSsutFOOd8fen=+><()/~o..vn2# ";
static_assert(sizeof kPlainLow == 33 && sizeof kPlainHigh == 129);

// Line-drawing set entries for bytes that have one.
const cchar_t* AcsOf(uint8_t b) {
  switch (b) {
    case 0xB3: case 0xBA: return WACS_VLINE;
    case 0xC4: case 0xCD: return WACS_HLINE;
    case 0xDA: case 0xD5: case 0xD6: case 0xC9: return WACS_ULCORNER;
    case 0xBF: case 0xB8: case 0xB7: case 0xBB: return WACS_URCORNER;
    case 0xC0: case 0xD4: case 0xD3: case 0xC8: return WACS_LLCORNER;
    case 0xD9: case 0xBE: case 0xBD: case 0xBC: return WACS_LRCORNER;
    case 0xC3: case 0xC6: case 0xC7: case 0xCC: return WACS_LTEE;
    case 0xB4: case 0xB5: case 0xB6: case 0xB9: return WACS_RTEE;
    case 0xC2: case 0xD1: case 0xD2: case 0xCB: return WACS_TTEE;
    case 0xC1: case 0xCF: case 0xD0: case 0xCA: return WACS_BTEE;
    case 0xC5: case 0xD8: case 0xD7: case 0xCE: return WACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return WACS_CKBOARD;
    case 0xDB: return WACS_BLOCK;
    case 0xF8: return WACS_DEGREE;
    case 0xF1: return WACS_PLMINUS;
    case 0xF3: return WACS_LEQUAL;
    case 0xF2: return WACS_GEQUAL;
    case 0xE3: return WACS_PI;
    case 0x9C: return WACS_STERLING;
    case 0x18: return WACS_UARROW;
    case 0x19: return WACS_DARROW;
    case 0x1A: return WACS_RARROW;
    case 0x1B: return WACS_LARROW;
    case 0x07: case 0xF9: case 0xFA: return WACS_BULLET;
    case 0x04: return WACS_DIAMOND;
    default: return nullptr;
  }
}

bool LocaleCanShow(wchar_t wc) {
  char buf[MB_LEN_MAX];
  std::mbstate_t st{};
  if (std::wcrtomb(buf, wc, &st) == static_cast<size_t>(-1)) return false;
  return wcwidth(wc) == 1;
}

void BuildGlyphs(TerminalState& t) {
  for (int b = 0; b < 256; ++b) {
    Glyph g;
    wchar_t wc = static_cast<wchar_t>(Cp437ToUnicode(static_cast<uint8_t>(b)));
    if (wc < 0x80 || (t.unicode && wcwidth(wc) == 1) || (!t.unicode && LocaleCanShow(wc))) {
      g.wc = wc;
    } else if (const cchar_t* acs = t.unicode ? nullptr : AcsOf(static_cast<uint8_t>(b))) {
      wchar_t wch[CCHARW_MAX + 1] = {};
      attr_t attrs = A_NORMAL;
      short pair = 0;
      getcchar(acs, wch, &attrs, &pair, nullptr);
      g.wc = wch[0] ? wch[0] : static_cast<wchar_t>(PlainSubstitute(static_cast<uint8_t>(b)));
      g.extra = attrs & A_ALTCHARSET;
    } else {
      g.wc = static_cast<wchar_t>(PlainSubstitute(static_cast<uint8_t>(b)));
    }
    t.glyphs[b] = g;
  }
}

// ---------------------------------------------------------------- colours --

void AttrFor(TerminalState& t, uint8_t dos, attr_t* attrs, short* pair) {
  int fg = dos & 0x0F;
  int bg = (dos >> 4) & 0x07;
  bool blink = (dos & 0x80) != 0;
  *attrs = A_NORMAL;
  *pair = 0;
  if (!t.colour) {
    // Monochrome adapter rules: a background makes reverse video, foreground
    // 1 alone is underlined, the intensity bit is bold.
    if (bg != 0) *attrs |= A_REVERSE;
    else if ((fg & 7) == 1) *attrs |= A_UNDERLINE;
    if (fg & 8) *attrs |= A_BOLD;
    return;
  }
  short cfg = kCursesColourOfDos[fg & 7];
  short cbg = kCursesColourOfDos[bg];
  if (fg & 8) {
    if (t.brightColours) cfg = static_cast<short>(cfg + 8);
    else *attrs |= A_BOLD;
  }
  if (blink && t.brightColours) cbg = static_cast<short>(cbg + 8);
  short& p = t.pairOf[cfg][cbg];
  if (p == 0) {
    if (t.nextPair < COLOR_PAIRS && t.nextPair <= 32767) {
      p = static_cast<short>(t.nextPair++);
      init_pair(p, cfg, cbg);
    } else {
      p = -1;  // out of pairs: the terminal's own colours
    }
  }
  *pair = p > 0 ? p : 0;
}

// ---------------------------------------------------------------- drawing --

void SetCursorState(TerminalState& t, int state) {
  if (t.cursorState == state) return;
  curs_set(state);
  t.cursorState = state;
}

void ShowTooSmallNotice(TerminalState& t) {
  erase();
  attrset(A_NORMAL);
  char line[160];
  snprintf(line, sizeof line, "Qelmarn needs a terminal of 80 x 25; this one is %d x %d.", COLS, LINES);
  mvaddnstr(0, 0, line, COLS);
  if (LINES > 1) mvaddnstr(1, 0, "Please enlarge the window, or press q to quit.", COLS);
  SetCursorState(t, 0);
  refresh();
}

void Present() {
  TerminalState& t = T();
  if (!t.up) return;
  if (LINES < kScreenRows || COLS < kScreenCols) {
    if (!t.tooSmall) ShowTooSmallNotice(t);
    t.tooSmall = true;
    t.shadowValid = false;
    return;
  }
  if (t.tooSmall) {
    t.tooSmall = false;
    t.shadowValid = false;
  }
  if (t.shadowValid && ScreenGeneration() == t.shownGeneration) return;
  if (!t.shadowValid) {
    attrset(A_NORMAL);
    erase();
  }
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenCols; ++c) {
      Cell cell = GetCell(c, r);
      Cell& old = t.shadow[r - 1][c - 1];
      if (t.shadowValid && old.ch == cell.ch && old.attr == cell.attr) continue;
      old = cell;
      attr_t attrs;
      short pair;
      AttrFor(t, cell.attr, &attrs, &pair);
      const Glyph& g = t.glyphs[cell.ch];
      wchar_t w[2] = {g.wc, 0};
      cchar_t cc;
      setcchar(&cc, w, attrs | g.extra, pair, nullptr);
      mvadd_wch(r - 1, c - 1, &cc);  // the bottom right cell reports ERR but is set
    }
  }
  if (CursorVisible()) {
    move(CursorRow() - 1, CursorCol() - 1);
    SetCursorState(t, 1);
  } else if (t.canHideCursor) {
    SetCursorState(t, 0);
  } else {
    // A cursor that cannot be hidden waits where the program keeps it while
    // hidden (the list puts it on the cursor row's first column), not after
    // the last cell written.
    move(CursorRow() - 1, CursorCol() - 1);
  }
  wnoutrefresh(stdscr);
  doupdate();
  t.shadowValid = true;
  t.shownGeneration = ScreenGeneration();
}

// Paints the whole terminal again from the virtual screen: after a resize,
// and on Ctrl-L, when another program wrote over it.
void Repaint() {
  TerminalState& t = T();
  t.shadowValid = false;
  t.tooSmall = false;
  clearok(curscr, TRUE);
  Present();
}

// ---------------------------------------------------------------- keys --

struct OwnKey {
  const char* seq;
  KeyWord key;
};

// Sequences of the common terminals, in both cursor-key modes.
constexpr OwnKey kOwnKeys[] = {
    {"\033[A", kKeyUp}, {"\033OA", kKeyUp}, {"\033[B", kKeyDown}, {"\033OB", kKeyDown},
    {"\033[C", kKeyRight}, {"\033OC", kKeyRight}, {"\033[D", kKeyLeft}, {"\033OD", kKeyLeft},
    {"\033[H", kKeyHome}, {"\033[1~", kKeyHome}, {"\033[7~", kKeyHome}, {"\033OH", kKeyHome},
    {"\033[F", kKeyEnd}, {"\033[4~", kKeyEnd}, {"\033[8~", kKeyEnd}, {"\033OF", kKeyEnd},
    {"\033[5~", kKeyPgUp}, {"\033[6~", kKeyPgDn}, {"\033[2~", kKeyIns}, {"\033[3~", kKeyDel},
    {"\033OP", FunctionKey(1)}, {"\033OQ", FunctionKey(2)}, {"\033OR", FunctionKey(3)},
    {"\033OS", FunctionKey(4)}, {"\033[11~", FunctionKey(1)}, {"\033[12~", FunctionKey(2)},
    {"\033[13~", FunctionKey(3)}, {"\033[14~", FunctionKey(4)}, {"\033[[A", FunctionKey(1)},
    {"\033[[B", FunctionKey(2)}, {"\033[[C", FunctionKey(3)}, {"\033[[D", FunctionKey(4)},
    {"\033[[E", FunctionKey(5)}, {"\033[15~", FunctionKey(5)}, {"\033[17~", FunctionKey(6)},
    {"\033[18~", FunctionKey(7)}, {"\033[19~", FunctionKey(8)}, {"\033[20~", FunctionKey(9)},
    {"\033[21~", FunctionKey(10)}, {"\033[23~", FunctionKey(11)}, {"\033[24~", FunctionKey(12)},
    {"\033OM", kKeyEnter},
    // The numeric keypad in application keypad mode (switched on with the
    // cursor-key mode): its keys by position, as the PC keypad without Num
    // Lock, and its operator keys as the characters they type.
    {"\033Ow", kKeyHome}, {"\033Ox", kKeyUp}, {"\033Oy", kKeyPgUp}, {"\033Ot", kKeyLeft},
    {"\033Ou", 0x4C00}, {"\033Ov", kKeyRight}, {"\033Oq", kKeyEnd}, {"\033Or", kKeyDown},
    {"\033Os", kKeyPgDn}, {"\033Op", kKeyIns}, {"\033On", kKeyDel},
    {"\033Ok", 0x4E2B}, {"\033Om", 0x4A2D}, {"\033Oj", 0x372A}, {"\033Oo", 0x352F},
    {"\033[5;5~", kKeyCtrlPgUp}, {"\033[6;5~", kKeyCtrlPgDn}, {"\033[1;5H", kKeyCtrlHome},
    {"\033[1;5F", kKeyCtrlEnd}, {"\033[1;5D", kKeyCtrlLeft}, {"\033[1;5C", kKeyCtrlRight},
    {"\033[1;5A", kKeyCtrlUp}, {"\033[1;5B", kKeyCtrlDown},
    {"\033[5^", kKeyCtrlPgUp}, {"\033[6^", kKeyCtrlPgDn}, {"\033[7^", kKeyCtrlHome},
    {"\033[8^", kKeyCtrlEnd}, {"\033Od", kKeyCtrlLeft}, {"\033Oc", kKeyCtrlRight},
    {"\033Oa", kKeyCtrlUp}, {"\033Ob", kKeyCtrlDown},
};
constexpr int kOwnKeyCount = sizeof kOwnKeys / sizeof kOwnKeys[0];

// The terminal's own names for the control-modified keys.
struct NamedKey {
  const char* name;
  KeyWord key;
};
constexpr NamedKey kNamedKeys[] = {
    {"kPRV5", kKeyCtrlPgUp}, {"kNXT5", kKeyCtrlPgDn}, {"kHOM5", kKeyCtrlHome}, {"kEND5", kKeyCtrlEnd},
    {"kLFT5", kKeyCtrlLeft}, {"kRIT5", kKeyCtrlRight}, {"kUP5", kKeyCtrlUp}, {"kDN5", kKeyCtrlDown},
};
constexpr int kNamedKeyCount = sizeof kNamedKeys / sizeof kNamedKeys[0];

void DefineKeys() {
  // A control character is always itself (Ctrl-Z is a key of the list),
  // also where the terminal description names it as a key (the console's
  // suspend key ^Z).
  for (char c = 1; c < 0x20; ++c) {
    if (c == 27) continue;
    const char seq[2] = {c, 0};
    if (key_defined(seq) > 0) define_key(seq, 0);
  }
  for (int i = 0; i < kOwnKeyCount; ++i) define_key(kOwnKeys[i].seq, kOwnCodeBase + i);
  for (int i = 0; i < kNamedKeyCount; ++i) {
    char* seq = tigetstr(const_cast<char*>(kNamedKeys[i].name));
    if (seq == nullptr || seq == reinterpret_cast<char*>(-1) || seq[0] == 0) continue;
    define_key(seq, kOwnCodeBase + kOwnKeyCount + i);
  }
}

std::optional<KeyWord> TranslateCode(int code) {
  if (code >= kOwnCodeBase && code < kOwnCodeBase + kOwnKeyCount) return kOwnKeys[code - kOwnCodeBase].key;
  if (code >= kOwnCodeBase + kOwnKeyCount && code < kOwnCodeBase + kOwnKeyCount + kNamedKeyCount)
    return kNamedKeys[code - kOwnCodeBase - kOwnKeyCount].key;
  if (code >= KEY_F(1) && code <= KEY_F(60)) {
    int n = code - KEY_F0;
    int scan = 0;
    if (n <= 10) scan = 0x3B + n - 1;
    else if (n <= 12) scan = 0x85 + n - 11;
    else if (n <= 22) scan = 0x54 + n - 13;        // Shift-F1..F10
    else if (n <= 24) scan = 0x87 + n - 23;        // Shift-F11, F12
    else if (n <= 34) scan = 0x5E + n - 25;        // Ctrl-F1..F10
    else if (n <= 36) scan = 0x89 + n - 35;        // Ctrl-F11, F12
    else if (n >= 49 && n <= 58) scan = 0x68 + n - 49;  // Alt-F1..F10
    else if (n >= 59) scan = 0x8B + n - 59;        // Alt-F11, F12
    if (scan == 0) return std::nullopt;
    return static_cast<KeyWord>(scan << 8);
  }
  switch (code) {
    case KEY_UP: case KEY_SR: return kKeyUp;
    case KEY_DOWN: case KEY_SF: return kKeyDown;
    case KEY_LEFT: case KEY_SLEFT: return kKeyLeft;
    case KEY_RIGHT: case KEY_SRIGHT: return kKeyRight;
    case KEY_HOME: case KEY_SHOME: case KEY_A1: case KEY_FIND: return kKeyHome;
    case KEY_END: case KEY_SEND: case KEY_C1: case KEY_SELECT: return kKeyEnd;
    case KEY_PPAGE: case KEY_SPREVIOUS: case KEY_A3: return kKeyPgUp;
    case KEY_NPAGE: case KEY_SNEXT: case KEY_C3: return kKeyPgDn;
    case KEY_IC: case KEY_SIC: return kKeyIns;
    case KEY_DC: case KEY_SDC: return kKeyDel;
    case KEY_B2: return 0x4C00;
    case KEY_BACKSPACE: return kKeyBackspace;
    case KEY_ENTER: return kKeyEnter;
    case KEY_BTAB: return kKeyShiftTab;
    default: return std::nullopt;  // mouse, unknown keys: dropped
  }
}

std::optional<KeyWord> TranslateChar(wint_t wc) {
  if (wc == 0) return static_cast<KeyWord>(0x0300);  // Ctrl-@, never the Ctrl-Break word 0
  if (wc == 127) return kKeyBackspace;
  if (wc < 128) return AsciiKey(static_cast<uint8_t>(wc));
  int b = UnicodeToCp437(static_cast<char32_t>(wc));
  // Typed characters whose byte is a control code (the arrows and faces of
  // 0x01-0x1F) are dropped: a pasted arrow must not act as Esc or Ctrl-key.
  if (b < 0x80) return std::nullopt;
  return static_cast<KeyWord>(b);
}

// The next byte of a multibyte character, waiting at most the escape delay;
// nothing when none comes or something else (pushed back) comes instead.
std::optional<uint8_t> NextByteOfCharacter() {
  wtimeout(stdscr, kEscDelayMs);
  int ch = wgetch(stdscr);
  if (ch == ERR) return std::nullopt;
  if (ch > 0xFF) {
    ungetch(ch);
    return std::nullopt;
  }
  return static_cast<uint8_t>(ch);
}

// A character typed as several bytes, decoded here rather than by the
// library so that a stray byte is dropped alone and never takes the key after
// it along. Nothing for a sequence that is not a character.
std::optional<wint_t> DecodeTypedCharacter(uint8_t lead) {
  if (T().unicode) {
    int more;
    wint_t value;
    if (lead >= 0xC2 && lead <= 0xDF) { more = 1; value = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { more = 2; value = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { more = 3; value = lead & 0x07; }
    else return std::nullopt;  // a continuation byte or no lead byte at all
    const wint_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    const int length = more;
    while (more-- > 0) {
      std::optional<uint8_t> b = NextByteOfCharacter();
      if (!b) return std::nullopt;
      if ((*b & 0xC0) != 0x80) {
        ungetch(*b);
        return std::nullopt;
      }
      value = (value << 6) | (*b & 0x3F);
    }
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
  }
  // Another locale: let it decide, byte by byte.
  std::mbstate_t st{};
  char b = static_cast<char>(lead);
  for (int i = 0; i < 4; ++i) {
    wchar_t wc = 0;
    size_t r = std::mbrtowc(&wc, &b, 1, &st);
    if (r == static_cast<size_t>(-1)) return std::nullopt;
    if (r != static_cast<size_t>(-2)) return static_cast<wint_t>(wc);
    std::optional<uint8_t> next = NextByteOfCharacter();
    if (!next) return std::nullopt;
    b = static_cast<char>(*next);
  }
  return std::nullopt;
}

constexpr int kCtrlL = 0x0C;

// The next code from the library, waiting at most the escape delay.
std::optional<int> NextCodeSoon() {
  wtimeout(stdscr, kEscDelayMs);
  int ch = wgetch(stdscr);
  if (ch == ERR) return std::nullopt;
  return ch;
}

// An Esc that the library did not match to a key: true when nothing
// follows it within the escape delay (the Esc key itself). Otherwise what
// follows is consumed and dropped: the rest of a control sequence that the
// terminal description does not name (CSI: ESC [, parameter and
// intermediate bytes, one final byte; SS3: ESC O and one byte), or the key
// of an Alt chord (ESC and a character or another key), Alt having no
// binding here.
bool LoneEscape() {
  std::optional<int> next = NextCodeSoon();
  if (!next) return true;
  if (*next == '[') {
    std::optional<int> b = NextCodeSoon();
    if (b && *b == '[') b = NextCodeSoon();  // the console's ESC [ [ letter
    while (b && *b >= 0x20 && *b <= 0x3F) b = NextCodeSoon();  // parameters, intermediates
    if (b && !(*b >= 0x40 && *b <= 0x7E)) ungetch(*b);  // not a final byte: not ours to drop
  } else if (*next == 'O') {
    NextCodeSoon();
  } else if (*next == KEY_RESIZE) {
    ungetch(*next);
    return true;
  } else if (*next >= 0x80 && *next <= 0xFF) {
    DecodeTypedCharacter(static_cast<uint8_t>(*next));
  }
  return false;
}

// While the terminal is too small for the screen, the operator cannot see
// what a key would do: keys are read and dropped, but for q, which ends the
// program through its exit path.
bool TooSmallForTheScreen() { return LINES < kScreenRows || COLS < kScreenCols; }

// A key read while the terminal is too small: nothing, or q's quit.
std::optional<KeyWord> Unseen(KeyWord k) {
  uint8_t ascii = static_cast<uint8_t>(k & 0xFF);
  if (ascii == 'q' || ascii == 'Q') RequestQuit();
  return std::nullopt;
}

class TerminalKeys : public KeySource {
 public:
  std::optional<KeyWord> NextKey(int timeoutMs) override {
    const int64_t deadline = timeoutMs > 0 ? MonotonicMs() + timeoutMs : -1;
    for (;;) {
      int wait = timeoutMs;
      if (deadline >= 0) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) return std::nullopt;
        wait = static_cast<int>(left);
      }
      std::optional<KeyWord> k = NextKeyAnySize(wait);
      if (!k || !TooSmallForTheScreen()) return k;
      Unseen(*k);
      if (TerminationRequested()) return std::nullopt;
      // Dropped: a look (time-out 0) has found nothing; a wait goes on.
      if (timeoutMs == 0) return std::nullopt;
    }
  }

 private:
  std::optional<KeyWord> NextKeyAnySize(int timeoutMs) {
    int64_t deadline = timeoutMs >= 0 ? MonotonicMs() + timeoutMs : -1;
    for (;;) {
      if (TerminationRequested()) return std::nullopt;
      wtimeout(stdscr, 0);
      int ch = wgetch(stdscr);
      if (ch == KEY_RESIZE || ch == kCtrlL) {
        Repaint();
        continue;
      }
      if (ch == 27) {
        if (LoneEscape()) return kKeyEsc;
        continue;
      }
      if (ch > 0xFF) {
        if (auto k = TranslateCode(ch)) return k;
        continue;
      }
      if (ch >= 0x80) {
        if (auto wc = DecodeTypedCharacter(static_cast<uint8_t>(ch)))
          if (auto k = TranslateChar(*wc)) return k;
        continue;
      }
      if (ch >= 0) {
        if (auto k = TranslateChar(static_cast<wint_t>(ch))) return k;
        continue;
      }
      int wait = -1;
      if (deadline >= 0) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) return std::nullopt;
        wait = static_cast<int>(left);
      }
      Present();
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {TerminationWakeFd(), POLLIN, 0}};
      int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, wait);
      if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // The terminal is gone (nothing was left to read: the library just
        // found no key). A hung-up terminal also reports itself readable, so
        // waiting on would never sleep again: end as on a hang-up, even when
        // no hang-up signal comes because the terminal was not this
        // session's.
        RequestTermination(SIGHUP);
      }
    }
  }

  int WakeFd() const override { return STDIN_FILENO; }

 private:
  static int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

TerminalKeys gTerminalKeys;

// ------------------------------------------------------------- restoring --

void AppendCap(TerminalState& t, const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
  for (const char* p = s; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {  // padding: not for a terminal emulator
      const char* end = std::strchr(p, '>');
      if (end) {
        p = end;
        continue;
      }
    }
    if (t.resetLength + 1 >= sizeof t.resetString) return;
    t.resetString[t.resetLength++] = *p;
  }
}

bool HasCap(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  return s != nullptr && s != reinterpret_cast<char*>(-1) && s[0] != 0;
}

// Whether leaving the program's screen brings the shell's screen back. Not
// on a terminal without the capability (the console, vt100, vt220), nor
// inside GNU screen, which ignores it unless told otherwise.
bool HasAlternateScreen() {
  if (!HasCap("smcup") || !HasCap("rmcup")) return false;
  const char* sty = getenv("STY");
  const char* tmux = getenv("TMUX");
  return !(sty && *sty && !(tmux && *tmux));
}

void PutCap(const char* name) {
  if (HasCap(name)) putp(tigetstr(const_cast<char*>(name)));
}

// Runs inside a fatal signal handler: only async-signal-safe calls.
void EmergencyRestoreTerminal() {
  TerminalState& t = T();
  if (!t.up) return;
  if (t.resetLength) {
    ssize_t r = write(STDOUT_FILENO, t.resetString, t.resetLength);
    (void)r;
  }
  if (t.savedModeValid) tcsetattr(STDIN_FILENO, TCSANOW, &t.savedMode);
}

void StopAtExit() { StopTerminal(); }

void StopOnTerminate() {
  StopTerminal();
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

}  // namespace

char PlainSubstitute(unsigned char b) {
  if (b < 0x20) return kPlainLow[b];
  if (b < 0x7F) return static_cast<char>(b);
  if (b == 0x7F) return '^';
  return kPlainHigh[b - 0x80];
}

bool StartTerminal(std::string* error) {
  TerminalState& t = T();
  if (t.up) return true;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    if (error) *error = "standard input and output must be a terminal";
    return false;
  }
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  t.unicode = codeset && std::strcmp(codeset, "UTF-8") == 0;
  t.savedModeValid = tcgetattr(STDIN_FILENO, &t.savedMode) == 0;
  if (!t.screen) {
    t.screen = newterm(nullptr, stdout, stdin);
    if (!t.screen) {
      const char* term = getenv("TERM");
      if (error) *error = std::string("unknown terminal type ") + (term ? term : "(TERM not set)");
      return false;
    }
  }
  set_term(t.screen);
  // A full screen needs the cursor placed anywhere and the screen cleared;
  // a terminal without them (TERM=dumb, a printing terminal) would show a
  // blank or garbled screen.
  if (!HasCap("cup") || !HasCap("clear")) {
    const char* term = getenv("TERM");
    if (error) {
      *error = std::string("terminal type ") + (term ? term : "(TERM not set)") +
               " cannot place the cursor or clear the screen; run the program in a full-screen terminal "
               "(TERM names its type, for example xterm-256color or linux)";
    }
    delscreen(t.screen);
    t.screen = nullptr;
    if (t.savedModeValid) tcsetattr(STDIN_FILENO, TCSANOW, &t.savedMode);
    return false;
  }
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  set_escdelay(kEscDelayMs);
  const char* noColor = getenv("NO_COLOR");
  t.colour = has_colors() && !(noColor && noColor[0]);
  if (t.colour) {
    start_color();
    t.brightColours = COLORS >= 16;
  }
  t.nextPair = 1;
  std::memset(t.pairOf, 0, sizeof t.pairOf);
  BuildGlyphs(t);
  DefineKeys();
  t.canHideCursor = HasCap("civis");
  t.alternateScreen = HasAlternateScreen();
  t.resetLength = 0;
  AppendCap(t, "sgr0");
  AppendCap(t, "cnorm");
  AppendCap(t, "rmkx");
  AppendCap(t, "rmcup");
  if (!t.alternateScreen) {
    AppendCap(t, "op");
    AppendCap(t, "clear");
  }
  t.up = true;
  t.shadowValid = false;
  t.tooSmall = false;
  t.cursorState = -1;
  uint8_t mode = t.colour ? kColourTextMode : kMonoTextMode;
  SetStartState(mode, 0x07);
  SetCursorShape(mode == kMonoTextMode ? kMonoCursorShape : kColourCursorShape);
  InstallTerminationSignals();
  InstallFatalSignals(EmergencyRestoreTerminal);
  if (!t.atexitInstalled) {
    std::atexit(StopAtExit);
    gPreviousTerminate = std::set_terminate(StopOnTerminate);
    t.atexitInstalled = true;
  }
  SetPresenter(Present);
  SetKeySource(&gTerminalKeys);
  Present();
  return true;
}

void StopTerminal() {
  TerminalState& t = T();
  if (!t.up) return;
  t.up = false;
  if (CurrentKeySource() == &gTerminalKeys) SetKeySource(nullptr);
  SetPresenter(nullptr);
  curs_set(1);
  endwin();
  if (!t.alternateScreen) {
    // The program's last screen would stay, and the shell's prompt would
    // land in it: leave the terminal blank in its own colours, the cursor
    // at the top left.
    PutCap("sgr0");
    PutCap("op");
    PutCap("clear");
    std::fflush(stdout);
  }
  if (t.savedModeValid) tcsetattr(STDIN_FILENO, TCSANOW, &t.savedMode);
}

bool TerminalActive() { return T().up; }
bool TerminalUsesUnicode() { return T().unicode; }

}  // namespace qelmarn::platform
