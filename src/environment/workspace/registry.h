#pragma once

// What the user and the project declare in files, gathered once per session:
// Markdown agents and slash commands, the project's skills (.agents/skills)
// and the hooks and HTTP-hook policy of the settings files.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/protocol/listing.h"

namespace quarn::workspace {

inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kLoadedFromCommands = "commands_DEPRECATED";
inline constexpr std::string_view kLoadedFromSkills = "skills";
inline constexpr std::string_view kSkillFile = "SKILL.md";

struct Config {
  std::string ConfigDir;  // resolved with config::Resolve when used
  std::string CWD;        // the project directory; kept as given
  std::vector<std::string> AdditionalDirectories;  // kept, never searched
  bool LoadSettingsHooks = false;
  std::vector<std::string> SettingSources;  // empty enables all
};

// One matcher entry of a settings "hooks" event list.
struct HookMatcher {
  std::string Matcher;                  // as written, untrimmed
  std::vector<jsonvalue::Object> Hooks;  // the non-empty hook objects
  jsonvalue::Object Raw;                // the whole entry
};

using HookMatchers = std::map<std::string, std::vector<HookMatcher>, std::less<>>;

struct Snapshot {
  agent::Definitions AgentDefinitions;  // one per name, the last read wins
  std::vector<protocol::AgentInfo> Agents;  // one per agent file
  std::vector<protocol::SlashCommandInfo> Commands;
  std::vector<std::string> HTTPHookAllowedEnvVars;
  bool HTTPHookAllowedEnvVarsSet = false;
  std::vector<std::string> HTTPHookAllowedURLs;
  bool HTTPHookAllowedURLsSet = false;
  HookMatchers SettingsHooks;  // by event name
  std::vector<std::string> Skills;
  std::vector<std::string> SlashCommands;
};

// Filled by one Refresh while the agent runtime is built and only read
// afterwards; it has no lock, so Refresh must not overlap Snapshot.
class Registry {
 public:
  Registry() = default;

  // Reloads everything; on failure the registry keeps what it had.
  platform::Result<void> Refresh(const Config& config);
  // A copy the caller may change; agent definitions are deep copies. Raw
  // objects of commands and agents share nodes copy-on-write.
  workspace::Snapshot Snapshot() const;
  const workspace::Config& Config() const { return config_; }

 private:
  workspace::Config config_;
  workspace::Snapshot snapshot_;
};

Registry NewRegistry();

// The pieces Refresh is made of, for callers that load one directory.
platform::Result<void> LoadAgentsFromSource(std::string_view dir, std::string_view source,
                                            Snapshot& snapshot);
platform::Result<void> LoadCommandsFromSource(std::string_view dir, std::string_view source,
                                              Snapshot& snapshot);
platform::Result<void> LoadSkills(std::string_view dir, Snapshot& snapshot);

}  // namespace quarn::workspace
