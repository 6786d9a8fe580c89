// The one engine state.
#include "isam/engine.h"

namespace qelmarn {

constinit EngineState Engine;

}  // namespace qelmarn
