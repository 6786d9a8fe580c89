// Opening the allfiles fileblock named by App.DatabasePath, with the
// operator's questions for an index that is defective, a data file that is
// missing (with or without a save file left behind) and any other failure.
#pragma once

namespace qelmarn::app {

// True when App.fileblock is open. Opens for shared use exactly when the
// engine runs in network mode. A defective index and a lone save file ask
// whether to try again (Y) without limit. An open held up by another station
// (its open lock, its read lock while the DIA file needs preparing, every
// station number taken) is tried again for about 3 seconds, then asks the
// lock question: N tries again, Y (or Esc during the wait) gives false.
// Every other failure asks once and gives false whatever the answer. On
// false, IsamError holds the code of the failed open.
bool OpenDatabase();

}  // namespace qelmarn::app
