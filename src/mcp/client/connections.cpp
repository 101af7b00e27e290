// Connecting the registry's servers: every server at once in two groups with
// their own limits, or one again; each attempt's outcome becomes the
// server's status, error, discovery and client.

#include <algorithm>
#include <chrono>
#include <semaphore>

#include <fmt/format.h>

#include "mcp/client/internal.h"
#include "mcp/client/registry.h"
#include "mcp/client/remote.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"

namespace quarn::mcpclient {

namespace {

constexpr std::ptrdiff_t kMaxConnectionSlots = 1024;
constexpr auto kSlotPoll = std::chrono::milliseconds(20);

bool contextCancellation(const platform::Error& err) {
  return err.Is(platform::Canceled()) || err.Is(platform::DeadlineExceeded());
}

// Waits for a slot until |ctx| ends; false when it ended first.
bool acquireSlot(const platform::Context& ctx, std::counting_semaphore<kMaxConnectionSlots>& slots) {
  while (!ctx.Err()) {
    if (slots.try_acquire_for(kSlotPoll)) return true;
  }
  return false;
}

}  // namespace

bool isLocalServerConfig(const ServerConfig& config) {
  std::string type = platform::TrimSpace(config.Type);
  return type.empty() || type == "stdio" || type == "sdk";
}

int normalizeConnectionConcurrency(int value, int fallback) { return value > 0 ? value : fallback; }

ConnectClientFunc Registry::connectionConnector(const ConnectClientFunc& connector) const {
  if (connector) return connector;
  std::shared_lock lock(mu_);
  return connector_;
}

Registry::ConnectionGroups Registry::connectionGroups() {
  ConnectionGroups groups;
  std::shared_lock lock(mu_);
  for (const auto& [name, snapshot] : servers_) {  // ordered by name bytes
    if (snapshot.Config.Disabled) {
      groups.Decided.push_back(ConnectionAttempt{.Config = snapshot.Config, .Name = name,
                                                 .Status = std::string(kStatusDisabled)});
    } else if (!isLocalServerConfig(snapshot.Config) && isNeedsAuthCached(name)) {
      groups.Decided.push_back(ConnectionAttempt{.Config = snapshot.Config, .Name = name,
                                                 .Status = std::string(kStatusNeedsAuth)});
    } else if (isLocalServerConfig(snapshot.Config)) {
      groups.Local.push_back(NamedServerConfig{snapshot.Config, name});
    } else {
      groups.Remote.push_back(NamedServerConfig{snapshot.Config, name});
    }
  }
  return groups;
}

std::pair<ConnectionAttempt, std::optional<platform::Error>> Registry::connectOne(const platform::Context& ctx,
                                                                                  std::string_view name,
                                                                                  const ConnectClientFunc& connector,
                                                                                  ServerConfig config) {
  auto headers = resolveMCPServerHeaders(ctx, name, kHeadersHelperLimit, config);
  config.Headers = headers ? jsonvalue::StringMap(headers->begin(), headers->end()) : jsonvalue::StringMap{};
  auto connected = connector(ctx, name, config);
  ConnectionAttempt attempt;
  attempt.Config = std::move(config);
  attempt.Name = std::string(name);
  if (!connected) {
    if (isNeedsAuthLifecycleError(connected.error())) {
      attempt.Status = kStatusNeedsAuth;
    } else {
      attempt.Status = kStatusFailed;
      attempt.Error = platform::TrimSpace(connected.error().message());
    }
    return {std::move(attempt), connected.error()};
  }
  attempt.Client = std::move(connected->Client);
  attempt.Discovery = normalizeDiscovery(connected->Discovery);
  if (attempt.Client) attempt.Status = kStatusReady;
  return {std::move(attempt), std::nullopt};
}

void Registry::applyConnectionAttempt(const ConnectionAttempt& attempt) {
  const std::string& name = attempt.Name;
  if (attempt.Status == kStatusReady) {
    if (discoveryHasContent(attempt.Discovery)) {
      UpdateDiscovery(name, attempt.Discovery);
    } else {
      ClearNeedsAuth(name);
      SetServerStatus(name, kStatusReady, "");
    }
    if (attempt.Client) SetActiveClient(name, attempt.Client);
  } else if (attempt.Status == kStatusFailed) {
    SetServerStatus(name, kStatusFailed, attempt.Error);
  } else if (attempt.Status == kStatusDisabled) {
    ToggleServer(name, false);
  } else if (attempt.Status == kStatusNeedsAuth) {
    MarkNeedsAuth(name);
  } else {
    SetServerStatus(name, kStatusConfigured, attempt.Error);
  }
}

platform::Result<void> Registry::processConnectionBatch(const platform::Context& ctx,
                                                        std::vector<NamedServerConfig> items, int limit,
                                                        const ConnectClientFunc& connector,
                                                        const ConnectionCallback& callback) {
  if (items.empty()) return {};
  int slotsWanted = std::min<int>(normalizeConnectionConcurrency(limit, 1), kMaxConnectionSlots);
  std::counting_semaphore<kMaxConnectionSlots> slots(slotsWanted);
  // The pool is the batch's own: no attempt outlives the call.
  platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = static_cast<size_t>(slotsWanted)});
  for (auto& item : items) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (!acquireSlot(ctx, slots)) break;
    auto submitted = pool.Submit(ctx, [this, &ctx, &slots, &connector, &callback,
                                       item = std::move(item)](const platform::Context&) {
      auto [attempt, err] = connectOne(ctx, item.Name, connector, item.Config);
      applyConnectionAttempt(attempt);
      if (callback) callback(attempt);
      slots.release();
    });
    if (!submitted) {
      slots.release();
      break;
    }
  }
  pool.Wait();
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

platform::Result<void> Registry::RefreshConnections(const platform::Context& ctx, int localLimit, int remoteLimit,
                                                    const ConnectClientFunc& given,
                                                    const ConnectionCallback& callback) {
  ConnectClientFunc connector = connectionConnector(given);
  if (!connector) return platform::Fail(std::string(kErrConnectorMissing));
  ConnectionGroups groups = connectionGroups();
  for (const ConnectionAttempt& attempt : groups.Decided) {
    applyConnectionAttempt(attempt);
    if (callback) callback(attempt);
  }
  std::mutex resultsMu;
  std::vector<platform::Error> failures;  // in the order the groups ended
  auto runGroup = [&](std::vector<NamedServerConfig> items, int limit) {
    auto done = processConnectionBatch(ctx, std::move(items), limit, connector, callback);
    std::lock_guard lock(resultsMu);
    if (!done) failures.push_back(done.error());
  };
  {
    platform::TaskPool groupsPool(2);
    auto local = groupsPool.Submit(platform::Context::Background(),
                                   [&, items = std::move(groups.Local)](const platform::Context&) mutable {
                                     runGroup(std::move(items), normalizeConnectionConcurrency(localLimit,
                                                                                             kLocalConnectionLimit));
                                   });
    if (!local) return std::unexpected(local.error());
    runGroup(std::move(groups.Remote), normalizeConnectionConcurrency(remoteLimit, kRemoteConnectionLimit));
    groupsPool.Wait();
  }
  for (const platform::Error& err : failures) {
    if (!contextCancellation(err)) return std::unexpected(err);
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

platform::Result<ConnectionAttempt> Registry::ReconnectServer(const platform::Context& ctx, std::string_view server,
                                                              const ConnectClientFunc& given) {
  ConnectClientFunc connector = connectionConnector(given);
  if (!connector) return platform::Fail(std::string(kErrConnectorMissing));
  std::string name = platform::TrimSpace(server);
  if (name.empty()) return platform::Fail("mcp: server name is empty");
  ServerConfig config;
  {
    std::shared_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return platform::Fail(fmt::format("mcp: server {} not found", platform::Quote(name)));
    config = it->second.Config;
  }
  if (config.Disabled) {
    ConnectionAttempt attempt{.Config = config, .Name = name, .Status = std::string(kStatusDisabled)};
    applyConnectionAttempt(attempt);
    return attempt;
  }
  clearNeedsAuthCacheEntry(name);
  {
    std::unique_lock lock(mu_);
    active_.erase(name);
  }
  auto [attempt, err] = connectOne(ctx, name, connector, std::move(config));
  applyConnectionAttempt(attempt);
  if (err) return std::unexpected(*err);
  return attempt;
}

}  // namespace quarn::mcpclient
