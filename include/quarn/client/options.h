#pragma once

// Every setting of one session. The server and SDK users fill an Options
// value and change it only through copies; the With... builders return a
// changed copy and never fail. The client validates the whole value when the
// session is created.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/hook/hook.h"
#include "quarn/mcp/config.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/outbound.h"

namespace quarn::platform {
class Context;
}

namespace quarn::client {

struct SystemOptions {
  std::string Text;
  std::string File;
  std::string Append;
  std::string AppendStatic;
  std::string AppendDynamic;
  std::optional<bool> AgentProgressSummaries;
  std::optional<bool> ExcludeDynamicSections;
};

// Lists of tool names or rule texts; absent lets the client choose, while a
// present empty list is kept as given.
struct ToolOptions {
  std::optional<std::vector<std::string>> Available;
  std::optional<std::vector<std::string>> Allow;
  std::optional<std::vector<std::string>> Deny;
};

struct SkillOptions {
  std::string Mode;  // "only" or "none" as the server sets it; empty: every skill
  std::vector<std::string> Names;
  std::vector<std::string> DisabledNames;
};

struct SessionOptions {
  bool ContinueLatest = false;
  std::string ResumeID;
  std::string ID;
  std::string ResumeAt;
  std::string Title;
  std::optional<bool> Persist;  // present and false: no transcript
  bool Fork = false;
};

struct TaskBudget {
  int64_t Total = 0;
  std::optional<int64_t> Remaining;
};

struct ThinkingConfig {
  std::string Type;  // "adaptive", "enabled" or "disabled"
  int64_t BudgetTokens = 0;
  std::string Display;
};

struct RuntimeOptions {
  permission::Mode PermissionMode;
  bool AllowDangerouslySkipPermissions = false;
  std::string PermissionPromptToolName;
  int64_t MaxTurns = 0;
  double MaxBudgetUSD = 0;
  std::optional<client::TaskBudget> TaskBudget;
  int64_t MaxThinkingTokens = 0;
  std::optional<ThinkingConfig> Thinking;
  std::string Effort;
};

struct OutputFormat {
  jsonvalue::Object Schema;
};

// Host-relayed MCP servers by name; copies share the server objects.
using SDKMCPServers = std::map<std::string, std::shared_ptr<mcp::SDKMCPServer>, std::less<>>;

struct MCPOptions {
  std::string Config;  // a configuration path or inline JSON
  SDKMCPServers SDKServers;
  bool StrictConfig = false;
};

using HookMatchers = std::map<hook::Event, std::vector<hook::Matcher>, std::less<>>;

struct HookOptions {
  HookMatchers Matchers;
  bool IncludeEvents = false;  // emit hook progress messages
};

using ElicitationHandler = std::function<platform::Result<protocol::ElicitationResponse>(
    const platform::Context&, const protocol::ElicitationRequest&)>;
using UserDialogHandler = std::function<platform::Result<protocol::UserDialogResponse>(
    const platform::Context&, const protocol::UserDialogRequest&)>;
// The access token text.
using OAuthTokenHandler = std::function<platform::Result<std::string>(const platform::Context&)>;

struct CallbackOptions {
  permission::Handler PermissionHandler;
  client::ElicitationHandler ElicitationHandler;
  client::UserDialogHandler UserDialogHandler;
  client::OAuthTokenHandler OAuthTokenHandler;
};

struct Options {
  std::string CWD;
  SystemOptions System;
  ToolOptions Tools;
  SkillOptions Skills;
  SessionOptions Session;
  RuntimeOptions Runtime;
  std::string Agent;  // the main agent's name
  agent::Definitions Agents;
  std::string Model;  // empty lets the client choose
  std::string FallbackModel;
  std::vector<std::string> Betas;
  std::string Settings;  // a settings file path or inline JSON
  std::optional<std::vector<std::string>> SettingSources;
  std::optional<client::OutputFormat> OutputFormat;
  std::vector<std::string> AdditionalDirectories;
  MCPOptions MCP;
  // The session's own environment, consulted before the process environment.
  jsonvalue::StringMap Env;
  bool IncludePartialMessages = false;
  HookOptions Hooks;
  CallbackOptions Callbacks;

  Options WithModel(std::string model) const;
  Options WithFallbackModel(std::string model) const;
  Options WithEnv(const jsonvalue::StringMap& env) const;
  Options WithPermissionMode(permission::Mode mode) const;
  Options WithMaxThinkingTokens(int64_t tokens) const;
  Options WithSystemPrompt(std::string text) const;
  // Sets AppendStatic and AppendDynamic and clears Append.
  Options WithAppendSystemPromptParts(std::string staticText, std::string dynamicText) const;
  // Sets Append and clears AppendStatic and AppendDynamic.
  Options WithAppendSystemPrompt(std::string text) const;
  Options WithExcludeDynamicSections(bool exclude) const;
  Options WithAgentProgressSummaries(bool enabled) const;
  // A deep copy of |schema|; a null schema leaves OutputFormat absent.
  Options WithOutputFormat(const jsonvalue::Object& schema) const;
  // Skill mode "only" with the normalised names, or "none" when none is left.
  Options WithSkills(const std::vector<std::string>& names) const;
  Options WithDisabledSkills(const std::vector<std::string>& names) const;
  // Deep copies of every definition.
  Options WithAgents(const agent::Definitions& agents) const;
  // A new list per event; an empty map leaves no matchers.
  Options WithHooks(const HookMatchers& matchers) const;
  Options WithSDKMCPServers(const SDKMCPServers& servers) const;
  Options WithPermissionHandler(permission::Handler handler) const;
  Options WithElicitationHandler(client::ElicitationHandler handler) const;
  Options WithUserDialogHandler(client::UserDialogHandler handler) const;
  Options WithOAuthTokenHandler(client::OAuthTokenHandler handler) const;
};

// A deep copy, each definition through its own Clone; empty for an empty map.
agent::Definitions cloneAgentDefinitions(const agent::Definitions& agents);

}  // namespace quarn::client
