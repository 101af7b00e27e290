#pragma once

// The MCP configuration value of a session: blank, an inline JSON document
// or the path of one, holding an "mcpServers" object. References
// "${NAME}" and "${NAME:-default}" inside server entries are expanded from
// the process environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpconfig {

// A variable's value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct ParsedConfig {
  jsonvalue::Object Servers;         // null for a blank value
  std::vector<std::string> Missing;  // referenced, neither set nor defaulted
};

// Fails with "mcp: read config "<path>" failed: <cause>", "mcp: decode
// config failed: <cause>", "mcp: config must contain mcpServers object" or
// "mcp: mcpServers must be an object".
platform::Result<ParsedConfig> ParseConfigValueDetailed(std::string_view value);
platform::Result<jsonvalue::Object> ParseConfigValue(std::string_view value);

}  // namespace quarn::mcpconfig
