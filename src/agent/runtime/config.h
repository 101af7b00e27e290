#pragma once

// The configuration a session runtime is built from, in the part that the
// landed collaborators can carry: bootstrap facts, directories, the
// session's environment, the workspace it loads and the agents it knows.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarn/agent/definition.h"
#include "agent/runtime/bootstrap/state.h"
#include "config/env/env.h"
#include "environment/workspace/registry.h"
#include "quarn/hook/hook.h"

namespace quarn::runtime {

// What the transcript recorder records.
struct SessionConfig {
  std::string CWD;
  std::string Resume;
  std::string ResumeAt;
  std::string SessionID;
  std::string ConfigDir;
  std::string Title;
  bool DisablePersistence = false;
};

// A child runtime's inherited prompt-cache identity.
struct ForkCacheContext {
  std::string SystemPrompt;
  std::vector<std::string> UserPrefixBlocks;
  std::map<std::string, std::string, std::less<>> UserContext;
  std::string PromptCacheKey;
  std::string PromptCacheTTL;
};

// The host's callback hooks by event.
using HookConfig = std::map<hook::Event, std::vector<hook::Matcher>, std::less<>>;

struct Config {
  std::map<std::string, agent::Definition, std::less<>> AgentDefinitions;
  std::optional<bool> AgentProgressSummaries;
  std::vector<std::string> HostStateDirectories;
  bootstrap::Options Bootstrap;
  std::string ConfigDir;
  int64_t ContextWindow = 0;
  std::optional<bool> ExcludeDynamicSections;
  std::optional<runtime::ForkCacheContext> ForkCacheContext;
  HookConfig Hooks;
  env::Map Env;
  workspace::Config Project;
  SessionConfig Session;
  std::string SystemPrompt;
  std::string AppendSystemPrompt;
  std::string AppendSystemPromptStatic;
  std::string AppendSystemPromptDynamic;
  std::optional<bool> AutoCompactEnabled;
  std::string PromptCacheAgentID;
  std::string PromptCacheQuerySource;
};

// The query source of a runtime whose configuration names none.
inline constexpr std::string_view kDefaultQuerySource = "repl_main_thread";

// The trimmed configured query source, or the default one.
std::string RuntimeQuerySource(const Config& config);

// A copy whose lists, maps and records share nothing the caller may change.
Config CloneConfig(const Config& config);

}  // namespace quarn::runtime
