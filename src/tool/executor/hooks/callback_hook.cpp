// Callback hooks: answered by a function of the embedding application (in
// qrn, the host through a "hook_callback" control request).

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/executor.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/executor/hooks/output_protocol.h"
#include "tool/input_values.h"

namespace quarn::hooks {

namespace {

constexpr std::string_view kControlRequestIDKey = "__quarn_control_request_id";

using Clock = std::chrono::steady_clock;


// The one answer of a bounded run; a late answer finds nobody waiting.
struct CallbackOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<platform::Result<jsonvalue::Object>> answer;
};

}  // namespace

CommandResult Executor::executeCallback(const platform::Context& ctx, const CommandRun& run) const {
  const std::string displayName = hookDisplayName(run.Event, run.Match);
  const jsonvalue::Object& entry = run.Command.Command;
  const std::string id = platform::TrimSpace(tool::StringValue(entry.Get("callback_id")));
  const std::string command = "callback:" + id;
  const auto start = Clock::now();
  auto failure = [&](std::string_view text) {
    CommandResult r;
    r.Messages.push_back(AttachmentMessage(kHookNonBlockingError, displayName, run.Event,
                                           run.Request.ToolUseID, command, "", text, 1,
                                           MillisecondsSince(start)));
    return r;
  };
  if (id.empty()) return failure("Missing hook callback id");
  if (!config_.CallbackRunner) return failure("Hook callback runner is not configured");

  CallbackRequest request{id, jsonvalue::CloneMapShallowIfNonEmpty(run.Payload), run.Request.ToolUseID};
  const std::optional<Duration> limit = TimeoutValue(entry);
  auto [bounded, release] = platform::WithTimeout(
      ctx, std::chrono::duration_cast<platform::Clock::duration>(limit.value_or(kDefaultCommandTimeout)));
  std::optional<platform::Result<jsonvalue::Object>> answer;
  if (limit) {
    auto outcome = std::make_shared<CallbackOutcome>();
    platform::TaskPool& tasks = config_.Tasks ? *config_.Tasks : DefaultCommandTasks();
    auto submitted = tasks.TrySubmit(
        [outcome, runner = config_.CallbackRunner, request, bounded](const platform::Context&) {
          auto result = runner(bounded, request);
          std::lock_guard lock(outcome->mu);
          outcome->answer = std::move(result);
          outcome->cv.notify_all();
        });
    if (!submitted) {
      answer = platform::Result<jsonvalue::Object>(std::unexpected(submitted.error()));
    } else {
      auto wake = bounded.OnDone([outcome] {
        std::lock_guard lock(outcome->mu);
        outcome->cv.notify_all();
      });
      std::unique_lock lock(outcome->mu);
      outcome->cv.wait(lock, [&] { return outcome->answer.has_value() || bounded.Done(); });
      if (outcome->answer) {
        answer = std::move(outcome->answer);
      } else {
        answer = platform::Result<jsonvalue::Object>(
            std::unexpected(bounded.Err().value_or(platform::Canceled())));
      }
    }
  } else {
    answer = config_.CallbackRunner(bounded, request);
  }
  release();
  const int64_t duration = MillisecondsSince(start);
  if (!*answer) {
    CommandResult r = failure(answer->error().message());
    return r;
  }
  jsonvalue::Object output = jsonvalue::CloneMapShallowIfNonEmpty(**answer);
  std::string controlRequestID;
  if (!output.IsNull()) {
    controlRequestID = platform::TrimSpace(tool::StringValue(output.Get(kControlRequestIDKey)));
    output.Erase(kControlRequestIDKey);
  }
  const std::string stdoutText = compactCallbackOutput(output);
  HookRunFacts facts{run.Event, displayName, run.Request.ToolUseID, command, 0, stdoutText, "", duration};
  CommandResult result =
      ProcessCommandJSONOutput(facts, output.IsNull() ? jsonvalue::Object::New() : output);
  result.ControlRequestID = std::move(controlRequestID);
  result.Succeeded = true;
  result.Outputs.push_back(NewCommandOutput(command, stdoutText, "", 0, true));
  return result;
}

}  // namespace quarn::hooks
