// The two full-screen boxes: the title screen shown at start and before the
// quit question, and the help screen of F10. Each clears the screen, draws
// its box in HighlightAttr and waits for any key on the status line; neither
// is removed afterwards, the caller redraws what it needs.
#pragma once

namespace qelmarn::app {

void ShowTitleScreen();
void ShowHelpScreen();

}  // namespace qelmarn::app
