#pragma once

// What the files of this module share beyond its public headers.

#include "mcp/config/config_value.h"
#include "mcp/config/decode.h"
#include "mcp/config/scoped.h"
#include "mcp/config/servers.h"

namespace quarn::mcpconfig {

ServerOAuthConfig decodeServerOAuthConfig(const jsonvalue::Value& value);

mcp::ServerConfig cloneServerConfig(const mcp::ServerConfig& config);

// The expansion of every server entry by its type, and the missing names
// without repeats.
ParsedConfig expandEnvVarsInServers(const jsonvalue::Object& servers, const EnvLookup& lookup);
// One pass, left to right; an unset reference without a default stays as
// written and its name is reported (repeats included).
std::string expandEnvVarsInString(std::string_view text, const EnvLookup& lookup,
                                  std::vector<std::string>& missing);

MCPPolicy newMCPPolicy(const ScopedConfigs& configs);
// URLPatternMatches of both trimmed; a blank one never matches.
bool urlPatternMatches(std::string_view url, std::string_view pattern);

}  // namespace quarn::mcpconfig
