// Diagnostics of the runtime core: the start and end of every query, and one
// diagnostic per emitted system message of the kinds the host watches.

#include <chrono>

#include "agent/runtime/diagnostics.h"
#include "observability/diagnostics.h"
#include "observability/execution.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

// Turns query boundaries and system messages into flat attribute objects and hands them to the
// configured handler. One entry point sends a start event and returns a closure that sends the
// matching end event later; the other looks at a system message, takes the first typed body it
// offers and emits for that one. Both end in the same emit call, which asks for the handler anew
// and adds the execution attributes of the context. The helpers ahead of them only build
// attributes and keep no state, and fixed key lists decide which usage and compaction fields are
// copied.
inline constexpr std::string_view kComponentQuery = "runtime.query";
inline constexpr std::string_view kComponentCompact = "runtime.compact";
inline constexpr std::string_view kComponentAgent = "runtime.agent";
inline constexpr std::string_view kComponentMemory = "runtime.memory";
inline constexpr std::string_view kComponentHook = "runtime.hook";

// Works as an allow list for usageAttribute: a usage object with "input_tokens" 12 and some
// unlisted key comes out with "input_tokens" 12 alone.
constexpr std::string_view kUsageKeys[] = {
    "input_tokens",           "output_tokens",          "cache_creation_input_tokens",
    "cache_read_input_tokens", "cache_deleted_input_tokens", "reasoning_tokens",
    "total_tokens"};

// One list serves the compact, microcompact and snip boundaries, so a given message may carry only
// some of these keys. A new metadata field stays out of the diagnostics until its key is added
// here.
constexpr std::string_view kCompactMetadataKeys[] = {
    "trigger",      "model",         "preTokens",    "messagesSummarized",
    "turnsSincePreviousCompact", "autoCompactThreshold", "querySource", "reason",
    "strategy",     "tokensBefore",  "tokensAfter",  "messagesBefore", "messagesAfter"};

// Gives null, not an empty object, when none of the listed keys is there, so a handler can tell
// "no usage" from usage that was reported.
jsonvalue::Value usageAttribute(const jsonvalue::Object& usage) {
  jsonvalue::Object out = jsonvalue::Object::New();
  bool any = false;
  for (std::string_view key : kUsageKeys) {
    if (const jsonvalue::Value* v = usage.Find(key)) {
      out.Set(key, *v);
      // Tracks that a key was found, not what it holds; a usage object whose one listed key is 0
      // still yields an object.
      any = true;
    }
  }
  if (!any) return nullptr;
  return out;
}

// A string passes through unquoted, while any other present value is sent as its JSON text, so the
// number 3 becomes "3". An absent reason and one that cannot be encoded both end as empty text.
std::string stopReasonText(const jsonvalue::Value& reason) {
  if (reason.IsAbsent()) return {};
  if (reason.IsString()) return std::string(reason.AsString());
  auto encoded = jsonvalue::Encode(reason);
  return encoded ? *encoded : std::string();
}

// Keeps "not known" apart from zero: a hook that exited with 0 reports 0, and one without an exit
// code reports null.
jsonvalue::Value optionalInt(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

jsonvalue::Object withCompactMetadata(const jsonvalue::Object& metadata, std::string_view sessionID,
                                      std::string_view boundaryID) {
  jsonvalue::Object out = jsonvalue::Object::New();
  for (std::string_view key : kCompactMetadataKeys) {
    if (const jsonvalue::Value* v = metadata.Find(key)) out.Set(key, *v);
  }
  // The two ids are not in the key list, so they cannot overwrite a copied field. They are set
  // even when the metadata had none of the listed keys.
  out.Set("runtime_session_id", sessionID);
  out.Set("boundary_id", boundaryID);
  return out;
}

// The eleven task attributes.
jsonvalue::Object taskAttributes(std::string_view sessionID, std::string_view taskID,
                                 std::string_view toolUseID, std::string_view agentID,
                                 std::string_view agentType, std::string_view childSessionID,
                                 std::string_view parentTaskID, std::string_view taskType,
                                 std::string_view status, const protocol::TaskUsage& usage) {
  // Sets each key even when its text is empty, so the task events built here share one shape and a
  // handler need not test for missing keys.
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("runtime_session_id", sessionID);
  out.Set("task_id", taskID);
  out.Set("tool_use_id", toolUseID);
  out.Set("agent_id", agentID);
  out.Set("agent_type", agentType);
  out.Set("child_session_id", childSessionID);
  out.Set("parent_task_id", parentTaskID);
  out.Set("task_type", taskType);
  out.Set("status", status);
  out.Set("total_tokens", usage.TotalTokens);
  out.Set("tool_uses", usage.ToolUses);
  out.Set("duration_ms", usage.DurationMS);
  return out;
}

}  // namespace

void Diagnostics::emitExecutionDiagnostic(const platform::Context& ctx, std::string_view component,
                                          std::string_view event,
                                          const jsonvalue::Object& attributes) const {
  // Asked for on each call and not stored, so a handler that is replaced between the start and the
  // end of a query receives the end event.
  observability::DiagnosticHandler handler = links_.Handler();
  observability::EmitDiagnostic(handler, component, event,
                                observability::WithExecutionAttributes(ctx, attributes, ""));
}

QueryDiagnosticFinish Diagnostics::beginQueryDiagnostic(const platform::Context& ctx,
                                                        const QueryConfig& query) const {
  // Decided once, at the start. If a handler is installed while the query runs, the finish
  // function still does nothing, so no end event appears without its start event.
  bool installed = static_cast<bool>(links_.Handler());
  if (!installed) return [](const loop::QueryResult&, const platform::Error*) {};
  // A steady clock keeps the duration right when the system time is changed during the query. The
  // cast to milliseconds later cuts off the rest, so 1.9 ms is reported as 1.
  auto started = std::chrono::steady_clock::now();
  std::string sessionID = platform::TrimSpace(query.SessionID);
  jsonvalue::Object start = jsonvalue::Object::New();
  start.Set("runtime_session_id", sessionID);
  // The model expected at the start; the end event takes the model from the result, so the two
  // events of one query may name different models.
  start.Set("model", platform::TrimSpace(links_.QueryModel()));
  start.Set("max_turns", query.MaxTurns);
  emitExecutionDiagnostic(ctx, kComponentQuery, "query_start", start);
  // Held weakly so that a finish function someone keeps does not prolong the owner's life.
  std::weak_ptr<const void> owner = links_.Lifetime();
  return [self = this, owner, ctx, sessionID, started](const loop::QueryResult& result,
                                                       const platform::Error* err) {
    // The strong reference lasts until the closure returns, which keeps the owner from ending in
    // the middle of the emit. The raw self pointer must not be used before this check; once the
    // owner is gone, the query gets no end event.
    auto alive = owner.lock();
    if (!alive) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    jsonvalue::Object end = jsonvalue::Object::New();
    end.Set("runtime_session_id", sessionID);
    end.Set("model", platform::TrimSpace(result.Model));
    end.Set("duration_ms", static_cast<int64_t>(elapsed.count()));
    end.Set("num_turns", result.NumTurns);
    end.Set("stop_reason", stopReasonText(result.StopReason));
    end.Set("is_error", result.IsError);
    end.Set("suppress_result", result.Stopped);
    end.Set("total_cost_usd", result.TotalCostUSD);
    end.Set("usage", usageAttribute(result.Usage));
    // Either sign of failure selects "query_error". The is_error attribute follows the result
    // alone, so a query that returned an error beside an unflagged result sends "query_error" with
    // is_error false.
    bool failed = err != nullptr || result.IsError;
    self->emitExecutionDiagnostic(ctx, kComponentQuery, failed ? "query_error" : "query_complete",
                                  end);
  };
}

// The branches are tried in order and the first body that matches ends the method, so a new kind
// needs its own returning branch. A message that matches none is passed over silently.
void Diagnostics::observeDiagnosticMessage(const platform::Context& ctx,
                                           const protocol::ReceivedMessage& message) const {
  if (message.Type != "system") return;
  const protocol::SystemMessage* sys = message.System();
  if (sys == nullptr) return;
  const std::string& sid = message.SessionID;
  // Returns void, which lets each branch send its diagnostic and leave the method in one return
  // statement.
  auto emit = [&](std::string_view component, std::string_view event, jsonvalue::Object attrs) {
    emitExecutionDiagnostic(ctx, component, event, attrs);
  };
  if (const auto* status = sys->Status()) {
    // Any other status ends the method here and does not go on to the later branches.
    if (platform::TrimSpace(status->Status) != "compacting") return;
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    return emit(kComponentCompact, "compact_start", std::move(a));
  }
  if (const auto* b = sys->CompactBoundary()) {
    return emit(kComponentCompact, "compact_boundary",
                withCompactMetadata(b->CompactMetadata, sid, b->UUID));
  }
  if (const auto* b = sys->Microcompact()) {
    jsonvalue::Object a = withCompactMetadata(b->MicrocompactMetadata, sid, b->UUID);
    // The level is a field of the message and not of its metadata, so the key list cannot bring it
    // in.
    a.Set("level", b->Level);
    return emit(kComponentCompact, "microcompact_boundary", std::move(a));
  }
  if (const auto* b = sys->SnipBoundary()) {
    return emit(kComponentCompact, "snip_boundary",
                withCompactMetadata(b->SnipMetadata, sid, b->UUID));
  }
  if (const auto* c = sys->ContextCollapse()) {
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("boundary_id", c->UUID);
    // Only the number of commits is sent, not their contents.
    a.Set("commit_count", static_cast<int64_t>(c->Commits.size()));
    return emit(kComponentCompact, "context_collapse", std::move(a));
  }
  if (const auto* t = sys->TaskStarted()) {
    // The empty status and default usage fill the places a start message has no values for, which
    // keeps the attribute set equal to that of the later task events.
    return emit(kComponentAgent, "task_started",
                taskAttributes(sid, t->TaskID, t->ToolUseID, t->AgentID, t->AgentType,
                               t->ChildSessionID, t->ParentTaskID, t->TaskType, "",
                               protocol::TaskUsage{}));
  }
  if (const auto* t = sys->TaskProgress()) {
    jsonvalue::Object a =
        taskAttributes(sid, t->TaskID, t->ToolUseID, t->AgentID, t->AgentType, t->ChildSessionID,
                       t->ParentTaskID, t->TaskType, "running", t->Usage);
    // Added on top of the shared task attributes, so among the task events only progress carries
    // it.
    a.Set("last_tool_name", t->LastToolName);
    return emit(kComponentAgent, "task_progress", std::move(a));
  }
  if (const auto* t = sys->TaskNotification()) {
    // The task type is passed as empty text here; a handler that needs it can match the task_id
    // with the "task_started" event.
    return emit(kComponentAgent, "task_notification",
                taskAttributes(sid, t->TaskID, t->ToolUseID, t->AgentID, t->AgentType,
                               t->ChildSessionID, t->ParentTaskID, "", t->Status, t->Usage));
  }
  if (const auto* t = sys->TaskUpdated()) {
    std::string status;
    // A non-blank status string at the top of the data wins over the one in the patch. With "  "
    // at the top and "completed" in the patch, "completed" is sent; with both blank, the status is
    // empty.
    if (const jsonvalue::Value* top = sys->Data.Find("status"); top && top->IsString()) {
      status = platform::TrimSpace(top->AsString());
    }
    if (status.empty()) status = platform::TrimSpace(t->Patch.Status);
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("task_id", t->TaskID);
    a.Set("status", status);
    a.Set("is_backgrounded", t->Patch.IsBackgrounded);
    a.Set("total_paused_ms", t->Patch.TotalPausedMS);
    return emit(kComponentAgent, "task_updated", std::move(a));
  }
  if (const auto* m = sys->MemorySaved()) {
    jsonvalue::List names = jsonvalue::List::New(m->WrittenPaths.size());
    // Sends the last path element only, so "notes/a.md" is listed as "a.md". Equal names from
    // different directories are both kept, so the list is as long as written_count.
    for (const std::string& path : m->WrittenPaths) names.Append(platform::Base(path));
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("verb", m->Verb);
    a.Set("written_count", static_cast<int64_t>(m->WrittenPaths.size()));
    a.Set("written_files", std::move(names));
    return emit(kComponentMemory, "memory_saved", std::move(a));
  }
  if (const auto* p = sys->PostTurnSummary()) {
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("summarizes_uuid", p->SummarizesUUID);
    a.Set("status_category", p->StatusCategory);
    a.Set("is_noteworthy", p->IsNoteworthy);
    return emit(kComponentMemory, "post_turn_summary", std::move(a));
  }
  if (const auto* h = sys->HookStarted()) {
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("hook_id", h->HookID);
    a.Set("hook_name", h->HookName);
    a.Set("hook_event", h->HookEvent);
    return emit(kComponentHook, "hook_started", std::move(a));
  }
  if (const auto* h = sys->HookResponse()) {
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("hook_id", h->HookID);
    a.Set("hook_name", h->HookName);
    a.Set("hook_event", h->HookEvent);
    a.Set("outcome", h->Outcome);
    // Null when the hook gave no exit code, so a handler must not read a missing code as success.
    a.Set("exit_code", optionalInt(h->ExitCode));
    return emit(kComponentHook, "hook_response", std::move(a));
  }
  // The subtype is checked as well, so a message that merely offers a retry body under another
  // subtype sends nothing.
  if (const auto* r = sys->APIRetry(); r && sys->Subtype == protocol::kSystemAPIRetry) {
    jsonvalue::Object a = jsonvalue::Object::New();
    a.Set("runtime_session_id", sid);
    a.Set("attempt", r->Attempt);
    a.Set("max_retries", r->MaxRetries);
    a.Set("retry_delay_ms", r->RetryDelayMS);
    a.Set("error_status", optionalInt(r->ErrorStatus));
    return emit(kComponentQuery, "api_retry", std::move(a));
  }
}

}  // namespace quarn::runtime
