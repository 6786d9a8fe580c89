// Status window.
#include "app/status.h"

#include <string>

#include "app/appstate.h"
#include "app/prompts.h"
#include "app/screen.h"
#include "isam/isam.h"

namespace qelmarn::app {

void ShowStatus() {
  ShowHeader(" Status ");
  int32_t used = 0;
  int32_t deleted = 0;
  // A count the engine could not read comes back as 0 and is shown as such.
  if (!LockRetry([&] { used = isam::UsedRecords(App.fileblock); })) return;
  if (!LockRetry([&] { deleted = isam::DeletedRecords(App.fileblock); })) return;
  std::string line = "Records used:" + std::to_string(used) + ", Deleted:" + std::to_string(deleted) +
                     ", Database Mode:";
  line = line.substr(0, 80);
  line += "Normal";
  line = line.substr(0, 80);
  ShowMessage(line, true);
}

}  // namespace qelmarn::app
