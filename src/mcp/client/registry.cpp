#include "mcp/client/registry.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::mcpclient {

namespace {

constexpr platform::Duration kDefaultResultTTL{std::chrono::nanoseconds(std::chrono::hours(24))};

ServerConfig configFromObject(std::string_view name, const jsonvalue::Object& raw) {
  ServerConfig config;
  config.Name = name;
  config.Type = jsonvalue::StringValue(raw.Get("type"));
  config.Command = jsonvalue::StringValue(raw.Get("command"));
  config.URL = jsonvalue::StringValue(raw.Get("url"));
  config.Scope = jsonvalue::StringValue(raw.Get("scope"));
  config.Disabled = lenient::MessageBool(raw.Get("disabled"));
  config.Raw = raw;
  return config;
}

}  // namespace

Registry::Registry(RegistryOptions options)
    : options_(std::move(options)),
      resultTTL_(options_.ResultTTL.Nanoseconds() > 0 ? options_.ResultTTL : kDefaultResultTTL) {
  options_.Serialized = jsonvalue::CloneMap(options_.Serialized);
  rebuildLocked();
}

void Registry::rebuildLocked() {
  servers_.clear();
  if (!options_.Serialized.IsNull()) {
    for (const auto& [name, value] : options_.Serialized) {
      ServerSnapshot server;
      server.Config = configFromObject(name, jsonvalue::MapValue(value));
      server.Status = kStatusPending;
      servers_.emplace(name, std::move(server));
    }
  }
  for (const auto& [name, local] : options_.LocalServers) {
    if (servers_.contains(name) || !local) continue;
    ServerSnapshot server;
    server.Config.Name = name;
    server.Config.Type = "sdk";
    server.Status = kStatusPending;
    servers_.emplace(name, std::move(server));
  }
}

void Registry::Replace(const jsonvalue::Object& serialized, LocalServers localServers) {
  std::unique_lock lock(mu_);
  options_.Serialized = jsonvalue::CloneMap(serialized);
  options_.LocalServers = std::move(localServers);
  rebuildLocked();
}

bool Registry::SetEnabled(std::string_view server, bool enabled) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return false;
  it->second.Config.Disabled = !enabled;
  return true;
}

platform::Result<void> Registry::Reconnect(const platform::Context& ctx, std::string_view server) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::unique_lock lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return platform::Fail(fmt::format("mcp: server {} not found", platform::Quote(server)));
  it->second.Status = kStatusPending;
  it->second.Error.clear();
  return {};
}

std::map<std::string, ServerSnapshot, std::less<>> Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  auto out = servers_;
  for (auto& [name, server] : out) server.Config.Raw = jsonvalue::CloneMap(server.Config.Raw);
  return out;
}

jsonvalue::Object Registry::Serialized() const {
  std::shared_lock lock(mu_);
  return jsonvalue::CloneMap(options_.Serialized);
}

std::vector<std::string> Registry::LocalServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, server] : options_.LocalServers) {
    if (server) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

platform::Result<std::string> Registry::RefreshOAuthToken(const platform::Context& ctx,
                                                          std::string_view server) {
  if (!options_.OAuthTokenHandler) return platform::Fail(std::string(kErrOAuthHandlerMissing));
  auto token = options_.OAuthTokenHandler(ctx);
  std::unique_lock lock(mu_);
  auto it = servers_.find(server);
  if (!token) {
    if (it != servers_.end()) {
      it->second.Status = kStatusFailed;
      it->second.Error = token.error().message();
    }
    return std::unexpected(token.error());
  }
  std::string trimmed = platform::TrimSpace(*token);
  if (it != servers_.end()) {
    it->second.NeedsAuth = trimmed.empty();
    if (!trimmed.empty()) it->second.Status = kStatusConfigured;
  }
  return trimmed;
}

void Registry::ClearNeedsAuth(std::string_view server) {
  std::unique_lock lock(mu_);
  if (auto it = servers_.find(server); it != servers_.end()) it->second.NeedsAuth = false;
}

void Registry::Close() {}

std::shared_ptr<Registry> NewRegistry(RegistryOptions options) {
  return std::make_shared<Registry>(std::move(options));
}

}  // namespace quarn::mcpclient
