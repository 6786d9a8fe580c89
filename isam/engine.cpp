// The one engine state.
#include "isam/engine.h"

namespace qelmarn::isam {

constinit EngineState Engine;

}  // namespace qelmarn::isam
