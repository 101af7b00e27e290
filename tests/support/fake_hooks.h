#pragma once

// A hooks runner for executor tests: selects entries by their matcher's
// pattern, answers each command with what the test scripted, and records
// every run's payload.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tool/executor/hooks/command_runner.h"

namespace quarn::testing {

class FakeHooks final : public hooks::CommandRunner {
 public:
  using Answer = std::function<hooks::CommandResult(const hooks::CommandRun&)>;

  // The answer to the entry whose "command" is |command|; unscripted
  // commands succeed with an empty result.
  void Script(const std::string& command, hooks::CommandResult result);
  void Script(const std::string& command, Answer answer);

  struct Run {
    std::string Event;
    std::string Command;
    std::string Match;
    jsonvalue::Object Payload;
  };
  std::vector<Run> Runs() const;
  // The commands run so far, in order.
  std::vector<std::string> Commands() const;

  // A pattern selects every match when it is blank or "*", otherwise the
  // match texts it lists between "|". Entries of the five known types are
  // selected, in table order.
  std::vector<hooks::MatchedCommand> MatchCommands(std::string_view event, std::string_view match,
                                                   const jsonvalue::Object& input,
                                                   const std::vector<hooks::CommandMatcher>& matchers) override;
  hooks::CommandResult Execute(const platform::Context& ctx, const hooks::ExecutorConfig& config,
                               const hooks::CommandRun& run) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Run> runs_;
};

// An evaluation runner of prompt and agent hooks that gives the scripted
// answers in order (the last one again when they run out) and keeps every
// request.
class ScriptedEvaluations {
 public:
  // |error| non-empty: the runner fails with it (and the answer too).
  // |waitForDeadline|: the runner returns only once its context has ended.
  void Answer(hooks::EvaluationResult result, std::string error = "", bool waitForDeadline = false);
  hooks::EvaluationRunner Runner();
  std::vector<hooks::EvaluationRequest> Requests() const;

 private:
  struct Scripted {
    hooks::EvaluationResult Result;
    std::string Error;
    bool WaitForDeadline = false;
  };
  mutable std::mutex mu_;
  std::vector<Scripted> answers_;
  Scripted last_;
  std::vector<hooks::EvaluationRequest> requests_;
};

// A matcher with one command hook.
hooks::CommandMatcher CommandHook(std::string pattern, std::string command, bool once = false);

}  // namespace quarn::testing
