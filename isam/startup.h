// The engine's own start at program load, and the closing of every fileblock
// shared by ExitIsam and the exit procedure. What they set is in the engine's
// state (engine.h).
#pragma once

#include "isam/isam.h"

namespace qelmarn::isam {

// The engine's own start at program load: calibrates the delay, installs the
// unit critical-error hook, marks the engine stopped and records the network
// modes offered. Runs once from a static initializer; further calls do
// nothing.
void IsamProgramStart();

// Closes every open fileblock without the entry check, keeping the first
// failure code (CloseAllFileBlocks without its frame).
void CloseEveryFileBlock();

}  // namespace qelmarn::isam
