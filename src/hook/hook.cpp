/*
 * Converts hook payloads between JSON objects and typed records, and holds the table of known
 * event names. NewInput reads an object into an Input, and the ToMap overloads write inputs,
 * outputs and event-specific outputs into new objects. Reading is lenient: a text field of the
 * wrong kind becomes empty rather than an error. The functions share no state beyond the constant
 * table and need no order of calls. The field lists of NewInput and ToMap for Input mirror each
 * other, so a new field has to be added to both to survive a round trip.
 */
#include "quarn/hook/hook.h"

#include <algorithm>
#include <array>

#include "protocol/lenient/readers.h"
#include "protocol/structdecode/record_map.h"

namespace quarn::hook {

using jsonvalue::Object;
using jsonvalue::Value;
using structdecode::PutBool;
using structdecode::PutObject;
using structdecode::PutOptBool;
using structdecode::PutString;
using structdecode::PutStrings;

namespace {

// The size is written out, so adding an event means raising 24 as well. A size larger than the
// list would leave empty names at the end, and IsEvent("") would then be true.
constexpr std::array<std::string_view, 24> kEvents = {
    kPreToolUse,       kPostToolUse,   kPostToolUseFailure, kPermissionRequest, kPermissionDenied,
    kCwdChanged,       kFileChanged,   kSubagentStart,      kSubagentStop,      kTaskCreated,
    kTaskCompleted,    kSessionStart,  kSetup,              kInstructionsLoaded, kUserPromptSubmit,
    kStop,             kStopFailure,   kNotification,       kPreCompact,        kPostCompact,
    kSessionEnd,       kConfigChange,  kElicitation,        kElicitationResult,
};

// Text fields take strings (and values with a text form of their own) only;
// a number or any other kind leaves the field empty.
std::string Text(const Object& m, std::string_view key) {
  const Value& v = m.Get(key);
  if (v.IsString()) return std::string(v.AsString());
  if (v.IsRecord()) return jsonvalue::StringValue(v);
  return std::string();
}

// Keeps the order but may return fewer items than it was given: numbers and other kinds are
// skipped, and so are items whose text is empty. ["a", 3, ""] gives just "a".
std::vector<std::string> Texts(const Value& v) {
  std::vector<std::string> out;
  for (const Value& item : jsonvalue::SliceValue(v).Items()) {
    if (!item.IsString() && !item.IsRecord()) continue;
    std::string s = jsonvalue::StringValue(item);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// An absent value writes no key at all, so an optional field does not turn into an explicit null
// in the output.
void PutAny(Object& m, std::string_view key, const Value& v) {
  if (v.IsPresent()) m.Set(key, jsonvalue::CloneValuePreserveTypedSlices(v));
}

// An empty object is treated like an absent one, so an input that carried an explicit empty object
// loses that key when written back.
void PutObjectTyped(Object& m, std::string_view key, const Object& o) {
  if (!o.empty()) m.Set(key, Value(jsonvalue::CloneMapPreserveTypedSlices(o)));
}

}  // namespace

// The span refers to the static table, so it stays valid for the whole program and the caller owns
// nothing.
std::span<const std::string_view> AllEvents() { return kEvents; }

// The match is exact, so a name that differs in case or has outer spaces is not an event.
bool IsEvent(std::string_view name) {
  return std::find(kEvents.begin(), kEvents.end(), name) != kEvents.end();
}

// A null object gives a default Input. The event name is taken as it comes, without a check
// against the table; a caller that needs a known event has to ask IsEvent.
Input NewInput(const Object& m) {
  Input in;
  if (m.IsNull()) return in;
  in.EventName = Text(m, "hook_event_name");
  in.SessionID = Text(m, "session_id");
  in.TranscriptPath = Text(m, "transcript_path");
  in.CWD = Text(m, "cwd");
  in.PermissionMode = Text(m, "permission_mode");
  in.AgentID = Text(m, "agent_id");
  in.AgentType = Text(m, "agent_type");
  in.ToolName = Text(m, "tool_name");
  // Tool input and response may be of any JSON kind, so they are cloned as values instead of going
  // through Text, which would empty everything but strings and records.
  in.ToolInput = jsonvalue::CloneValuePreserveTypedSlices(m.Get("tool_input"));
  in.ToolResponse = jsonvalue::CloneValuePreserveTypedSlices(m.Get("tool_response"));
  in.ToolUseID = Text(m, "tool_use_id");
  in.Error = Text(m, "error");
  in.ErrorDetails = Text(m, "error_details");
  in.IsInterrupt = lenient::MessageBool(m.Get("is_interrupt"));
  in.Reason = Text(m, "reason");
  in.Message = Text(m, "message");
  in.Title = Text(m, "title");
  in.NotificationType = Text(m, "notification_type");
  in.Prompt = Text(m, "prompt");
  in.Source = Text(m, "source");
  in.Model = Text(m, "model");
  in.Trigger = Text(m, "trigger");
  // Assigned only when the key is present, so the optional keeps "not sent" apart from false.
  // is_interrupt above makes no such distinction and is converted either way.
  if (const Value& v = m.Get("stop_hook_active"); v.IsPresent()) in.StopHookActive = lenient::MessageBool(v);
  in.LastAssistantMessage = Text(m, "last_assistant_message");
  in.AgentTranscriptPath = Text(m, "agent_transcript_path");
  in.CustomInstructions = jsonvalue::CloneValuePreserveTypedSlices(m.Get("custom_instructions"));
  in.CompactSummary = Text(m, "compact_summary");
  in.TaskID = Text(m, "task_id");
  in.TaskSubject = Text(m, "task_subject");
  in.TaskDescription = Text(m, "task_description");
  in.MCPServerName = Text(m, "mcp_server_name");
  in.Mode = Text(m, "mode");
  in.URL = Text(m, "url");
  in.ElicitationID = Text(m, "elicitation_id");
  in.RequestedSchema = jsonvalue::CloneMapValue(m.Get("requested_schema"));
  in.Action = Text(m, "action");
  in.Content = jsonvalue::CloneMapValue(m.Get("content"));
  in.FilePath = Text(m, "file_path");
  in.MemoryType = Text(m, "memory_type");
  in.LoadReason = Text(m, "load_reason");
  in.Globs = Texts(m.Get("globs"));
  in.TriggerFilePath = Text(m, "trigger_file_path");
  in.ParentFilePath = Text(m, "parent_file_path");
  in.Name = Text(m, "name");
  in.WorktreePath = Text(m, "worktree_path");
  in.OldCWD = Text(m, "old_cwd");
  in.NewCWD = Text(m, "new_cwd");
  // The "event" key describes the file change; the name of the hook event itself comes from
  // "hook_event_name".
  in.FileEvent = Text(m, "event");
  // Holds a clone of the whole object, so keys with no field of their own are still available to
  // the caller.
  in.Data = jsonvalue::CloneMapPreserveTypedSlices(m);
  return in;
}

Object ToMap(const Input& in) {
  Object m = Object::New(16);
  PutString(m, "hook_event_name", in.EventName);
  PutString(m, "session_id", in.SessionID);
  PutString(m, "transcript_path", in.TranscriptPath);
  PutString(m, "cwd", in.CWD);
  PutString(m, "permission_mode", in.PermissionMode);
  PutString(m, "agent_id", in.AgentID);
  PutString(m, "agent_type", in.AgentType);
  PutString(m, "tool_name", in.ToolName);
  PutAny(m, "tool_input", in.ToolInput);
  PutAny(m, "tool_response", in.ToolResponse);
  PutString(m, "tool_use_id", in.ToolUseID);
  PutString(m, "error", in.Error);
  PutString(m, "error_details", in.ErrorDetails);
  PutBool(m, "is_interrupt", in.IsInterrupt);
  PutString(m, "reason", in.Reason);
  PutString(m, "message", in.Message);
  PutString(m, "title", in.Title);
  PutString(m, "notification_type", in.NotificationType);
  PutString(m, "prompt", in.Prompt);
  PutString(m, "source", in.Source);
  PutString(m, "model", in.Model);
  PutString(m, "trigger", in.Trigger);
  PutOptBool(m, "stop_hook_active", in.StopHookActive);
  PutString(m, "last_assistant_message", in.LastAssistantMessage);
  PutString(m, "agent_transcript_path", in.AgentTranscriptPath);
  PutAny(m, "custom_instructions", in.CustomInstructions);
  PutString(m, "compact_summary", in.CompactSummary);
  PutString(m, "task_id", in.TaskID);
  PutString(m, "task_subject", in.TaskSubject);
  PutString(m, "task_description", in.TaskDescription);
  PutString(m, "mcp_server_name", in.MCPServerName);
  PutString(m, "mode", in.Mode);
  PutString(m, "url", in.URL);
  PutString(m, "elicitation_id", in.ElicitationID);
  PutObjectTyped(m, "requested_schema", in.RequestedSchema);
  PutString(m, "action", in.Action);
  PutObjectTyped(m, "content", in.Content);
  PutString(m, "file_path", in.FilePath);
  PutString(m, "memory_type", in.MemoryType);
  PutString(m, "load_reason", in.LoadReason);
  PutStrings(m, "globs", in.Globs);
  PutString(m, "trigger_file_path", in.TriggerFilePath);
  PutString(m, "parent_file_path", in.ParentFilePath);
  PutString(m, "name", in.Name);
  PutString(m, "worktree_path", in.WorktreePath);
  PutString(m, "old_cwd", in.OldCWD);
  PutString(m, "new_cwd", in.NewCWD);
  PutString(m, "event", in.FileEvent);
  // The original object goes under "data" and is not merged into the top level, so keys without a
  // typed field appear only there. NewInput does not read "data" back into Data: it fills Data
  // from the entire object it receives, which nests the earlier copy one level deeper.
  PutObjectTyped(m, "data", in.Data);
  return m;
}

Object ToMap(const SpecificOutput& s) {
  // Extra goes in first so that typed fields written after it replace entries with the same key;
  // in the reverse order Extra would override them. Working on a clone leaves |s| unchanged.
  Object m = s.Extra.IsPresent() ? jsonvalue::CloneMapPreserveTypedSlices(s.Extra) : Object::New(8);
  PutString(m, "hookEventName", s.HookEventName);
  PutString(m, "permissionDecision", s.PermissionDecision);
  PutString(m, "permissionDecisionReason", s.PermissionDecisionReason);
  PutObjectTyped(m, "updatedInput", s.UpdatedInput);
  PutString(m, "additionalContext", s.AdditionalContext);
  PutString(m, "initialUserMessage", s.InitialUserMessage);
  PutStrings(m, "watchPaths", s.WatchPaths);
  PutAny(m, "updatedMCPToolOutput", s.UpdatedMCPToolOutput);
  PutOptBool(m, "retry", s.Retry);
  // The decision is a structured record with its own conversion, and the key is written only when
  // a decision was made.
  if (s.PermissionRequestDecision) m.Set("decision", Value(permission::ToMap(*s.PermissionRequestDecision)));
  PutString(m, "action", s.Action);
  PutObjectTyped(m, "content", s.Content);
  PutString(m, "worktreePath", s.WorktreePath);
  return m;
}

Object ToMap(const Output& o) {
  Object m = Object::New(10);
  // The test is whether Async was set, not whether it is true, so an explicit false is written
  // too. The timeout sits inside this block, so without Async it is left out even when positive.
  // It is written in whole milliseconds: 1.5 seconds becomes 1500.
  if (o.Async) {
    m.Set("async", Value(*o.Async));
    if (o.AsyncTimeout > platform::Duration()) {
      m.Set("asyncTimeout", Value(static_cast<long long>(o.AsyncTimeout.Milliseconds())));
    }
  }
  PutOptBool(m, "continue", o.Continue);
  PutOptBool(m, "suppressOutput", o.SuppressOutput);
  PutString(m, "stopReason", o.StopReason);
  PutString(m, "decision", o.Decision);
  PutString(m, "systemMessage", o.SystemMessage);
  PutString(m, "reason", o.Reason);
  // A non-empty raw form wins and the typed one is then ignored, so a change made only to
  // SpecificOutput does not show in the result. With neither, the key is left out.
  if (!o.RawSpecificOutput.empty()) {
    m.Set("hookSpecificOutput", Value(o.RawSpecificOutput));
  } else if (o.SpecificOutput) {
    m.Set("hookSpecificOutput", Value(ToMap(*o.SpecificOutput)));
  }
  PutString(m, kAppliedControlRequestIDKey, o.AppliedControlRequestID);
  return m;
}

}  // namespace quarn::hook
