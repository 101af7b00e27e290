#pragma once

// The names under which MCP tools are registered.

#include <string>
#include <string_view>

namespace quarn::mcpclient {

inline constexpr std::string_view kNoPrefixEnv = "QUARN_AGENT_SDK_MCP_NO_PREFIX";

// "mcp__" server "__" tool, each part with every character other than an
// ASCII letter, digit, "_" or "-" replaced by "_"; a blank server is "mcp".
std::string BuildMCPToolName(std::string_view server, std::string_view tool);

// The full name; for a server the host relays, with the process switch
// "QUARN_AGENT_SDK_MCP_NO_PREFIX" on, the tool's own trimmed name when not blank.
std::string ToolDefinitionName(std::string_view server, std::string_view tool, bool hostRelayed);

}  // namespace quarn::mcpclient
