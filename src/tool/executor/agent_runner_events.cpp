// The running account of a headless subagent run, its events, the
// conversation it records and the queue of messages sent to it.

#include "tool/executor/agents.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "protocol/lenient/readers.h"
#include "tool/executor/agent_runner.h"

namespace quarn::executor {

namespace {

std::string eventTrimmed(const jsonvalue::Value& v) { return platform::TrimSpace(jsonvalue::StringValueLenient(v)); }

// A number, or a text holding an integer; negative values and anything else 0.
int64_t nonNegative(const jsonvalue::Value& v) { return std::max<int64_t>(0, jsonvalue::IntValueLenient(v)); }

// An integer; anything that is not a number counts 0.
int64_t numberOrZero(const jsonvalue::Value& v) { return jsonvalue::IntValue(v); }

std::string childSessionID(const jsonvalue::Object& record) {
  return firstTaskString(
      {&record.Get("metadata").AsObject().Get("session_id"), &record.Get("child_session_id"), &record.Get("agent_id")});
}

// Canonical JSON: the writer orders object keys.
std::string canonicalJSON(const jsonvalue::Value& v) {
  auto text = jsonvalue::Encode(v);
  return text ? *text : std::string();
}

}  // namespace

// ---- the tracker

HeadlessAgentProgressTracker::HeadlessAgentProgressTracker(const jsonvalue::Object& record)
    : initialDurationMS_(nonNegative(record.Get("total_duration_ms"))),
      totalTokens_(nonNegative(record.Get("total_tokens"))),
      toolUses_(nonNegative(record.Get("total_tool_use_count"))),
      totalDurationMS_(initialDurationMS_) {}

HeadlessAgentProgressTracker::Totals HeadlessAgentProgressTracker::snapshot() const {
  std::lock_guard lock(mu_);
  return {totalDurationMS_, totalTokens_, toolUses_};
}

int64_t agentUsageTokenCount(const jsonvalue::Object& usage) {
  int64_t total = 0;
  for (std::string_view key :
       {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"}) {
    total = platform::SaturatingAdd(total, numberOrZero(usage.Get(key)));
  }
  return total;
}

void HeadlessAgentProgressTracker::observeAssistantUsage(std::string_view messageID, const jsonvalue::Object& usage) {
  const int64_t count = agentUsageTokenCount(usage);
  if (count < 1) return;
  const std::string id = platform::TrimSpace(messageID);
  if (id.empty()) {
    totalTokens_ = platform::SaturatingAdd(totalTokens_, count);
    return;
  }
  int64_t& seen = tokensByResponseID_[id];
  if (count <= seen) return;
  totalTokens_ = platform::SaturatingAdd(totalTokens_, count - seen);
  seen = count;
}

HeadlessAgentProgressTracker::Observation HeadlessAgentProgressTracker::observe(
    const protocol::ReceivedMessage& message) {
  std::lock_guard lock(mu_);
  Observation out;
  auto takeSummary = [&](std::string summary) {
    out.Summary = platform::TrimSpace(summary);
    if (!out.Summary.empty() && out.Summary != lastSummary_) {
      lastSummary_ = out.Summary;
      out.Changed = true;
    }
  };
  if (const auto* assistant = message.Assistant()) {
    const std::string messageID = platform::TrimSpace(assistant->Message.ID);
    observeAssistantUsage(messageID, assistant->Message.Usage);
    for (size_t i = 0; i < assistant->Message.Content.size(); ++i) {
      const auto* use = assistant->Message.Content[i].Get<protocol::ToolUseBlock>();
      if (use == nullptr) continue;
      if (std::string name = platform::TrimSpace(use->Name); !name.empty()) lastToolName_ = std::move(name);
      std::string key = platform::TrimSpace(use->ID);
      if (key.empty() && !messageID.empty()) key = fmt::format("{}:{}", messageID, i);
      if (!key.empty() && !seenToolUseIDs_.insert(key).second) continue;
      ++toolUses_;
      out.Changed = true;
    }
  } else if (const auto* progress = message.ToolProgress()) {
    std::string name = platform::TrimSpace(progress->ToolName);
    if (!name.empty() && name != lastToolName_) {
      lastToolName_ = std::move(name);
      out.Changed = true;
    }
  } else if (const auto* summary = message.ToolUseSummary()) {
    takeSummary(summary->Summary);
  } else if (const auto* task = message.TaskProgress()) {
    if (std::string name = platform::TrimSpace(task->LastToolName); !name.empty()) lastToolName_ = std::move(name);
    takeSummary(task->Summary);
  }
  out.LastToolName = lastToolName_;
  out.Tokens = totalTokens_;
  out.ToolUses = toolUses_;
  return out;
}

void HeadlessAgentProgressTracker::finishRun(const Totals& before, std::chrono::milliseconds elapsed,
                                             const protocol::AgentRunResult& result) {
  std::lock_guard lock(mu_);
  totalTokens_ = std::max(totalTokens_, platform::SaturatingAdd(before.Tokens, std::max<int64_t>(0, result.TotalTokens)));
  toolUses_ = std::max(toolUses_, platform::SaturatingAdd(before.ToolUses, std::max<int64_t>(0, result.TotalToolUseCount)));
  const int64_t took = std::max<int64_t>({0, elapsed.count(), result.TotalDurationMS});
  totalDurationMS_ = std::max(totalDurationMS_, platform::SaturatingAdd(before.DurationMS, took));
}

void applyHeadlessAgentUsageTotals(protocol::AgentRunResult& result, const HeadlessAgentProgressTracker* tracker) {
  if (tracker == nullptr) return;
  const auto totals = tracker->snapshot();
  result.TotalDurationMS = totals.DurationMS;
  result.TotalTokens = totals.Tokens;
  result.TotalToolUseCount = totals.ToolUses;
}

// ---- records and events

std::string agentTaskIDFromMap(const jsonvalue::Object& record) {
  if (std::string id = eventTrimmed(record.Get("agent_id")); !id.empty()) return id;
  return eventTrimmed(record.Get("id"));
}

bool agentTaskAlreadyStopped(const jsonvalue::Object& record) {
  const std::string status = eventTrimmed(record.Get("status"));
  return status == "cancelled" || status == "canceled" || status == kTaskStatusKilled;
}

jsonvalue::Object headlessAgentEventAdditional(const jsonvalue::Object& record) {
  jsonvalue::Object out{{"is_backgrounded", true}};
  for (std::string_view key : {"model", "name"}) {
    if (std::string v = eventTrimmed(record.Get(key)); !v.empty()) out.Set(key, std::move(v));
  }
  return out;
}

protocol::TaskStartedEvent headlessAgentStartedEvent(std::string_view taskID, const jsonvalue::Object& record) {
  return protocol::TaskStartedEvent{.Additional = headlessAgentEventAdditional(record),
                                    .AgentID = eventTrimmed(record.Get("agent_id")),
                                    .AgentType = eventTrimmed(record.Get("agent_type")),
                                    .ChildSessionID = childSessionID(record),
                                    .Description = eventTrimmed(record.Get("description")),
                                    .OutputFile = eventTrimmed(record.Get("output_file")),
                                    .ParentTaskID = eventTrimmed(record.Get("parent_task_id")),
                                    .Prompt = jsonvalue::StringValueLenient(record.Get("prompt")),
                                    .TaskID = std::string(taskID),
                                    .TaskType = eventTrimmed(record.Get("type")),
                                    .ToolUseID = taskToolUseID(record),
                                    .WorkflowName = eventTrimmed(record.Get("workflow_name"))};
}

void Agents::emitHeadlessAgentStarted(std::string_view taskID, const jsonvalue::Object& record) const {
  if (!taskStarted_) return;
  taskStarted_(platform::Context::Background(), headlessAgentStartedEvent(taskID, record));
}

void Agents::emitHeadlessAgentProgress(std::string_view taskID, std::string_view runID,
                                        std::chrono::steady_clock::time_point started,
                                        const protocol::TaskStartedEvent& base, HeadlessAgentProgressTracker& tracker,
                                        const protocol::ReceivedMessage& message) const {
  if (!taskProgress_) return;
  // The tracker's lock and the state lock are never held together.
  const auto seen = tracker.observe(message);
  if (!seen.Changed || !isActiveHeadlessAgentRun(taskID, runID)) return;
  const int64_t elapsed = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  taskProgress_(
      platform::Context::Background(),
      protocol::TaskProgressEvent{
          .Additional = base.Additional,
          .AgentID = base.AgentID,
          .AgentType = base.AgentType,
          .ChildSessionID = base.ChildSessionID,
          .Description = base.Description,
          .LastToolName = seen.LastToolName,
          .ParentTaskID = base.ParentTaskID,
          .Summary = seen.Summary,
          .TaskID = std::string(taskID),
          .TaskType = base.TaskType,
          .ToolUseID = base.ToolUseID,
          .Usage = jsonvalue::Object{{"duration_ms", platform::SaturatingAdd(elapsed, tracker.initialDurationMS())},
                                     {"total_tokens", seen.Tokens},
                                     {"tool_uses", seen.ToolUses}}});
}

// ---- the conversation

bool Agents::isActiveHeadlessAgentRun(std::string_view taskID, std::string_view runID) const {
  auto tasks = tasks_.lock();
  auto it = tasks->Tasks.find(taskID);
  return it != tasks->Tasks.end() && it->second.activeRunID() == runID;
}

void Agents::recordHeadlessAgentMessage(std::string_view taskID, std::string_view runID,
                                         const protocol::ReceivedMessage& message) {
  if (message.Raw.empty()) return;
  const jsonvalue::Object raw = jsonvalue::CloneMapPreserveTypedSlices(message.Raw);
  auto tasks = tasks_.lock();
  auto it = tasks->Tasks.find(taskID);
  if (it == tasks->Tasks.end() || it->second.activeRunID() != runID) return;
  jsonvalue::Object& stored = it->second.editStoredForm();
  jsonvalue::List messages = agentTaskList(stored.Get("messages"));
  messages.Append(raw);
  stored.Set("messages", std::move(messages));
}

void Agents::bindHeadlessAgentThread(std::string_view taskID, std::string_view runID, std::string_view sessionID,
                                      std::string_view transcriptPath) {
  const std::string session = platform::TrimSpace(sessionID);
  const std::string transcript = platform::TrimSpace(transcriptPath);
  if (session.empty() && transcript.empty()) return;
  std::optional<jsonvalue::Object> changed;
  {
    auto tasks = tasks_.lock();
    auto it = tasks->Tasks.find(taskID);
    if (it == tasks->Tasks.end() || it->second.activeRunID() != runID) return;
    jsonvalue::Object& stored = it->second.editStoredForm();
    bool any = false;
    if (!session.empty() && session != eventTrimmed(stored.Get("child_session_id"))) {
      stored.Set("child_session_id", session);
      any = true;
    }
    if (!transcript.empty() && transcript != eventTrimmed(stored.Get("transcript_path"))) {
      stored.Set("transcript_path", transcript);
      any = true;
    }
    if (any) changed = it->second.ToMap();
  }
  if (!changed) return;
  tasks_.persist(taskID, *changed);
  tasks_.emitUpdated(platform::Context::Background(), taskID, jsonvalue::Object{{"status", kTaskStatusRunning}},
                  *changed);
}

jsonvalue::List Agents::headlessAgentMessages(std::string_view taskID, std::string_view runID) const {
  auto tasks = tasks_.lock();
  auto it = tasks->Tasks.find(taskID);
  if (it == tasks->Tasks.end() || it->second.activeRunID() != runID) return jsonvalue::List::New();
  return jsonvalue::CloneAnySlicePreserveTypedSlices(agentTaskList(it->second.storedForm().Get("messages")));
}

jsonvalue::List agentTaskList(const jsonvalue::Value& value) {
  if (auto list = jsonvalue::AnySlice(value)) return *list;
  return jsonvalue::List::New();
}

jsonvalue::Object headlessAgentPromptMessage(const jsonvalue::Object& record, std::string_view text) {
  return jsonvalue::Object{{"type", "user"},
                           {"session_id", childSessionID(record)},
                           {"message", jsonvalue::Object{{"role", "user"}, {"content", text}}}};
}

void appendHeadlessAgentPromptMessage(jsonvalue::Object& record, std::string_view text) {
  jsonvalue::List messages = jsonvalue::CloneAnySlicePreserveTypedSlices(agentTaskList(record.Get("messages")));
  messages.Append(headlessAgentPromptMessage(record, text));
  record.Set("messages", std::move(messages));
}

void seedHeadlessAgentTaskMessages(jsonvalue::Object& record) {
  if (!agentTaskList(record.Get("messages")).empty()) return;
  const std::string prompt = jsonvalue::StringValueLenient(record.Get("prompt"));
  if (platform::IsBlank(prompt)) return;
  jsonvalue::List messages = jsonvalue::List::New();
  messages.Append(headlessAgentPromptMessage(record, prompt));
  record.Set("messages", std::move(messages));
}

jsonvalue::List headlessAgentResumeMessages(const jsonvalue::Object& record) {
  return jsonvalue::CloneAnySlicePreserveTypedSlices(agentTaskList(record.Get("messages")));
}

jsonvalue::List carriedAgentRunnerMessages(const jsonvalue::Object& record, const jsonvalue::List& messages) {
  jsonvalue::List initial = agentTaskList(record.Get("initial_messages"));
  if (messages.empty()) return initial;
  return mergeAgentTaskMessages(jsonvalue::CloneAnySlicePreserveTypedSlices(initial), messages);
}

std::string agentTaskMessageKey(const jsonvalue::Value& message) {
  jsonvalue::Object object = jsonvalue::MapValue(message);
  if (eventTrimmed(object.Get("type")) == "user") {
    const jsonvalue::Object envelope = jsonvalue::MapValue(object.Get("message"));
    if (std::string role = eventTrimmed(envelope.Get("role")); !role.empty()) {
      return canonicalJSON(jsonvalue::Value(
          jsonvalue::Object{{"type", "user"}, {"role", role}, {"content", jsonvalue::CloneValue(envelope.Get("content"))}}));
    }
  }
  return canonicalJSON(message);
}

jsonvalue::List mergeAgentTaskMessages(const jsonvalue::List& base, const jsonvalue::List& extra) {
  jsonvalue::List out = jsonvalue::CloneAnySlicePreserveTypedSlices(base);
  std::map<std::string, int64_t, std::less<>> counts;
  for (const jsonvalue::Value& m : base) {
    if (std::string key = agentTaskMessageKey(m); !key.empty()) ++counts[key];
  }
  for (const jsonvalue::Value& m : extra) {
    const std::string key = agentTaskMessageKey(m);
    if (!key.empty()) {
      auto it = counts.find(key);
      if (it != counts.end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    out.Append(jsonvalue::CloneValuePreserveTypedSlices(m));
  }
  return out;
}

// ---- the queue

std::optional<jsonvalue::Object> nextPendingAgentMessage(jsonvalue::Object& stored) {
  for (;;) {
    if (agentTaskAlreadyStopped(stored)) return std::nullopt;
    jsonvalue::List pending = agentTaskList(stored.Get("pending_messages"));
    if (pending.empty()) return std::nullopt;
    const std::string text = platform::TrimSpace(jsonvalue::StringValueLenient(pending.At(0)));
    jsonvalue::List rest = jsonvalue::List::New(pending.size() - 1);
    for (size_t i = 1; i < pending.size(); ++i) rest.Append(jsonvalue::CloneValue(pending.At(i)));
    stored.Set("pending_messages", std::move(rest));
    if (text.empty()) continue;
    appendHeadlessAgentPromptMessage(stored, text);
    jsonvalue::Object continuation = jsonvalue::CloneMap(stored);
    continuation.Set("prompt", text);
    continuation.Set("run_in_background", true);
    return continuation;
  }
}

std::optional<jsonvalue::Object> Agents::nextPendingAgentMessageTask(std::string_view taskID, std::string_view runID) {
  return nextPendingAgentMessageTaskLocked(*tasks_.lock(), taskID, runID);
}

std::optional<jsonvalue::Object> Agents::nextPendingAgentMessageTaskLocked(TaskState& tasks,
                                                                            std::string_view taskID,
                                                                            std::string_view runID) {
  auto it = tasks.Tasks.find(taskID);
  // A run that was replaced takes nothing from the queue of the new one.
  if (it == tasks.Tasks.end() || it->second.activeRunID() != runID) return std::nullopt;
  return nextPendingAgentMessage(it->second.editStoredForm());
}

bool shouldWakeHeadlessAgentTask(const jsonvalue::Object& record) {
  return eventTrimmed(record.Get("type")) == kTaskTypeLocalAgent && eventTrimmed(record.Get("status")) != "deleted" &&
         !agentTaskList(record.Get("pending_messages")).empty();
}

std::optional<jsonvalue::Object> prepareHeadlessAgentWakeTask(const jsonvalue::Object& record) {
  jsonvalue::Object out = jsonvalue::CloneMap(record);
  const jsonvalue::List resume = headlessAgentResumeMessages(out);
  const jsonvalue::List pending = agentTaskList(out.Get("pending_messages"));
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string text = platform::TrimSpace(jsonvalue::StringValueLenient(pending.At(i)));
    if (text.empty()) continue;
    jsonvalue::List rest = jsonvalue::List::New();
    for (size_t k = i + 1; k < pending.size(); ++k) rest.Append(jsonvalue::CloneValue(pending.At(k)));
    out.Set("pending_messages", std::move(rest));
    out.Set("prompt", text);
    out.Set("initial_messages", resume);
    appendHeadlessAgentPromptMessage(out, text);
    out.Set("status", kTaskStatusRunning);
    out.Set("is_backgrounded", true);
    out.Set("notified", false);
    out.Set("run_in_background", true);
    out.Erase("end_time");
    out.Erase("error");
    return out;
  }
  return std::nullopt;
}

}  // namespace quarn::executor
