// The main loop once the database is open: sets the browser up, then shows
// the list of files through the browser again and again and performs the
// command it returned (detail, search, key switch, status, listing, help,
// quit), until the operator confirms quitting.
#pragma once

namespace qelmarn::app {

// The key bar of the list, on the status line.
extern const char* const kKeyBar;
// Shown when the browser reports an engine failure; the program then ends.
extern const char* const kDiskErrorMessage;

// The browser's idle hook, resync of keys 1 to 4, the key bindings of the
// function keys and of Home and End, the scroll step, the list's position
// and, in network mode, the read lock around fills.
void SetUpBrowser();

// One pass: shows the main screen, browses, performs the command. Returns
// false when the loop is to end: quitting confirmed (App.Command is 3), or an
// ISAM failure of the browser that has been reported (App.Command is not 3).
// A lock conflict that outlasted the browser's waits ends nothing: it asks
// the lock question; Y (or Esc during the wait) leads to the quit question,
// N tries the held-up command again at the next pass.
bool MainLoopPass();

// SetUpBrowser, passes until the end, then closes the fileblock. Returns the
// program's exit code (0).
int MainLoop();

// Switches the list between name order (key 1) and area order (key 2),
// keeping it on the file of App.RecordBuffer.
void SwitchKey();

}  // namespace qelmarn::app
