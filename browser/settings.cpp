// The browser's settings with their start values.
#include "browser/settings.h"

#include "platform/console/keyboard.h"

namespace qelmarn::browse {

namespace {
uint16_t ReadKeyboard() { return platform::ReadKeyWord(); }
}  // namespace

uint16_t LockRetries = 50;
bool LockDuringFill = false;
uint16_t ScrollStep = 0;
IdleHookProc IdleHook = nullptr;
uint16_t IdleCheckTicks = 90;
bool CtrlLetterMapping = true;
KeyReaderProc KeyReader = ReadKeyboard;

void InitBrowserKeyReader() { KeyReader = ReadKeyboard; }

}  // namespace qelmarn::browse
