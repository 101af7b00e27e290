#pragma once

// Reading the host's answer to an MCP authentication request: the result the
// authenticate tool gives the model, and the server status and discovery the
// answer reports for the registry.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/discovery.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

// The tool's result object ("message", "status", "authUrl" when there is one)
// and whether the answer carries news to apply to the registry.
struct AuthToolOutput {
  jsonvalue::Object Output;
  bool Apply = false;
};
AuthToolOutput BuildAuthToolOutput(std::string_view server, std::string_view transport,
                                   const jsonvalue::Object& answer);
// The first recognised status of "serverStatus", "connectionStatus", "status",
// "client"."type", "client"."status"; none when no status is recognised.
std::optional<std::string> DecodeAuthenticateServerStatus(const jsonvalue::Object& answer);
// What the answer discovered; none when it names no command, instruction,
// resource, skill or tool.
std::optional<Discovery> DecodeAuthenticateDiscovery(std::string_view server, const jsonvalue::Object& answer);
// Trimmed names, each once in the order first met, from lists, lists of
// texts and comma-separated texts.
std::vector<std::string> DecodeToolNames(std::initializer_list<jsonvalue::Value> values);

}  // namespace quarn::mcpclient
