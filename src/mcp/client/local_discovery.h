#pragma once

// The MCP handshake with any server reached through a LocalServer: its
// instructions, the first page of its tools and of its resources; and the
// JSON-RPC messages every exchange with a server is made of.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"
#include "observability/diagnostics.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kMCPProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMCPClientName = "quarn-agent-sdk-core";
inline constexpr std::string_view kMCPDiagnosticComponent = "mcp.client";
inline constexpr std::string_view kMCPInitializedNotification = "notifications/initialized";

// A JSON-RPC request with the connection's next id; params only when given.
jsonvalue::Object NewJSONRPCRequest(LocalServer& connection, std::string_view method,
                                    const std::optional<jsonvalue::Object>& params = std::nullopt);
// A notification: no id, and no answer expected.
jsonvalue::Object NewJSONRPCNotification(std::string_view method);

// initialize, notifications/initialized, tools/list and resources/list, each
// request with its own id of the connection; a failed notification or
// resource listing is dropped. A tool that runs only as a task is not
// offered (no MCP tasks run here): |diagnostics| hears of it.
platform::Result<Discovery> DiscoverLocalServer(const platform::Context& ctx, std::string_view server,
                                                const std::shared_ptr<LocalServer>& instance,
                                                const observability::DiagnosticHandler& diagnostics = {});

}  // namespace quarn::mcpclient
