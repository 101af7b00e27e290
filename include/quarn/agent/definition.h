#pragma once

// One subagent type that the model can start: its prompt, tools, model and
// limits, with its wire form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::agent {

struct Definition {
  std::string AgentType;  // the key of the named set; never written
  std::string Description;  // "description", always written
  std::vector<std::string> Tools;  // "tools": tool names or permission-rule texts
  std::vector<std::string> DisallowedTools;  // "disallowedTools"
  std::string Prompt;  // "prompt", always written
  std::string Source;  // where the definition came from; not written by ToMap
  std::string Model;   // "model"
  jsonvalue::List MCPServers;  // "mcpServers": names, or configurations kept as given
  std::vector<std::string> RequiredMCPServers;  // "requiredMcpServers"
  std::string CriticalSystemReminderExperimental;  // "criticalSystemReminder_EXPERIMENTAL"
  std::vector<std::string> Skills;  // "skills"
  std::string InitialPrompt;        // "initialPrompt"
  int64_t MaxTurns = 0;             // "maxTurns", written when above zero
  std::optional<bool> Background;   // "background"
  std::string Isolation;            // "isolation"
  bool OmitAgentMd = false;         // never written
  jsonvalue::Value Effort;          // "effort": an integer or a level word
  permission::Mode PermissionMode;  // "permissionMode"

  // A copy that shares nothing changeable with this one.
  Definition Clone() const;
};

// Named sets, keyed by agent type.
using Definitions = std::map<std::string, Definition, std::less<>>;

jsonvalue::Object ToMap(const Definition& d);
// Each name mapped to its definition's ToMap; null for an empty set.
jsonvalue::Object EncodeDefinitions(const Definitions& definitions);

}  // namespace quarn::agent
