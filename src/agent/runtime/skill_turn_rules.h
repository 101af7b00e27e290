#pragma once

// The allow rules that skills added during the current user turn, so that
// the next user turn can take them back: a repository's skill must not
// grant itself a tool for the whole session. Its own lock guards the list.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarn::runtime {

class SkillTurnRules {
 public:
  void Add(std::vector<std::string> rules) {
    std::lock_guard lock(mu_);
    for (auto& rule : rules) rules_.push_back(std::move(rule));
  }
  // The rules added since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(rules_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> rules_;  // under mu_
};

}  // namespace quarn::runtime
