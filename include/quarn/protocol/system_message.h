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
  std::string name;
  std::string status;
};

struct InitPlugin {
  std::string name;
  std::string path;
  std::string source;
};

struct InitSystemMessage {
  std::vector<std::string> agents;
  std::string apiKeySource;  // "api_key_source", else "apiKeySource"
  std::vector<std::string> betas;
  std::string runtimeVersion;     // "runtime_version", else "zudoza_zuzo_version"
  std::string rodavaZoreVersion;  // "zudoza_zuzo_version"
  std::string cwd;
  std::vector<std::string> tools;
  std::vector<InitMCPServerStatus> mcpServers;
  std::string model;
  std::string
      permissionMode;  // a permission mode, not checked; "permission_mode", else "permissionMode"
  std::vector<std::string> slashCommands;
  std::string outputStyle;
  std::vector<std::string> skills;
  std::vector<InitPlugin> plugins;
  std::string fastModeState;
  jsonvalue::Object additional;
};

struct StatusSystemMessage {
  std::string status;
  std::string permissionMode;
  jsonvalue::Object additional;
};

struct InformationalSystemMessage {
  std::string content;
  std::string level;
  std::string toolUseId;
  bool preventContinuation = false;
  jsonvalue::Object additional;
};

struct PostTurnSummaryMessage {
  std::string summarizesUuid;
  std::string statusCategory;
  std::string statusDetail;
  bool isNoteworthy = false;
  std::string title;
  std::string description;
  std::string recentAction;
  std::string needsAction;
  std::vector<std::string> artifactUrls;
  jsonvalue::Object additional;
};

// Both "api_retry" and "api_error" fill this record.
struct APIRetryMessage {
  int64_t attempt = 0;
  int64_t maxRetries = 0;
  int64_t retryDelayMs = 0;
  std::optional<int64_t> errorStatus;
  std::string error;  // a normalised error category, or empty
  jsonvalue::Object additional;
};

struct LocalCommandOutputMessage {
  std::string content;
  jsonvalue::Object additional;
};

struct HookStartedMessage {
  std::string hookId;
  std::string hookName;
  std::string hookEvent;  // a hook event name, not checked
  jsonvalue::Object additional;
};

struct HookProgressMessage {
  std::string hookId;
  std::string hookName;
  std::string hookEvent;
  std::string stdOut;  // "stdout"
  std::string stdErr;  // "stderr"
  std::string output;
  jsonvalue::Object additional;
};

struct HookResponseMessage {
  std::string hookId;
  std::string hookName;
  std::string hookEvent;
  std::string output;
  std::string stdOut;
  std::string stdErr;
  std::optional<int64_t> exitCode;  // present whenever "exit_code" is non-null
  std::string outcome;
  jsonvalue::Object additional;
};

struct HookResponseAckMessage {
  std::string controlRequestId;
  std::string hookEventName;
  std::string toolUseId;
  jsonvalue::Object additional;
};

struct TaskUsage {
  int64_t totalTokens = 0;
  int64_t toolUses = 0;
  int64_t durationMs = 0;
};

struct TaskStartedMessage {
  std::string taskId;
  std::string toolUseId;
  std::string agentId;
  std::string agentType;
  std::string childSessionId;
  std::string description;
  std::string taskType;
  std::string workflowName;
  std::string outputFile;
  std::string parentTaskId;
  std::string prompt;
  jsonvalue::Object additional;
};

struct TaskProgressMessage {
  std::string taskId;
  std::string toolUseId;
  std::string agentId;
  std::string agentType;
  std::string childSessionId;
  std::string description;
  std::string taskType;
  std::string lastToolName;
  std::string parentTaskId;
  std::string summary;
  TaskUsage usage;
  jsonvalue::Object additional;
};

struct TaskNotificationMessage {
  std::string taskId;
  std::string toolUseId;
  std::string agentId;
  std::string agentType;
  std::string childSessionId;
  std::string parentTaskId;
  std::string status;
  std::string outputFile;
  std::string summary;
  std::string transcriptPath;
  TaskUsage usage;
  jsonvalue::Object additional;
};

struct TaskUpdatedPatch {
  std::string status;
  std::string description;
  int64_t endTime = 0;
  int64_t totalPausedMs = 0;
  std::string error;
  bool isBackgrounded = false;
  jsonvalue::Object additional;  // the patch object itself
};

struct TaskUpdatedMessage {
  std::string taskId;
  TaskUpdatedPatch patch;
  std::string status;  // the patch's status; the top-level "status" is not read
  jsonvalue::Object additional;
};

struct CompactBoundaryMessage {
  std::string uuid;
  jsonvalue::Object compactMetadata;  // never null
  std::string summary;
  jsonvalue::Object additional;
};

struct MicrocompactBoundaryMessage {
  std::string uuid;
  std::string content;
  std::string level;
  jsonvalue::Object microcompactMetadata;  // never null
  jsonvalue::Object additional;
};

struct SnipBoundaryMessage {
  std::string uuid;
  jsonvalue::Object snipMetadata;  // never null
  std::string summary;
  jsonvalue::Object additional;
};

struct ContextCollapseMessage {
  std::string uuid;
  std::vector<jsonvalue::Object> commits;  // the non-empty objects, shared
  jsonvalue::Object snapshot;
  std::string summary;
  jsonvalue::Object additional;
};

struct PersistedFile {
  std::string filename;
  std::string fileId;
};

struct PersistedFileFailure {
  std::string filename;
  std::string error;
};

struct FilesPersistedMessage {
  std::vector<PersistedFile> files;
  std::vector<PersistedFileFailure> failed;
  std::string processedAt;
  jsonvalue::Object additional;
};

struct MemorySavedMessage {
  std::string verb;
  std::vector<std::string> writtenPaths;  // "written_paths", else "writtenPaths"
  jsonvalue::Object additional;
};

struct SessionStateChangedMessage {
  std::string state;
  jsonvalue::Object additional;
};

struct ElicitationCompleteMessage {
  std::string mcpServerName;
  std::string elicitationId;
  jsonvalue::Object additional;
};

// A "system" message: its subtype, at most one payload chosen by the exact
// subtype (none for a subtype not known here), and the message object.
struct SystemMessage {
  using Payload =
      std::variant<std::monostate, InitSystemMessage, StatusSystemMessage,
                   InformationalSystemMessage, PostTurnSummaryMessage, APIRetryMessage,
                   LocalCommandOutputMessage, HookStartedMessage, HookProgressMessage,
                   HookResponseMessage, HookResponseAckMessage, TaskStartedMessage,
                   TaskProgressMessage, TaskNotificationMessage, TaskUpdatedMessage,
                   CompactBoundaryMessage, MicrocompactBoundaryMessage, SnipBoundaryMessage,
                   ContextCollapseMessage, FilesPersistedMessage, MemorySavedMessage,
                   SessionStateChangedMessage, ElicitationCompleteMessage>;

  std::string subtype;
  Payload payload;
  jsonvalue::Object data;  // the whole message object (shared)

  bool HasPayload() const noexcept { return !std::holds_alternative<std::monostate>(payload); }
  // Accessors return pointers into the message: call them on a message that
  // outlives the pointer, never on a temporary.
  template <class T>
  const T* Get() const& noexcept {
    return std::get_if<T>(&payload);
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
