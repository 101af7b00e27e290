#pragma once

// The tool executor as the query loop sees it, and the per-pass scheduler
// that runs tool uses while the answer still streams. The session's executor
// and streaming scheduler plug in behind these interfaces.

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
#include "quarn/agent/definition.h"
#include "quarn/protocol/message.h"
#include "tool/executor/stream/streaming.h"
#include "tool/tool.h"

namespace quarn::loop {

inline constexpr std::string_view kPermissionModePlan = "plan";

// Tool visibility and permission context of one query.
struct PermissionContext {
  std::vector<std::string> AllowedTools;
  std::optional<agent::Definition> AgentDefinition;  // present for a child agent
  bool AgentIsAsync = false;
  bool AgentIsMainThread = false;
  bool CoordinatorMode = false;
  std::vector<std::string> CommandTools;
  std::vector<std::string> DisallowedTools;
  std::vector<std::string> DiscoveredToolNames;
  std::string Mode;  // permission mode text
  bool SimpleMode = false;
  bool ToolSearchAvailable = false;
  std::string ToolDiscoveryMode;  // a provider::ToolDiscoveryTransport text
};

// A file read earlier whose content changed on disk since.
struct ChangedReadFile {
  std::string Path;
  std::string Snippet;
};

// Which task-list tools are visible.
inline constexpr std::string_view kTaskToolModeTask = "task";
inline constexpr std::string_view kTaskToolModeTodo = "todo";
inline constexpr std::string_view kTaskToolModeBoth = "both";

class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;
  // The tools visible to the model for |permissions|.
  virtual std::vector<tool::Definition> AssemblePool(const PermissionContext& permissions) = 0;
  virtual std::optional<tool::Definition> FindTool(std::string_view name) = 0;
  // One call through lookup, hooks, the permission decision, the handler and
  // result shaping.
  virtual platform::Result<tool::ExecutionResult> RunWithProgress(
      const platform::Context& ctx, const tool::Request& request,
      const tool::ProgressCallback& progress, const PermissionContext& permissions) = 0;
  // Whether a shell command passes its shell's read-only rules, so that the
  // scheduler may run it beside other concurrency-safe uses.
  virtual bool IsReadOnlyCommand(std::string_view /*toolName*/, std::string_view /*command*/,
                                 std::string_view /*workingDirectory*/) {
    return false;
  }
  virtual std::vector<ChangedReadFile> DetectChangedReadFiles() = 0;
  // A copy of the current todo list.
  virtual jsonvalue::List TodosSnapshot() = 0;
  // "task", "todo" or "both".
  virtual std::string TaskToolMode() = 0;
  // The working directory tools use.
  virtual std::string CurrentDirectory() = 0;
  // The context window the tools see; ignored when there is no workspace.
  virtual void SetContextWindow(int64_t tokens) = 0;
  // A tool use of |toolName| has begun streaming in; what its call will need
  // may begin now, while the rest of the answer streams.
  virtual void ToolUseBegins(std::string_view /*toolName*/) {}
};

// An executor with no tools, used when a loop is built without one: it finds
// nothing, runs nothing and reports no changes.
std::shared_ptr<ToolRuntime> NewEmptyToolRuntime();

// The text of the result that a discarded scheduler gives its queued uses.
inline constexpr std::string_view kStreamingFallbackDiscarded =
    "Error: Streaming fallback - tool execution discarded";

// The scheduler's records: one ready update (a message to emit, type empty
// when none, and for a finished use its execution result), the operations
// its creator supplies, and what StreamRemainingUpdates hands back (every
// update taken, and the error that ended the waiting).
using StreamUpdate = stream::StreamUpdate;
using StreamingConfig = stream::Config;
using StreamRemainingResult = stream::RemainingUpdates;

// Runs the tool uses of one model pass, starting each as soon as the
// concurrency rules allow.
class StreamingScheduler {
 public:
  virtual ~StreamingScheduler() = default;
  virtual void Add(const tool::Request& request) = 0;
  // The updates ready now, without waiting.
  virtual platform::Result<std::vector<StreamUpdate>> CompletedUpdates() = 0;
  // Hands every update to |onUpdate| in order until each scheduled use has
  // its result, the scheduler was discarded or |ctx| ends.
  virtual StreamRemainingResult StreamRemainingUpdates(
      const platform::Context& ctx,
      const std::function<platform::Result<void>(const StreamUpdate&)>& onUpdate) = 0;
  // Only the first call acts: queued uses complete with the result
  // "Error: Streaming fallback - tool execution discarded", running ones are
  // cancelled and waiters wake.
  virtual void Discard() = 0;
};

using StreamingSchedulerFactory = std::function<std::unique_ptr<StreamingScheduler>(
    const platform::Context& ctx, StreamingConfig config)>;

// Schedulers backed by the session's streaming tool executor.
StreamingSchedulerFactory NewStreamingSchedulerFactory();

}  // namespace quarn::loop
