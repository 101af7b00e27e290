#pragma once

// Records of the control protocol: the typed payload of a control request and
// the reply and acknowledgement envelopes the server writes. The envelopes
// keep their declared key order on the wire (MarshalJSON).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::protocol {

inline constexpr std::string_view kControlResponseType = "control_response";
inline constexpr std::string_view kControlAckType = "control_ack";
inline constexpr std::string_view kControlSuccess = "success";
inline constexpr std::string_view kControlError = "error";
inline constexpr std::string_view kHookCallbackSubtype = "hook_callback";
inline constexpr std::string_view kAckStageApplied = "applied";

// The union of the keys of every control subtype; every key but "subtype"
// left out when empty.
struct ControlRequest {
  std::string Operation;                                  // "operation"
  std::string Subtype;                                    // "subtype", always written
  std::string Reason;                                     // "reason"
  jsonvalue::Object Hooks;                                // "hooks"
  jsonvalue::Object Agents;                               // "agents"
  std::vector<std::string> SDKMCPServers;                 // "sdkMcpServers"
  jsonvalue::Object Servers;                              // "servers"
  jsonvalue::Object JSONSchema;                           // "jsonSchema"
  jsonvalue::Object Payload;                              // "payload"
  std::string SystemPrompt;                               // "systemPrompt"
  std::string AppendSystemPrompt;                         // "appendSystemPrompt"
  std::string AppendSystemPromptStatic;                   // "appendSystemPromptStatic"
  std::string AppendSystemPromptDynamic;                  // "appendSystemPromptDynamic"
  std::optional<bool> ExcludeDynamicSections;             // "excludeDynamicSections"
  std::optional<bool> AgentProgressSummaries;             // "agentProgressSummaries"
  std::vector<std::string> ProtocolCapabilities;          // "protocol_capabilities"
  std::optional<std::vector<std::string>> Skills;         // "skills": absent and empty differ
  std::vector<std::string> DisabledSkills;                // "disabledSkills"
  std::string ToolName;                                   // "tool_name"
  jsonvalue::Object Input;                                // "input"
  std::vector<permission::Update> PermissionSuggestions;  // "permission_suggestions"
  std::string BlockedPath;                                // "blocked_path"
  std::string DecisionReason;                             // "decision_reason"
  std::string Title;                                      // "title"
  std::string Name;                                       // "name"
  std::string DisplayName;                                // "display_name"
  std::string Description;                                // "description"
  std::string DestructiveWarning;                         // "destructive_warning"
  std::string Question;                                   // "question"
  std::string DialogKind;                                 // "dialog_kind"
  std::string ToolUseID;                                  // "tool_use_id"
  std::string AgentID;                                    // "agent_id"
  std::string Mode;                                       // "mode", a permission mode
  std::string CallbackID;                                 // "callback_id"
  std::string Model;                                      // "model"
  std::optional<int64_t> MaxThinkingTokens;               // "max_thinking_tokens"
  std::string UserMessageID;                              // "user_message_id"
  std::string MessageUUID;                                // "message_uuid"
  std::vector<std::string> MessageUUIDs;                  // "message_uuids"
  std::optional<bool> DryRun;                             // "dry_run"
  std::optional<bool> Persist;                            // "persist"
  std::string ServerName;                                 // "serverName"
  std::optional<bool> Enabled;                            // "enabled"
  std::string TaskID;                                     // "task_id"
  std::string Path;                                       // "path"
  int64_t MTime = 0;                                      // "mtime"
  jsonvalue::Object Message;                              // "message"
  jsonvalue::Object Settings;                             // "settings"
  std::string MCPServerName;                              // "mcp_server_name"
  std::string URL;                                        // "url"
  std::string CallbackURL;                                // "callbackUrl"
  std::string ElicitationID;                              // "elicitation_id"
  jsonvalue::Object RequestedSchema;                      // "requested_schema"
  std::optional<bool> LoginWithWeb;                       // "login_with_web"
  std::string AuthorizationCode;                          // "authorization_code"
  std::string State;                                      // "state"
};

struct ControlResponse {
  std::string Subtype;         // "subtype", always written: "success" or "error"
  std::string RequestID;       // "request_id", always written
  jsonvalue::Object Response;  // "response", left out when it has no keys
  std::string Error;           // "error", left out when empty
};

struct ControlResponseEnvelope {
  std::string Type;          // "type", always written
  ControlResponse Response;  // "response", always written
};

struct ControlAckEnvelope {
  std::string Type;            // "type"
  std::string RequestID;       // "request_id"
  std::string RequestSubtype;  // "request_subtype"
  std::string Stage;           // "stage"; these four always written
  std::string HookEventName;   // "hook_event_name", left out when empty
  std::string ToolUseID;       // "tool_use_id", left out when empty
  std::string SessionID;       // "session_id", left out when empty
};

ControlResponseEnvelope NewControlSuccessResponse(std::string requestID,
                                                  jsonvalue::Object response);
ControlResponseEnvelope NewControlErrorResponse(std::string requestID, std::string error);
ControlAckEnvelope NewHookResponseAppliedAck(std::string requestID, std::string hookEventName,
                                             std::string toolUseID, std::string sessionID);

jsonvalue::Object ToMap(const ControlRequest& r);
jsonvalue::Object ToMap(const ControlResponse& r);
jsonvalue::Object ToMap(const ControlResponseEnvelope& e);
jsonvalue::Object ToMap(const ControlAckEnvelope& e);

// Compact JSON text in declared key order (nested generic objects sorted),
// "<", ">" and "&" unescaped, no line break. Fails only when the response
// body cannot be written.
platform::Result<std::string> MarshalJSON(const ControlResponse& r);
platform::Result<std::string> MarshalJSON(const ControlResponseEnvelope& e);
platform::Result<std::string> MarshalJSON(const ControlAckEnvelope& e);

platform::Result<ControlRequest> DecodeControlRequest(const jsonvalue::Value& v);
platform::Result<ControlResponse> DecodeControlResponse(const jsonvalue::Value& v);
platform::Result<ControlResponseEnvelope> DecodeControlResponseEnvelope(const jsonvalue::Value& v);
platform::Result<ControlAckEnvelope> DecodeControlAckEnvelope(const jsonvalue::Value& v);

}  // namespace quarn::protocol
