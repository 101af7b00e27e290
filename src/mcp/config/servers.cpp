/*
 * Writes typed server configurations as generic entries and makes the copies and lookup tables
 * around them. SerializeServers walks the map and serializeServerConfig picks the form by variant
 * type; the two remote kinds share one template, which in turn calls serializeOAuth. An error
 * travels back up as a Result and ends the walk. An in-process server cannot be expressed as data,
 * so its entry carries just a type and a name while the instance goes into a separate table under
 * the same map key.
 */
#include "mcp/config/servers.h"

#include <type_traits>
#include <variant>

#include "mcp/config/internal.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace quarn::mcpconfig {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

std::string serverError(std::string_view prefix, std::string_view name, std::string_view suffix) {
  return std::string(prefix) + platform::Quote(name) + std::string(suffix);
}

void addHeaders(Object& entry, const jsonvalue::StringMap& headers) {
  if (!headers.empty()) entry.Set("headers", Value::StringMapOf(headers));
}

// Only fields that say something are written, so a record with nothing set gives an empty object,
// which the caller reads as "no oauth". A port of 0 means unset and is left out; a negative one is
// an error.
platform::Result<Object> serializeOAuth(std::string_view name, const mcp::OAuthConfig& oauth) {
  Object out = Object::New();
  if (std::string id = platform::TrimSpace(oauth.ClientID); !id.empty()) out.Set("clientId", Value(id));
  if (oauth.CallbackPort < 0) {
    return platform::Fail(serverError("mcp: server ", name, " oauth callback port must be positive"));
  }
  if (oauth.CallbackPort > 0) out.Set("callbackPort", Value::Int64(oauth.CallbackPort));
  if (std::string meta = platform::TrimSpace(oauth.AuthServerMetadataURL); !meta.empty()) {
    auto parsed = platform::ParseURL(meta);
    // The scheme is compared without regard to case, so "HTTPS" passes, and the host test refuses
    // a URL that names no server. What gets written is the trimmed text, not a form rebuilt from
    // the parsed parts.
    if (!parsed || !platform::EqualFold(parsed->scheme, "https") || parsed->host.empty()) {
      return platform::Fail(
          serverError("mcp: server ", name, " oauth authServerMetadataUrl must be an https URL"));
    }
    out.Set("authServerMetadataUrl", Value(meta));
  }
  // XAA is optional, so an explicit false is written too and is enough to keep the record from
  // being empty.
  if (oauth.XAA) out.Set("xaa", Value(*oauth.XAA));
  return out;
}

// Serves the SSE and HTTP kinds, which differ here only in the "type" text. The URL must not be
// blank but is written as given, whereas the headers helper is trimmed and left out when blank.
template <class Remote>
platform::Result<Object> serializeRemote(std::string_view name, std::string_view type, const Remote& config) {
  if (platform::IsBlank(config.URL)) return platform::Fail(serverError("mcp: server ", name, " url is empty"));
  Object entry{{"type", Value(type)}, {"url", Value(config.URL)}};
  addHeaders(entry, config.Headers);
  if (std::string helper = platform::TrimSpace(config.HeadersHelper); !helper.empty()) {
    entry.Set("headersHelper", Value(helper));
  }
  if (config.OAuth) {
    auto oauth = serializeOAuth(name, *config.OAuth);
    if (!oauth) return platform::Fail(oauth.error());
    if (!oauth->empty()) entry.Set("oauth", Value(*oauth));
  }
  return entry;
}

// Only the SDK branch writes to |instances|. That branch takes whatever alternative the tests
// before it did not name, so a new kind of server needs its own branch ahead of it.
platform::Result<Object> serializeServerConfig(std::string_view name, const mcp::ServerConfig& config,
                                               SDKServers& instances) {
  return std::visit(
      [&](const auto& c) -> platform::Result<Object> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, mcp::StdioServerConfig>) {
          if (platform::IsBlank(c.Command)) {
            return platform::Fail(serverError("mcp: server ", name, " command is empty"));
          }
          // No "type" is written, since an entry without one decodes as "stdio".
          Object entry{{"command", Value(c.Command)}};
          if (!c.Args.empty()) entry.Set("args", Value::StringListOf(c.Args));
          if (!c.Env.empty()) entry.Set("env", Value::StringMapOf(c.Env));
          return entry;
        } else if constexpr (std::is_same_v<T, mcp::SSEServerConfig>) {
          return serializeRemote(name, "sse", c);
        } else if constexpr (std::is_same_v<T, mcp::HTTPServerConfig>) {
          return serializeRemote(name, "http", c);
        } else {
          if (!c.Instance) return platform::Fail(serverError("mcp: sdk server ", name, " instance is nil"));
          std::string written = platform::TrimSpace(c.Name);
          // The table uses the configured key, the entry the server's own name: key "calc" with
          // Name "Math" stores Instances["calc"] and writes "name": "Math". A blank Name falls
          // back to the key.
          instances[std::string(name)] = c.Instance;
          return Object{{"type", Value("sdk")}, {"name", Value(written.empty() ? std::string(name) : written)}};
        }
      },
      config);
}

}  // namespace

mcp::ServerConfig cloneServerConfig(const mcp::ServerConfig& config) {
  // Every member is a value type, so a copy shares nothing but the SDK instance.
  return config;
}

ServerConfigs CloneServerConfigs(const ServerConfigs& servers) {
  ServerConfigs out;
  for (const auto& [name, config] : servers) out.emplace(name, cloneServerConfig(config));
  return out;
}

SDKServers CloneSDKServers(const SDKServers& servers) { return servers; }

ServerConfigs ResolveServers(const ServerConfigs& servers, const SDKServers& instances) {
  ServerConfigs out = CloneServerConfigs(servers);
  for (const auto& [name, instance] : instances) {
    // A configured server wins over an instance of the same name, the reverse of
    // SDKServerRegistry.
    if (instance && !out.contains(name)) out.emplace(name, mcp::SDKServerConfig{name, instance});
  }
  return out;
}

platform::Result<SerializedServers> SerializeServers(const ServerConfigs& servers) {
  SerializedServers out;
  out.Servers = Object::New();
  for (const auto& [name, config] : servers) {
    // Instances are collected in the local result, so a failure halfway discards those already
    // gathered along with the entries.
    auto entry = serializeServerConfig(name, config, out.Instances);
    if (!entry) return platform::Fail(entry.error());
    // None of the serialisers above sets "scope"; the test would keep the value of one that did.
    if (platform::IsBlank(jsonvalue::StringValue(entry->Get("scope")))) {
      entry->Set("scope", Value(kScopeDynamic));
    }
    out.Servers.Set(name, Value(std::move(*entry)));
  }
  return out;
}

SDKServers SDKServerRegistry(const ServerConfigs& servers, const SDKServers& instances) {
  SDKServers out;
  for (const auto& [name, instance] : instances) {
    if (instance) out[name] = instance;
  }
  // This loop must come second, as its assignment is what replaces an explicit instance. A
  // configured SDK server with a null instance is skipped, so it does not erase the explicit one.
  for (const auto& [name, config] : servers) {
    if (const auto* sdk = std::get_if<mcp::SDKServerConfig>(&config); sdk && sdk->Instance) {
      out[name] = sdk->Instance;
    }
  }
  return out;
}

}  // namespace quarn::mcpconfig
