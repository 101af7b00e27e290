#pragma once

// The server entries of five configuration scopes merged into the one
// servers object the registry receives, under an allow and deny policy.

#include <string>
#include <string_view>
#include <vector>

#include "mcp/config/decode.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpconfig {

struct ScopedConfigs {
  std::vector<std::string> AllowedServers;
  std::vector<jsonvalue::Value> AllowedServerEntries;
  std::vector<std::string> DeniedServers;
  std::vector<jsonvalue::Value> DeniedServerEntries;
  jsonvalue::Object Dynamic;
  jsonvalue::Object Enterprise;
  jsonvalue::Object Local;
  jsonvalue::Object Project;
  jsonvalue::Object User;
};

// Every entry stamped with its scope; enterprise servers alone when there
// are any (disabled ones kept), else user < project < local < dynamic merged
// whole by name, filtered by the policy, disabled servers dropped. Never fails.
jsonvalue::Object MergeScopedConfigs(const ScopedConfigs& configs);

// Exactly one field is set; the kind is decided name, command, url.
struct MCPPolicyEntry {
  std::vector<std::string> Command;
  std::string Name;
  std::string URL;

  bool matches(std::string_view name, const ServerConfig& config) const;
};

struct MCPPolicy {
  std::vector<MCPPolicyEntry> Allow;
  std::vector<MCPPolicyEntry> Deny;

  bool allows(std::string_view name, const ServerConfig& config) const;
};

}  // namespace quarn::mcpconfig
