// Opening the file database.
#include "app/opendb.h"

#include <cstdlib>
#include <string>

#include "app/appstate.h"
#include "app/prompts.h"
#include "app/waitnotice.h"
#include "isam/isam.h"
#include "isam/lockwait.h"
#include "isam/names.h"
#include "platform/files/fileserver.h"

namespace qelmarn::app {

namespace {

// Outcomes of a network open that another station caused and that trying
// again may mend: the open lock not obtained in time, the DIA file to be
// prepared while other stations read, every station number taken, a lock
// refused.
bool HeldUpByAnotherStation(int16_t code) {
  switch (code) {
    case isam::kNetOpenRefused:
    case isam::kNoStationNumber:
    case isam::kRebuildWhileActive:
    case isam::kReadLockRefused:
    case isam::kNetDosError:
    case isam::kTemporaryReadLockRefused:
      return true;
    default:
      return false;
  }
}

// Whether the database's drive is mapped to a folder on a file server
// (asked of the mapping alone: a server that does not answer is not asked
// again).
bool DatabaseOnFileServer() {
  const std::string& path = App.DatabasePath;
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  for (const char l : {letter, static_cast<char>(letter ^ 0x20)}) {
    const char* root = std::getenv((std::string("QELMARN_DRIVE_") + l).c_str());
    if (root && *root) return platform::IsFileServerPath(std::string(root) + "/");
  }
  return false;
}

// The question for a failure on a file server that the code alone would
// not explain ("Data error 10110"): what happened and what to do; "" for
// other codes.
std::string FileServerQuestion(int16_t code) {
  switch (code) {
    case isam::kDriveNotReady: return "The file server cannot be reached; try again later. Aborting...";
    case isam::kPathNotFound: return "Folder not on the file server; check the drive mapping. Aborting...";
    case isam::kAccessDenied: return "Permission denied by the file server. Aborting...";
    default: return "";
  }
}

}  // namespace

bool OpenDatabase() {
  TakeWaitGivenUp();
  for (;;) {
    {
      // Opens held up by another station are tried again for a while (the
      // open lock's own wait already lasts that long), then the operator is
      // asked.
      isam::LockWait wait;
      for (;;) {
        isam::OpenFileBlock(App.fileblock, App.DatabasePath, isam::IsamNetMode() != 0);
        if (isam::IsamSuccess || !HeldUpByAnotherStation(isam::IsamError) || !wait.PauseBeforeRetry()) break;
      }
    }
    if (isam::IsamSuccess) return true;
    const int16_t code = isam::IsamError;
    if (HeldUpByAnotherStation(code)) {
      // Y (or Esc during the wait) gives the open up, N tries again; the
      // open's code stays for the caller's report.
      isam::IsamStatusGuard keep;
      if (TakeWaitGivenUp() || LockPrompt()) return false;
      continue;
    }
    if (code == isam::kIndexDefective) {
      if (AskYesNo("Index file defective. Aborting...")) continue;
      return false;
    }
    if (code == isam::kFileNotFound) {
      // A save file without its data file: the operator may put the data
      // file back and try again.
      bool saveFile = false;
      {
        isam::IsamStatusGuard keep;
        saveFile = isam::DosFileExists(isam::ForceExtension(App.DatabasePath, "SAV"));
      }
      if (saveFile) {
        if (AskYesNo("Only data save file found. Aborting...")) continue;
        return false;
      }
      AskYesNo("Vazizare.dat not found. Aborting...");
      return false;
    }
    if (code == isam::kInUseByStations) {
      // The BBS runs on network stations: a single-user open would take the
      // coordination file from under them.
      AskYesNo("Data error " + std::to_string(code) + ": in use by network stations; use /M. Aborting...");
      return false;
    }
    if (const std::string question = FileServerQuestion(code); !question.empty() && DatabaseOnFileServer()) {
      AskYesNo(question);
      return false;
    }
    AskYesNo("Data error " + std::to_string(code) + ". Aborting...");
    return false;
  }
}

}  // namespace qelmarn::app
