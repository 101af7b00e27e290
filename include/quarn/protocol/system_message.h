#pragma once

// Payloads of "system" messages, one record per subtype, and the task records
// that the top-level "task_*" message types share with them. Every payload
// is read from the keys of the message object itself; "additional" objects
// refer to that object (shared, not copied), so change them only after a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

inline constexpr std::string_view kSystemInit = "init";
inline constexpr std::string_view kSystemStatus = "status";
inline constexpr std::string_view kSystemAPIRetry = "api_retry";
inline constexpr std::string_view kSystemAPIError = "api_error";
inline constexpr std::string_view kSystemHookStarted = "hook_started";
inline constexpr std::string_view kSystemHookProgress = "hook_progress";
inline constexpr std::string_view kSystemHookResponse = "hook_response";
inline constexpr std::string_view kSystemHookResponseAck = "hook_response_ack";
inline constexpr std::string_view kSystemTaskStarted = "task_started";
inline constexpr std::string_view kSystemTaskProgress = "task_progress";
inline constexpr std::string_view kSystemTaskUpdated = "task_updated";
inline constexpr std::string_view kSystemTaskNotification = "task_notification";
inline constexpr std::string_view kSystemCompactBoundary = "compact_boundary";
inline constexpr std::string_view kSystemMicrocompactBoundary = "microcompact_boundary";
inline constexpr std::string_view kSystemSnipBoundary = "snip_boundary";
inline constexpr std::string_view kSystemContextCollapse = "context_collapse";
inline constexpr std::string_view kSystemMemorySaved = "memory_saved";
inline constexpr std::string_view kSystemInformational = "informational";
inline constexpr std::string_view kSystemFilesPersisted = "files_persisted";
inline constexpr std::string_view kSystemPostTurnSummary = "post_turn_summary";
inline constexpr std::string_view kSystemElicitationComplete = "elicitation_complete";
inline constexpr std::string_view kSystemLocalCommandOutput = "local_command_output";
inline constexpr std::string_view kSystemSessionStateChanged = "session_state_changed";

struct InitMCPServerStatus {
  std::string Name;
  std::string Status;
};

struct InitPlugin {
  std::string Name;
  std::string Path;
  std::string Source;
};

struct InitSystemMessage {
  std::vector<std::string> Agents;
  std::string APIKeySource;  // "api_key_source", else "apiKeySource"
  std::vector<std::string> Betas;
  std::string RuntimeVersion;     // "runtime_version", else "zudoza_zuzo_version"
  std::string RodavaZoreVersion;  // "zudoza_zuzo_version"
  std::string CWD;
  std::vector<std::string> Tools;
  std::vector<InitMCPServerStatus> MCPServers;
  std::string Model;
  std::string
      PermissionMode;  // a permission mode, not checked; "permission_mode", else "permissionMode"
  std::vector<std::string> SlashCommands;
  std::string OutputStyle;
  std::vector<std::string> Skills;
  std::vector<InitPlugin> Plugins;
  std::string FastModeState;
  jsonvalue::Object Additional;
};

struct StatusSystemMessage {
  std::string Status;
  std::string PermissionMode;
  jsonvalue::Object Additional;
};

struct InformationalSystemMessage {
  std::string Content;
  std::string Level;
  std::string ToolUseID;
  bool PreventContinuation = false;
  jsonvalue::Object Additional;
};

struct PostTurnSummaryMessage {
  std::string SummarizesUUID;
  std::string StatusCategory;
  std::string StatusDetail;
  bool IsNoteworthy = false;
  std::string Title;
  std::string Description;
  std::string RecentAction;
  std::string NeedsAction;
  std::vector<std::string> ArtifactURLs;
  jsonvalue::Object Additional;
};

// Both "api_retry" and "api_error" fill this record.
struct APIRetryMessage {
  int64_t Attempt = 0;
  int64_t MaxRetries = 0;
  int64_t RetryDelayMS = 0;
  std::optional<int64_t> ErrorStatus;
  std::string Error;  // a normalised error category, or empty
  jsonvalue::Object Additional;
};

struct LocalCommandOutputMessage {
  std::string Content;
  jsonvalue::Object Additional;
};

struct HookStartedMessage {
  std::string HookID;
  std::string HookName;
  std::string HookEvent;  // a hook event name, not checked
  jsonvalue::Object Additional;
};

struct HookProgressMessage {
  std::string HookID;
  std::string HookName;
  std::string HookEvent;
  std::string Stdout;  // "stdout"
  std::string Stderr;  // "stderr"
  std::string Output;
  jsonvalue::Object Additional;
};

struct HookResponseMessage {
  std::string HookID;
  std::string HookName;
  std::string HookEvent;
  std::string Output;
  std::string Stdout;
  std::string Stderr;
  std::optional<int64_t> ExitCode;  // present whenever "exit_code" is non-null
  std::string Outcome;
  jsonvalue::Object Additional;
};

struct HookResponseAckMessage {
  std::string ControlRequestID;
  std::string HookEventName;
  std::string ToolUseID;
  jsonvalue::Object Additional;
};

struct TaskUsage {
  int64_t TotalTokens = 0;
  int64_t ToolUses = 0;
  int64_t DurationMS = 0;
};

struct TaskStartedMessage {
  std::string TaskID;
  std::string ToolUseID;
  std::string AgentID;
  std::string AgentType;
  std::string ChildSessionID;
  std::string Description;
  std::string TaskType;
  std::string WorkflowName;
  std::string OutputFile;
  std::string ParentTaskID;
  std::string Prompt;
  jsonvalue::Object Additional;
};

struct TaskProgressMessage {
  std::string TaskID;
  std::string ToolUseID;
  std::string AgentID;
  std::string AgentType;
  std::string ChildSessionID;
  std::string Description;
  std::string TaskType;
  std::string LastToolName;
  std::string ParentTaskID;
  std::string Summary;
  TaskUsage Usage;
  jsonvalue::Object Additional;
};

struct TaskNotificationMessage {
  std::string TaskID;
  std::string ToolUseID;
  std::string AgentID;
  std::string AgentType;
  std::string ChildSessionID;
  std::string ParentTaskID;
  std::string Status;
  std::string OutputFile;
  std::string Summary;
  std::string TranscriptPath;
  TaskUsage Usage;
  jsonvalue::Object Additional;
};

struct TaskUpdatedPatch {
  std::string Status;
  std::string Description;
  int64_t EndTime = 0;
  int64_t TotalPausedMS = 0;
  std::string Error;
  bool IsBackgrounded = false;
  jsonvalue::Object Additional;  // the patch object itself
};

struct TaskUpdatedMessage {
  std::string TaskID;
  TaskUpdatedPatch Patch;
  std::string Status;  // the patch's status; the top-level "status" is not read
  jsonvalue::Object Additional;
};

struct CompactBoundaryMessage {
  std::string UUID;
  jsonvalue::Object CompactMetadata;  // never null
  std::string Summary;
  jsonvalue::Object Additional;
};

struct MicrocompactBoundaryMessage {
  std::string UUID;
  std::string Content;
  std::string Level;
  jsonvalue::Object MicrocompactMetadata;  // never null
  jsonvalue::Object Additional;
};

struct SnipBoundaryMessage {
  std::string UUID;
  jsonvalue::Object SnipMetadata;  // never null
  std::string Summary;
  jsonvalue::Object Additional;
};

struct ContextCollapseMessage {
  std::string UUID;
  std::vector<jsonvalue::Object> Commits;  // the non-empty objects, shared
  jsonvalue::Object Snapshot;
  std::string Summary;
  jsonvalue::Object Additional;
};

struct PersistedFile {
  std::string Filename;
  std::string FileID;
};

struct PersistedFileFailure {
  std::string Filename;
  std::string Error;
};

struct FilesPersistedMessage {
  std::vector<PersistedFile> Files;
  std::vector<PersistedFileFailure> Failed;
  std::string ProcessedAt;
  jsonvalue::Object Additional;
};

struct MemorySavedMessage {
  std::string Verb;
  std::vector<std::string> WrittenPaths;  // "written_paths", else "writtenPaths"
  jsonvalue::Object Additional;
};

struct SessionStateChangedMessage {
  std::string State;
  jsonvalue::Object Additional;
};

struct ElicitationCompleteMessage {
  std::string MCPServerName;
  std::string ElicitationID;
  jsonvalue::Object Additional;
};

// A "system" message: its subtype, at most one payload chosen by the exact
// subtype (none for a subtype not known here), and the message object.
struct SystemMessage {
  using PayloadVariant =
      std::variant<std::monostate, InitSystemMessage, StatusSystemMessage,
                   InformationalSystemMessage, PostTurnSummaryMessage, APIRetryMessage,
                   LocalCommandOutputMessage, HookStartedMessage, HookProgressMessage,
                   HookResponseMessage, HookResponseAckMessage, TaskStartedMessage,
                   TaskProgressMessage, TaskNotificationMessage, TaskUpdatedMessage,
                   CompactBoundaryMessage, MicrocompactBoundaryMessage, SnipBoundaryMessage,
                   ContextCollapseMessage, FilesPersistedMessage, MemorySavedMessage,
                   SessionStateChangedMessage, ElicitationCompleteMessage>;

  std::string Subtype;
  PayloadVariant Payload;
  jsonvalue::Object Data;  // the whole message object (shared)

  bool HasPayload() const noexcept { return !std::holds_alternative<std::monostate>(Payload); }
  // Accessors return pointers into the message: call them on a message that
  // outlives the pointer, never on a temporary.
  template <class T>
  const T* Get() const& noexcept {
    return std::get_if<T>(&Payload);
  }
  template <class T>
  const T* Get() const&& = delete;
  // A named accessor per payload; like Get, none is callable on a temporary.
#define QUARN_SYSTEM_PAYLOAD_ACCESSOR(Name, Type)          \
  const Type* Name() const& noexcept { return Get<Type>(); } \
  const Type* Name() const&& = delete;
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(Init, InitSystemMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(Status, StatusSystemMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(Informational, InformationalSystemMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(PostTurnSummary, PostTurnSummaryMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(APIRetry, APIRetryMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(LocalCommand, LocalCommandOutputMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(HookStarted, HookStartedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(HookProgress, HookProgressMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(HookResponse, HookResponseMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(HookResponseAck, HookResponseAckMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(TaskStarted, TaskStartedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(TaskProgress, TaskProgressMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(TaskNotification, TaskNotificationMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(TaskUpdated, TaskUpdatedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(CompactBoundary, CompactBoundaryMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(Microcompact, MicrocompactBoundaryMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(SnipBoundary, SnipBoundaryMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(ContextCollapse, ContextCollapseMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(FilesPersisted, FilesPersistedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(MemorySaved, MemorySavedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(SessionState, SessionStateChangedMessage)
  QUARN_SYSTEM_PAYLOAD_ACCESSOR(ElicitationDone, ElicitationCompleteMessage)
#undef QUARN_SYSTEM_PAYLOAD_ACCESSOR

  // The record's own JSON form: "subtype", the payload under its key
  // ("init", "api_retry", "microcompact_boundary", ...) and "data", each left
  // out when empty.
  jsonvalue::Object ToMap() const;
};

// Decoders of the message object; none fails: missing keys read as empty.
SystemMessage DecodeSystemMessage(const jsonvalue::Object& message);
TaskStartedMessage DecodeTaskStarted(const jsonvalue::Object& message);
TaskProgressMessage DecodeTaskProgress(const jsonvalue::Object& message);
TaskNotificationMessage DecodeTaskNotification(const jsonvalue::Object& message);
TaskUpdatedMessage DecodeTaskUpdated(const jsonvalue::Object& message);

}  // namespace quarn::protocol
