/*
 * Holds the state of a session's MCP servers and the rules by which it changes: configuration,
 * status, discovery, live clients and the remembered needs-auth marks. Replace rebuilds the table
 * from serialized configuration, and the setters then move single servers between statuses,
 * dropping clients that no longer fit. The table lives under mu_ and the marks, mirrored in a JSON
 * file, under cacheMu_. Methods here that need both finish with the cache before they take mu_, so
 * file access does not hold up readers of the table. Snapshot and Serialized hand out clones.
 */
#include "mcp/client/registry.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "mcp/client/internal.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {

namespace {

constexpr platform::Duration kDefaultResultTTL{std::chrono::nanoseconds(std::chrono::hours(24))};
// 900000 ms, a quarter of an hour.
constexpr int64_t kNeedsAuthFreshMillis = 15 * 60 * 1000;

// Unset and false are different values here; the test of |a| also keeps an empty optional from
// being read.
bool optionalBoolEquals(const std::optional<bool>& a, const std::optional<bool>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// A null object and one without fields count as equal, so this difference alone does not make a
// server look changed.
bool rawObjectEquals(const jsonvalue::Object& a, const jsonvalue::Object& b) {
  if (a.empty() && b.empty()) return true;
  return jsonvalue::Value(a) == jsonvalue::Value(b);
}

// Reads the cache text: an object of {"timestamp": ms} entries; anything
// else gives an empty cache.
std::map<std::string, int64_t, std::less<>> decodeNeedsAuthCache(std::string_view text) {
  std::map<std::string, int64_t, std::less<>> out;
  auto decoded = jsonvalue::DecodeStrict(text);
  if (!decoded || !decoded->IsObject()) return {};
  for (const auto& [key, entry] : decoded->AsObject()) {
    const std::string name(key);
    // Stamp 0 keeps the name but lies far enough in the past to count as stale under a present-day
    // clock.
    if (entry.IsAbsent()) {
      out[name] = 0;
      continue;
    }
    // One malformed entry discards the whole cache, including the entries already read.
    if (!entry.IsObject()) return {};
    const jsonvalue::Value& stamp = entry.AsObject().Get("timestamp");
    if (stamp.IsAbsent()) {
      out[name] = 0;
      continue;
    }
    auto ms = jsonvalue::IntValueStrict(stamp);
    if (!ms) return {};
    out[name] = *ms;
  }
  return out;
}

}  // namespace

// The detail has to be attached and its flag set; the flag is false by default, so the bare type
// is not enough.
bool isNeedsAuthLifecycleError(const platform::Error& err) {
  const auto* kind = err.As<NeedsAuthLifecycle>();
  return kind && kind->NeedsAuth;
}

// Either detail will do. A ReconnectLifecycle with its flag off does not settle the matter: the
// session-expired detail is still looked at.
bool isReconnectLifecycleError(const platform::Error& err) {
  if (const auto* kind = err.As<ReconnectLifecycle>(); kind && kind->ReconnectRequired) return true;
  const auto* expired = err.As<SessionExpiredLifecycle>();
  return expired && expired->SessionExpired;
}

bool isConnectionFailedLifecycleError(const platform::Error& err) {
  const auto* kind = err.As<ConnectionFailedLifecycle>();
  return kind && kind->ConnectionFailed;
}

// Decides in Replace whether a server keeps its client and discovery. A field not compared here
// cannot trigger a reset, so a new setting that affects the connection has to be added. Disabled
// is included, so a flip of it counts as a change.
bool serverConfigEquals(const ServerConfig& a, const ServerConfig& b) {
  return a.Command == b.Command && a.Disabled == b.Disabled && a.HeadersHelper == b.HeadersHelper &&
         a.Name == b.Name && a.Scope == b.Scope && a.Type == b.Type && a.URL == b.URL &&
         a.Args == b.Args && a.Env == b.Env && a.Headers == b.Headers &&
         a.OAuth.AuthServerMetadataURL == b.OAuth.AuthServerMetadataURL &&
         a.OAuth.CallbackPort == b.OAuth.CallbackPort && a.OAuth.ClientID == b.OAuth.ClientID &&
         optionalBoolEquals(a.OAuth.XAA, b.OAuth.XAA) && rawObjectEquals(a.OAuth.Raw, b.OAuth.Raw);
}

// The JSON objects and the discovery are cloned on top of the plain copy, so that a caller who
// edits the result does not reach into the registry's table.
ServerSnapshot cloneServerSnapshot(const ServerSnapshot& snapshot) {
  ServerSnapshot out = snapshot;
  out.Config.OAuth.Raw = jsonvalue::CloneMap(snapshot.Config.OAuth.Raw);
  out.Config.Raw = jsonvalue::CloneMap(snapshot.Config.Raw);
  out.Discovery = cloneDiscovery(snapshot.Discovery);
  return out;
}

Registry::Registry(RegistryOptions options)
    : configDir_(std::move(options.ConfigDir)),
      connector_(std::move(options.Connector)),
      elicitationHandler_(std::move(options.ElicitationHandler)),
      oauthTokenHandler_(std::move(options.OAuthTokenHandler)),
      hideResourceTools_(options.HideResourceTools),
      resultTTL_(options.ResultTTL.Nanoseconds() > 0 ? options.ResultTTL : kDefaultResultTTL),
      now_(options.Now ? std::move(options.Now) : std::function<platform::Time()>(platform::Now)) {
  // Runs in the body because looking up needs-auth marks already uses configDir_ and now_, which
  // must be set by then.
  Replace(options.Serialized, std::move(options.LocalServers));
}

// Builds a new table beside the old one and swaps it in at the end, so that each server can look
// up its previous state. Servers missing from |serialized| fall out, along with their clients. The
// local instances are replaced as a whole, not merged.
void Registry::Replace(const jsonvalue::Object& serialized, LocalServers localServers) {
  // The cache is consulted before the table lock: mu_ is never taken with cacheMu_ held.
  std::map<std::string, bool, std::less<>> needsAuth;
  if (!serialized.IsNull()) {
    for (const auto& [name, value] : serialized) needsAuth[std::string(name)] = isNeedsAuthCached(name);
  }
  std::unique_lock lock(mu_);
  serialized_ = jsonvalue::CloneMap(serialized);
  local_.clear();
  for (auto& [name, instance] : localServers) {
    // Null instances are left out; a stored one would make Server() return null instead of going
    // on to the live client.
    if (instance) local_.emplace(name, std::move(instance));
  }
  std::map<std::string, ServerSnapshot, std::less<>> table;
  if (!serialized.IsNull()) {
    for (const auto& [key, value] : serialized) {
      const std::string name(key);
      jsonvalue::Object object = jsonvalue::MapValue(value);
      // A value that is no object still gives the server a row, decoded from an empty
      // configuration.
      if (object.IsNull()) object = jsonvalue::Object::New();
      ServerConfig config = mcpconfig::decodeServerConfig(name, object);
      auto previous = servers_.find(name);
      bool hadPrevious = previous != servers_.end();
      // The copy carries over status, error, discovery and time; a new server starts with an empty
      // status.
      ServerSnapshot snapshot = hadPrevious ? previous->second : ServerSnapshot{};
      bool changed = hadPrevious && !serverConfigEquals(previous->second.Config, config);
      snapshot.Config = std::move(config);
      bool fresh = needsAuth[name];
      // Disabled wins over a fresh needs-auth mark, and that over the carried status. Only a
      // server without any status, normally a new one, becomes "configured" here.
      if (snapshot.Config.Disabled) {
        snapshot.Status = kStatusDisabled;
        active_.erase(name);
      } else if (fresh) {
        snapshot.Status = kStatusNeedsAuth;
        active_.erase(name);
      } else if (snapshot.Status.empty()) {
        snapshot.Status = kStatusConfigured;
      }
      // What was learned under the old settings no longer holds. A "ready" server whose URL
      // changed passes the chain above with its status intact and is set back to "configured"
      // here, while a disabled or needs-auth status, just decided, must stay.
      if (changed) {
        active_.erase(name);
        snapshot.Discovery = {};
        if (!snapshot.Config.Disabled && !fresh) {
          snapshot.Status = kStatusConfigured;
          snapshot.Error.clear();
        }
      }
      table.emplace(name, std::move(snapshot));
    }
  }
  servers_ = std::move(table);
  // Has to follow the swap, since it tests against the new table.
  std::erase_if(active_, [this](const auto& entry) { return !servers_.contains(entry.first); });
}

jsonvalue::Object Registry::Serialized() const {
  std::shared_lock lock(mu_);
  if (serialized_.IsNull() || serialized_.empty()) return {};
  return jsonvalue::CloneMap(serialized_);
}

std::vector<std::string> Registry::LocalServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, server] : local_) names.push_back(name);
  return names;  // the map is ordered by name bytes
}

// An instance from the host hides a live client of the same name. The returned pointer keeps the
// server object alive even if the registry drops it meanwhile.
std::shared_ptr<LocalServer> Registry::Server(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = local_.find(name); it != local_.end()) return it->second;
  if (auto it = active_.find(name); it != active_.end()) return it->second;
  return nullptr;
}

// Replaces an earlier client but leaves the status alone. Blank names and null clients are
// ignored, so this cannot be used to remove one.
void Registry::SetActiveClient(std::string_view name, std::shared_ptr<LocalServer> client) {
  std::string trimmed = platform::TrimSpace(name);
  if (trimmed.empty() || !client) return;
  std::unique_lock lock(mu_);
  active_[trimmed] = std::move(client);
}

// A name not in the table gets a row. Any status but "ready" also drops the discovery and the
// client, so a client set before such a call is lost.
void Registry::SetServerStatus(std::string_view name, std::string_view status, std::string_view error) {
  std::unique_lock lock(mu_);
  ServerSnapshot& server = servers_[std::string(name)];
  server.Status = status;
  server.Error = platform::TrimSpace(error);
  if (status != kStatusReady) {
    server.Discovery = {};
    active_.erase(std::string(name));
  }
  server.LastUpdated = platform::Now().UTC();
}

// A successful discovery shows that the server no longer waits for authentication, so its mark
// goes first. Normalising happens before the lock to keep the locked part short.
void Registry::UpdateDiscovery(std::string_view name, const mcpclient::Discovery& discovery) {
  clearNeedsAuthCacheEntry(name);
  mcpclient::Discovery normalized = normalizeDiscovery(discovery);
  std::unique_lock lock(mu_);
  ServerSnapshot& server = servers_[std::string(name)];
  server.Discovery = std::move(normalized);
  // Results that arrive after the server was switched off are stored but do not switch it on
  // again.
  if (server.Status != kStatusDisabled) server.Status = kStatusReady;
  server.LastUpdated = platform::Now().UTC();
}

// Enabling leads to "configured" or, with a fresh mark, "needs-auth", not straight to "ready": the
// client is dropped in both directions, so a new connection is needed. The cache is asked only
// when enabling.
void Registry::ToggleServer(std::string_view name, bool enabled) {
  bool fresh = enabled && isNeedsAuthCached(name);
  std::unique_lock lock(mu_);
  ServerSnapshot& server = servers_[std::string(name)];
  server.Config.Disabled = !enabled;
  if (enabled) {
    server.Status = fresh ? kStatusNeedsAuth : kStatusConfigured;
    server.Error.clear();
  } else {
    server.Status = kStatusDisabled;
  }
  active_.erase(std::string(name));
  server.LastUpdated = platform::Now().UTC();
}

// The cache entry lets the mark outlive this registry; the status call also drops the client and
// the discovery.
void Registry::MarkNeedsAuth(std::string_view name) {
  setNeedsAuthCacheEntry(name);
  SetServerStatus(name, kStatusNeedsAuth, "");
}

// The caller holds mu_ exclusively. Servers in another status are left untouched, which lets
// ClearNeedsAuth run it over the whole table; it adds and removes no rows, so that loop stays
// valid.
void Registry::resetNeedsAuthLocked(ServerSnapshot& server, std::string_view name) {
  if (server.Status != kStatusNeedsAuth) return;
  server.Status = server.Config.Disabled ? kStatusDisabled : kStatusConfigured;
  server.Error.clear();
  server.LastUpdated = platform::Now().UTC();
  active_.erase(std::string(name));
}

void Registry::ClearNeedsAuth(std::string_view name) {
  if (!platform::IsBlank(name)) {
    clearNeedsAuthCacheEntry(name);
    std::unique_lock lock(mu_);
    resetNeedsAuthLocked(servers_[std::string(name)], name);
    return;
  }
  clearAllNeedsAuthCache();
  std::unique_lock lock(mu_);
  for (auto& [server, snapshot] : servers_) resetNeedsAuthLocked(snapshot, server);
}

std::map<std::string, ServerSnapshot, std::less<>> Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, ServerSnapshot, std::less<>> out;
  for (const auto& [name, server] : servers_) out.emplace(name, cloneServerSnapshot(server));
  return out;
}

// Statuses and the host's instances stay. If this drops the last reference, the client's
// destructor runs with mu_ held and must not call back into the registry.
void Registry::Close() {
  std::unique_lock lock(mu_);
  active_.clear();
}

// ---- the needs-auth cache -----------------------------------------------

std::string Registry::needsAuthCachePath() const {
  return platform::Join(config::Resolve(configDir_), kNeedsAuthCacheFile);
}

// The caller holds cacheMu_. The flag is set before the read, so a missing or unreadable file is
// not tried again and memory leads from then on.
void Registry::loadNeedsAuthCacheLocked() {
  if (cacheLoaded_) return;
  cacheLoaded_ = true;
  cache_.clear();
  auto text = platform::ReadFile(needsAuthCachePath());
  if (text) cache_ = decodeNeedsAuthCache(*text);
}

void Registry::persistNeedsAuthCacheLocked() {
  std::string path = needsAuthCachePath();
  // No marks means no file, rather than one with an empty object.
  if (cache_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  jsonvalue::Object root = jsonvalue::Object::New(cache_.size());
  for (const auto& [name, stamp] : cache_) {  // sorted by name
    root.Set(name, jsonvalue::Object{{"timestamp", stamp}});
  }
  auto text = jsonvalue::Encode(root);
  // If encoding fails, the file on disk stays as it was.
  if (!text) return;
  // Failures are silent: memory holds the state and the next write catches up.
  (void)platform::MkdirAll(platform::Dir(path), filesystem::SharedDirectoryMode());
  (void)platform::WriteFileAtomic(path, *text, filesystem::SharedFileMode());
}

// An entry 899999 ms old still counts, one of 900000 ms does not. Stale entries are not removed
// here; they stay until cleared or stamped again.
bool Registry::isNeedsAuthCached(std::string_view name) {
  if (platform::IsBlank(name)) return false;
  std::lock_guard lock(cacheMu_);
  loadNeedsAuthCacheLocked();
  auto it = cache_.find(name);
  if (it == cache_.end()) return false;
  // A stamp in the future counts as fresh.
  return now_().UnixMilli() - it->second < kNeedsAuthFreshMillis;
}

void Registry::setNeedsAuthCacheEntry(std::string_view name) {
  if (platform::IsBlank(name)) return;
  std::lock_guard lock(cacheMu_);
  // Loading first matters: the write below replaces the whole file and would otherwise lose marks
  // not yet read from it.
  loadNeedsAuthCacheLocked();
  cache_[std::string(name)] = now_().UTC().UnixMilli();
  persistNeedsAuthCacheLocked();
}

void Registry::clearNeedsAuthCacheEntry(std::string_view name) {
  if (platform::IsBlank(name)) return;
  std::lock_guard lock(cacheMu_);
  loadNeedsAuthCacheLocked();
  auto it = cache_.find(name);
  // Without an entry nothing is written, so the call from UpdateDiscovery normally costs no file
  // access once the cache is loaded.
  if (it == cache_.end()) return;
  cache_.erase(it);
  persistNeedsAuthCacheLocked();
}

void Registry::clearAllNeedsAuthCache() {
  std::lock_guard lock(cacheMu_);
  cache_.clear();
  // Counts as loaded although nothing was read, so the old marks do not come back from the file if
  // removing it fails.
  cacheLoaded_ = true;
  std::error_code ignored;
  std::filesystem::remove(needsAuthCachePath(), ignored);
}

std::shared_ptr<Registry> NewRegistry(RegistryOptions options) {
  return std::make_shared<Registry>(std::move(options));
}

}  // namespace quarn::mcpclient
