#pragma once

// The typed server configurations of the public API turned into the generic
// server entries that the MCP registry works with, and the copies that keep
// callers from sharing lists and maps.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/mcp/config.h"

namespace quarn::mcpconfig {

inline constexpr std::string_view kScopeDynamic = "dynamic";

using ServerConfigs = std::map<std::string, mcp::ServerConfig, std::less<>>;
// In-process servers by name; copies share the server objects.
using SDKServers = std::map<std::string, std::shared_ptr<mcp::SDKMCPServer>, std::less<>>;

// The serialised entries by name and the in-process servers among them.
struct SerializedServers {
  jsonvalue::Object Servers;
  SDKServers Instances;
};

// A deep copy of |servers| plus an SDK configuration for every present
// in-process server whose name is not configured yet.
ServerConfigs ResolveServers(const ServerConfigs& servers, const SDKServers& instances);

// Each configuration as its generic entry, "scope" "dynamic"; fails on the
// first entry that cannot be written ("mcp: server "x" command is empty",
// "... url is empty", "mcp: sdk server "x" instance is nil", and the two
// OAuth errors) and then returns nothing.
platform::Result<SerializedServers> SerializeServers(const ServerConfigs& servers);

// A copy that shares no list, map or OAuth record with |servers| (the SDK
// instances are shared); empty for an empty map.
ServerConfigs CloneServerConfigs(const ServerConfigs& servers);

// A copy of the table; the server objects themselves are shared.
SDKServers CloneSDKServers(const SDKServers& servers);

// The present in-process servers, then the instance of every configured SDK
// server under its configured name (replacing an explicit one).
SDKServers SDKServerRegistry(const ServerConfigs& servers, const SDKServers& instances);

}  // namespace quarn::mcpconfig
