#include "cmd/qrn/control_mcp.h"

#include <utility>

#include <fmt/core.h>

#include "cmd/qrn/proxy.h"
#include "cmd/qrn/control_host.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::qrn {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::TrimmedStringValue;
using jsonvalue::Value;
using platform::Context;
using platform::Result;

namespace {

std::optional<mcp::OAuthConfig> decodeOAuth(const Value& v) {
  if (!v.IsObject() || v.empty()) return std::nullopt;
  mcp::OAuthConfig c;
  c.ClientID = TrimmedStringValue(v.Get("clientId"));
  c.CallbackPort = hostInteger(v.Get("callbackPort"));
  c.AuthServerMetadataURL = TrimmedStringValue(v.Get("authServerMetadataUrl"));
  c.XAA = lenient::HostFlag({&v.Get("xaa")});
  return c;
}

template <class Remote>
Remote decodeRemote(const Object& entry) {
  Remote c;
  c.URL = TrimmedStringValue(entry.Get("url"));
  c.Headers = stringMap(entry.Get("headers")).value_or(jsonvalue::StringMap{});
  c.HeadersHelper = TrimmedStringValue(entry.Get("headersHelper"));
  c.OAuth = decodeOAuth(entry.Get("oauth"));
  return c;
}

Result<mcp::ServerConfig> decodeMCPServerConfig(const std::string& name, const Object& entry, ControlHost& server) {
  const std::string type = TrimmedStringValue(entry.Get("type"));
  if (type.empty() || type == "stdio") {
    mcp::StdioServerConfig c;
    c.Command = TrimmedStringValue(entry.Get("command"));
    if (c.Command.empty()) return platform::Fail(fmt::format("mcp server {} command is empty", platform::Quote(name)));
    c.Args = stringSlice({&entry.Get("args")}).value_or(std::vector<std::string>{});
    c.Env = stringMap(entry.Get("env")).value_or(jsonvalue::StringMap{});
    return mcp::ServerConfig(std::move(c));
  }
  if (type == "sse") return mcp::ServerConfig(decodeRemote<mcp::SSEServerConfig>(entry));
  if (type == "http" || type == "streamable-http") return mcp::ServerConfig(decodeRemote<mcp::HTTPServerConfig>(entry));
  if (type == "sdk") {
    mcp::SDKServerConfig c;
    c.Name = TrimmedStringValue(entry.Get("name"));
    if (c.Name.empty()) c.Name = name;
    c.Instance = newSDKMCPProxy(server, c.Name);
    return mcp::ServerConfig(std::move(c));
  }
  return platform::Fail(
      fmt::format("mcp server {} has unsupported type {}", platform::Quote(name), platform::Quote(type)));
}

// ---------------------------------------------------------------------------
// Reply encoders

Value namesOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return Value();
  return Value::StringListOf(names);
}

List encodeMCPTools(const std::vector<mcp::ToolInfo>& tools) {
  List out = List::New(tools.size());
  for (const mcp::ToolInfo& t : tools) {
    Object o{{"name", Value(t.Name)}};
    if (!t.Description.empty()) o.Set("description", Value(t.Description));
    if (!t.InputSchema.empty()) o.Set("inputSchema", Value(jsonvalue::CloneMap(t.InputSchema)));
    if (!t.Meta.empty()) o.Set("_meta", Value(jsonvalue::CloneMap(t.Meta)));
    if (t.Annotations) {
      const mcp::ToolStatusAnnotations& a = *t.Annotations;
      o.Set("annotations", Value(Object{
                               {"readOnlyHint", Value(a.ReadOnlyHint)},
                               {"destructiveHint", Value(a.DestructiveHint)},
                               {"idempotentHint", Value(a.IdempotentHint)},
                               {"openWorldHint", Value(a.OpenWorldHint)},
                               {"readOnly", Value(a.ReadOnly)},
                               {"destructive", Value(a.Destructive)},
                               {"openWorld", Value(a.OpenWorld)},
                           }));
    }
    out.Append(Value(std::move(o)));
  }
  return out;
}

List encodeMCPServers(const std::vector<mcp::ServerStatus>& statuses) {
  List out = List::New(statuses.size());
  for (const mcp::ServerStatus& s : statuses) {
    Object o = s.Raw.IsPresent() ? jsonvalue::CloneMap(s.Raw) : Object::New();
    o.Erase("server_info");
    o.Erase("server_instructions");
    o.Set("name", Value(s.Name));
    o.Set("status", Value(s.Status));
    if (!s.Error.empty()) o.Set("error", Value(s.Error));
    if (!s.Scope.empty()) o.Set("scope", Value(s.Scope));
    if (!s.Config.empty()) o.Set("config", Value(jsonvalue::CloneMap(s.Config)));
    if (!s.Instructions.empty()) o.Set("instructions", Value(s.Instructions));
    if (s.ServerInfo) {
      o.Set("serverInfo", Value(Object{{"name", Value(s.ServerInfo->Name)}, {"version", Value(s.ServerInfo->Version)}}));
    }
    // A status without discovered tools keeps a "tools" list its raw object
    // already carries; otherwise the list is written, [] when empty.
    if (!s.Tools.empty() || !o.Has("tools")) o.Set("tools", Value(encodeMCPTools(s.Tools)));
    out.Append(Value(std::move(o)));
  }
  return out;
}

Object encodeMCPStatusResponse(const client::MCPStatusReport& report) {
  Object out = report.Raw.IsPresent() ? jsonvalue::CloneMap(report.Raw) : Object::New();
  out.Erase("mcp_servers");
  if (!report.Servers.empty()) {
    out.Set("mcpServers", Value(encodeMCPServers(report.Servers)));
    return out;
  }
  List kept = List::New();
  for (const Value& item : jsonvalue::SliceValue(report.Raw.Get("mcpServers"))) {
    if (item.IsObject()) kept.Append(jsonvalue::CloneValue(item));
  }
  out.Set("mcpServers", Value(std::move(kept)));
  return out;
}

Object encodeSetServersResult(const mcp::SetServersResult& r) {
  Object out = r.Raw.IsPresent() ? jsonvalue::CloneMap(r.Raw) : Object::New();
  out.Set("added", namesOrNull(r.Added));
  out.Set("removed", namesOrNull(r.Removed));
  Object errors = Object::New(r.Errors.size());
  for (const auto& [name, text] : r.Errors) errors.Set(name, Value(text));
  out.Set("errors", Value(std::move(errors)));
  return out;
}

// ---------------------------------------------------------------------------
// Requests

// Runs |op| on the session's MCP view and hands back its body.
Result<Value> onSession(ControlHost& server, const Context& ctx,
                        const std::function<Result<Value>(client::SessionMCP&)>& op) {
  Value body;
  auto r = server.withSession(ctx, [&](client::Session& s) -> Result<void> {
    auto out = op(s.MCP());
    if (!out) return platform::Fail(out.error());
    body = std::move(*out);
    return {};
  });
  if (!r) return platform::Fail(r.error());
  return body;
}

Result<Value> objectBody(Result<Object> r) {
  if (!r) return platform::Fail(r.error());
  return Value(std::move(*r));
}

Result<Value> noBody(Result<void> r) {
  if (!r) return platform::Fail(r.error());
  return Value();
}

}  // namespace

std::optional<jsonvalue::StringMap> stringMap(const Value& value) {
  if (!value.IsObject() || value.empty()) return std::nullopt;
  jsonvalue::StringMap out;
  for (const jsonvalue::Member& m : value.Members()) {
    std::string text;
    if (m.value.IsString() || m.value.IsNumber()) {
      text = TrimmedStringValue(m.value);
    } else if (m.value.IsNativeInt() || m.value.IsNativeFloat()) {
      text = jsonvalue::DefaultText(m.value);
    }
    if (!text.empty()) out.insert_or_assign(std::string(m.key), std::move(text));
  }
  return out;
}

Result<client::MCPServerConfigs> decodeMCPServerConfigs(const Object& servers, ControlHost& server) {
  client::MCPServerConfigs out;
  for (const jsonvalue::Member& m : servers.Members()) {
    if (!m.value.IsObject() || m.value.empty()) continue;
    auto config = decodeMCPServerConfig(std::string(m.key), m.value.AsObject(), server);
    if (!config) return platform::Fail(config.error());
    out.insert_or_assign(std::string(m.key), std::move(*config));
  }
  return out;
}

namespace {

// The host's MCP control requests, one row each; every one names its server
// by "serverName".
using MCPControlHandler = Result<Value> (*)(ControlHost&, const Context&, const Object& request,
                                            const std::string& name);

struct MCPControlRow {
  std::string_view Subtype;
  MCPControlHandler Handle;
};

Result<Value> mcpStatus(ControlHost& server, const Context& ctx, const Object&, const std::string&) {
  return onSession(server, ctx, [&](client::SessionMCP& mcp) -> Result<Value> {
    auto report = mcp.Status(ctx);
    if (!report) return platform::Fail(report.error());
    return Value(encodeMCPStatusResponse(*report));
  });
}

Result<Value> mcpSetServers(ControlHost& server, const Context& ctx, const Object& request, const std::string&) {
  const Value& entries = request.Get("servers");
  // Decoded before the session is touched: a bad set changes nothing.
  auto configs = decodeMCPServerConfigs(entries.IsObject() ? entries.AsObject() : Object(), server);
  if (!configs) return platform::Fail(configs.error());
  return onSession(server, ctx, [&](client::SessionMCP& mcp) -> Result<Value> {
    auto result = mcp.SetServers(ctx, *configs);
    if (!result) return platform::Fail(result.error());
    return Value(encodeSetServersResult(*result));
  });
}

Result<Value> mcpReconnect(ControlHost& server, const Context& ctx, const Object&, const std::string& name) {
  return onSession(server, ctx, [&](client::SessionMCP& mcp) { return noBody(mcp.Reconnect(ctx, name)); });
}

Result<Value> mcpToggle(ControlHost& server, const Context& ctx, const Object& request, const std::string& name) {
  const bool enabled = lenient::HostFlag({&request.Get("enabled")}).value_or(false);
  return onSession(server, ctx, [&](client::SessionMCP& mcp) { return noBody(mcp.SetEnabled(ctx, name, enabled)); });
}

Result<Value> mcpAuthenticate(ControlHost& server, const Context& ctx, const Object&, const std::string& name) {
  return onSession(server, ctx, [&](client::SessionMCP& mcp) { return objectBody(mcp.Authenticate(ctx, name)); });
}

Result<Value> mcpClearAuth(ControlHost& server, const Context& ctx, const Object&, const std::string& name) {
  return onSession(server, ctx, [&](client::SessionMCP& mcp) { return objectBody(mcp.ClearAuth(ctx, name)); });
}

Result<Value> mcpOAuthCallbackURL(ControlHost& server, const Context& ctx, const Object& request,
                                  const std::string& name) {
  const std::string url = TrimmedStringValue(request.Get("callbackUrl"));
  return onSession(server, ctx, [&](client::SessionMCP& mcp) {
    return objectBody(mcp.SubmitOAuthCallbackURL(ctx, name, url));
  });
}

constexpr MCPControlRow kMCPControlRequests[] = {
    {"mcp_status", mcpStatus},
    {"mcp_set_servers", mcpSetServers},
    {"mcp_reconnect", mcpReconnect},
    {"mcp_toggle", mcpToggle},
    {"mcp_authenticate", mcpAuthenticate},
    {"mcp_clear_auth", mcpClearAuth},
    {"mcp_oauth_callback_url", mcpOAuthCallbackURL},
};

}  // namespace

std::optional<Result<Value>> handleMCPControlRequest(ControlHost& server, const Context& ctx,
                                                     std::string_view subtype, const Object& request) {
  for (const MCPControlRow& row : kMCPControlRequests) {
    if (row.Subtype == subtype) return row.Handle(server, ctx, request, TrimmedStringValue(request.Get("serverName")));
  }
  return std::nullopt;
}

}  // namespace quarn::qrn
