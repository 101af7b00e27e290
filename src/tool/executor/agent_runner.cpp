// Headless subagent runs: start, the run loop with its continuations, the
// completion of a record, its output file and the wake-up of an agent that
// received a message after its run ended.

#include "tool/executor/agents.h"

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "protocol/lenient/readers.h"
#include "tool/builtin/agent/run.h"
#include "tool/executor/runtime.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/tasks/task_output_store_internal.h"

namespace quarn::executor {

namespace {

// Carries a headless agent from its reservation to its recorded end. startHeadlessAgentRunner and
// wakeDeliveredHeadlessAgent reserve a run in the task state, launchHeadlessAgentRun hands it to
// the background pool, and runHeadlessAgentRunner calls the agent runner again while a completed
// pass finds pending messages. The task state is shared with other threads, so a run compares its
// run id with the record's active one before it stores its end, and leaves the record alone if
// another run has taken over. Saving, events and notifications happen after the task lock is
// released.
constexpr std::string_view kRunIDPrefix = "run";
constexpr std::string_view kFinalOutputMarker = "\n\n--- final output ---\n";

std::string runTrimmed(const jsonvalue::Value& v) { return platform::TrimSpace(jsonvalue::StringValueLenient(v)); }
std::string recordText(const jsonvalue::Object& record, std::string_view key) {
  return jsonvalue::StringValueLenient(record.Get(key));
}

std::string firstNonEmptyResultString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (std::string t = platform::TrimSpace(v); !t.empty()) return t;
  }
  return "";
}

}  // namespace

// ---- output file

bool shouldAppendAgentOutputResume(const jsonvalue::Object& record) {
  // Initial messages mean that the record continues an earlier conversation, so its output file
  // may already hold text worth keeping.
  return !agentTaskList(record.Get("initial_messages")).empty();
}

std::string agentOutputHeader(const jsonvalue::Object& record) {
  return fmt::format(
      "Headless Agent task initialized.\nagentId: {}\nagentType: {}\nstatus: {}\ndescription: {}\n\nprompt:\n{}\n\n"
      "Output from the running subagent will be appended here.",
      recordText(record, "agent_id"), recordText(record, "agent_type"), recordText(record, "status"), recordText(record, "description"),
      recordText(record, "prompt"));
}

std::string agentOutputResumeBlock(const jsonvalue::Object& record) {
  return fmt::format(
      "\n\n--- resumed prompt ---\nstatus: {}\n\nprompt:\n{}\n\nOutput from the resumed subagent run will be appended "
      "here.",
      recordText(record, "status"), recordText(record, "prompt"));
}

platform::Result<void> Agents::writeHeadlessAgentOutputFile(const jsonvalue::Object& record) const {
  const std::string path = runTrimmed(record.Get("output_file"));
  if (path.empty()) return {};
  const std::string root = rt_.taskTools().taskOutputRoot();
  if (shouldAppendAgentOutputResume(record)) {
    // The resume block is used only when the file is known to have content. If it is empty or the
    // check fails, the file is written anew with the full header.
    if (auto has = taskOutputArtifactHasContent(root, path); has && *has) {
      return appendTaskOutputArtifact(root, path, agentOutputResumeBlock(record));
    }
  }
  return writeTaskOutputArtifact(root, path, agentOutputHeader(record));
}

void Agents::appendFinalAgentOutput(const jsonvalue::Object& record, std::string_view output) const {
  const std::string path = runTrimmed(record.Get("output_file"));
  if (path.empty()) return;
  const std::string root = rt_.taskTools().taskOutputRoot();
  auto has = taskOutputArtifactHasContent(root, path);
  // A file that doesn't exist yet is fine, as the append below is still tried; any other error
  // gives up without touching the file.
  if (!has && !platform::IsNotExist(has.error())) return;
  // The marker separates the final text from what is already there; an empty or missing file gets
  // the bare output.
  const std::string bytes = has && *has ? std::string(kFinalOutputMarker) + std::string(output) : std::string(output);
  platform::IgnoreResult(appendTaskOutputArtifact(root, path, bytes));
}

// ---- completion

jsonvalue::List resultContentBlocks(const std::vector<protocol::ResultContentBlock>& blocks) {
  jsonvalue::List out = jsonvalue::List::New(blocks.size());
  for (const protocol::ResultContentBlock& b : blocks) {
    // The additional members go in first, so the typed fields set below win over a member of the
    // same name.
    jsonvalue::Object o = b.Additional.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMapShallowIfNonEmpty(b.Additional);
    if (o.IsNull()) o = jsonvalue::Object::New();
    const std::string type = platform::TrimSpace(b.Type).empty() ? std::string("text") : platform::TrimSpace(b.Type);
    o.Set("type", type);
    // A text block keeps its "text" key even when the text is empty; other types get the key only
    // when there is text.
    if (!b.Text.empty() || type == "text") o.Set("text", b.Text);
    if (!b.Data.empty()) o.Set("data", b.Data);
    if (!b.MIMEType.empty()) o.Set("mime_type", b.MIMEType);
    out.Append(std::move(o));
  }
  return out;
}

AgentCompletion buildAgentCompletion(const AgentCompletionInput& in) {
  // Stands in for a missing result, so the fields below read as empty.
  static const protocol::AgentRunResult kNone;
  const protocol::AgentRunResult& r = in.Result != nullptr ? *in.Result : kNone;
  AgentCompletion c;
  if (in.RunError != nullptr) {
    // After an error its message serves as result, output and error text alike, and any text in
    // the result is ignored. The totals, content and messages further down are still taken over.
    c.Result = c.Output = in.RunError->message();
    c.Error = in.RunError->message();
    c.Status = "failed";
  } else {
    // Each text falls back on the other: a blank result with output "x" gives "x" for both, and
    // two blank texts give "Agent completed" for both.
    c.Result = firstNonEmptyResultString({r.Result, r.Output, "Agent completed"});
    c.Output = firstNonEmptyResultString({r.Output, c.Result});
    // A status set by the runner is passed on as it is, so a run without an error need not end as
    // "completed".
    c.Status = platform::TrimSpace(r.Status);
    if (c.Status.empty()) c.Status = "completed";
  }
  c.EndTimeMS = in.Now.UnixMilli();
  c.TotalDurationMS = r.TotalDurationMS;
  c.TotalTokens = r.TotalTokens;
  c.TotalToolUseCount = r.TotalToolUseCount;
  c.Content = r.Content;
  c.Usage = r.Usage;
  c.Messages = r.Messages;
  c.Metadata = r.Metadata;
  if (!r.Metadata.IsNull() && !r.Metadata.empty()) {
    c.TranscriptPath = firstTaskString({&r.Metadata.Get("transcript_path"), &r.Metadata.Get("agent_transcript_path"),
                                        &r.Metadata.Get("agentTranscriptPath")});
  }
  c.Summary = platform::TrimSpace(in.Summary);
  if (!c.Summary.empty()) c.SummaryMetadata = in.SummaryMetadata;
  return c;
}

// Keys without a value are left out instead of being set to zero or blank. applyAgentCompletion
// writes only the members present, so a total of 0 tokens leaves a stored 1200 in place.
jsonvalue::Object AgentCompletion::ToMap() const {
  jsonvalue::Object u = jsonvalue::Object::New();
  u.Set("end_time", EndTimeMS);
  u.Set("output", Output);
  u.Set("result", Result);
  u.Set("status", Status);
  if (Error) u.Set("error", *Error);
  if (TotalDurationMS > 0) u.Set("total_duration_ms", TotalDurationMS);
  if (TotalTokens > 0) u.Set("total_tokens", TotalTokens);
  if (TotalToolUseCount > 0) {
    u.Set("total_tool_use_count", TotalToolUseCount);
    u.Set("last_reported_tool_count", TotalToolUseCount);
  }
  if (!Content.empty()) u.Set("content", resultContentBlocks(Content));
  if (!Usage.IsNull() && !Usage.empty()) u.Set("usage", jsonvalue::CloneMapShallowIfNonEmpty(Usage));
  if (!Messages.IsNull() && !Messages.empty()) u.Set("messages", Messages);
  if (!Metadata.IsNull() && !Metadata.empty()) {
    u.Set("metadata", Metadata);
    if (!TranscriptPath.empty()) u.Set("transcript_path", TranscriptPath);
  }
  if (!Summary.empty()) {
    for (std::string_view key : {"agentSummary", "progressSummary", "summary"}) u.Set(key, Summary);
    if (!SummaryMetadata.IsNull() && !SummaryMetadata.empty()) u.Set("agentSummaryMetadata", SummaryMetadata);
  }
  return u;
}

void applyAgentCompletion(jsonvalue::Object& record, const AgentCompletion& completion) {
  const jsonvalue::Object update = completion.ToMap();
  for (const auto& member : update.Members()) {
    if (member.key == std::string_view("messages")) {
      // Messages are merged because the record may already hold those received during the run;
      // every other key of the update replaces the stored one.
      record.Set("messages", mergeAgentTaskMessages(agentTaskList(record.Get("messages")), agentTaskList(member.value)));
    } else {
      record.Set(member.key, jsonvalue::CloneValuePreserveTypedSlices(member.value));
    }
  }
}

// ---- start and wake-up

// Under the task store's lock: the stored record (else |given|) becomes the run's, with
// its run id, stop operation and done signal registered in the same step.
Agents::HeadlessAgentRun Agents::reserveHeadlessAgentRunLocked(TaskState& tasks, const std::string& taskID,
                                                                 const jsonvalue::Object& given,
                                                                 const platform::Context& parent,
                                                                 agenttool::AgentRunner runner) {
  HeadlessAgentRun run;
  run.TaskID = taskID;
  run.RunID = newRandomTaskID(kRunIDPrefix);
  run.Started = std::chrono::steady_clock::now();
  run.Runner = std::move(runner);
  auto [ctx, cancel] = backgroundTaskContext(parent, std::chrono::nanoseconds(0));
  run.Ctx = ctx;
  run.Cancel = cancel;
  run.Done = std::make_shared<platform::Event>();
  auto it = tasks.Tasks.find(taskID);
  // The stored record wins over |given|, so a change made since the caller took its copy is not
  // lost.
  jsonvalue::Object record = it != tasks.Tasks.end() ? it->second.ToMap() : jsonvalue::CloneMap(given);
  record.Set("active_run_id", run.RunID);
  // The flag is stored and also saved to disk, so a woken or restored agent is not announced as
  // started a second time.
  if (!lenient::MessageBool(record.Get("task_started_emitted"))) {
    record.Set("task_started_emitted", true);
    seedHeadlessAgentTaskMessages(record);
    run.FirstStart = true;
  }
  // The record, its stop operation and its done signal change under one lock, so whoever sees the
  // new run id can also stop the run and wait for it.
  tasks.Tasks.insert_or_assign(taskID, TaskRecord::FromMap(record));
  tasks.Cancels.insert_or_assign(taskID, run.Cancel);
  tasks.Done.insert_or_assign(taskID, run.Done);
  run.Record = std::move(record);
  return run;
}

void Agents::noteHeadlessAgentOutputError(const HeadlessAgentRun& run, const platform::Error& error) {
  auto tasks = tasks_.lock();
  auto it = tasks->Tasks.find(run.TaskID);
  // The lock was released after the reservation, so the record may since have been deleted or
  // taken over by another run.
  if (it == tasks->Tasks.end() || it->second.activeRunID() != run.RunID) return;
  it->second.editStoredForm().Set("output_file_error", error.message());
}

bool Agents::launchHeadlessAgentRun(HeadlessAgentRun run) {
  const jsonvalue::Object record = jsonvalue::CloneMap(run.Record);
  // Saving and the two events come before the run is submitted, so they precede anything the run
  // itself reports. The caller must not hold the task lock here.
  tasks_.persist(run.TaskID, record);
  if (run.FirstStart) emitHeadlessAgentStarted(run.TaskID, record);
  tasks_.emitUpdated(platform::Context::Background(), run.TaskID,
                  jsonvalue::Object{{"status", kTaskStatusRunning}, {"is_backgrounded", true}}, record);
  // The run holds the executor while it works: its lifecycle hooks lock the
  // executor too, and the last of those references may be dropped on this
  // thread in the middle of the run.
  auto submitted = rt_.runBackgroundRunner([self = self_, agents = this, run] {
    // If the runtime is already gone, the run is skipped and only the done signal fires.
    const std::shared_ptr<Runtime> rt = self.lock();
    if (rt) {
      agents->runHeadlessAgentRunner(run);
      auto tasks = agents->tasks_.lock();
      auto it = tasks->Done.find(run.TaskID);
      // The run's last step can wake the same agent again, which puts a new signal under this task
      // id. Comparing the pointers keeps that newer one registered.
      if (it != tasks->Done.end() && it->second == run.Done) tasks->Done.erase(it);
    }
    // Fired with the lock released and on both paths, so a waiter is not left hanging when the run
    // was skipped.
    run.Done->Fire();
  });
  if (submitted) return true;
  // Closed: the reservation goes and the record keeps its last state.
  {
    auto tasks = tasks_.lock();
    auto it = tasks->Tasks.find(run.TaskID);
    // Only this run's own registration is undone; a record that now belongs to another run keeps
    // its stop operation and signal.
    if (it != tasks->Tasks.end() && it->second.activeRunID() == run.RunID) {
      it->second.clearActiveRunID();
      tasks->Cancels.erase(run.TaskID);
      if (auto done = tasks->Done.find(run.TaskID); done != tasks->Done.end() && done->second == run.Done) {
        tasks->Done.erase(done);
      }
    }
  }
  // The pool will not execute the lambda, so the context and any waiters have to be released here.
  run.Cancel();
  run.Done->Fire();
  return false;
}

bool Agents::startHeadlessAgentRunner(const platform::Context& ctx, const jsonvalue::Object& task) {
  agenttool::AgentRunner runner = configuredAgentRunner();
  if (!runner) return false;
  const std::string taskID = agentTaskIDFromMap(task);
  if (taskID.empty()) return false;
  // The file is written before the lock is taken, which keeps disk work out of it. An error is
  // held back until the record is reserved.
  auto header = writeHeadlessAgentOutputFile(task);
  HeadlessAgentRun run;
  {
    auto tasks = tasks_.lock();
    run = reserveHeadlessAgentRunLocked(*tasks, taskID, task, ctx, std::move(runner));
    if (!header) {
      run.Record.Set("output_file_error", header.error().message());
      // Still under the lock of the reservation, so no other thread sees the reserved record
      // without its file error.
      tasks->Tasks.insert_or_assign(taskID, TaskRecord::FromMap(run.Record));
    }
  }
  return launchHeadlessAgentRun(std::move(run));
}

void Agents::wakeDeliveredHeadlessAgents(const std::vector<std::string>& taskIDs) {
  for (const std::string& id : taskIDs) wakeDeliveredHeadlessAgent(platform::TrimSpace(id));
}

bool Agents::wakeDeliveredHeadlessAgent(std::string_view rawID) {
  const std::string taskID = platform::TrimSpace(rawID);
  if (taskID.empty()) return false;
  agenttool::AgentRunner runner = configuredAgentRunner();
  if (!runner) return false;
  HeadlessAgentRun run;
  {
    // The check for an active run and the registration of the new one are
    // one step: two wake-ups, or a wake-up racing the end of a run, cannot
    // both start a run.
    auto tasks = tasks_.lock();
    auto it = tasks->Tasks.find(taskID);
    if (it == tasks->Tasks.end() || !shouldWakeHeadlessAgentTask(it->second.storedForm())) return false;
    // A registered stop operation means that a run still holds this task, whatever the record's
    // status says.
    if (tasks->Cancels.contains(taskID)) return false;
    auto prepared = prepareHeadlessAgentWakeTask(it->second.storedForm());
    if (!prepared) return false;
    // The prepared record must be stored first, because the reservation takes the stored record in
    // preference to the one passed in.
    tasks->Tasks.insert_or_assign(taskID, TaskRecord::Adopt(*prepared));
    // The new run gets a background context, so it doesn't end with the call that delivered the
    // message.
    run = reserveHeadlessAgentRunLocked(*tasks, taskID, *prepared, platform::Context::Background(), std::move(runner));
  }
  // Written only after the reservation, so that of two racing wake-ups just the winner touches the
  // file. By now the lock is released, so an error goes both into the run's own copy and, through
  // noteHeadlessAgentOutputError, into the stored record.
  if (auto header = writeHeadlessAgentOutputFile(run.Record); !header) {
    run.Record.Set("output_file_error", header.error().message());
    noteHeadlessAgentOutputError(run, header.error());
  }
  return launchHeadlessAgentRun(std::move(run));
}

// ---- the run loop

void Agents::runHeadlessAgentRunner(const HeadlessAgentRun& run) {
  // Releases the run's context on every way out of the loop.
  platform::ScopeExit onExit([&cancel = run.Cancel] { cancel(); });
  const std::string& id = run.TaskID;
  const std::string& runID = run.RunID;
  // One tracker serves all passes of the loop. It is shared because the message callback holds it
  // too.
  auto tracker = std::make_shared<HeadlessAgentProgressTracker>(run.Record);
  jsonvalue::Object current = jsonvalue::CloneMap(run.Record);
  for (;;) {
    protocol::AgentRunRequest request = agenttool::agentRunRequestFromTask(current);
    // What every progress event of this call says of the task.
    auto base = std::make_shared<const protocol::TaskStartedEvent>(headlessAgentStartedEvent(id, current));
    const auto before = tracker->snapshot();
    const auto iterationStart = std::chrono::steady_clock::now();
    // The callbacks carry the task and run id by value, so what they record can be tied to this
    // run. The raw |this| stays valid because the background lambda holds the runtime during the
    // run.
    request.OnThreadReady = [this, id, runID](const protocol::AgentThreadBinding& binding) {
      bindHeadlessAgentThread(id, runID, binding.SessionID, binding.TranscriptPath);
    };
    // The start of the whole run, not of this pass, so progress events measure from the same point
    // after a continuation.
    const auto started = run.Started;
    request.OnMessage = [this, id, runID, started, base, tracker](const protocol::ReceivedMessage& message) {
      recordHeadlessAgentMessage(id, runID, message);
      emitHeadlessAgentProgress(id, runID, started, *base, *tracker, message);
    };
    auto outcome = run.Runner(run.Ctx, request);
    // After an error the result starts out empty; the tracker and the messages recorded so far
    // still fill parts of it below.
    protocol::AgentRunResult result = outcome ? std::move(*outcome) : protocol::AgentRunResult{};
    std::optional<platform::Error> runError;
    if (!outcome) runError = outcome.error();
    tracker->finishRun(before,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             iterationStart),
                       result);
    // Messages that arrived through the callback are joined with those the runner returned, so a
    // failed run keeps what it had already received.
    result.Messages = mergeAgentTaskMessages(headlessAgentMessages(id, runID), agentTaskList(result.Messages));
    const jsonvalue::List carried = carriedAgentRunnerMessages(current, result.Messages);
    const std::string status = platform::TrimSpace(result.Status);
    // A blank status counts as completed. Only a completed pass takes pending messages within the
    // same run; after any other end they are left for the wake-up at the bottom.
    const bool completed = !runError && (status.empty() || status == "completed");
    auto continueWith = [&](jsonvalue::Object next) {
      tasks_.persist(id, next);
      // The conversation is added after the save and serves only as the opening messages of the
      // next request.
      next.Set("initial_messages", jsonvalue::CloneAnySlicePreserveTypedSlices(carried));
      current = std::move(next);
    };
    if (completed) {
      // This look comes before the summary and the final output, so a pass that goes straight on
      // skips both.
      if (auto next = nextPendingAgentMessageTask(id, runID)) {
        continueWith(std::move(*next));
        continue;
      }
    }

    if (!carried.empty()) result.Messages = jsonvalue::CloneAnySlicePreserveTypedSlices(carried);
    applyHeadlessAgentUsageTotals(result, tracker.get());
    auto summary = runAgentProgressSummary(run.Ctx, id, current, result);
    const AgentCompletion completion =
        buildAgentCompletion({.Result = &result,
                              .RunError = runError ? &*runError : nullptr,
                              .Summary = summary ? summary->Summary : std::string(),
                              .SummaryMetadata = summary ? summary->Metadata : jsonvalue::Object(),
                              .Now = platform::Now()});
    // The output reaches the file before the record shows the end, so someone who sees the final
    // status can already read the text.
    appendFinalAgentOutput(current, completion.Output);

    // These are filled under the lock and used after its release, since saving, events and the
    // wake-up must run without it.
    jsonvalue::Object finished;
    jsonvalue::Object patch;
    std::optional<protocol::TaskNotificationEvent> notify;
    int64_t pending = 0;
    {
      auto tasks = tasks_.lock();
      auto it = tasks->Tasks.find(id);
      // The task was deleted during the run. Nothing is saved, or its file would come back.
      if (it == tasks->Tasks.end()) {
        tasks->Cancels.erase(id);
        return;
      }
      // Another run owns the record now, and the stop operation under this id is that run's, so it
      // stays registered.
      if (it->second.activeRunID() != runID) return;
      if (pool_.closed()) {
        // The session ends and nothing runs the agent any more: its file
        // says so, as a resumed session would read it.
        tasks->Cancels.erase(id);
        std::optional<jsonvalue::Object> stopped = normalizeRestoredAgentTask(it->second.storedForm());
        // persist has to run with the lock released, so the normalized copy is taken first.
        tasks.unlock();
        if (stopped) tasks_.persist(id, *stopped);
        return;
      }
      // A stop that came in during the run wins: the completion is dropped, the stopped status
      // stays, and only the run id is cleared before saving.
      if (agentTaskAlreadyStopped(it->second.storedForm())) {
        it->second.clearActiveRunID();
        const jsonvalue::Object snapshot = it->second.ToMap();
        tasks->Cancels.erase(id);
        tasks.unlock();
        tasks_.persist(id, snapshot);
        return;
      }
      if (completed) {
        // A message may have arrived while the summary was being made. This second look shares its
        // lock with the completion below, so a message is either taken here or counted as pending
        // there.
        if (auto next = nextPendingAgentMessageTaskLocked(*tasks, id, runID)) {
          tasks.unlock();
          continueWith(std::move(*next));
          continue;
        }
      }
      jsonvalue::Object& stored = it->second.editStoredForm();
      applyAgentCompletion(stored, completion);
      // The child session is the one named in the metadata, else the one already stored, else the
      // agent id; if all three are blank the key is left as it is.
      if (std::string child = firstTaskString({&stored.Get("metadata").AsObject().Get("session_id"),
                                               &stored.Get("child_session_id"), &stored.Get("agent_id")});
          !child.empty()) {
        stored.Set("child_session_id", child);
      }
      it->second.clearActiveRunID();
      pending = static_cast<int64_t>(agentTaskList(stored.Get("pending_messages")).size());
      // Has to be gone before the wake-up below, which refuses a task that still has a stop
      // operation.
      tasks->Cancels.erase(id);
      patch = taskUpdatedPatchForSnapshot(stored);
      // The mark is checked and set in the same locked step, so two threads can't both announce
      // this end.
      if (tasks_.notifies() && !lenient::MessageBool(stored.Get("notified"))) {
        it->second.setNotified(true);
        notify = taskNotificationEvent(id, jsonvalue::StringValueLenient(stored.Get("status")), stored);
      }
      // A copy is needed because |stored| points into the shared state, which other threads may
      // change once the lock is released.
      finished = jsonvalue::CloneMap(stored);
    }
    tasks_.persist(id, finished);
    tasks_.emitUpdated(platform::Context::Background(), id, patch, finished);
    if (notify) tasks_.notify(platform::Context::Background(), *notify);
    // Last of all, since the woken run saves and reports under the same task id and its events
    // should follow this run's end. If the task qualifies, it starts as a separate run with its
    // own run id and done signal.
    if (pending > 0) wakeDeliveredHeadlessAgent(id);
    return;
  }
}

}  // namespace quarn::executor
