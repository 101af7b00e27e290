#include "quarn/client/options.h"

#include <utility>

#include "skill/names.h"

namespace quarn::client {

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

Options Options::WithEnv(const jsonvalue::StringMap& env) const {
  Options o = *this;
  o.Env = jsonvalue::CloneStringMap(env);
  return o;
}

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

Options Options::WithAppendSystemPromptParts(std::string staticText, std::string dynamicText) const {
  Options o = *this;
  o.System.Append.clear();
  o.System.AppendStatic = std::move(staticText);
  o.System.AppendDynamic = std::move(dynamicText);
  return o;
}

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

Options Options::WithOutputFormat(const jsonvalue::Object& schema) const {
  Options o = *this;
  if (schema.IsNull()) {
    o.OutputFormat.reset();
  } else {
    o.OutputFormat = client::OutputFormat{jsonvalue::CloneMap(schema)};
  }
  return o;
}

Options Options::WithSkills(const std::vector<std::string>& names) const {
  Options o = *this;
  o.Skills.Names = skill::NormalizeNames(names);
  o.Skills.Mode = o.Skills.Names.empty() ? "none" : "only";
  return o;
}

Options Options::WithDisabledSkills(const std::vector<std::string>& names) const {
  Options o = *this;
  o.Skills.DisabledNames = skill::NormalizeNames(names);
  return o;
}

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

}  // namespace quarn::client
