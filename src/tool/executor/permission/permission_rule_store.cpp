/*
 * Guards the rule sets, the directory list and the mode with one shared mutex: readers copy under
 * a shared lock, writers change under an exclusive one. A batch of updates goes through apply,
 * which takes the lock once and passes the entries in order to applyLocked, so a reader sees the
 * state before the batch or after it. The two list functions take no lock and work on their
 * arguments alone. A rule set may be unset, which differs from empty, and an update that targets
 * an unset set creates it.
 */
#include "tool/executor/permission/permission_rule_store.h"

#include <mutex>
#include <utility>

#include "platform/text/text.h"

namespace quarn::executor {

std::vector<std::string> appendUniquePermissionStrings(const std::vector<std::string>& existing,
                                                       const std::vector<std::string>& added) {
  if (added.empty()) return existing;
  std::vector<std::string> out;
  permission::NameSet seen;
  auto add = [&](const std::string& text) {
    std::string trimmed = platform::TrimSpace(text);
    // The first spelling keeps its place and later repeats fall away: "/a " and "/b" with "/a"
    // added give "/a", "/b".
    if (!trimmed.empty() && seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  };
  for (const auto& e : existing) add(e);
  for (const auto& a : added) add(a);
  return out;
}

std::vector<std::string> removePermissionStrings(const std::vector<std::string>& existing,
                                                 const std::vector<std::string>& removed) {
  if (existing.empty()) return {};
  auto removal = permission::ToSet(removed);
  if (!removal) return existing;
  std::vector<std::string> out;
  for (const auto& e : existing) {
    std::string trimmed = platform::TrimSpace(e);
    if (!trimmed.empty() && !removal->contains(trimmed)) out.push_back(std::move(trimmed));
  }
  return out;
}

PermissionRulesSnapshot PermissionRuleStore::snapshot() const {
  std::shared_lock lock(mu_);
  // setMode stores the text as given, so the trimming has to happen on the way out.
  return {allowedTools_, askTools_, disallowedTools_, additionalDirectories_, platform::TrimSpace(mode_)};
}

std::vector<std::string> PermissionRuleStore::additionalDirectories() const {
  std::shared_lock lock(mu_);
  return additionalDirectories_;
}

void PermissionRuleStore::setRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                   const std::vector<std::string>& ask,
                                   const std::vector<std::string>& directories) {
  // The sets are built before the lock is taken, so readers wait for the moves and the directory
  // copy but not for the parsing.
  auto allowSet = permission::ToSet(allow);
  auto denySet = permission::ToSet(deny);
  auto askSet = permission::ToSet(ask);
  std::unique_lock lock(mu_);
  allowedTools_ = std::move(allowSet);
  disallowedTools_ = std::move(denySet);
  askTools_ = std::move(askSet);
  additionalDirectories_ = directories;
}

void PermissionRuleStore::setMode(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

std::string PermissionRuleStore::apply(const std::vector<permission::Update>& updates,
                                       const std::vector<permission::Behavior>& behaviors) {
  std::unique_lock lock(mu_);
  // The lists are paired by index, so |behaviors| needs an entry for every update, even one that
  // sets the mode or changes directories and ignores it.
  for (size_t i = 0; i < updates.size(); ++i) applyLocked(updates[i], behaviors[i]);
  return mode_;
}

void PermissionRuleStore::applyLocked(const permission::Update& update, const permission::Behavior& behavior) {
  std::string type = platform::TrimSpace(update.Type);
  auto target = [&]() -> permission::NameSet& {
    auto& slot = behavior == permission::kBehaviorDeny  ? disallowedTools_
                 : behavior == permission::kBehaviorAsk ? askTools_
                                                        : allowedTools_;
    // Created on demand, so even a removal leaves an empty set where none was before.
    if (!slot) slot.emplace();
    return *slot;
  };
  auto addRules = [&](permission::NameSet& set) {
    for (const auto& rule : update.Rules) {
      std::string text = permission::RuleValueToString(rule);
      if (!text.empty()) set.insert(std::move(text));
    }
  };
  if (type == permission::kUpdateSetMode) {
    mode_ = platform::TrimSpace(update.Mode);
  } else if (type == permission::kUpdateAddRules) {
    addRules(target());
  } else if (type == permission::kUpdateRemoveRules) {
    auto& set = target();
    for (const auto& rule : update.Rules) {
      std::string text = permission::RuleValueToString(rule);
      if (!text.empty()) set.erase(text);
    }
  } else if (type == permission::kUpdateReplaceRules) {
    auto& set = target();
    // Clears the one list the behavior selects; with no rules in the update that list stays empty
    // rather than unset.
    set.clear();
    addRules(set);
  } else if (type == permission::kUpdateAddDirectories) {
    additionalDirectories_ = appendUniquePermissionStrings(additionalDirectories_, update.Directories);
  } else if (type == permission::kUpdateRemoveDirectories) {
    additionalDirectories_ = removePermissionStrings(additionalDirectories_, update.Directories);
  }
}

}  // namespace quarn::executor
