// The runtime's MCP operations over the session's registry. No server is
// connected yet, so connecting only publishes the (empty) tool set.

#include "agent/runtime/runtime.h"

namespace quarn::runtime {

void Runtime::ReplaceMCP(const jsonvalue::Object& serialized, mcpclient::LocalServers localServers) {
  if (mcp_) mcp_->Replace(serialized, std::move(localServers));
  syncMCPTools();
}

platform::Result<void> Runtime::ConnectMCPServers(const platform::Context& ctx) {
  if (!mcp_) return {};
  if (auto err = ctx.Err()) return std::unexpected(*err);
  syncMCPTools();
  return {};
}

void Runtime::ToggleMCPServer(std::string_view name, bool enabled) {
  // The host toggles configured servers only; the registry would make an
  // entry for an unknown name.
  if (mcp_ && mcp_->Snapshot().contains(name)) mcp_->ToggleServer(name, enabled);
  syncMCPTools();
}

platform::Result<void> Runtime::ReconnectMCPServer(const platform::Context& ctx, std::string_view name) {
  if (!mcp_) return platform::Fail("runtime: mcp registry is not configured");
  auto reconnected = mcp_->Reconnect(ctx, name);
  syncMCPTools();
  return reconnected;
}

}  // namespace quarn::runtime
