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
// The parameters of "initialize" on |instance|'s connection.
jsonvalue::Object initializeParams(const LocalServer& instance);
// One JSON-RPC request; a transport failure or a JSON-RPC "error" answer
// fails naming the server and the method.
platform::Result<jsonvalue::Object> callLocalServer(const platform::Context& ctx, std::string_view server,
                                                    LocalServer& instance, std::string_view method,
                                                    const std::optional<jsonvalue::Object>& params);
// The answer of callLocalServer for |response|, the outcome of one exchange.
platform::Result<jsonvalue::Object> localServerAnswer(std::string_view server, std::string_view method,
                                                      platform::Result<jsonvalue::Object> response);
// The text of a JSON-RPC error object: "message", else "error", else "unknown
// error"; empty when the response carries no such object.
std::string jsonRPCErrorText(const jsonvalue::Object& response);
// The listed tools with a name, but none whose "execution"."taskSupport" is
// "required".
std::vector<ToolDescriptor> localToolDescriptors(std::string_view server, const jsonvalue::Value& tools,
                                                 const observability::DiagnosticHandler& diagnostics = {});
jsonvalue::Object localToolAnnotations(const jsonvalue::Object& tool);
std::vector<Resource> localResources(const jsonvalue::Value& resources);

}  // namespace quarn::mcpclient
