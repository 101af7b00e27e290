/*
 * Builds changed copies of a session's options and answers a few questions about them. Each
 * builder copies the whole object, changes the copy and returns it, so the receiver keeps its
 * values and calls can be chained, with a later call winning where two set the same field. Apart
 * from skill names, values are stored without checks, so a wrong mode or a negative count passes
 * through here. The questions at the end read the stored fields and allow for that, for example by
 * trimming the permission mode before comparing it.
 */
#include "quarn/client/options.h"

#include <utility>

#include "client/normalize.h"
#include "platform/text/text.h"
#include "skill/names.h"

namespace quarn::client {

Options Options::WithCWD(std::string cwd) const {
  Options o = *this;
  o.CWD = std::move(cwd);
  return o;
}

// Stores the name as given, aliases included; applyProviderModelDefaults resolves those later and
// may replace the model altogether.
Options Options::WithModel(std::string model) const {
  Options o = *this;
  o.Model = std::move(model);
  return o;
}

Options Options::WithFallbackModel(std::string model) const {
  Options o = *this;
  o.FallbackModel = std::move(model);
  return o;
}

// Replaces the whole map instead of merging into it: a variable set by an earlier call is gone
// unless env holds it too.
Options Options::WithEnv(const jsonvalue::StringMap& env) const {
  Options o = *this;
  o.Env = jsonvalue::CloneStringMap(env);
  return o;
}

// The mode is kept as written. isBypassPermissionsMode does the trimming and case folding when the
// mode is read.
Options Options::WithPermissionMode(permission::Mode mode) const {
  Options o = *this;
  o.Runtime.PermissionMode = std::move(mode);
  return o;
}

Options Options::WithMaxThinkingTokens(int64_t tokens) const {
  Options o = *this;
  o.Runtime.MaxThinkingTokens = tokens;
  return o;
}

Options Options::WithSystemPrompt(std::string text) const {
  Options o = *this;
  o.System.Text = std::move(text);
  return o;
}

// The append text has two forms, one string or a static and a dynamic part. Setting one form
// clears the other, so whichever of the two builders runs last decides and the forms are not left
// mixed.
Options Options::WithAppendSystemPromptParts(std::string staticText, std::string dynamicText) const {
  Options o = *this;
  o.System.Append.clear();
  o.System.AppendStatic = std::move(staticText);
  o.System.AppendDynamic = std::move(dynamicText);
  return o;
}

// The counterpart of WithAppendSystemPromptParts: both parts must be cleared here, or text from an
// earlier call would remain beside the new string.
Options Options::WithAppendSystemPrompt(std::string text) const {
  Options o = *this;
  o.System.Append = std::move(text);
  o.System.AppendStatic.clear();
  o.System.AppendDynamic.clear();
  return o;
}

Options Options::WithExcludeDynamicSections(bool exclude) const {
  Options o = *this;
  o.System.ExcludeDynamicSections = exclude;
  return o;
}

Options Options::WithAgentProgressSummaries(bool enabled) const {
  Options o = *this;
  o.System.AgentProgressSummaries = enabled;
  return o;
}

// A null schema removes the output format. An empty but non-null one is stored, yet outputSchema
// treats it like no format.
Options Options::WithOutputFormat(const jsonvalue::Object& schema) const {
  Options o = *this;
  if (schema.IsNull()) {
    o.OutputFormat.reset();
  } else {
    o.OutputFormat = client::OutputFormat{jsonvalue::CloneMap(schema)};
  }
  return o;
}

// The mode is derived from the normalized names, not from the argument. No names left gives
// "none", and at least one gives "only", so an empty list turns skills off rather than lifting the
// restriction.
Options Options::WithSkills(const std::vector<std::string>& names) const {
  Options o = *this;
  o.Skills.Names = skill::NormalizeNames(names);
  o.Skills.Mode = o.Skills.Names.empty() ? "none" : "only";
  return o;
}

// Leaves Skills.Mode and Skills.Names alone, so it can be combined with WithSkills in either
// order.
Options Options::WithDisabledSkills(const std::vector<std::string>& names) const {
  Options o = *this;
  o.Skills.DisabledNames = skill::NormalizeNames(names);
  return o;
}

// Copies each definition through its own Clone instead of plain assignment; the names stay the
// keys.
agent::Definitions cloneAgentDefinitions(const agent::Definitions& agents) {
  agent::Definitions out;
  for (const auto& [name, definition] : agents) out.emplace(name, definition.Clone());
  return out;
}

Options Options::WithAgents(const agent::Definitions& agents) const {
  Options o = *this;
  o.Agents = cloneAgentDefinitions(agents);
  return o;
}

// Replaces the earlier matchers as a whole; the IncludeEvents switch beside them keeps its value.
Options Options::WithHooks(const HookMatchers& matchers) const {
  Options o = *this;
  o.Hooks.Matchers = matchers;
  return o;
}

Options Options::WithSDKMCPServers(const SDKMCPServers& servers) const {
  Options o = *this;
  o.MCP.SDKServers = servers;
  return o;
}

Options Options::WithElicitationHandler(client::ElicitationHandler handler) const {
  Options o = *this;
  o.Callbacks.ElicitationHandler = std::move(handler);
  return o;
}

Options Options::WithUserDialogHandler(client::UserDialogHandler handler) const {
  Options o = *this;
  o.Callbacks.UserDialogHandler = std::move(handler);
  return o;
}

Options Options::WithPermissionHandler(permission::Handler handler) const {
  Options o = *this;
  o.Callbacks.PermissionHandler = std::move(handler);
  return o;
}

Options Options::WithOAuthTokenHandler(client::OAuthTokenHandler handler) const {
  Options o = *this;
  o.Callbacks.OAuthTokenHandler = std::move(handler);
  return o;
}

Options Options::WithBetas(std::vector<std::string> betas) const {
  Options o = *this;
  o.Betas = std::move(betas);
  return o;
}

Options Options::WithAgent(std::string agent) const {
  Options o = *this;
  o.Agent = std::move(agent);
  return o;
}

// Tools.Available, Tools.Allow and Tools.Deny are three separate lists. Setting one neither clears
// nor checks the others, so the same tool may stand in several of them.
Options Options::WithTools(std::vector<std::string> tools) const {
  Options o = *this;
  o.Tools.Available = std::move(tools);
  return o;
}

Options Options::WithAllowedTools(std::vector<std::string> rules) const {
  Options o = *this;
  o.Tools.Allow = std::move(rules);
  return o;
}

Options Options::WithDisallowedTools(std::vector<std::string> rules) const {
  Options o = *this;
  o.Tools.Deny = std::move(rules);
  return o;
}

// Sets the file without clearing System.Text, so both can be present after a chain that also calls
// WithSystemPrompt.
Options Options::WithSystemPromptFile(std::string path) const {
  Options o = *this;
  o.System.File = std::move(path);
  return o;
}

Options Options::WithContinueConversation(bool enabled) const {
  Options o = *this;
  o.Session.ContinueLatest = enabled;
  return o;
}

// Does not touch ContinueLatest, ID or Fork; a chain can therefore leave several of these session
// choices set at once.
Options Options::WithResume(std::string sessionID) const {
  Options o = *this;
  o.Session.ResumeID = std::move(sessionID);
  return o;
}

Options Options::WithResumeSessionAt(std::string messageUUID) const {
  Options o = *this;
  o.Session.ResumeAt = std::move(messageUUID);
  return o;
}

Options Options::WithSessionID(std::string sessionID) const {
  Options o = *this;
  o.Session.ID = std::move(sessionID);
  return o;
}

Options Options::WithTitle(std::string title) const {
  Options o = *this;
  o.Session.Title = std::move(title);
  return o;
}

Options Options::WithPersistSession(bool persist) const {
  Options o = *this;
  o.Session.Persist = persist;
  return o;
}

Options Options::WithForkSession(bool fork) const {
  Options o = *this;
  o.Session.Fork = fork;
  return o;
}

Options Options::WithAllowDangerouslySkipPermissions(bool allow) const {
  Options o = *this;
  o.Runtime.AllowDangerouslySkipPermissions = allow;
  return o;
}

Options Options::WithPermissionPromptToolName(std::string name) const {
  Options o = *this;
  o.Runtime.PermissionPromptToolName = std::move(name);
  return o;
}

Options Options::WithMaxTurns(int64_t turns) const {
  Options o = *this;
  o.Runtime.MaxTurns = turns;
  return o;
}

Options Options::WithMaxBudgetUSD(double budget) const {
  Options o = *this;
  o.Runtime.MaxBudgetUSD = budget;
  return o;
}

// Builds a new budget, so the second field of an earlier TaskBudget is dropped and left without a
// value.
Options Options::WithTaskBudget(int64_t total) const {
  Options o = *this;
  o.Runtime.TaskBudget = client::TaskBudget{total, std::nullopt};
  return o;
}

Options Options::WithThinking(const ThinkingConfig& thinking) const {
  Options o = *this;
  o.Runtime.Thinking = thinking;
  return o;
}

Options Options::WithEffort(EffortLevel effort) const {
  Options o = *this;
  o.Runtime.Effort = std::move(effort);
  return o;
}

Options Options::WithSettings(std::string settings) const {
  Options o = *this;
  o.Settings = std::move(settings);
  return o;
}

Options Options::WithSettingSources(std::vector<std::string> sources) const {
  Options o = *this;
  o.SettingSources = std::move(sources);
  return o;
}

// Appends, unlike the builders that replace a list: two calls with "a" and "b" give both in that
// order, and calling twice with "a" keeps it twice.
Options Options::AddDirectory(std::string dir) const {
  Options o = *this;
  o.AdditionalDirectories.push_back(std::move(dir));
  return o;
}

Options Options::WithMCPConfig(std::string config) const {
  Options o = *this;
  o.MCP.Config = std::move(config);
  return o;
}

Options Options::WithStrictMCPConfig(bool strict) const {
  Options o = *this;
  o.MCP.StrictConfig = strict;
  return o;
}

Options Options::WithIncludeHookEvents(bool include) const {
  Options o = *this;
  o.Hooks.IncludeEvents = include;
  return o;
}

Options Options::WithIncludePartialMessages(bool include) const {
  Options o = *this;
  o.IncludePartialMessages = include;
  return o;
}

// For example " BYPASSPERMISSIONS " matches, while an empty mode does not.
bool isBypassPermissionsMode(std::string_view mode) {
  return platform::EqualFold(platform::TrimSpaceView(mode), permission::kModeBypassPermissions);
}

// Either setting is enough. Passing false to WithAllowDangerouslySkipPermissions does not withdraw
// the permission while the mode itself is the bypass mode.
bool Options::allowsDangerouslySkipPermissions() const {
  return Runtime.AllowDangerouslySkipPermissions || isBypassPermissionsMode(Runtime.PermissionMode);
}

// No format and a format with an empty schema give the same default Object, so callers need not
// tell the two apart.
jsonvalue::Object Options::outputSchema() const {
  if (!OutputFormat || OutputFormat->Schema.empty()) return jsonvalue::Object();
  return OutputFormat->Schema;
}

}  // namespace quarn::client
