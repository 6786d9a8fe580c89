// Prompts on the status line and the lock question.
#include "app/prompts.h"

#include <string>

#include "app/screen.h"
#include "catalogue/textcase.h"
#include "isam/status.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/files/fileserver.h"

namespace qelmarn::app {

uint8_t AskKey(std::string_view accepted, std::string_view prompt) {
  // A lock the file server may have granted after its wait was given up
  // must not keep other stations out while the question waits.
  platform::SettleFileServerLocks();
  ShowStatusLine(prompt);
  platform::DiscardWaitingKeys();
  uint8_t answer = 0;
  for (;;) {
    KeyPair k = ReadKeyPair();
    if (k.extended) continue;
    answer = catalogue::NationalUpCase(k.code);
    if (accepted.find(static_cast<char>(answer)) != std::string_view::npos) break;
  }
  platform::ClearToEndOfRow(1, kStatusRow, platform::CurrentAttr());
  return answer;
}

bool AskYesNo(std::string_view question) {
  std::string q(question);
  q += " (Y/N)";
  return AskKey("NY", q) == 'Y';
}

bool LockPrompt() {
  App.LockBlocked = isam::ClassifyIsamError() == isam::IsamClass::kLocked;
  if (!App.LockBlocked) return false;
  return AskYesNo("A lock prevents access; abort (Y) or try again (N)?");
}

bool UserBreak() {
  if (!platform::KeyPressed()) return false;
  while (platform::KeyPressed()) platform::ReadKeyCode();
  return AskYesNo("Do you really wish to quit?");
}

}  // namespace qelmarn::app
