#pragma once

// The permission context a turn runs with: the caller's, with the rules of
// the running command, the host's mode and the coordinator switch added.

#include <string>
#include <string_view>
#include <vector>

#include "tool/executor/runtime.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::hoststate {
class Store;
}

namespace quarn::runtime {

// The host's mode wins when set; the command rules are appended uniquely;
// coordinator mode is only ever turned on.
executor::PermissionContext EffectivePermissionContext(executor::PermissionContext base, const hoststate::Store* host,
                                             const bootstrap::State* bootstrap);

// The trimmed effective mode of a context holding only |mode|.
std::string CurrentPermissionMode(std::string_view mode, const hoststate::Store* host,
                                  const bootstrap::State* bootstrap);

}  // namespace quarn::runtime
