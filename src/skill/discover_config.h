#pragma once

// The session state that every question to the skill discovery carries,
// built afresh by the executor for each call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/env/env.h"
#include "quarn/protocol/listing.h"

namespace quarn::skill {

struct DiscoverConfig {
  std::vector<std::string> AdditionalDirectories;
  std::vector<std::string> AllowedNames;  // the session's names in mode "only"; empty otherwise
  std::vector<std::string> DisabledNames;
  std::string ConfigDir;  // empty: the default configuration directory
  int64_t ContextWindow = 0;
  bool Disabled = false;  // mode "none"
  std::optional<env::Map> Env;
  std::vector<protocol::SlashCommandInfo> MCPCommands;
  std::string Mode;  // "all", "only", "none" or empty
  std::string Settings;
  std::vector<std::string> SettingSources;  // empty enables every source
  std::string WorkingDirectory;
};

}  // namespace quarn::skill
