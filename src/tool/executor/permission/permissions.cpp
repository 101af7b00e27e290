/*
 * Sets up the permissions object from its configuration: the rule lists seed the store that later
 * updates change, while handlers and sandbox settings are kept for decisions.
 */
#include "tool/executor/permission/permissions.h"

#include <utility>

#include "quarn/sandbox/settings.h"
#include "tool/executor/internal.h"

namespace quarn::executor {

void Permissions::connect(const PermissionConfig& config, Deps deps) {
  deps_ = std::move(deps);
  rules_.setRules(config.AllowedTools, config.DisallowedTools, config.AskTools, config.AdditionalDirectories);
  reviewHandler_ = config.ReviewHandler;
  handler_ = config.Handler;
  updateHandler_ = config.UpdateHandler;
  refreshRules_ = config.RefreshRules;
  writesOnlyToMemoryStore_ = config.WritesOnlyToMemoryStore;
  // Without configured sandbox settings the pointer stays null, so readers must check it.
  if (auto s = cloneSandboxSettings(config.Sandbox)) {
    sandbox_ = std::make_shared<const sandbox::Settings>(std::move(*s));
  }
}

}  // namespace quarn::executor
