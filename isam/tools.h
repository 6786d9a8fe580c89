// Engine access for the integrity check, never used by the application: a
// fileblock opened read-only, which leaves every file exactly as it finds
// it. An engine internal: of the product's rooms only the check sees it.
#pragma once

#include <string_view>

#include "isam/fileblock.h"

namespace qelmarn::isam {

// What a read-only open found beside the data file.
enum class DiaFound {
  kNone,         // no DIA file
  kFresh,        // the marker byte alone
  kClean,        // a clean station area for the engine's network mode
  kNeedsReplay,  // a save log (or a station area of another mode or key count)
  kUnreadable,   // present, but its size or mark could not be read
};

// Opens a fileblock like OpenFileBlock, but with data and index file opened
// read-only: the DIA file is never created, replayed or deleted (its state
// is reported in dia), and CloseFileBlock writes nothing back. The fileblock
// takes no part in network locking. Framed like OpenFileBlock.
void OpenFileBlockReadOnly(FileBlock*& fb, std::string_view name, DiaFound* dia);

}  // namespace qelmarn::isam
