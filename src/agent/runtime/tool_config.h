#pragma once

// The tool executor's configuration as a runtime builds it from its own
// configuration and the workspace, and the operations on command-hook
// matchers that the hook registrar shares.

#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/config.h"
#include "config/settings/settings.h"
#include "config/env/env.h"
#include "environment/workspace/registry.h"
#include "quarn/agent/definition.h"
#include "tool/executor/config.h"
#include "tool/executor/hooks/command_matcher.h"

namespace quarn::runtime {

// The permission rules of the settings files.
struct SettingsPermissionRules {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  std::vector<std::string> Ask;
  std::vector<std::string> AdditionalDirectories;
  std::string DefaultMode;
  std::string DefaultModeSource;  // the layer whose "defaultMode" won
};

executor::Config BuildToolRuntimeConfig(const Config& config, const workspace::Snapshot& snapshot);

// A copy of |base| with every entry of |override| written over it; none
// when the result holds no entry.
std::optional<env::Map> MergeToolRuntimeEnv(const env::Map& base,
                                            const std::optional<env::Map>& override);
// Deep copies; a later set wins for a name.
agent::Definitions MergeAgentDefinitions(std::initializer_list<const agent::Definitions*> sets);
agent::Definitions ResolveAgentDefinitionModelAliases(const agent::Definitions& definitions,
                                                      const env::Map& environment);
hooks::CommandMatcherMap ProjectCommandHookMatchers(const workspace::HookMatchers& settingsHooks);
// Each event's list: the copy of |first|'s followed by the copy of |second|'s.
hooks::CommandMatcherMap MergeCommandHookMatchers(const hooks::CommandMatcherMap& first,
                                                  const hooks::CommandMatcherMap& second);

// The "permissions" objects of the loaded settings, in merge order; only the
// managed policy's when it sets "allowManagedPermissionRulesOnly". The flag
// settings a host applies replace the settings flag file's "permissions"
// whole, as the session's settings report shows them.
SettingsPermissionRules PermissionRulesFromSettings(const Config& config);
SettingsPermissionRules PermissionRulesFromSettings(const Config& config, const settings::Snapshot& snapshot);

}  // namespace quarn::runtime
