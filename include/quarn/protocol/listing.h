#pragma once

// Listings of slash commands and agents, as the host receives them.

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// Every key left out when empty; UserInvocable only when absent.
struct SlashCommandInfo {
  std::string Name;                       // "name"
  std::string Type;                       // "type"
  std::string Description;                // "description"
  std::string ArgumentHint;               // "argumentHint"
  std::vector<std::string> AllowedTools;  // "allowedTools"
  std::string Category;                   // "category"
  std::string Source;                     // "source"
  std::string LoadedFrom;                 // "loadedFrom"
  std::string Kind;                       // "kind"
  std::optional<bool> UserInvocable;      // "userInvocable"
  jsonvalue::Object Raw;                  // "raw"
};

struct AgentInfo {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Prompt;       // "prompt"
  std::string Model;        // "model"
  jsonvalue::Object Raw;    // "raw"
};

jsonvalue::Object ToMap(const SlashCommandInfo& c);
jsonvalue::Object ToMap(const AgentInfo& a);
platform::Result<SlashCommandInfo> DecodeSlashCommandInfo(const jsonvalue::Value& v);
platform::Result<AgentInfo> DecodeAgentInfo(const jsonvalue::Value& v);

}  // namespace quarn::protocol
