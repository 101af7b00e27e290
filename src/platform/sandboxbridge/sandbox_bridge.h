#pragma once

// The sandbox's network bridges as one small process: inside the sandbox's
// own network namespace it listens on the proxy ports of every address and
// relays each connection to the Unix socket of its proxy outside, the way
// `socat TCP-LISTEN:PORT,fork,reuseaddr UNIX-CONNECT:PATH` does (a process
// per connection; once one side has ended, its peer's writing side is shut
// and the other direction gets half a second more). It needs nothing beyond
// the C library, so the seccomp helper program carries it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform {

inline constexpr std::string_view kSandboxBridgeFlag = "--quarn-sandbox-bridge";

struct SandboxBridgeOutcome {
  bool handled = false;
  // Set when handled: the bridge only returns when it cannot start.
  std::optional<Error> error;
};

// |args| are the process arguments without the program name: the flag, then
// pairs of a port and a socket path. Not handled unless the first one is
// exactly the flag; once every port listens the bridge serves until it is
// killed.
SandboxBridgeOutcome RunSandboxBridge(std::span<const std::string> args);

}  // namespace quarn::platform
