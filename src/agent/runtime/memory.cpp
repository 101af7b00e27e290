// The runtime's memory store. Automatic memory stays off until the memory
// subsystem lands, so no store is resolved or initialised.

#include "agent/runtime/runtime.h"

namespace quarn::runtime {

bool Runtime::autoMemoryEnabled() const { return false; }

platform::Result<void> Runtime::initializeMemoryStore() { return {}; }

}  // namespace quarn::runtime
