#pragma once

// The scheduler that runs the tool uses of one model answer while the answer
// still streams. Tool uses start in the order they were added; at most
// MaxToolUseConcurrency() concurrency-safe uses run at once and an exclusive
// use runs alone. Results are collected in the order the uses were added,
// except that a finished concurrency-safe use may come before an earlier
// one still running; nothing is delivered past an unfinished exclusive use.
//
// When the turn's context ends, running uses are cancelled with its cause,
// except that the submit interrupt spares uses whose interrupt behaviour is
// "block". A failing use of a tool that cancels its siblings on error
// cancels the rest of the batch, queued uses included.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::stream {

inline constexpr std::string_view kMaxToolUseConcurrencyEnv = "QUARN_MAX_TOOL_USE_CONCURRENCY";
inline constexpr int64_t kDefaultMaxToolUseConcurrency = 10;

// Whether a shell command passes the read-only rules of its shell: the tool
// name ("Bash" or "PowerShell"), the command and the working directory.
using ReadOnlyCommandCheck = std::function<bool(std::string_view toolName,
                                                std::string_view command,
                                                std::string_view workingDirectory)>;

// The operations the creator supplies. None of FindTool, WorkingDirectory and
// IsReadOnlyCommand may call back into the scheduler: they run under its lock.
struct Config {
  // The tool's definition, or nullopt when there is no such tool.
  std::function<std::optional<tool::Definition>(std::string_view name)> FindTool;
  std::function<platform::Result<tool::ExecutionResult>(
      const platform::Context&, const tool::Request&, const tool::ProgressCallback&)>
      RunTool;
  std::function<std::string()> WorkingDirectory;  // absent: ""
  ReadOnlyCommandCheck IsReadOnlyCommand;         // absent: no command is read-only
};

// One item delivered to the loop: a "tool_progress" message or one message
// of a tool's result. Result is set only on the update whose message carries
// the tool result.
struct StreamUpdate {
  protocol::ReceivedMessage Message;
  std::shared_ptr<const tool::ExecutionResult> Result;
};

using StreamUpdateCallback = std::function<platform::Result<void>(const StreamUpdate&)>;

struct RemainingUpdates {
  std::vector<StreamUpdate> Updates;
  std::optional<platform::Error> Error;  // a callback's error, or the context's
};

// Whether a use may run beside other concurrency-safe uses: the definition's
// flag, or a "Bash" / "PowerShell" "command" that passes the read-only check.
bool RequestConcurrencySafe(std::string_view name, bool concurrencySafe,
                            const jsonvalue::Object& input, std::string_view workingDirectory,
                            const ReadOnlyCommandCheck& isReadOnlyCommand);

// QUARN_MAX_TOOL_USE_CONCURRENCY from the process environment, trimmed, a
// signed decimal; 10 when unset, unreadable or below 1. Read at every call.
int64_t MaxToolUseConcurrency();

class StreamingExecutor {
 public:
  StreamingExecutor(platform::Context ctx, Config config);
  // Discards the scheduler and waits for its task threads, which have been
  // cancelled, so no task outlives it.
  ~StreamingExecutor();
  StreamingExecutor(const StreamingExecutor&) = delete;
  StreamingExecutor& operator=(const StreamingExecutor&) = delete;

  // Admits one tool use; starts it when the rules allow.
  void Add(tool::Request request);
  // What is ready, in order.
  std::vector<StreamUpdate> CompletedUpdates();
  // Waits until every use has been delivered (or the scheduler is
  // discarded), calling |callback| (may be empty) for each update. Ends early
  // with a callback's error, or with |ctx|'s error once |ctx| ends for any
  // cause but the submit interrupt.
  RemainingUpdates StreamRemainingUpdates(const platform::Context& ctx,
                                          const StreamUpdateCallback& callback = {});
  // Cancels the running uses; nothing more is started or delivered.
  void Discard();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<StreamingExecutor> NewStreaming(platform::Context ctx, Config config);

}  // namespace quarn::stream
