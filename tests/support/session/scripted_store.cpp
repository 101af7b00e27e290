/*
 * Answers LoadLog from a map filled by Script, or with the message set by FailWith, which wins
 * over any scripted log. One mutex guards the logs, the failure and the list of loads.
 */
#include "support/session/scripted_store.h"

namespace quarn::testing {

void ScriptedStore::Script(std::string sessionID, session::Log log) {
  std::lock_guard lock(mu_);
  logs_.insert_or_assign(std::move(sessionID), std::move(log));
}

void ScriptedStore::FailWith(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

std::vector<std::pair<std::string, std::string>> ScriptedStore::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

platform::Result<std::optional<session::Log>> ScriptedStore::LoadLog(std::string_view sessionID,
                                                                     std::string_view cwd) {
  std::lock_guard lock(mu_);
  // Noted before the failure check, so failed loads are listed too.
  loads_.emplace_back(std::string(sessionID), std::string(cwd));
  if (failure_) return platform::Fail(*failure_);
  auto it = logs_.find(sessionID);
  // An unknown id is a success holding no log, not an error.
  if (it == logs_.end()) return std::optional<session::Log>();
  return std::optional<session::Log>(it->second);
}

}  // namespace quarn::testing
