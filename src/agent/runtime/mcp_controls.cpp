// The MCP operations over the session's registry: connecting the servers,
// reconnecting one, toggling one, changing a status or discovery, and
// applying the host's authentication answer; each ends by publishing the
// tools again.

#include "agent/runtime/mcp_servers.h"

#include "agent/runtime/facts.h"
#include "mcp/client/auth_handoff.h"
#include "mcp/client/local_discovery.h"
#include "mcp/client/remote.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::runtime {

McpServers::McpServers(Deps deps)
    : registry_(std::move(deps.Registry)),
      config_(deps.RuntimeConfig),
      configMu_(deps.ConfigMu),
      compactState_(std::move(deps.CompactState)),
      session_(std::move(deps.Session)),
      tools_(std::move(deps.Tools)),
      conversation_(std::move(deps.Conversation)),
      registerHostToolCall_(std::move(deps.RegisterHostToolCall)),
      holder_(std::move(deps.Holder)) {}

std::string McpServers::sessionProjectRoot() const {
  std::shared_lock lock(configMu_);
  return RuntimeProjectRoot(config_);
}

void McpServers::ReplaceMCP(const jsonvalue::Object& serialized, mcpclient::LocalServers localServers) {
  if (registry_) registry_->Replace(serialized, std::move(localServers));
  syncMCPTools();
}

// A server with an instance (host-relayed, in process) or a live client is
// discovered through it; another remote one goes to the configured connector
// or the streamable-HTTP transport; "stdio" and "sdk" servers without an
// instance get no client, so no process is ever started for them.
platform::Result<mcpclient::ConnectedServer> McpServers::connectMCPServer(const platform::Context& ctx,
                                                                          std::string_view name,
                                                                          const mcpclient::ServerConfig& config) {
  mcpclient::ConnectClientFunc custom;
  observability::DiagnosticHandler diagnostics;
  {
    std::shared_lock lock(configMu_);
    custom = config_.MCPConnector;
    diagnostics = config_.Diagnostics;
  }
  if (registry_) {
    if (auto instance = registry_->Server(name)) {
      auto discovery = mcpclient::DiscoverLocalServer(ctx, name, instance, diagnostics);
      if (!discovery) return std::unexpected(discovery.error());
      return mcpclient::ConnectedServer{instance, std::move(*discovery)};
    }
  }
  if (mcpclient::isLocalServerConfig(config)) return mcpclient::ConnectedServer{};
  if (custom) return custom(ctx, name, config);
  // A server's elicitation during a call goes to the registry's handler (the
  // host), which declines when there is none.
  mcpclient::ElicitationHandler elicit = [registry = std::weak_ptr<mcpclient::Registry>(registry_)](
                                             const platform::Context& ctx, const protocol::ElicitationRequest& request)
      -> platform::Result<protocol::ElicitationResponse> {
    auto live = registry.lock();
    if (!live) return protocol::DeclineElicitation();
    return live->RequestElicitation(ctx, request);
  };
  return mcpclient::ConnectRemoteServer(ctx, name, config, diagnostics, std::move(elicit));
}

mcpclient::ConnectClientFunc McpServers::mcpConnector() {
  return [holder = holder_, self = this](const platform::Context& ctx, std::string_view name,
                                         const mcpclient::ServerConfig& config)
             -> platform::Result<mcpclient::ConnectedServer> {
    auto alive = holder.lock();
    if (!alive) return platform::Fail(std::string(mcpclient::kErrConnectorMissing));
    return self->connectMCPServer(ctx, name, config);
  };
}

platform::Result<void> McpServers::ConnectMCPServers(const platform::Context& ctx) {
  if (!registry_) return {};
  auto connected = registry_->RefreshConnections(ctx, 0, 0, mcpConnector(), nullptr);
  syncMCPTools();
  return connected;
}

void McpServers::ToggleMCPServer(std::string_view name, bool enabled) {
  // The host toggles configured servers only; the registry would make an
  // entry for an unknown name.
  if (registry_ && registry_->Snapshot().contains(name)) registry_->ToggleServer(name, enabled);
  syncMCPTools();
}

// A server with an instance is discovered again over it; any other goes
// through the registry, which connects it anew.
platform::Result<void> McpServers::ReconnectMCPServer(const platform::Context& ctx, std::string_view nameView) {
  if (!registry_) return {};
  std::string name = platform::TrimSpace(nameView);
  if (name.empty()) return platform::Fail("runtime: mcp server name is required");
  if (auto instance = registry_->Server(name)) {
    observability::DiagnosticHandler diagnostics;
    {
      std::shared_lock lock(configMu_);
      diagnostics = config_.Diagnostics;
    }
    auto discovery = mcpclient::DiscoverLocalServer(ctx, name, instance, diagnostics);
    if (!discovery) {
      registry_->SetServerStatus(name, mcpclient::kStatusFailed, discovery.error().message());
      syncMCPTools();
      return std::unexpected(discovery.error());
    }
    registry_->UpdateDiscovery(name, *discovery);
    syncMCPTools();
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return {};
  }
  auto reconnected = registry_->ReconnectServer(ctx, name, mcpConnector());
  syncMCPTools();
  if (!reconnected) return std::unexpected(reconnected.error());
  return {};
}

void McpServers::SyncMCPDiscovery(std::string_view name, const mcpclient::Discovery& discovery) {
  if (registry_) registry_->UpdateDiscovery(name, discovery);
  syncMCPTools();
}

void McpServers::SetMCPServerStatus(std::string_view name, std::string_view status, std::string_view error) {
  if (registry_) registry_->SetServerStatus(name, status, error);
  syncMCPTools();
}

void McpServers::MarkMCPNeedsAuth(std::string_view name) {
  if (registry_) registry_->MarkNeedsAuth(name);
  syncMCPTools();
}

void McpServers::ClearMCPNeedsAuth(std::string_view serverName) {
  if (registry_) registry_->ClearNeedsAuth(serverName);
  syncMCPTools();
}

void McpServers::ApplyMCPClearAuthResponse(std::string_view serverName, const jsonvalue::Object& response) {
  if (!response.IsNull()) {
    const jsonvalue::Value* cleared = response.Find("cleared");
    if (cleared != nullptr && cleared->IsPresent() && !(cleared->IsBool() && cleared->AsBool())) return;
  }
  ClearMCPNeedsAuth(serverName);
}

void McpServers::SetMCPAuthenticateHandler(MCPAuthenticateHandler handler) {
  std::lock_guard lock(mu_);
  authHandler_ = std::move(handler);
}

// What the host's authentication answer says about the server: a discovery
// to store, and a status to take.
void McpServers::applyMCPAuthenticateResponse(std::string_view name, const jsonvalue::Object& response) {
  const std::optional<std::string> status = mcpclient::DecodeAuthenticateServerStatus(response);
  const std::optional<mcpclient::Discovery> discovery = mcpclient::DecodeAuthenticateDiscovery(name, response);
  std::string error;
  for (const jsonvalue::Value* v : {&response.Get("error"), &response.Get("message"),
                                    &response.Get("client").Get("error")}) {
    error = platform::TrimSpace(jsonvalue::StringValue(*v));
    if (!error.empty()) break;
  }
  if (discovery) SyncMCPDiscovery(name, *discovery);
  if (!status) return;
  if (status == mcpclient::kStatusReady) {
    if (discovery) return;
    ClearMCPNeedsAuth(name);
    SetMCPServerStatus(name, mcpclient::kStatusReady, "");
  } else if (status == mcpclient::kStatusFailed) {
    SetMCPServerStatus(name, mcpclient::kStatusFailed, error);
  } else if (status == mcpclient::kStatusDisabled) {
    ToggleMCPServer(name, false);
  } else if (status == mcpclient::kStatusConfigured) {
    ClearMCPNeedsAuth(name);
    SetMCPServerStatus(name, mcpclient::kStatusConfigured, "");
  } else if (status == mcpclient::kStatusNeedsAuth) {
    MarkMCPNeedsAuth(name);
  }
}

}  // namespace quarn::runtime
