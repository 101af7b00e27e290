// The foreground run of a subagent: the tool call waits for the run's
// outcome while messages keep coming, and gives up after the idle limit
// without one. The run's own task may outlive a call that gave up; it
// shares with the call only a state it owns jointly, whose slots are never
// waited on by the writer. The session gives that task a home whose close
// cancels and waits for it, so no run outlives the session.

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/agent/internal.h"
#include "tool/input_values.h"

namespace quarn::agenttool {

namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// The one-slot signal and outcome queues of a run, shared by the call and
// the run's thread.
struct RunState {
  std::mutex mu;
  std::condition_variable wake;
  bool signal = false;  // a message arrived since the last look
  std::optional<platform::Result<protocol::AgentRunResult>> outcome;
};

// The forwarding of messages as progress of the call. Closed when the call
// returns: a late message of the run is then dropped, and closing waits for
// a report in flight, so the call's callback is never used after the call.
struct ProgressReporter {
  std::mutex mu;
  bool closed = false;
  tool::ProgressCallback report;
  std::string agentID;
  std::string agentType;
  std::string description;
  std::string toolUseID;
  std::chrono::steady_clock::time_point start;

  void forward(const protocol::ReceivedMessage& message) {
    std::optional<Object> payload = agentProgressMessagePayload(message);
    if (!payload) return;
    Object data{{"type", "agent_progress"},
                {"message", *payload},
                {"prompt", ""},
                {"agentId", agentID},
                {"agent_id", agentID},
                {"agent_type", agentType},
                {"description", description},
                {"status", "running"}};
    tool::ProgressUpdate update;
    update.ToolUseID = agentProgressMessageID(*payload, toolUseID, agentID, message);
    update.TaskID = agentID;
    update.Data = std::move(data);
    update.ElapsedTimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mu);
    if (!closed) report(update);
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
};

// A record's list, shared; none for anything else.
jsonvalue::List recordList(const Value& v) { return jsonvalue::AnySlice(v).value_or(jsonvalue::List()); }

// A deep copy; an empty list for none.
jsonvalue::List listCopy(const jsonvalue::List& items) {
  if (items.IsNull()) return jsonvalue::List::New();
  return jsonvalue::CloneAnySlicePreserveTypedSlices(items);
}

// A record's flag: a boolean, "true" in any case, or a non-zero number of
// any kind (a record read back from disk holds exact numbers).
bool recordFlag(const Value& v) {
  if (v.IsNumber()) {
    std::optional<double> f = jsonvalue::FiniteFloatValue(v);
    return f && *f != 0;
  }
  return tool::BoolValue(v);
}

bool isReportedSystem(const protocol::ReceivedMessage& message) {
  const std::string subtype = platform::TrimSpace(message.Subtype);
  return subtype == "compact_boundary" || subtype == protocol::kMessageTaskStarted ||
         subtype == protocol::kMessageTaskProgress || subtype == protocol::kMessageTaskNotification ||
         subtype == "task_updated";
}

}  // namespace

std::string agentIdleTimeoutMessage(std::string_view agentID, std::chrono::milliseconds limit) {
  return "agent subagent " + std::string(agentID) + " idle timeout after " +
         platform::FormatDuration(platform::Duration(std::chrono::nanoseconds(limit))) + " (no progress)";
}

protocol::AgentRunRequest agentRunRequest(const AgentTask& task) {
  protocol::AgentRunRequest r;
  r.AgentID = platform::TrimSpace(task.AgentID);
  r.AgentType = platform::TrimSpace(task.AgentType);
  r.ContentReplacements = listCopy(task.ContentReplacements);
  r.CoordinatorMode = task.CoordinatorMode;
  r.CriticalSystemReminder = platform::TrimSpace(task.CriticalSystemReminder);
  r.CWD = platform::TrimSpace(task.CWD);
  r.Description = task.Description;
  r.EnableSummarization = task.EnableSummarization;
  r.ForkContextMessages = listCopy(task.ForkContextMessages);
  r.ForkParentSystemPrompt = platform::TrimSpace(task.ForkParentSystemPrompt);
  r.InitialMessages = jsonvalue::List::New();
  r.IsFork = task.IsFork;
  r.Isolation = platform::TrimSpace(task.Isolation);
  r.MaxTurns = task.MaxTurns;
  r.Mode = platform::TrimSpace(task.Mode);
  r.Model = platform::TrimSpace(task.Model);
  r.Name = platform::TrimSpace(task.Name);
  r.OutputFile = platform::TrimSpace(task.OutputFile);
  r.Prompt = task.Prompt;
  r.QuerySource = platform::TrimSpace(task.QuerySource);
  r.RunInBackground = task.RunInBackground;
  return r;
}

protocol::AgentRunRequest agentRunRequestFromTask(const jsonvalue::Object& record) {
  auto text = [&](std::string_view key) { return jsonvalue::StringValue(record.Get(key)); };
  protocol::AgentRunRequest r = agentRunRequest(AgentTask{
      .AgentID = text("agent_id"),
      .AgentType = text("agent_type"),
      .Description = text("description"),
      .OutputFile = text("output_file"),
      .Prompt = text("prompt"),
      .QuerySource = text("query_source"),
      .RunInBackground = recordFlag(record.Get("run_in_background")),
      .Model = text("model"),
      .Name = text("name"),
      .CWD = text("cwd"),
      .Isolation = text("isolation"),
      .Mode = text("mode"),
      .MaxTurns = jsonvalue::IntValueLenient(record.Get("max_turns")),
      .CriticalSystemReminder = text("critical_system_reminder_experimental"),
      .CoordinatorMode = recordFlag(record.Get("coordinator_mode")),
      .EnableSummarization = recordFlag(record.Get("enable_summarization")),
      .IsFork = recordFlag(record.Get("is_fork")),
      .ForkContextMessages = recordList(record.Get("fork_context_messages")),
      .ContentReplacements = recordList(record.Get("content_replacements")),
      .ForkParentSystemPrompt = text("fork_parent_system_prompt")});
  r.InitialMessages = listCopy(recordList(record.Get("initial_messages")));
  return r;
}

std::optional<jsonvalue::Object> agentProgressMessagePayload(const protocol::ReceivedMessage& message) {
  const std::string type(message.Type);
  const bool reported = type == protocol::kMessageUser || type == protocol::kMessageAssistant ||
                        type == protocol::kMessageTaskStarted || type == protocol::kMessageTaskProgress ||
                        type == protocol::kMessageToolProgress || type == protocol::kMessageRateLimitEvent ||
                        type == protocol::kMessageToolUseSummary || type == protocol::kMessageTaskNotification ||
                        (type == protocol::kMessageSystem && isReportedSystem(message));
  if (!reported || message.Raw.empty()) return std::nullopt;
  return jsonvalue::CloneMapPreserveTypedSlices(message.Raw);
}

std::string agentProgressMessageID(const jsonvalue::Object& payload, std::string_view toolUseID,
                                   std::string_view agentID, const protocol::ReceivedMessage& message) {
  std::string assistantID;
  std::string userID;
  if (const auto* assistant = message.Assistant()) assistantID = assistant->Message.ID;
  if (const auto* user = message.User()) userID = user->Message.ID;
  const std::string candidates[] = {assistantID,
                                    userID,
                                    jsonvalue::StringValue(payload.Get("uuid")),
                                    jsonvalue::StringValue(jsonvalue::MapValue(payload.Get("message")).Get("id")),
                                    std::string(toolUseID),
                                    std::string(agentID)};
  for (const auto& c : candidates) {
    if (std::string t = platform::TrimSpace(c); !t.empty()) return "agent_" + t;
  }
  return "agent_progress";
}

platform::Result<protocol::AgentRunResult> runForegroundAgentWithIdleWatchdog(
    const platform::Context& ctx, const AgentTask& task, const Options& options, const tool::Request& request,
    std::chrono::steady_clock::time_point start) {
  if (!options.RunAgent) return platform::Fail("agent: no agent runner is configured");
  protocol::AgentRunRequest runRequest = agentRunRequest(task);
  const std::string_view agentID = task.AgentID;

  std::shared_ptr<ProgressReporter> reporter;
  if (options.ReportProgress) {
    reporter = std::make_shared<ProgressReporter>();
    reporter->report = options.ReportProgress;
    reporter->agentID = task.AgentID;
    reporter->agentType = task.AgentType;
    reporter->description = task.Description;
    reporter->toolUseID = platform::TrimSpace(request.ToolUseID);
    reporter->start = start;
  }
  auto state = std::make_shared<RunState>();
  runRequest.OnMessage = [state, reporter](const protocol::ReceivedMessage& message) {
    {
      std::lock_guard lock(state->mu);
      state->signal = true;
    }
    state->wake.notify_all();
    if (reporter) reporter->forward(message);
  };

  auto [runCtx, cancelRun] = platform::WithCancel(ctx);
  auto body = [state, runner = options.RunAgent, runCtx, cancelRun,
               runRequest = std::move(runRequest)](const platform::Context& owner) {
    // The run also ends when its owner (the session) ends.
    platform::Context::Registration onOwnerDone;
    if (owner.Cancelable()) onOwnerDone = owner.OnDone([cancelRun] { cancelRun(); });
    platform::Result<protocol::AgentRunResult> outcome = runner(runCtx, runRequest);
    {
      std::lock_guard lock(state->mu);
      state->outcome.emplace(std::move(outcome));
    }
    state->wake.notify_all();
  };
  if (options.Spawn) {
    if (auto spawned = options.Spawn(std::move(body)); !spawned) {
      cancelRun();
      return platform::Fail(platform::Error::Wrap("agent: cannot start the subagent run: ", spawned.error()));
    }
  } else {
    try {
      std::thread([body = std::move(body)] { body(platform::Context::Background()); }).detach();
    } catch (const std::system_error& e) {
      cancelRun();
      return platform::Fail(std::string("agent: cannot start the subagent run: ") + e.what());
    }
  }

  std::chrono::milliseconds idle = options.ForegroundIdleTimeout;
  if (idle.count() <= 0) idle = kDefaultForegroundIdleTimeout;
  // Every way out stops the run and the forwarding of its messages.
  platform::ScopeExit done([cancel = cancelRun, reporter] {
    cancel();
    if (reporter) reporter->close();
  });

  platform::Context::Registration onCancel;
  if (ctx.Cancelable()) {
    onCancel = ctx.OnDone([state] {
      { std::lock_guard lock(state->mu); }
      state->wake.notify_all();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + idle;
  std::unique_lock lock(state->mu);
  for (;;) {
    // The call's end wins: a run it cancelled may answer at the same moment.
    if (ctx.Done()) return std::unexpected(ctx.Err().value_or(platform::Canceled()));
    if (state->outcome) {
      platform::Result<protocol::AgentRunResult> outcome = std::move(*state->outcome);
      state->outcome.reset();
      return outcome;
    }
    if (state->signal) {
      state->signal = false;
      deadline = std::chrono::steady_clock::now() + idle;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return platform::Fail(agentIdleTimeoutMessage(agentID, idle));
    state->wake.wait_until(lock, deadline);
  }
}

}  // namespace quarn::agenttool
