/*
 * Gives a runtime its own copy of the configuration, so that later changes by the caller do not
 * reach it. CloneConfig starts from a plain member copy and then overwrites the members that need
 * a deeper one, using the smaller clone functions here. RuntimeQuerySource is separate and only
 * resolves a blank query source to the default.
 */
#include "agent/runtime/config.h"

#include "platform/text/text.h"

namespace quarn::runtime {

std::string RuntimeQuerySource(const Config& config) {
  std::string source = platform::TrimSpace(config.PromptCacheQuerySource);
  if (source.empty()) return std::string(kDefaultQuerySource);
  return source;
}

bootstrap::Options CloneBootstrapOptions(const bootstrap::Options& options) {
  bootstrap::Options out = options;  // lists and optionals are copied by value
  out.FlagSettingsInline = jsonvalue::CloneMapPreserveTypedSlices(options.FlagSettingsInline);
  out.InitJSONSchema = jsonvalue::CloneMap(options.InitJSONSchema);
  return out;
}

std::optional<protocol::ContextManagementConfig> CloneContextManagementConfig(
    const std::optional<protocol::ContextManagementConfig>& config) {
  if (!config) return std::nullopt;
  protocol::ContextManagementConfig out = *config;
  // Keep and ClearToolInputs hold JSON values, so the copied list of edits still needs each of
  // them cloned on its own.
  for (protocol::ContextEditStrategy& edit : out.Edits) {
    edit.Keep = jsonvalue::CloneValue(edit.Keep);
    edit.ClearToolInputs = jsonvalue::CloneValue(edit.ClearToolInputs);
  }
  return out;
}

agent::Definitions CloneAgentDefinitions(const agent::Definitions& definitions) {
  agent::Definitions out;
  for (const auto& [name, definition] : definitions) out.emplace(name, definition.Clone());
  return out;
}

HookConfig CloneHooks(const HookConfig& hooks) {
  return hooks;  // matcher and callback lists are values; callbacks are shared
}

Config CloneConfig(const Config& config) {
  Config out = config;  // lists, maps, optionals, texts and callbacks are copied by value
  out.AgentDefinitions = CloneAgentDefinitions(config.AgentDefinitions);
  out.Bootstrap = CloneBootstrapOptions(config.Bootstrap);
  out.JSONSchema = jsonvalue::CloneMap(config.JSONSchema);
  out.MCPSerialized = jsonvalue::CloneMap(config.MCPSerialized);
  out.Hooks = CloneHooks(config.Hooks);
  out.Model = config.Model.Clone();
  out.APIContextManagement = CloneContextManagementConfig(config.APIContextManagement);
  out.Tools = config.Tools.Clone();
  // Normalizes the copy only, after the tools are cloned; in the other order the clone would
  // overwrite the normalized options. The caller's configuration keeps its options as given.
  out.Tools.Skills.Options = out.Tools.Skills.Options.Normalized();
  return out;
}

}  // namespace quarn::runtime
