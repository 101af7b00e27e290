#pragma once

// The Skill tool's changes to the conversation: a skill the model ran inline
// brings its allowed tools, model and effort. The allow rules it added hold
// for the current user turn only, so that the next user turn can take them
// back: a repository's skill must not grant itself a tool for the whole
// session. Its own lock guards the list; it is never held across a call
// into the host state or the conversation.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/env/env.h"

namespace quarn::context {
class State;
}
namespace quarn::hoststate {
class Store;
}
namespace quarn::tool {
struct Request;
struct Result;
}  // namespace quarn::tool

namespace quarn::runtime {

class SkillTurnRules {
 public:
  struct Links {
    std::shared_ptr<hoststate::Store> HostState;
    std::function<std::shared_ptr<context::State>()> Conversation;
    std::function<env::Map()> Environment;
  };

  explicit SkillTurnRules(Links links);
  SkillTurnRules(const SkillTurnRules&) = delete;
  SkillTurnRules& operator=(const SkillTurnRules&) = delete;

  // A finished Skill call that did not fork: its allowed tools join the
  // host state's command rules, its model and effort the turn's overrides.
  void applySkillToolContextModifier(const tool::Request& request, const tool::Result& result);
  // Takes back the allow rules that skills added during the last user turn.
  void dropSkillTurnAllowRules();

 private:
  Links links_;
  std::mutex mu_;
  std::vector<std::string> rules_;  // under mu_
};

}  // namespace quarn::runtime
