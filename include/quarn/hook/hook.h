#pragma once

// The public hook vocabulary: event names, in-process callbacks with their
// matcher, the input a callback receives and the output it returns.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::platform {
class Context;
}

namespace quarn::hook {

using Event = std::string;

inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kPermissionDenied = "PermissionDenied";
inline constexpr std::string_view kCwdChanged = "CwdChanged";
inline constexpr std::string_view kFileChanged = "FileChanged";
inline constexpr std::string_view kSubagentStart = "SubagentStart";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kTaskCreated = "TaskCreated";
inline constexpr std::string_view kTaskCompleted = "TaskCompleted";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSetup = "Setup";
inline constexpr std::string_view kInstructionsLoaded = "InstructionsLoaded";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kStopFailure = "StopFailure";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";
inline constexpr std::string_view kPostCompact = "PostCompact";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kConfigChange = "ConfigChange";
inline constexpr std::string_view kElicitation = "Elicitation";
inline constexpr std::string_view kElicitationResult = "ElicitationResult";

// Every event name, in the order above.
std::span<const std::string_view> AllEvents();
bool IsEvent(std::string_view name);  // exact spelling

// The event payload as a record; each field is read from the key in its comment.
struct Input {
  Event EventName;                   // "hook_event_name"
  std::string SessionID;             // "session_id"
  std::string TranscriptPath;        // "transcript_path"
  std::string CWD;                   // "cwd"
  std::string PermissionMode;        // "permission_mode"
  std::string AgentID;               // "agent_id"
  std::string AgentType;             // "agent_type"
  std::string ToolName;              // "tool_name"
  jsonvalue::Value ToolInput;        // "tool_input"
  jsonvalue::Value ToolResponse;     // "tool_response"
  std::string ToolUseID;             // "tool_use_id"
  std::string Error;                 // "error"
  std::string ErrorDetails;          // "error_details"
  bool IsInterrupt = false;          // "is_interrupt"
  std::string Reason;                // "reason"
  std::string Message;               // "message"
  std::string Title;                 // "title"
  std::string NotificationType;      // "notification_type"
  std::string Prompt;                // "prompt"
  std::string Source;                // "source"
  std::string Model;                 // "model"
  std::string Trigger;               // "trigger"
  std::optional<bool> StopHookActive;  // "stop_hook_active"
  std::string LastAssistantMessage;  // "last_assistant_message"
  std::string AgentTranscriptPath;   // "agent_transcript_path"
  jsonvalue::Value CustomInstructions;  // "custom_instructions"
  std::string CompactSummary;        // "compact_summary"
  std::string TaskID;                // "task_id"
  std::string TaskSubject;           // "task_subject"
  std::string TaskDescription;       // "task_description"
  std::string MCPServerName;         // "mcp_server_name"
  std::string Mode;                  // "mode"
  std::string URL;                   // "url"
  std::string ElicitationID;         // "elicitation_id"
  jsonvalue::Object RequestedSchema;  // "requested_schema"
  std::string Action;                // "action"
  jsonvalue::Object Content;         // "content"
  std::string FilePath;              // "file_path"
  std::string MemoryType;            // "memory_type"
  std::string LoadReason;            // "load_reason"
  std::vector<std::string> Globs;    // "globs"
  std::string TriggerFilePath;       // "trigger_file_path"
  std::string ParentFilePath;        // "parent_file_path"
  std::string Name;                  // "name"
  std::string WorktreePath;          // "worktree_path"
  std::string OldCWD;                // "old_cwd"
  std::string NewCWD;                // "new_cwd"
  std::string FileEvent;             // "event"
  jsonvalue::Object Data;            // "data": the whole input object
};

// The event-specific part of an output.
struct SpecificOutput {
  Event HookEventName;                  // "hookEventName"
  std::string PermissionDecision;       // "permissionDecision", a behaviour
  std::string PermissionDecisionReason;  // "permissionDecisionReason"
  jsonvalue::Object UpdatedInput;       // "updatedInput"
  std::string AdditionalContext;        // "additionalContext"
  std::string InitialUserMessage;       // "initialUserMessage"
  std::vector<std::string> WatchPaths;  // "watchPaths"
  jsonvalue::Value UpdatedMCPToolOutput;  // "updatedMCPToolOutput"
  std::optional<bool> Retry;            // "retry"
  std::optional<permission::Decision> PermissionRequestDecision;  // "decision"
  std::string Action;                   // "action"
  jsonvalue::Object Content;            // "content"
  std::string WorktreePath;             // "worktreePath"
  jsonvalue::Object Extra;              // further keys, kept
};

// The output key carrying AppliedControlRequestID.
inline constexpr std::string_view kAppliedControlRequestIDKey = "__quarn_control_request_id";

// What a hook answers.
struct Output {
  std::optional<bool> Async;
  platform::Duration AsyncTimeout;
  std::optional<bool> Continue;
  std::optional<bool> SuppressOutput;
  std::string StopReason;
  std::string Decision;  // top-level: "approve" or "block"
  std::string SystemMessage;
  std::string Reason;
  std::optional<hook::SpecificOutput> SpecificOutput;
  jsonvalue::Object RawSpecificOutput;  // preferred over SpecificOutput when not empty
  std::string AppliedControlRequestID;
};

// The context carries cancellation; the tool use id is empty for events that
// are not about a tool use.
using Callback = std::function<platform::Result<Output>(const platform::Context&, const Input&,
                                                        const std::string& toolUseID)>;

// A group of callbacks registered for one event.
struct Matcher {
  std::string Pattern;  // which occurrences of the event the group applies to
  std::vector<Callback> Hooks;
  platform::Duration Timeout;
};

// Reads every key of Input's table from |object|; absent gives an empty Input.
Input NewInput(const jsonvalue::Object& object);

// The input's own JSON form: every key left out when empty, false or absent.
jsonvalue::Object ToMap(const Input& input);
jsonvalue::Object ToMap(const SpecificOutput& output);
jsonvalue::Object ToMap(const Output& output);

}  // namespace quarn::hook
