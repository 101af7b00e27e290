#pragma once

// The seam through which the executor selects and runs hook entries:
// NewCommandRunner matches and runs them for real; NoCommandRunner selects
// nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/callback.h"
#include "tool/executor/hooks/command_matcher.h"
#include "tool/executor/hooks/command_result.h"
#include "tool/tool.h"

namespace quarn::platform {
class TaskPool;
namespace http {
class Client;
}
}  // namespace quarn::platform

namespace quarn::hooks {

// One selected hook entry.
struct MatchedCommand {
  jsonvalue::Object Command;  // a copy of the entry
  CommandMatcher Matcher;     // the matcher it came from
  std::string SourceName;     // trimmed copies of the matcher's
  std::string SourceRoot;
};

// The settings one hook entry runs with.
struct ExecutorConfig {
  hooks::AsyncCommandHandler AsyncCommandHandler;
  hooks::CallbackRunner CallbackRunner;
  std::string ConfigDir;
  env::Map Environment;
  hooks::EvaluationRunner EvaluationRunner;  // none in production
  std::vector<std::string> HTTPAllowedEnvVars;
  bool HTTPAllowedEnvVarsSet = false;
  std::vector<std::string> HTTPAllowedURLs;
  bool HTTPAllowedURLsSet = false;
  bool IncludeEvents = false;
  std::string DefaultShell;
  std::string WorkingDirectory;
  // Where hook processes are waited for; absent: the module's own pool.
  std::shared_ptr<platform::TaskPool> Tasks;
  // The client of HTTP hooks; absent: the module's own.
  std::shared_ptr<platform::http::Client> HTTPClient;
};

// One run of one entry.
struct CommandRun {
  std::string Event;
  MatchedCommand Command;
  int Index = 0;  // 0-based among the selected entries
  jsonvalue::Object Payload;
  tool::Request Request;
  std::string Match;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The entries of |matchers| that apply to the event, in table order.
  virtual std::vector<MatchedCommand> MatchCommands(std::string_view event, std::string_view match,
                                                    const jsonvalue::Object& input,
                                                    const std::vector<CommandMatcher>& matchers) = 0;
  // Runs one entry; failures are inside the result.
  virtual CommandResult Execute(const platform::Context& ctx, const ExecutorConfig& config,
                                const CommandRun& run) = 0;
  // The session ends: hooks still running in the background are killed.
  virtual void Close() {}
};

// Selects nothing.
std::shared_ptr<CommandRunner> NoCommandRunner();

// Matches and runs hook entries for real; Bash (and Monitor) and PowerShell
// rule contents match commands through the two functions, each judging the
// whole command.
std::shared_ptr<CommandRunner> NewCommandRunner(
    std::function<bool(std::string_view command, std::string_view content)> bashRuleMatches,
    std::function<bool(std::string_view command, std::string_view content)> powerShellRuleMatches);

// Same trimmed Matcher, SourceName and SourceRoot; entries not compared.
bool SameCommandMatcher(const CommandMatcher& a, const CommandMatcher& b);
// Same trimmed "type", "command", "url", "prompt", "model", "shell" and "if",
// both without "args" or both with equal lists of strings, and equal "once".
bool SameCommand(const jsonvalue::Object& a, const jsonvalue::Object& b);

}  // namespace quarn::hooks
