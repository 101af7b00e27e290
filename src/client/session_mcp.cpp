#include "client/session_mcp.h"

#include <algorithm>

#include "agent/runtime/runtime.h"
#include "client/runtime_config.h"
#include "client/session_engine.h"
#include "mcp/config/servers.h"
#include "platform/text/text.h"

namespace quarn::client {

using platform::Context;
using platform::Result;

namespace {

constexpr std::string_view kCallbackUnsupported =
    "MCP OAuth callback URL submission is not supported by the native SDK runtime";

jsonvalue::List stringList(const std::vector<std::string>& names) {
  jsonvalue::List out = jsonvalue::List::New(names.size());
  for (const auto& name : names) out.Append(name);
  return out;
}

platform::Error nameRequired() { return platform::Error(std::string(kErrMCPServerNameRequired)); }

class EngineSessionMCP final : public SessionMCP {
 public:
  explicit EngineSessionMCP(MCPSessionView view) : view_(std::move(view)) {}

  Result<MCPStatusReport> Status(const Context&) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    auto rt = runtime();
    if (!rt || !rt->mcpServers().Registry()) return MCPStatusReport{};
    return mcpStatusFromSnapshot(rt->mcpServers().Registry()->Snapshot());
  }

  Result<mcp::SetServersResult> SetServers(const Context& ctx, const MCPServerConfigs& servers) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    auto rt = runtime();
    if (!rt) return mcp::SetServersResult{};
    auto serialized = mcpconfig::SerializeServers(servers);
    if (!serialized) return std::unexpected(serialized.error());
    auto registry = rt->mcpServers().Registry();
    jsonvalue::Object previous = registry ? registry->Serialized() : jsonvalue::Object();
    replaceHostServers(serialized->Instances);
    rt->mcpServers().ReplaceMCP(serialized->Servers, hostLocalServers(serialized->Instances));
    if (auto connected = rt->mcpServers().ConnectMCPServers(ctx); !connected) return std::unexpected(connected.error());
    mcp::SetServersResult out;
    out.Added = diffAddedKeys(previous, serialized->Servers);
    out.Removed = diffRemovedKeys(previous, serialized->Servers);
    out.Raw = jsonvalue::Object{{"added", stringList(out.Added)}, {"removed", stringList(out.Removed)}};
    return out;
  }

  Result<jsonvalue::Object> Authenticate(const Context& ctx, std::string_view server) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    auto rt = runtime();
    if (!rt) return platform::Fail(ErrSessionClosed());
    std::string name = platform::TrimSpace(server);
    if (name.empty()) return platform::Fail(nameRequired());
    if (!rt->mcpServers().Registry()) return platform::Fail(std::string(mcpclient::kErrOAuthHandlerMissing));
    auto token = rt->mcpServers().Registry()->RefreshOAuthToken(ctx, name);
    if (!token) return std::unexpected(token.error());
    if (!platform::IsBlank(*token)) {
      return jsonvalue::Object{{"message", "MCP OAuth token refreshed"}, {"status", "authenticated"}};
    }
    return jsonvalue::Object{{"message", "MCP OAuth token is not available"}, {"status", "needs-auth"}};
  }

  Result<jsonvalue::Object> ClearAuth(const Context&, std::string_view server) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    jsonvalue::Object cleared{{"cleared", true}};
    if (auto rt = runtime()) rt->mcpServers().ApplyMCPClearAuthResponse(server, cleared);
    return cleared;
  }

  Result<jsonvalue::Object> SubmitOAuthCallbackURL(const Context&, std::string_view, std::string_view) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    return jsonvalue::Object{{"accepted", false}, {"message", kCallbackUnsupported}, {"status", "unsupported"}};
  }

  Result<void> Reconnect(const Context& ctx, std::string_view server) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    std::string name = platform::TrimSpace(server);
    if (name.empty()) return platform::Fail(nameRequired());
    auto rt = runtime();
    if (!rt) return platform::Fail(ErrSessionClosed());
    return rt->mcpServers().ReconnectMCPServer(ctx, name);
  }

  Result<void> SetEnabled(const Context& ctx, std::string_view server, bool enabled) override {
    if (!active()) return platform::Fail(ErrSessionClosed());
    std::string name = platform::TrimSpace(server);
    if (name.empty()) return platform::Fail(nameRequired());
    auto rt = runtime();
    if (!rt) return platform::Fail(ErrSessionClosed());
    rt->mcpServers().ToggleMCPServer(name, enabled);
    if (!enabled) return {};
    return rt->mcpServers().ReconnectMCPServer(ctx, name);
  }

  void replaceHostServers(const SDKMCPServers& servers) {
    SDKMCPServers present;
    for (const auto& [name, server] : servers) {
      if (server) present.emplace(name, server);
    }
    view_.Registry->replace(present);
    auto rt = runtime();
    if (!rt) return;
    auto registry = rt->mcpServers().Registry();
    jsonvalue::Object current = registry ? registry->Serialized() : jsonvalue::Object();
    rt->mcpServers().ReplaceMCP(current, hostLocalServers(view_.Registry->snapshot()));
  }

 private:
  bool active() const { return view_.Active && view_.Active(); }
  std::shared_ptr<runtime::Runtime> runtime() const { return view_.Runtime ? view_.Runtime() : nullptr; }

  MCPSessionView view_;
};

std::vector<std::string> keysOf(const jsonvalue::Object& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.push_back(std::string(member.key));
  return out;
}

}  // namespace

void SDKMCPServerRegistry::replace(const SDKMCPServers& servers) {
  std::unique_lock lock(mu_);
  servers_ = mcpconfig::CloneSDKServers(servers);
}

SDKMCPServers SDKMCPServerRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  return mcpconfig::CloneSDKServers(servers_);
}

SDKMCPServers sdkMCPServerRegistry(const Options& options) {
  return mcpconfig::SDKServerRegistry(options.MCP.Servers, options.MCP.SDKServers);
}

std::unique_ptr<SessionMCP> newSessionMCPOver(MCPSessionView view) {
  if (!view.Registry) view.Registry = std::make_shared<SDKMCPServerRegistry>();
  return std::make_unique<EngineSessionMCP>(std::move(view));
}

std::unique_ptr<SessionMCP> newSessionMCP(SessionEngine& engine) {
  return newSessionMCPOver(MCPSessionView{.Active = [&engine] { return engine.isActive(); },
                                          .Runtime = [&engine] { return engine.runtime(); }});
}

void replaceSDKMCPServers(SessionMCP& mcp, const SDKMCPServers& servers) {
  if (auto* own = dynamic_cast<EngineSessionMCP*>(&mcp)) own->replaceHostServers(servers);
}

jsonvalue::Object mcpStatusConfig(const mcpclient::ServerConfig& config) {
  if (!config.Raw.empty()) return jsonvalue::CloneMap(config.Raw);
  jsonvalue::Object out = jsonvalue::Object::New();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"name", &config.Name},
                                   {"type", &config.Type},
                                   {"command", &config.Command},
                                   {"url", &config.URL},
                                   {"scope", &config.Scope}}) {
    if (!value->empty()) out.Set(key, *value);
  }
  if (config.Disabled) out.Set("disabled", true);
  return out;
}

std::vector<mcp::ToolInfo> mcpStatusTools(const std::vector<mcpclient::ToolDescriptor>& tools) {
  std::vector<mcp::ToolInfo> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // Only the boolean true sets a flag; "true" as text does not.
    auto flag = [&tool](std::string_view key) {
      const jsonvalue::Value& v = tool.Annotations.Get(key);
      return v.IsBool() && v.AsBool();
    };
    mcp::ToolInfo info;
    info.Name = tool.Name;
    info.Description = tool.Description;
    info.InputSchema = jsonvalue::CloneMap(tool.InputSchema);
    info.Annotations = mcp::ToolStatusAnnotations{.ReadOnlyHint = flag("readOnlyHint"),
                                                  .DestructiveHint = flag("destructiveHint"),
                                                  .IdempotentHint = flag("idempotentHint"),
                                                  .OpenWorldHint = flag("openWorldHint"),
                                                  .ReadOnly = flag("readOnly"),
                                                  .Destructive = flag("destructive"),
                                                  .OpenWorld = flag("openWorld")};
    out.push_back(std::move(info));
  }
  return out;
}

MCPStatusReport mcpStatusFromSnapshot(const std::map<std::string, mcpclient::ServerSnapshot, std::less<>>& snapshot) {
  // The map is ordered by name bytes already.
  MCPStatusReport report;
  jsonvalue::List raws = jsonvalue::List::New(snapshot.size());
  for (const auto& [name, server] : snapshot) {
    mcp::ServerStatus status;
    status.Name = name;
    status.Status = server.Status;
    status.Error = server.Error;
    status.Config = mcpStatusConfig(server.Config);
    status.Scope = server.Config.Scope;
    status.Tools = mcpStatusTools(server.Discovery.Tools);
    jsonvalue::List tools = jsonvalue::List::New(status.Tools.size());
    for (const auto& tool : status.Tools) tools.Append(mcp::ToMap(tool));
    jsonvalue::Object raw{{"name", status.Name},
                          {"status", status.Status},
                          {"config", status.Config},
                          {"scope", status.Scope},
                          {"tools", tools}};
    if (!status.Error.empty()) raw.Set("error", status.Error);
    status.Raw = raw;
    raws.Append(raw);
    report.Servers.push_back(std::move(status));
  }
  report.Raw = jsonvalue::Object{{"mcpServers", raws}};
  return report;
}

std::vector<std::string> diffAddedKeys(const jsonvalue::Object& previous, const jsonvalue::Object& next) {
  std::vector<std::string> out;
  for (const auto& key : keysOf(next)) {
    if (!previous.Has(key)) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> diffRemovedKeys(const jsonvalue::Object& previous, const jsonvalue::Object& next) {
  return diffAddedKeys(next, previous);
}

}  // namespace quarn::client
