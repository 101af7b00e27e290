#pragma once

// The session's permission rules, additional directories and mode: the
// host's controls and a decision's updates change them while calls read
// them. The store owns them and their one lock, which is held for a copy or
// a change only, never while anything is called.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "permission/rules.h"
#include "quarn/permission/permission.h"

namespace quarn::executor {

// A copy of the permission rules taken under the read lock.
struct PermissionRulesSnapshot {
  std::optional<permission::NameSet> AllowedTools;
  std::optional<permission::NameSet> AskTools;
  std::optional<permission::NameSet> DisallowedTools;
  std::vector<std::string> AdditionalDirectories;
  std::string Mode;
};

// The existing entries then the added ones, trimmed, blanks and repeats
// dropped; an empty addition copies the existing list as it is.
std::vector<std::string> appendUniquePermissionStrings(const std::vector<std::string>& existing,
                                                       const std::vector<std::string>& added);
// The existing entries, trimmed, less blanks and the trimmed removed ones; an
// empty removal copies the existing list as it is.
std::vector<std::string> removePermissionStrings(const std::vector<std::string>& existing,
                                                 const std::vector<std::string>& removed);

class PermissionRuleStore {
 public:
  // The mode comes back trimmed.
  PermissionRulesSnapshot snapshot() const;
  std::vector<std::string> additionalDirectories() const;
  // Replaces the three rule lists and the directories; the mode stays.
  void setRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                const std::vector<std::string>& ask, const std::vector<std::string>& directories);
  void setMode(std::string mode);
  // Applies every update in one step, |behaviors| giving each rule update's
  // list (deny, ask, else allow); the mode after them.
  std::string apply(const std::vector<permission::Update>& updates,
                    const std::vector<permission::Behavior>& behaviors);

 private:
  void applyLocked(const permission::Update& update, const permission::Behavior& behavior);

  mutable std::shared_mutex mu_;
  std::vector<std::string> additionalDirectories_;    // under mu_
  std::optional<permission::NameSet> allowedTools_;     // under mu_
  std::optional<permission::NameSet> askTools_;         // under mu_
  std::optional<permission::NameSet> disallowedTools_;  // under mu_
  std::string mode_;                                    // under mu_
};

}  // namespace quarn::executor
