// The status window of F9: how many records of the file database are in use
// and deleted, and the database mode, on the status line.
#pragma once

namespace qelmarn::app {

void ShowStatus();

}  // namespace qelmarn::app
