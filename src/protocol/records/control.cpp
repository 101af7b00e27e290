/*
 * Builds control requests, responses and acknowledgements, turns them into JSON and reads them
 * back. There are two ways out: ToMap gives an object tree for all the types, while MarshalJSON
 * gives text with a fixed member order for responses and acknowledgements. Both ways and the
 * decoders spell out the same keys, so a new field has to be added to each of them. The factory
 * functions fill in the fixed type and subtype words, so callers supply just the ids and the
 * contents.
 */
#include "quarn/protocol/control.h"

#include <optional>

#include "protocol/structdecode/record_map.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

namespace {

// Writes one object's members in the order they are given.
class OrderedObject {
 public:
  // The opening brace goes in at once, so an object with no members still closes as {}.
  OrderedObject() { out_ = "{"; }

  // Goes through the encoder, which takes care of quotes and escapes in the text.
  void String(std::string_view key, std::string_view s) { Json(key, Value(s)); }
  void Json(std::string_view key, const Value& v) {
    // The first error sticks: later members are skipped and Close reports that error, so callers
    // can add members without checking each one.
    if (error_) return;
    Key(key);
    // The key is already in the buffer when a value fails, which leaves half a member behind. That
    // is harmless because Close does not hand out the buffer once an error is set.
    if (auto r = jsonvalue::EncodeAppend(out_, v); !r) error_ = r.error();
  }
  // |json| is already written text.
  void Text(std::string_view key, std::string_view json) {
    // The text is added without parsing, so the caller must pass one complete JSON value, or the
    // whole object becomes malformed.
    if (error_) return;
    Key(key);
    out_ += json;
  }
  // Call it once and last: it adds the closing brace and moves the buffer out, which leaves the
  // writer unfit for more members.
  platform::Result<std::string> Close() {
    if (error_) return std::unexpected(*error_);
    out_ += '}';
    return std::move(out_);
  }

 private:
  // Puts a comma before every member but the first. Adding a then b gives {"a":"x","b":"y"}, with
  // no comma after the brace or at the end.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    platform::IgnoreResult(jsonvalue::EncodeAppend(out_, Value(key)));  // a string always writes
    out_ += ':';
  }

  std::string out_;
  // True until the first key is written. Text and Json share it through Key, so the two can be
  // mixed freely.
  bool first_ = true;
  // Empty while all writes have worked; otherwise it holds the first failure.
  std::optional<platform::Error> error_;
};

}  // namespace

// The error text is left at its default. An empty response map is accepted, but MarshalJSON then
// writes no response key at all.
ControlResponseEnvelope NewControlSuccessResponse(std::string requestID, Object response) {
  ControlResponseEnvelope e;
  e.Type = std::string(kControlResponseType);
  e.Response.Subtype = std::string(kControlSuccess);
  e.Response.RequestID = std::move(requestID);
  e.Response.Response = std::move(response);
  return e;
}

// The response map stays empty, so the marshalled text carries the error and no response. If the
// error text is empty too, just the subtype tells the reader that the request failed.
ControlResponseEnvelope NewControlErrorResponse(std::string requestID, std::string error) {
  ControlResponseEnvelope e;
  e.Type = std::string(kControlResponseType);
  e.Response.Subtype = std::string(kControlError);
  e.Response.RequestID = std::move(requestID);
  e.Response.Error = std::move(error);
  return e;
}

// The request subtype and stage are fixed here, so this acknowledgement fits hook callbacks alone.
// The last three arguments may be empty, and MarshalJSON then leaves their keys out.
ControlAckEnvelope NewHookResponseAppliedAck(std::string requestID, std::string hookEventName,
                                             std::string toolUseID, std::string sessionID) {
  ControlAckEnvelope a;
  a.Type = std::string(kControlAckType);
  a.RequestID = std::move(requestID);
  a.RequestSubtype = std::string(kHookCallbackSubtype);
  a.Stage = std::string(kAckStageApplied);
  a.HookEventName = std::move(hookEventName);
  a.ToolUseID = std::move(toolUseID);
  a.SessionID = std::move(sessionID);
  return a;
}

// ---- Maps ---------------------------------------------------------------------

Object ToMap(const ControlRequest& r) {
  // A starting size, not a limit: the function can set far more than 16 keys.
  Object m = Object::New(16);
  PutString(m, "operation", r.Operation);
  // Written directly, so a request has a subtype key even if the string is empty.
  m.Set("subtype", Value(r.Subtype));
  PutString(m, "reason", r.Reason);
  PutObject(m, "hooks", r.Hooks);
  PutObject(m, "agents", r.Agents);
  // Key spelling is mixed, with camel case and underscores side by side. DecodeControlRequest
  // reads exactly these spellings, so do not even them out on one side.
  PutStrings(m, "sdkMcpServers", r.SDKMCPServers);
  PutObject(m, "servers", r.Servers);
  PutObject(m, "jsonSchema", r.JSONSchema);
  PutObject(m, "payload", r.Payload);
  PutString(m, "systemPrompt", r.SystemPrompt);
  PutString(m, "appendSystemPrompt", r.AppendSystemPrompt);
  PutString(m, "appendSystemPromptStatic", r.AppendSystemPromptStatic);
  PutString(m, "appendSystemPromptDynamic", r.AppendSystemPromptDynamic);
  PutOptBool(m, "excludeDynamicSections", r.ExcludeDynamicSections);
  PutOptBool(m, "agentProgressSummaries", r.AgentProgressSummaries);
  PutStrings(m, "protocol_capabilities", r.ProtocolCapabilities);
  // Three cases are kept apart: no list adds no key, an empty list gives [], and a list with names
  // gives those names in order.
  if (r.Skills) {
    // A plain list, because copies of trees drop an empty typed list and here
    // an empty list differs from none.
    List skills = List::New(r.Skills->size());
    for (const std::string& s : *r.Skills) skills.Append(Value(s));
    m.Set("skills", Value(std::move(skills)));
  }
  PutStrings(m, "disabledSkills", r.DisabledSkills);
  PutString(m, "tool_name", r.ToolName);
  PutObject(m, "input", r.Input);
  // The whole list is converted by the permission module, whose DecodeUpdate reads the elements
  // back one by one.
  if (!r.PermissionSuggestions.empty()) {
    m.Set("permission_suggestions", permission::UpdatesValue(r.PermissionSuggestions));
  }
  PutString(m, "blocked_path", r.BlockedPath);
  PutString(m, "decision_reason", r.DecisionReason);
  PutString(m, "title", r.Title);
  PutString(m, "name", r.Name);
  PutString(m, "display_name", r.DisplayName);
  PutString(m, "description", r.Description);
  PutString(m, "destructive_warning", r.DestructiveWarning);
  PutString(m, "question", r.Question);
  PutString(m, "dialog_kind", r.DialogKind);
  PutString(m, "tool_use_id", r.ToolUseID);
  PutString(m, "agent_id", r.AgentID);
  PutString(m, "mode", r.Mode);
  PutString(m, "callback_id", r.CallbackID);
  PutString(m, "model", r.Model);
  PutOptInt(m, "max_thinking_tokens", r.MaxThinkingTokens);
  PutString(m, "user_message_id", r.UserMessageID);
  PutString(m, "message_uuid", r.MessageUUID);
  PutStrings(m, "message_uuids", r.MessageUUIDs);
  PutOptBool(m, "dry_run", r.DryRun);
  PutOptBool(m, "persist", r.Persist);
  PutString(m, "serverName", r.ServerName);
  PutOptBool(m, "enabled", r.Enabled);
  PutString(m, "task_id", r.TaskID);
  PutString(m, "path", r.Path);
  PutInt(m, "mtime", r.MTime);
  PutObject(m, "message", r.Message);
  PutObject(m, "settings", r.Settings);
  // A separate field from serverName above. Both keys can appear in one request, and each is read
  // back into its own member.
  PutString(m, "mcp_server_name", r.MCPServerName);
  PutString(m, "url", r.URL);
  PutString(m, "callbackUrl", r.CallbackURL);
  PutString(m, "elicitation_id", r.ElicitationID);
  PutObject(m, "requested_schema", r.RequestedSchema);
  PutOptBool(m, "login_with_web", r.LoginWithWeb);
  PutString(m, "authorization_code", r.AuthorizationCode);
  PutString(m, "state", r.State);
  return m;
}

// Subtype and request id are set even when empty, since they tell the reader how to treat the
// answer and which request it belongs to.
Object ToMap(const ControlResponse& r) {
  Object m = Object::New(4);
  m.Set("subtype", Value(r.Subtype));
  m.Set("request_id", Value(r.RequestID));
  PutObject(m, "response", r.Response);
  PutString(m, "error", r.Error);
  return m;
}

Object ToMap(const ControlResponseEnvelope& e) {
  // The response is nested even when it is a default one, so the response key is part of each
  // envelope.
  return Object{{"type", Value(e.Type)}, {"response", Value(ToMap(e.Response))}};
}

// The first four keys are set in all cases. The last three describe the hook and go through
// PutString.
Object ToMap(const ControlAckEnvelope& e) {
  Object m = Object::New(7);
  m.Set("type", Value(e.Type));
  m.Set("request_id", Value(e.RequestID));
  m.Set("request_subtype", Value(e.RequestSubtype));
  m.Set("stage", Value(e.Stage));
  PutString(m, "hook_event_name", e.HookEventName);
  PutString(m, "tool_use_id", e.ToolUseID);
  PutString(m, "session_id", e.SessionID);
  return m;
}

// ---- Ordered text ---------------------------------------------------------------

platform::Result<std::string> MarshalJSON(const ControlResponse& r) {
  // The order of these calls is the order in the text: subtype, request_id, response, error.
  // Moving a line changes the output.
  OrderedObject o;
  o.String("subtype", r.Subtype);
  o.String("request_id", r.RequestID);
  // The fixed order covers this object's own members; what lies inside the response map is left to
  // the encoder.
  if (!r.Response.empty()) o.Json("response", Value(r.Response));
  if (!r.Error.empty()) o.String("error", r.Error);
  return o.Close();
}

platform::Result<std::string> MarshalJSON(const ControlResponseEnvelope& e) {
  // The inner object is written first as text and then put in as it stands, which keeps its member
  // order. An envelope might give {"type":"t","response":{"subtype":"s","request_id":"7"}}.
  auto inner = MarshalJSON(e.Response);
  // A failure inside the response ends the work here, before any envelope text is begun.
  if (!inner) return std::unexpected(inner.error());
  OrderedObject o;
  o.String("type", e.Type);
  o.Text("response", *inner);
  return o.Close();
}

platform::Result<std::string> MarshalJSON(const ControlAckEnvelope& e) {
  OrderedObject o;
  o.String("type", e.Type);
  o.String("request_id", e.RequestID);
  o.String("request_subtype", e.RequestSubtype);
  o.String("stage", e.Stage);
  // These three are left out when empty, while the four above are written regardless, so a plain
  // acknowledgement has exactly four members.
  if (!e.HookEventName.empty()) o.String("hook_event_name", e.HookEventName);
  if (!e.ToolUseID.empty()) o.String("tool_use_id", e.ToolUseID);
  if (!e.SessionID.empty()) o.String("session_id", e.SessionID);
  return o.Close();
}

// ---- Decoders ---------------------------------------------------------------------

platform::Result<ControlRequest> DecodeControlRequest(const Value& v) {
  // One reader serves all request subtypes. Fields are read whatever the subtype is, so it is up
  // to the caller to look at the ones that matter for it.
  Fields f(v, "ControlRequest");
  ControlRequest r;
  f.String("operation", r.Operation);
  f.String("subtype", r.Subtype);
  f.String("reason", r.Reason);
  f.Object("hooks", r.Hooks);
  f.Object("agents", r.Agents);
  f.StringList("sdkMcpServers", r.SDKMCPServers);
  f.Object("servers", r.Servers);
  f.Object("jsonSchema", r.JSONSchema);
  f.Object("payload", r.Payload);
  f.String("systemPrompt", r.SystemPrompt);
  f.String("appendSystemPrompt", r.AppendSystemPrompt);
  f.String("appendSystemPromptStatic", r.AppendSystemPromptStatic);
  f.String("appendSystemPromptDynamic", r.AppendSystemPromptDynamic);
  f.OptBool("excludeDynamicSections", r.ExcludeDynamicSections);
  f.OptBool("agentProgressSummaries", r.AgentProgressSummaries);
  f.StringList("protocol_capabilities", r.ProtocolCapabilities);
  // Read into an optional list, because ToMap treats a missing list and an empty one differently.
  // The other string lists have no such distinction.
  f.OptStringList("skills", r.Skills);
  f.StringList("disabledSkills", r.DisabledSkills);
  f.String("tool_name", r.ToolName);
  f.Object("input", r.Input);
  // Each element is decoded by the permission module, so its rules for a valid update apply here.
  f.RecordList("permission_suggestions", r.PermissionSuggestions, permission::DecodeUpdate);
  f.String("blocked_path", r.BlockedPath);
  f.String("decision_reason", r.DecisionReason);
  f.String("title", r.Title);
  f.String("name", r.Name);
  f.String("display_name", r.DisplayName);
  f.String("description", r.Description);
  f.String("destructive_warning", r.DestructiveWarning);
  f.String("question", r.Question);
  f.String("dialog_kind", r.DialogKind);
  f.String("tool_use_id", r.ToolUseID);
  f.String("agent_id", r.AgentID);
  f.String("mode", r.Mode);
  f.String("callback_id", r.CallbackID);
  f.String("model", r.Model);
  f.OptInt("max_thinking_tokens", r.MaxThinkingTokens);
  f.String("user_message_id", r.UserMessageID);
  f.String("message_uuid", r.MessageUUID);
  f.StringList("message_uuids", r.MessageUUIDs);
  f.OptBool("dry_run", r.DryRun);
  f.OptBool("persist", r.Persist);
  f.String("serverName", r.ServerName);
  f.OptBool("enabled", r.Enabled);
  f.String("task_id", r.TaskID);
  f.String("path", r.Path);
  f.Int("mtime", r.MTime);
  f.Object("message", r.Message);
  f.Object("settings", r.Settings);
  f.String("mcp_server_name", r.MCPServerName);
  f.String("url", r.URL);
  f.String("callbackUrl", r.CallbackURL);
  f.String("elicitation_id", r.ElicitationID);
  f.Object("requested_schema", r.RequestedSchema);
  f.OptBool("login_with_web", r.LoginWithWeb);
  f.String("authorization_code", r.AuthorizationCode);
  f.String("state", r.State);
  return Finish(f, std::move(r));
}

// Response and error are read independently of the subtype, so a decoded record may hold both.
platform::Result<ControlResponse> DecodeControlResponse(const Value& v) {
  Fields f(v, "ControlResponse");
  ControlResponse r;
  f.String("subtype", r.Subtype);
  f.String("request_id", r.RequestID);
  f.Object("response", r.Response);
  f.String("error", r.Error);
  return Finish(f, std::move(r));
}

platform::Result<ControlResponseEnvelope> DecodeControlResponseEnvelope(const Value& v) {
  Fields f(v, "ControlResponseEnvelope");
  ControlResponseEnvelope e;
  f.String("type", e.Type);
  // Record fills an optional, but the envelope holds a plain response, so a local stands in
  // between.
  std::optional<ControlResponse> response;
  f.Record("response", response, DecodeControlResponse);
  // If nothing was read, e.Response keeps its default value, and Finish still decides whether the
  // decode as a whole succeeded.
  if (response) e.Response = std::move(*response);
  return Finish(f, std::move(e));
}

platform::Result<ControlAckEnvelope> DecodeControlAckEnvelope(const Value& v) {
  Fields f(v, "ControlAckEnvelope");
  ControlAckEnvelope e;
  // Stored as read and not compared with kControlAckType. A caller that must tell envelope kinds
  // apart has to check it.
  f.String("type", e.Type);
  f.String("request_id", e.RequestID);
  f.String("request_subtype", e.RequestSubtype);
  f.String("stage", e.Stage);
  f.String("hook_event_name", e.HookEventName);
  f.String("tool_use_id", e.ToolUseID);
  f.String("session_id", e.SessionID);
  return Finish(f, std::move(e));
}

}  // namespace quarn::protocol
