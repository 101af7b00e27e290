#pragma once

// The names under which MCP tools are offered to the model.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kNoPrefixEnv = "QUARN_AGENT_SDK_MCP_NO_PREFIX";
// Servers proxied from the host's hosted connector service start with this.
inline constexpr std::string_view kHostedConnectorNamePrefix = "quarn.web ";

// ASCII letters, digits, "_" and "-" kept; one "_" for every other code
// point (an invalid byte counting as one). A hosted connector's name then has
// its runs of "_" collapsed and no "_" at either end.
std::string NormalizeNameForMCP(std::string_view name);

// The prefix followed by the normalised tool; an empty tool ends in "__".
std::string BuildMCPToolName(std::string_view server, std::string_view tool);
std::string BuildMCPAuthToolName(std::string_view server);
// The offered name and the server's own (raw) name of a reported tool.
std::pair<std::string, std::string> NormalizeDiscoveredMCPToolName(std::string_view server,
                                                                   std::string_view name);

// Tool names from a list of names, a list of values or one comma-separated
// text: each trimmed, blanks and repeats dropped, in first-seen order.
std::vector<std::string> DecodeToolNames(const jsonvalue::Value& value);

}  // namespace quarn::mcpclient
