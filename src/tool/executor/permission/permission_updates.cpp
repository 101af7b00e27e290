// The session's permission rules as the host's controls and a decision's
// updates change them: the rule store takes each change whole, and a mode
// that results is followed by plan mode.

#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

// An unset set and a set without names both come back as an empty list, so callers of the three
// spec accessors cannot tell the two apart.
std::vector<std::string> setKeys(const std::optional<permission::NameSet>& set) {
  if (!set) return {};
  return {set->begin(), set->end()};
}

}  // namespace

PermissionRulesSnapshot Permissions::permissionRulesSnapshot() const { return rules_.snapshot(); }

// Each of these accessors takes its own snapshot, so lists fetched by separate calls may reflect
// different rule states. Take one permissionRulesSnapshot when the lists must agree.
std::vector<std::string> Permissions::allowedToolSpecs() const {
  return setKeys(permissionRulesSnapshot().AllowedTools);
}
std::vector<std::string> Permissions::askToolSpecs() const { return setKeys(permissionRulesSnapshot().AskTools); }
std::vector<std::string> Permissions::disallowedToolSpecs() const {
  return setKeys(permissionRulesSnapshot().DisallowedTools);
}

void Permissions::refreshPermissionRules() const {
  if (refreshRules_) refreshRules_();
}

// All four lists share one type, so swapped arguments still compile; deny comes before ask here.
void Permissions::SetPermissionRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                     const std::vector<std::string>& ask, const std::vector<std::string>& directories) {
  rules_.setRules(allow, deny, ask, directories);
}

void Permissions::SetPermissionMode(std::string_view mode) {
  std::string trimmed = platform::TrimSpace(mode);
  rules_.setMode(trimmed);
  // A blank mode, such as "  ", reaches the store as an empty string but is not passed on to plan
  // mode.
  if (!trimmed.empty()) session().planRuntime().FollowPermissionMode(trimmed);
}

platform::Result<void> Permissions::ApplyPermissionUpdates(const std::vector<permission::Update>& updates) {
  if (updates.empty()) return {};
  // Read every rule update's behaviour first: an unknown word refuses the
  // whole list rather than granting through the allow set.
  std::vector<permission::Behavior> behaviors;
  behaviors.reserve(updates.size());
  for (const auto& u : updates) {
    std::string type = platform::TrimSpace(u.Type);
    bool ruleUpdate = type == permission::kUpdateAddRules || type == permission::kUpdateRemoveRules ||
                      type == permission::kUpdateReplaceRules;
    if (!ruleUpdate) {
      // The placeholder keeps behaviors index-aligned with updates: a mode change followed by an
      // add-rules update gives {default, parsed}, so the second behaviour still belongs to the
      // second update.
      behaviors.emplace_back();
      continue;
    }
    auto behavior = permission::RuleBehavior(u);
    // Returning before rules_.apply is what leaves the store untouched, even when earlier updates
    // in the list were valid.
    if (!behavior) return std::unexpected(behavior.error());
    behaviors.push_back(*behavior);
  }
  const std::string mode = rules_.apply(updates, behaviors);
  if (!mode.empty()) session().planRuntime().FollowPermissionMode(mode);
  return {};
}

platform::Result<void> Permissions::applyPermissionDecisionUpdates(const platform::Context& ctx,
                                                                   const permission::Decision& decision) {
  if (decision.UpdatedPermissions.empty()) return {};
  std::vector<permission::Update> copies = decision.UpdatedPermissions;
  const PermissionUpdateHandler& handler = updateHandler_;
  // The handler's result is final: a failure is returned as it stands, with no fallback to
  // applying the updates here.
  if (handler) return handler(ctx, copies);
  return ApplyPermissionUpdates(copies);
}

}  // namespace quarn::executor
