// The runtime's MCP operations over the session's registry: connecting the
// servers, reconnecting one, toggling one, and publishing their tools.

#include "agent/runtime/runtime.h"
#include "mcp/client/local_discovery.h"
#include "mcp/client/remote.h"

namespace quarn::runtime {

void Runtime::ReplaceMCP(const jsonvalue::Object& serialized, mcpclient::LocalServers localServers) {
  if (mcp_) mcp_->Replace(serialized, std::move(localServers));
  syncMCPTools();
}

// A server with an instance (host-relayed, in process) or a live client is
// discovered through it; another remote one goes to the configured connector
// or the streamable-HTTP transport; "stdio" and "sdk" servers without an
// instance get no client, so no process is ever started for them.
platform::Result<mcpclient::ConnectedServer> Runtime::connectMCPServer(const platform::Context& ctx,
                                                                       std::string_view name,
                                                                       const mcpclient::ServerConfig& config) {
  mcpclient::ConnectClientFunc custom;
  observability::DiagnosticHandler diagnostics;
  {
    std::shared_lock lock(mu_);
    custom = config_.MCPConnector;
    diagnostics = config_.Diagnostics;
  }
  if (mcp_) {
    if (auto instance = mcp_->Server(name)) {
      auto discovery = mcpclient::DiscoverLocalServer(ctx, name, instance, diagnostics);
      if (!discovery) return std::unexpected(discovery.error());
      return mcpclient::ConnectedServer{instance, std::move(*discovery)};
    }
  }
  if (mcpclient::isLocalServerConfig(config)) return mcpclient::ConnectedServer{};
  if (custom) return custom(ctx, name, config);
  return mcpclient::ConnectRemoteServer(ctx, name, config, diagnostics);
}

mcpclient::ConnectClientFunc Runtime::mcpConnector() {
  return [weak = weak_from_this()](const platform::Context& ctx, std::string_view name,
                                   const mcpclient::ServerConfig& config)
             -> platform::Result<mcpclient::ConnectedServer> {
    auto rt = weak.lock();
    if (!rt) return platform::Fail(std::string(mcpclient::kErrConnectorMissing));
    return rt->connectMCPServer(ctx, name, config);
  };
}

platform::Result<void> Runtime::ConnectMCPServers(const platform::Context& ctx) {
  if (!mcp_) return {};
  auto connected = mcp_->RefreshConnections(ctx, 0, 0, mcpConnector(), nullptr);
  syncMCPTools();
  return connected;
}

void Runtime::ToggleMCPServer(std::string_view name, bool enabled) {
  // The host toggles configured servers only; the registry would make an
  // entry for an unknown name.
  if (mcp_ && mcp_->Snapshot().contains(name)) mcp_->ToggleServer(name, enabled);
  syncMCPTools();
}

platform::Result<void> Runtime::ReconnectMCPServer(const platform::Context& ctx, std::string_view name) {
  if (!mcp_) return platform::Fail("runtime: mcp registry is not configured");
  auto reconnected = mcp_->ReconnectServer(ctx, name, mcpConnector());
  syncMCPTools();
  if (!reconnected) return std::unexpected(reconnected.error());
  return {};
}

}  // namespace quarn::runtime
