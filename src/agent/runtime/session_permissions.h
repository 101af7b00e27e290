#pragma once

// The owner of the session's permission rules: where they come from (the
// options, the settings files as they change, the host state), the updates
// a permission decision writes into the settings files, the rules a child
// takes from its parent, and the automatic review of mode "auto" with the
// revision that tells a review under way that the rules changed.
//
// Locks: the settings watch guards itself; the revision is atomic. The
// configuration values it reads are the runtime's, under the runtime's lock
// it is given. No lock is held across a model call or a host callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/runtime/settings_rule_watch.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
}
namespace quarn::hoststate {
class Store;
}

namespace quarn::runtime {

struct PermissionReviewContext;

class SessionPermissions {
 public:
  struct Deps {
    // The runtime's configuration and the lock that guards it.
    const Config& RuntimeConfig;
    std::shared_mutex& ConfigMu;
    std::shared_ptr<hoststate::Store> HostState;
    std::shared_ptr<executor::Runtime> Tools;
    std::shared_ptr<bootstrap::State> Bootstrap;
    // The configuration with the settings layers the bootstrap state holds now.
    std::function<Config()> SettingsConfig;
    // The conversation, once it is installed; may be null.
    std::function<std::shared_ptr<context::State>()> Conversation;
    // The host's permission mode, else |mode|.
    std::function<std::string(std::string_view mode)> CurrentPermissionMode;
    // Keeps the review's side request for the session's diagnostics.
    std::function<void(const jsonvalue::Value&)> RecordClassifierRequest;
  };
  explicit SessionPermissions(Deps deps);

  SessionPermissions(const SessionPermissions&) = delete;
  SessionPermissions& operator=(const SessionPermissions&) = delete;

  uint64_t PermissionReviewRevision() const { return permissionReviewRevision_.load(); }
  // A review under way when the rules or the mode change gives no approval.
  void AdvanceReviewRevision() { permissionReviewRevision_.fetch_add(1); }

  // Writes each update into the settings file of its destination, applies
  // it to the host state and computes the executor's rules again. A file
  // that cannot be read or written ends it with nothing else changed.
  platform::Result<void> ApplyPermissionUpdates(const platform::Context& ctx,
                                                const std::vector<permission::Update>& updates);
  // The rules, directories and their sources the host gave |parent|'s
  // session, as this (a subagent's) session's own: a child judges its calls
  // by what its parent holds.
  void InheritSessionPermissions(const SessionPermissions& parent);
  // Brings the executor's rules up to date with the settings files: one
  // look at each file, and a new reading only when one changed.
  void RefreshPermissionRulesFromSettings();
  // The values of each settings file at its last good reading, by source
  // name: a file that turns broken keeps these rules in force.
  std::vector<std::pair<std::string, jsonvalue::Object>> LastGoodSettingsFiles() const {
    return settingsRules_.LastGood();
  }
  // Reads the settings files again when one changed since the rules were
  // last read (or with |force|) and installs the rules they give.
  void refreshPermissionRules(bool force);
  bool allowManagedPermissionRulesOnly() const;
  void applySettingsDefaultPermissionMode();
  platform::Result<permission::Decision> reviewPermission(const platform::Context& ctx,
                                                          const permission::Handler& host,
                                                          const permission::Request& request);

 private:
  // The reviewer's verdict; failures are verdicts too.
  permission::Review assessPermission(const platform::Context& ctx, const PermissionReviewContext& review,
                                      const permission::Request& request);
  // The settings file of a destination: the user's, the project's or the
  // project's local one; none for every other destination.
  std::optional<std::string> permissionSettingsPath(std::string_view destination) const;
  platform::Result<void> persistPermissionUpdates(const std::vector<permission::Update>& updates);
  // Advances the review revision and replaces the executor's rules with the
  // options', the settings' and the host state's.
  void refreshToolPermissionRulesFromHostState();
  std::vector<settings::SourceFile> permissionSettingsFiles(const Config& config) const;
  // The options', the settings' and the host state's rules as the
  // executor's; a reading that is not |changed| by its caller installs only
  // when they differ from those in force.
  void installPermissionRules(const Config& config, const settings::Snapshot& snapshot, bool changed);

  const Config& config_;  // under configMu_
  std::shared_mutex& configMu_;
  std::shared_ptr<hoststate::Store> hostState_;
  std::shared_ptr<executor::Runtime> tools_;
  std::shared_ptr<bootstrap::State> bootstrap_;
  std::function<Config()> settingsConfig_;
  std::function<std::shared_ptr<context::State>()> conversation_;
  std::function<std::string(std::string_view)> currentPermissionMode_;
  std::function<void(const jsonvalue::Value&)> recordClassifierRequest_;
  std::atomic<uint64_t> permissionReviewRevision_{0};
  SettingsRuleWatch settingsRules_;
};

}  // namespace quarn::runtime
