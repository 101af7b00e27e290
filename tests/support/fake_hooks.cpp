/*
 * Selects hook entries from a matcher table, records each run, and answers from scripts instead of
 * starting commands. MatchCommands() does the choosing and Execute() the recording and answering,
 * keyed by the command text. The second class does the same for evaluations, with a queue in place
 * of the map. Each class guards its scripts and records with its own mutex and hands out copies.
 */
#include "support/fake_hooks.h"

#include "platform/text/text.h"

namespace quarn::testing {

namespace {

// Compares whole trimmed pieces, not substrings. For "Bash| Edit" and "Edit", the first piece is
// "Bash"; start then becomes 5 and the last piece, " Edit", matches after trimming.
bool patternSelects(std::string_view pattern, std::string_view match) {
  pattern = platform::TrimSpaceView(pattern);
  if (pattern.empty() || pattern == "*") return true;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t bar = pattern.find('|', start);
    if (bar == std::string_view::npos) bar = pattern.size();
    if (platform::TrimSpaceView(pattern.substr(start, bar - start)) == match) return true;
    start = bar + 1;
  }
  return false;
}

}  // namespace

void FakeHooks::Script(const std::string& command, hooks::CommandResult result) {
  Script(command, [result](const hooks::CommandRun&) { return result; });
}

void FakeHooks::Script(const std::string& command, Answer answer) {
  std::lock_guard lock(mu_);
  // Scripting a command again replaces its earlier answer.
  answers_[command] = std::move(answer);
}

std::vector<FakeHooks::Run> FakeHooks::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<std::string> FakeHooks::Commands() const {
  std::vector<std::string> out;
  // Runs() takes mu_ itself, so this method must not hold it: std::mutex is not recursive.
  for (const auto& r : Runs()) out.push_back(r.Command);
  return out;
}

std::vector<hooks::MatchedCommand> FakeHooks::MatchCommands(
    std::string_view, std::string_view match, const jsonvalue::Object&,
    const std::vector<hooks::CommandMatcher>& matchers) {
  std::vector<hooks::MatchedCommand> out;
  const std::string_view query = platform::TrimSpaceView(match);
  for (const auto& m : matchers) {
    // A blank match skips the pattern test, so the entries of every matcher are candidates.
    if (!query.empty() && !patternSelects(m.Matcher, query)) continue;
    for (const auto& entry : m.Hooks) {
      const std::string type = jsonvalue::TrimmedStringValue(entry.Get("type"));
      if (type != "command" && type != "http" && type != "prompt" && type != "agent" &&
          type != "callback") {
        continue;
      }
      out.push_back({entry, m, platform::TrimSpace(m.SourceName), platform::TrimSpace(m.SourceRoot)});
    }
  }
  return out;
}

hooks::CommandResult FakeHooks::Execute(const platform::Context&, const hooks::ExecutorConfig&,
                                        const hooks::CommandRun& run) {
  const std::string command = jsonvalue::StringValue(run.Command.Command.Get("command"));
  Answer answer;
  {
    std::lock_guard lock(mu_);
    runs_.push_back({run.Event, command, run.Match, run.Payload});
    if (auto it = answers_.find(command); it != answers_.end()) answer = it->second;
  }
  // Called on a copy after mu_ is released, so an answer may itself call Script() or Runs()
  // without deadlock.
  if (answer) return answer(run);
  hooks::CommandResult ok;
  ok.Succeeded = true;
  return ok;
}

hooks::CommandMatcher CommandHook(std::string pattern, std::string command, bool once) {
  jsonvalue::Object entry{{"type", "command"}, {"command", command}};
  if (once) entry.Set("once", true);
  return {std::move(pattern), {entry}, "", ""};
}

void ScriptedEvaluations::Answer(hooks::EvaluationResult result, std::string error,
                                 bool waitForDeadline) {
  std::lock_guard lock(mu_);
  answers_.push_back({std::move(result), std::move(error), waitForDeadline});
}

hooks::EvaluationRunner ScriptedEvaluations::Runner() {
  // The runner keeps a pointer to this object, which must outlive it.
  return [this](const platform::Context& ctx,
                const hooks::EvaluationRequest& request) -> platform::Result<hooks::EvaluationResult> {
    Scripted answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!answers_.empty()) {
        // last_ outlives the queue: after answers A and B, three calls get A, B, B. With nothing
        // scripted, a default result is given.
        last_ = answers_.front();
        answers_.erase(answers_.begin());
      }
      answer = last_;
    }
    // Waits without mu_, so other calls can proceed, and before the error test, so a scripted
    // error can also arrive late.
    if (answer.WaitForDeadline) ctx.Wait();
    if (!answer.Error.empty()) return platform::Fail(answer.Error);
    return answer.Result;
  };
}

std::vector<hooks::EvaluationRequest> ScriptedEvaluations::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace quarn::testing
