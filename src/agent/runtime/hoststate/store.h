#pragma once

// The session-level permission state that the host and the session change
// while it runs: the permission mode, the permission context (rules by
// behaviour and source, extra working directories), the tool allow rules by
// source, the extra directories and the fast-mode flag. Every change is
// normalised under the write lock, so readers never see a half-applied or
// un-normalised state.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::hoststate {

using RuleTable = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::string_view kAlwaysAllowRules = "alwaysAllowRules";
inline constexpr std::string_view kAlwaysDenyRules = "alwaysDenyRules";
inline constexpr std::string_view kAlwaysAskRules = "alwaysAskRules";
inline constexpr std::string_view kAdditionalWorkingDirectories = "additionalWorkingDirectories";
inline constexpr std::string_view kBypassAvailable = "isBypassPermissionsModeAvailable";
inline constexpr std::string_view kContextMode = "mode";
// The source under which the tools allowed by the current command or skill live.
inline constexpr std::string_view kCommandSource = "command";

struct State {
  std::vector<std::string> AdditionalDirectories;  // trimmed, unique, sorted
  bool FastMode = false;
  RuleTable ToolAllowRules;                 // tool allow rules by source
  jsonvalue::Object ToolPermissionContext;  // see DefaultToolPermissionContext
  std::string ToolPermissionMode;           // empty until a mode is set
};

// {"additionalWorkingDirectories": {}, "alwaysAllowRules": {}, "alwaysAskRules": {},
//  "alwaysDenyRules": {}, "isBypassPermissionsModeAvailable": false, "mode": "default"}
jsonvalue::Object DefaultToolPermissionContext();

class Store {
 public:
  explicit Store(std::span<const std::string> additionalDirectories = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy that shares nothing with the store.
  State Snapshot() const;

  // Runs |mutation| under the write lock and normalises the result. The
  // mutation must not call the store. Whatever it throws propagates, and the
  // state is then left as it was.
  void Update(const std::function<void(State&)>& mutation);

  void SetPermissionMode(std::string_view mode);
  void SetFastMode(bool on);

  // Applies the updates in order as one unit, then rebuilds ToolAllowRules
  // from the context. A rule update whose behaviour is not allow, deny or ask
  // (compared trimmed, case-insensitively; blank means allow) refuses the
  // whole list and changes nothing.
  platform::Result<void> ApplyPermissionUpdates(std::span<const permission::Update> updates);

  // Sets the source's allow rules (and its "alwaysAllowRules" entry) to
  // |rules| normalised; a blank source changes nothing.
  void ReplaceToolAllowRules(std::string_view source, std::span<const std::string> rules);
  // Adds |rules| to the source's allow rules; a blank source or an empty
  // list changes nothing.
  void MergeToolAllowRules(std::string_view source, std::span<const std::string> rules);

 private:
  mutable std::shared_mutex mu_;
  State state_;
};

std::shared_ptr<Store> New(std::span<const std::string> additionalDirectories);

// Trimmed, without empty texts and duplicates, in ascending byte order.
std::vector<std::string> NormalizeRuleList(std::span<const std::string> rules);
// The permission context with every key of |context| laid over the default
// one and the rule lists, directories, mode and bypass flag made well-formed.
jsonvalue::Object NormalizeToolPermissionContext(const jsonvalue::Object& context);

}  // namespace quarn::hoststate
