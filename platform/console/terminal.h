// The real terminal, through ncurses (wide-character build): shows the
// virtual screen (screen.h) and reads keys into key words (keyboard.h).
//
// Every cell is shown as the Unicode character of its code page 437 byte, so
// no stored byte ever reaches the terminal as a control character. DOS
// attributes become terminal colours (bright foregrounds as bright colours
// with 16 or more colours, else bold; the blink bit as a bright background or
// not at all), or, on a terminal without colours and when NO_COLOR is set,
// bold/reverse/underline. The screen sits at the top left of a larger
// terminal; a smaller one shows a notice asking for 80 x 25 until it is
// resized. Only cells that changed since the last update are sent.
//
// The terminal is restored (mode, attributes, cursor, normal screen) on every
// end: StopTerminal, the atexit step that StartTerminal installs, std::terminate,
// and the fatal signals (see signals.h).
#pragma once

#include <string>

namespace qelmarn::platform {

// Takes over the terminal on stdin/stdout: locale, raw keyboard, colours,
// key definitions, termination signals, and the keyboard's key source. Sets
// the start text mode (3 colour, 7 monochrome) and start attribute (07) of
// the screen layer. Returns false, with a reason in *error, when stdin or
// stdout is not a terminal or the terminal type is unknown; nothing is then
// changed. Calling it again while the terminal is up returns true.
bool StartTerminal(std::string* error);

// Restores the terminal (endwin). Repeated calls do nothing. The virtual
// screen stays as it is.
void StopTerminal();

bool TerminalActive();

// Whether cells are shown as Unicode (a UTF-8 locale) or with the line
// drawing set and plain substitutes.
bool TerminalUsesUnicode();

// The glyph shown for a byte when the locale cannot show its Unicode form:
// an ASCII character (box drawing becomes + - |). For the notice and tests.
char PlainSubstitute(unsigned char b);

}  // namespace qelmarn::platform
