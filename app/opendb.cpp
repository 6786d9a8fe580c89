// Opening the file database.
#include "app/opendb.h"

#include <string>

#include "app/appstate.h"
#include "app/screen.h"
#include "isam/isam.h"
#include "isam/names.h"

namespace qelmarn {

bool OpenDatabase() {
  for (;;) {
    OpenFileBlock(App.fileblock, App.DatabasePath, IsamNetMode() != 0);
    if (IsamSuccess) return true;
    const int16_t code = IsamError;
    if (code == kIndexDefective) {
      if (AskYesNo("Index file defective. Aborting...")) continue;
      return false;
    }
    if (code == kFileNotFound) {
      // A save file without its data file: the operator may put the data
      // file back and try again.
      if (DosFileExists(ForceExtension(App.DatabasePath, "SAV"))) {
        if (AskYesNo("Only data save file found. Aborting...")) continue;
        return false;
      }
      AskYesNo("Vazizare.dat not found. Aborting...");
      return false;
    }
    if (code == kInUseByStations) {
      // The BBS runs on network stations: a single-user open would take the
      // coordination file from under them.
      AskYesNo("Data error " + std::to_string(code) + ": in use by network stations; use /M. Aborting...");
      return false;
    }
    AskYesNo("Data error " + std::to_string(code) + ". Aborting...");
    return false;
  }
}

}  // namespace qelmarn
