// The application's global state and the choice of its colours.
#include "app/appstate.h"

#include "platform/console/screen.h"

namespace qelmarn::app {

AppState App;

void ChooseColours() {
  const ScreenColours& set =
      (platform::StartTextMode() & 0xFF) == platform::kColourTextMode ? kColourSet : kMonoSet;
  App.NormalAttr = set.NormalAttr;
  App.HighlightAttr = set.HighlightAttr;
  App.ColumnHeadAttr = set.ColumnHeadAttr;
  App.DetailAttr = set.DetailAttr;
  App.FrameAttr = set.FrameAttr;
}

}  // namespace qelmarn::app
