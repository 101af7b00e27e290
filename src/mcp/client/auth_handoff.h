#pragma once

// Reading the host's answer to an MCP authentication request: the result the
// authenticate tool gives the model, and the server status and discovery the
// answer reports for the registry.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/client/discovery.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

// The tool's result object ("message", "status", "authUrl" when there is one)
// and whether the answer carries news to apply to the registry.
std::pair<jsonvalue::Object, bool> BuildAuthToolOutput(std::string_view server, std::string_view transport,
                                                       const jsonvalue::Object& answer);
// The first recognised status of "serverStatus", "connectionStatus", "status",
// "client"."type", "client"."status".
std::pair<std::string, bool> DecodeAuthenticateServerStatus(const jsonvalue::Object& answer);
std::pair<Discovery, bool> DecodeAuthenticateDiscovery(std::string_view server, const jsonvalue::Object& answer);
// Trimmed names, each once in the order first met, from lists, lists of
// texts and comma-separated texts.
std::vector<std::string> DecodeToolNames(std::initializer_list<jsonvalue::Value> values);

}  // namespace quarn::mcpclient
