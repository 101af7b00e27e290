#pragma once

// One generic server entry decoded into its typed record. Decoding is
// lenient and never fails: wrong JSON types give empty or zero fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::mcpconfig {

struct ServerOAuthConfig {
  std::string AuthServerMetadataURL;
  int64_t CallbackPort = 0;
  std::string ClientID;
  jsonvalue::Object Raw;  // null when absent or empty
  std::optional<bool> XAA;
};

// A decoded entry; not the public mcp::ServerConfig, whose values are turned
// into entries by SerializeServers.
struct ServerConfig {
  std::vector<std::string> Args;
  std::string Command;
  bool Disabled = false;
  jsonvalue::StringMap Env;
  jsonvalue::StringMap Headers;
  std::string HeadersHelper;
  std::string Name;
  ServerOAuthConfig OAuth;
  std::string Scope;
  std::string Type;  // "stdio" when the entry gives none
  std::string URL;
  jsonvalue::Object Raw;  // a deep copy of the entry; null when empty
};

ServerConfig decodeServerConfig(std::string_view name, const jsonvalue::Value& entry);

}  // namespace quarn::mcpconfig
