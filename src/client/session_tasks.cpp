#include "client/session_tasks.h"

#include <utility>

#include "agent/runtime/runtime.h"
#include "client/session_engine.h"
#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"
#include "quarn/client/session.h"

namespace quarn::client {
namespace {

constexpr std::string_view kTaskID = "task_id";
constexpr std::string_view kToolUseID = "tool_use_id";
constexpr std::string_view kChildSessionID = "child_session_id";
constexpr std::string_view kOutputFile = "output_file";
constexpr std::string_view kSummary = "summary";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kUsage = "usage";
constexpr std::string_view kSubtypeTaskNotification = "task_notification";

// The extra keys of a report, then "type", "subtype", "session_id" and
// "uuid" over them.
jsonvalue::Object taskMessageBase(const jsonvalue::Object& additional, std::string_view subtype,
                                  std::string_view uuidPrefix, std::string_view sessionID) {
  jsonvalue::Object m = additional.IsPresent() ? jsonvalue::CloneMap(additional) : jsonvalue::Object::New();
  m.Set("type", "system");
  m.Set("subtype", subtype);
  m.Set("session_id", sessionID);
  m.Set("uuid", std::string(uuidPrefix) + randomAgentLoopID());
  return m;
}

void setTrimmed(jsonvalue::Object& m, std::string_view key, std::string_view value) {
  m.Set(key, platform::TrimSpace(value));
}

void setIfNonBlank(jsonvalue::Object& m, std::string_view key, std::string_view value) {
  std::string trimmed = platform::TrimSpace(value);
  if (!trimmed.empty()) m.Set(key, std::move(trimmed));
}

// The keys a started and a progress report share, each when not blank.
template <class Event>
void setAgentKeys(jsonvalue::Object& m, const Event& e) {
  setIfNonBlank(m, kToolUseID, e.ToolUseID);
  setIfNonBlank(m, "agent_id", e.AgentID);
  setIfNonBlank(m, "agent_type", e.AgentType);
  setIfNonBlank(m, kChildSessionID, e.ChildSessionID);
  setIfNonBlank(m, "description", e.Description);
  setIfNonBlank(m, "task_type", e.TaskType);
  setIfNonBlank(m, "parent_task_id", e.ParentTaskID);
}

bool isAbsent(const jsonvalue::Object& m, std::string_view key) {
  const jsonvalue::Value* v = m.Find(key);
  return v == nullptr || v->IsAbsent();
}

std::string snapshotText(const jsonvalue::Object& snapshot, std::string_view key) {
  return jsonvalue::TrimmedStringValue(snapshot.Get(key));
}

// The notification of a task that the stop killed.
jsonvalue::Object taskStoppedObject(std::string_view taskID, const jsonvalue::Object& snapshot,
                                    std::string_view sessionID) {
  jsonvalue::Object m = jsonvalue::Object::New();
  m.Set("type", "system");
  m.Set("subtype", kSubtypeTaskNotification);
  m.Set("session_id", sessionID);
  m.Set("uuid", "task-stop-" + randomAgentLoopID());
  m.Set(kTaskID, taskID);
  m.Set(kStatus, "stopped");
  setIfNonBlank(m, kOutputFile, snapshotText(snapshot, kOutputFile));
  for (std::string_view key : {"description", "subject", "result"}) {
    if (std::string text = snapshotText(snapshot, key); !text.empty()) {
      m.Set(kSummary, std::move(text));
      break;
    }
  }
  std::string toolUseID = snapshotText(snapshot, kToolUseID);
  if (toolUseID.empty()) {
    toolUseID = jsonvalue::TrimmedStringValue(jsonvalue::MapValue(snapshot.Get("metadata")).Get(kToolUseID));
  }
  setIfNonBlank(m, kToolUseID, toolUseID);
  return m;
}

FilePersistenceCandidate requestCandidate(const tool::PersistenceCandidate& c) {
  return {.Action = platform::TrimSpace(c.Action),
          .Filename = platform::TrimSpace(c.Filename),
          .Metadata = jsonvalue::CloneMap(c.Metadata),
          .Path = platform::TrimSpace(c.Path),
          .ToolName = platform::TrimSpace(c.ToolName),
          .ToolUseID = platform::TrimSpace(c.ToolUseID)};
}

platform::Result<void> recordAndEmit(const SessionOutlet& outlet, const protocol::ReceivedMessage& message) {
  if (auto recorded = outlet.Runtime->RecordLocalMessage(message); !recorded) return recorded;
  return outlet.Emit ? outlet.Emit(message) : platform::Result<void>();
}

}  // namespace

SessionOutlet engineOutlet(SessionEngine& engine) {
  SessionStreams streams = engine.streams();
  return {.Active = streams.ReadDone && !streams.ReadDone->Fired(),
          .Runtime = engine.runtime(),
          .SessionID = engine.currentSessionID(),
          .Emit = [&engine](const protocol::ReceivedMessage& m) { return engine.emitMessage(m); }};
}

jsonvalue::Object taskStartedObject(const protocol::TaskStartedEvent& e, std::string_view sessionID) {
  jsonvalue::Object m = taskMessageBase(e.Additional, "task_started", "task-started-", sessionID);
  setTrimmed(m, kTaskID, e.TaskID);
  setAgentKeys(m, e);
  setIfNonBlank(m, kOutputFile, e.OutputFile);
  setIfNonBlank(m, "prompt", e.Prompt);
  setIfNonBlank(m, "workflow_name", e.WorkflowName);
  return m;
}

jsonvalue::Object taskProgressObject(const protocol::TaskProgressEvent& e, std::string_view sessionID) {
  jsonvalue::Object m = taskMessageBase(e.Additional, "task_progress", "task-progress-", sessionID);
  setTrimmed(m, kTaskID, e.TaskID);
  setTrimmed(m, "last_tool_name", e.LastToolName);
  setAgentKeys(m, e);
  setIfNonBlank(m, kSummary, e.Summary);
  jsonvalue::Object usage = e.Usage.IsPresent() ? jsonvalue::CloneMap(e.Usage) : jsonvalue::Object::New();
  for (std::string_view key : {"total_tokens", "tool_uses", "duration_ms"}) {
    if (isAbsent(usage, key)) usage.Set(key, 0);
  }
  m.Set(kUsage, std::move(usage));
  return m;
}

jsonvalue::Object taskUpdatedObject(const protocol::TaskUpdatedEvent& e, std::string_view sessionID) {
  jsonvalue::Object m = taskMessageBase(e.Additional, "task_updated", "task-updated-", sessionID);
  setTrimmed(m, kTaskID, e.TaskID);
  m.Set("patch", e.Patch.IsPresent() ? jsonvalue::Value(jsonvalue::CloneMapPreserveTypedSlices(e.Patch))
                                     : jsonvalue::Value());
  return m;
}

jsonvalue::Object taskNotificationObject(const protocol::TaskNotificationEvent& e, std::string_view sessionID) {
  jsonvalue::Object m = taskMessageBase(e.Additional, kSubtypeTaskNotification, "task-notification-", sessionID);
  setTrimmed(m, kTaskID, e.TaskID);
  std::string status = platform::TrimSpace(e.Status);
  m.Set(kStatus, status.empty() ? std::string("completed") : std::move(status));
  setIfNonBlank(m, kChildSessionID, e.ChildSessionID);
  setIfNonBlank(m, kOutputFile, e.OutputFile);
  setIfNonBlank(m, kSummary, e.Summary);
  setIfNonBlank(m, kToolUseID, e.ToolUseID);
  if (!e.Usage.empty()) m.Set(kUsage, jsonvalue::CloneMap(e.Usage));
  return m;
}

platform::Result<void> recordAndEmitTaskMessage(const SessionOutlet& outlet, const jsonvalue::Object& object) {
  auto message = protocol::DecodeMessage(object);
  if (!message) return platform::Fail(message.error());
  if (outlet.Runtime) return recordAndEmit(outlet, *message);
  return outlet.Emit ? outlet.Emit(*message) : platform::Result<void>();
}

TaskHandlers newTaskHandlers(std::function<SessionOutlet()> outlet,
                             std::function<void(const platform::Error&)> setReadError) {
  // One shared body: build from the current outlet, then record and emit.
  auto deliver = [outlet = std::move(outlet), setReadError = std::move(setReadError)](auto build) {
    SessionOutlet current = outlet();
    if (!current.Active) return;
    if (auto done = recordAndEmitTaskMessage(current, build(current.SessionID)); !done && setReadError) {
      setReadError(done.error());
    }
  };
  return {
      .Started = [deliver](const platform::Context&, const protocol::TaskStartedEvent& e) {
        deliver([&](std::string_view id) { return taskStartedObject(e, id); });
      },
      .Progress = [deliver](const platform::Context&, const protocol::TaskProgressEvent& e) {
        deliver([&](std::string_view id) { return taskProgressObject(e, id); });
      },
      .Updated = [deliver](const platform::Context&, const protocol::TaskUpdatedEvent& e) {
        deliver([&](std::string_view id) { return taskUpdatedObject(e, id); });
      },
      .Notification = [deliver](const platform::Context&, const protocol::TaskNotificationEvent& e) {
        deliver([&](std::string_view id) { return taskNotificationObject(e, id); });
      },
  };
}

platform::Result<void> emitSessionStateChanged(const SessionOutlet& outlet, std::string_view sessionID,
                                               std::string_view state) {
  if (!outlet.Runtime || !env::Truthy(platform::GetenvOr(kEnvEmitSessionStateEvents, ""))) return {};
  auto message = outlet.Runtime->systemMessages().NewSessionStateChangedMessage(sessionID, state);
  if (!message) return platform::Fail(message.error());
  return recordAndEmit(outlet, *message);
}

platform::Result<void> emitFilesPersisted(const platform::Context& ctx, const SessionOutlet& outlet,
                                          std::string_view sessionID, std::string_view cwd,
                                          const FilePersistenceHandler& handler) {
  if (!outlet.Runtime) return {};
  std::vector<tool::PersistenceCandidate> candidates;
  if (auto tools = outlet.Runtime->Tools()) candidates = tools->readFiles().DrainFilePersistenceCandidates();
  if (candidates.empty() || !handler) return {};

  FilePersistenceRequest request{.CWD = platform::TrimSpace(cwd), .Files = {},
                                 .SessionID = platform::TrimSpace(sessionID)};
  request.Files.reserve(candidates.size());
  for (const auto& c : candidates) request.Files.push_back(requestCandidate(c));

  FilePersistenceResult result;
  if (auto answered = handler(ctx, request); answered) {
    result = std::move(*answered);
  } else {
    std::string text = platform::TrimSpace(answered.error().message());
    if (text.empty()) text = kFilePersistenceFailed;
    for (const auto& file : request.Files) {
      result.Failed.push_back({.Filename = file.Filename.empty() ? file.Path : file.Filename, .Error = text});
    }
  }
  if (result.Files.empty() && result.Failed.empty()) return {};
  auto message = outlet.Runtime->systemMessages().NewFilesPersistedMessage(sessionID, result.Files, result.Failed);
  if (!message) return platform::Fail(message.error());
  return recordAndEmit(outlet, *message);
}

platform::Result<std::optional<jsonvalue::Object>> taskStopOutcome(std::string_view taskID,
                                                                   const jsonvalue::Object& snapshot,
                                                                   bool found, std::string_view sessionID) {
  if (!found) return platform::Fail("client: task " + std::string(taskID) + " not found");
  std::string status = snapshotText(snapshot, kStatus);
  if (status != "killed") {
    return platform::Fail("client: task " + std::string(taskID) + " is not running (status: " +
                          (status.empty() ? std::string("unknown") : status) + ")");
  }
  if (lenient::MessageBool(snapshot.Get("notified"))) return std::optional<jsonvalue::Object>();
  return std::optional<jsonvalue::Object>(taskStoppedObject(taskID, snapshot, sessionID));
}

platform::Result<void> stopTask(const platform::Context& ctx, const SessionOutlet& outlet, std::string_view taskID) {
  if (!outlet.Active) return platform::Fail(ErrSessionClosed());
  std::string id = platform::TrimSpace(taskID);
  if (id.empty()) return platform::Fail(std::string(kErrTaskIDRequired));
  if (!outlet.Runtime) return platform::Fail(ErrSessionClosed());
  const std::shared_ptr<executor::Runtime> tools = outlet.Runtime->Tools();
  std::optional<jsonvalue::Object> stopped = tools ? tools->tasks().stop(ctx, id) : std::nullopt;
  auto outcome = taskStopOutcome(id, stopped.value_or(jsonvalue::Object()), stopped.has_value(), outlet.SessionID);
  if (!outcome) return platform::Fail(outcome.error());
  if (!*outcome) return {};
  return recordAndEmitTaskMessage(outlet, **outcome);
}

platform::Result<void> sendTaskMessage(const SessionOutlet& outlet, std::string_view taskID,
                                       std::string_view message, std::string_view summary) {
  if (!outlet.Active) return platform::Fail(ErrSessionClosed());
  std::string id = platform::TrimSpace(taskID);
  if (id.empty()) return platform::Fail(std::string(kErrTaskIDRequired));
  std::string text = platform::TrimSpace(message);
  if (text.empty()) return platform::Fail(std::string(kErrMessageRequired));
  if (!outlet.Runtime) return platform::Fail(ErrSessionClosed());
  if (outlet.Runtime->SendTaskMessage(id, text, summary).empty()) {
    return platform::Fail("client: task " + id + " not found");
  }
  return {};
}

void installTaskHandlers(SessionEngine& engine, runtime::Config& config) {
  TaskHandlers handlers = newTaskHandlers([&engine] { return engineOutlet(engine); },
                                          [&engine](const platform::Error& e) { engine.setReadError(abortError(e)); });
  executor::LifecycleConfig& lifecycle = config.Tools.Lifecycle;
  lifecycle.TaskStartedHandler = std::move(handlers.Started);
  lifecycle.TaskProgressHandler = std::move(handlers.Progress);
  lifecycle.TaskUpdatedHandler = std::move(handlers.Updated);
  lifecycle.TaskNotificationHandler = std::move(handlers.Notification);
}

platform::Result<void> emitSessionStateChanged(SessionEngine& engine, std::string_view sessionID,
                                               std::string_view state) {
  return emitSessionStateChanged(engineOutlet(engine), sessionID, state);
}

platform::Result<void> emitFilesPersisted(SessionEngine& engine, const platform::Context& ctx,
                                          std::string_view sessionID) {
  Options options = engine.options();
  return emitFilesPersisted(ctx, engineOutlet(engine), sessionID, options.CWD,
                            options.Callbacks.FilePersistenceHandler);
}

}  // namespace quarn::client
