#pragma once

// The MCP handshake with any server reached through a LocalServer: its
// instructions, the first page of its tools and of its resources.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kMCPProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMCPClientName = "quarn-agent-sdk-core";

// initialize (1), notifications/initialized (2), tools/list (3) and
// resources/list (4); a failed notification or resource listing is dropped.
platform::Result<Discovery> DiscoverLocalServer(const platform::Context& ctx, std::string_view server,
                                                const std::shared_ptr<LocalServer>& instance);
// One JSON-RPC request; a transport failure or a JSON-RPC "error" answer
// fails naming the server and the method.
platform::Result<jsonvalue::Object> callLocalServer(const platform::Context& ctx, std::string_view server,
                                                    LocalServer& instance, int64_t id, std::string_view method,
                                                    const std::optional<jsonvalue::Object>& params);
// The text of a JSON-RPC error object: "message", else "error", else "unknown
// error"; empty when the response carries no such object.
std::string jsonRPCErrorText(const jsonvalue::Object& response);
std::vector<ToolDescriptor> localToolDescriptors(std::string_view server, const jsonvalue::Value& tools);
jsonvalue::Object localToolAnnotations(const jsonvalue::Object& tool);
std::vector<Resource> localResources(const jsonvalue::Value& resources);

}  // namespace quarn::mcpclient
