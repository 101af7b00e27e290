#include "tool/executor/hooks/command_runner.h"

#include "platform/http/client.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/command_exec.h"
#include "tool/executor/hooks/executor.h"
#include "tool/executor/hooks/matching.h"

namespace quarn::hooks {

namespace {

class EmptyCommandRunner final : public CommandRunner {
 public:
  std::vector<MatchedCommand> MatchCommands(std::string_view, std::string_view,
                                            const jsonvalue::Object&,
                                            const std::vector<CommandMatcher>&) override {
    return {};
  }
  CommandResult Execute(const platform::Context&, const ExecutorConfig&,
                        const CommandRun&) override {
    return {};
  }
};

// Hook processes of one session are waited for on its own pool, so the
// session's end stops them.
class MatchingCommandRunner final : public CommandRunner {
 public:
  explicit MatchingCommandRunner(RuleMatchers rules)
      : rules_(std::move(rules)),
        tasks_(std::make_shared<platform::TaskPool>(
            platform::TaskPool::Options{.maxWorkers = 256, .maxQueued = 0})),
        http_(std::make_shared<platform::http::Client>()) {}
  ~MatchingCommandRunner() override { tasks_->Stop(); }

  std::vector<MatchedCommand> MatchCommands(std::string_view event, std::string_view match,
                                            const jsonvalue::Object& input,
                                            const std::vector<CommandMatcher>& matchers) override {
    return hooks::MatchCommands(event, match, input, matchers, rules_);
  }
  CommandResult Execute(const platform::Context& ctx, const ExecutorConfig& config,
                        const CommandRun& run) override {
    ExecutorConfig c = config;
    if (!c.Tasks) c.Tasks = tasks_;
    if (!c.HTTPClient) c.HTTPClient = http_;
    return NewExecutor(c).Execute(ctx, run);
  }
  void Close() override { tasks_->Stop(); }

 private:
  RuleMatchers rules_;
  std::shared_ptr<platform::TaskPool> tasks_;
  std::shared_ptr<platform::http::Client> http_;  // one per session: no cookies, no redirects
};

}  // namespace

std::shared_ptr<CommandRunner> NoCommandRunner() { return std::make_shared<EmptyCommandRunner>(); }

std::shared_ptr<CommandRunner> NewCommandRunner(RuleContentMatcher bashRuleMatches,
                                                RuleContentMatcher powerShellRuleMatches) {
  return std::make_shared<MatchingCommandRunner>(
      RuleMatchers{std::move(bashRuleMatches), std::move(powerShellRuleMatches)});
}

bool SameCommandMatcher(const CommandMatcher& a, const CommandMatcher& b) {
  using platform::TrimSpaceView;
  return TrimSpaceView(a.Matcher) == TrimSpaceView(b.Matcher) &&
         TrimSpaceView(a.SourceName) == TrimSpaceView(b.SourceName) &&
         TrimSpaceView(a.SourceRoot) == TrimSpaceView(b.SourceRoot);
}

bool SameCommand(const jsonvalue::Object& a, const jsonvalue::Object& b) {
  for (std::string_view key : {"type", "command", "url", "prompt", "model", "shell", "if"}) {
    if (jsonvalue::TrimmedStringValue(a.Get(key)) != jsonvalue::TrimmedStringValue(b.Get(key))) {
      return false;
    }
  }
  auto argsA = commandHookArgs(a);
  auto argsB = commandHookArgs(b);
  if (!argsA || !argsB || *argsA != *argsB) return false;
  return HookOnce(a) == HookOnce(b);
}

}  // namespace quarn::hooks
