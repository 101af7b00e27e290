/*
 * Puts the session's questions to the host and turns the answers into typed results. A factory
 * returns a callback that holds a pointer to the ControlHost; the callback builds a payload named
 * by its "subtype", waits for the answer and decodes it. Decoding is forgiving: parts of the wrong
 * kind become empty or unset instead of failing the exchange. A failed exchange ends as a denial
 * for permissions and as a cancel for elicitations, while the other callbacks pass the error on.
 * The ControlHost is borrowed and must outlive the callbacks and proxies made from it.
 */
#include "cmd/qrn/proxy.h"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "cmd/qrn/control_host.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/lenient/readers.h"

namespace quarn::qrn {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::TrimmedStringValue;
using jsonvalue::Value;
using platform::Context;
using platform::Result;

namespace {

// Shared by failed exchanges and by answers with an unknown behaviour, so both denials start with
// the same words.
constexpr std::string_view kPermissionFailedPrefix = "tool permission request failed: ";

// A present JSON object, else null.
Object objectOf(const Value& v) { return v.IsObject() ? v.AsObject() : Object(); }

// The flag reader of host objects for one value.
std::optional<bool> flagOf(const Value& v) { return lenient::HostFlag({&v}); }

// ---------------------------------------------------------------------------
// Tool permission

std::vector<permission::RuleValue> decodePermissionRuleValues(const Value& v) {
  // Anything but a list gives no rules, and entries that are no object or are empty are skipped:
  // ["x", {}, {"toolName": "Read"}] yields one rule.
  std::vector<permission::RuleValue> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.Items()) {
    if (!item.IsObject() || item.empty()) continue;
    out.push_back({TrimmedStringValue(item.Get("toolName")), TrimmedStringValue(item.Get("ruleContent"))});
  }
  return out;
}

// Skips unusable entries as the rule decoder does, so one bad entry does not cost the others. An
// object with at least one key is kept, even if some of its fields end up empty.
std::vector<permission::Update> decodePermissionUpdates(const Value& v) {
  std::vector<permission::Update> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.Items()) {
    if (!item.IsObject() || item.empty()) continue;
    permission::Update u;
    u.Type = TrimmedStringValue(item.Get("type"));
    u.Rules = decodePermissionRuleValues(item.Get("rules"));
    u.Behavior = TrimmedStringValue(item.Get("behavior"));
    u.Mode = TrimmedStringValue(item.Get("mode"));
    // When the reader finds no usable list, the update simply names no directories.
    u.Directories = stringSlice({&item.Get("directories")}).value_or(std::vector<std::string>{});
    u.Destination = TrimmedStringValue(item.Get("destination"));
    out.push_back(std::move(u));
  }
  return out;
}

// Case counts. The caller has trimmed the word already, so " allow " arrives here as "allow" and
// passes, while "Allow" does not.
bool knownBehavior(std::string_view b) {
  return b == permission::kBehaviorAllow || b == permission::kBehaviorDeny || b == permission::kBehaviorAsk;
}

// Only the exact word "allow" grants. Any other word than the three known
// behaviours ("Allow ", "yes", "ALLOW") is a malformed answer: it denies and
// carries nothing else of the answer, so that a misspelt grant can neither
// run the tool nor change the rules.
permission::Decision decodePermissionDecision(const Object& answer, const permission::Request& request) {
  std::string behavior = TrimmedStringValue(answer.Get("behavior"));
  // A missing behaviour denies as a known one, so the answer's message and error code are still
  // carried. An unknown word takes the branch below and loses them.
  if (behavior.empty()) behavior = std::string(permission::kBehaviorDeny);
  // Read before the word is checked, because the denial for an unknown word passes the interrupt
  // flag on too.
  const bool interrupt = flagOf(answer.Get("interrupt")).value_or(false);
  if (!knownBehavior(behavior)) {
    return permission::Deny(
        fmt::format("{}unsupported permission behavior {}", kPermissionFailedPrefix, platform::Quote(behavior)),
        interrupt);
  }

  permission::Decision d;
  d.Behavior = std::move(behavior);
  d.Message = TrimmedStringValue(answer.Get("message"));
  d.ErrorCode = TrimmedStringValue(answer.Get("errorCode"));
  d.AcceptFeedback = TrimmedStringValue(answer.Get("acceptFeedback"));
  d.Interrupt = interrupt;
  d.UpdatedInput = objectOf(answer.Get("updatedInput"));
  // An allow with no updatedInput, with {} or with a value that is no object runs the tool on the
  // input it asked with. The host therefore can't replace the input with an empty one.
  if (d.Behavior == permission::kBehaviorAllow && d.UpdatedInput.empty()) d.UpdatedInput = request.Input;
  d.UpdatedPermissions = decodePermissionUpdates(answer.Get("updatedPermissions"));
  return d;
}

// The keys in the initial payload are sent even when the request has nothing for them; only
// "review" is left out when there is none.
Object permissionPayload(const permission::Request& r) {
  Value suggestions;
  if (!r.PermissionSuggestions.empty()) {
    List list = List::New(r.PermissionSuggestions.size());
    for (const permission::Update& u : r.PermissionSuggestions) list.Append(Value(permission::ToMap(u)));
    suggestions = Value(std::move(list));
  }
  Object payload{
      {"subtype", Value("can_use_tool")},
      {"tool_name", Value(r.ToolName)},
      {"input", Value(r.Input)},
      {"permission_suggestions", std::move(suggestions)},
      {"blocked_path", Value(r.BlockedPath)},
      {"decision_reason", Value(r.DecisionReason)},
      {"title", Value(r.Title)},
      {"display_name", Value(r.DisplayName)},
      {"description", Value(r.Description)},
      {"tool_use_id", Value(r.ToolUseID)},
      {"agent_id", Value(r.AgentID)},
  };
  // The automatic review's verdict, for the host to show beside the question.
  if (r.Review) payload.Set("review", Value(permission::ToMap(*r.Review)));
  return payload;
}

// ---------------------------------------------------------------------------
// Hooks

// The hook input as the host receives it: the event's own object when the
// runtime kept one, else the record's JSON form read back as plain JSON
// (typed values become plain ones; a form that cannot be written becomes {}).
Object hookInputPayload(const hook::Input& input) {
  // The event's own object goes out untouched. The round trip below is needed only for the record
  // form, whose typed values the host could not be handed as they are.
  if (input.Data.IsPresent()) return input.Data;
  auto text = jsonvalue::Encode(Value(hook::ToMap(input)));
  if (!text) return Object::New();
  auto back = jsonvalue::DecodeFirst(*text);
  if (!back || !back->IsObject()) return Object::New();
  return back->AsObject();
}

// The three flags stay optional, so "continue": false remains distinct from an answer that says
// nothing. An asyncTimeout of 1500 or "1500" becomes 1.5 seconds; zero, negative and unreadable
// values leave the field at its default.
hook::Output decodeHookOutput(const Object& answer) {
  hook::Output out;
  out.Continue = flagOf(answer.Get("continue"));
  out.SuppressOutput = flagOf(answer.Get("suppressOutput"));
  out.StopReason = TrimmedStringValue(answer.Get("stopReason"));
  out.Decision = TrimmedStringValue(answer.Get("decision"));
  out.SystemMessage = TrimmedStringValue(answer.Get("systemMessage"));
  out.Reason = TrimmedStringValue(answer.Get("reason"));
  out.RawSpecificOutput = objectOf(answer.Get("hookSpecificOutput"));
  out.Async = flagOf(answer.Get("async"));
  // Milliseconds; Duration arithmetic saturates, so a huge value stays huge
  // instead of wrapping.
  if (const int64_t ms = hostInteger(answer.Get("asyncTimeout")); ms > 0) out.AsyncTimeout = platform::Millisecond * ms;
  return out;
}

// ---------------------------------------------------------------------------
// Host-side MCP servers

class SDKMCPProxy final : public mcp::SDKMCPServer {
 public:
  SDKMCPProxy(ControlHost* server, std::string serverName) : serverName_(std::move(serverName)), server_(server) {}

  Result<Object> HandleMessage(const Context& ctx, const Object& message) override {
    if (!server_) return platform::Fail("runtime server is not configured");
    Object payload{
        {"subtype", Value("mcp_message")},
        {"server_name", Value(serverName_)},
        {"message", Value(message)},
    };
    auto answer = server_->sendControlRequest(ctx, payload);
    if (!answer) return platform::Fail(answer.error());
    const Value& inner = answer->Get("mcp_response");
    // Unwraps {"mcp_response": {...}} to the inner object. If that key is missing, empty or no
    // object, the whole answer is taken as the reply, so a host may also send it bare.
    if (inner.IsObject() && !inner.empty()) return inner.AsObject();
    return std::move(*answer);
  }

 private:
  std::string serverName_;
  // Borrowed: sharing ownership of the proxy does not keep the host alive.
  ControlHost* server_;
};

}  // namespace

// Gives 0 both for a real zero and for a value it can't use, so callers must treat 0 as "not
// given". For example, 3.0 gives 3, while 2.5 and 2^63 give 0. The range is tested before the
// conversion, as casting a double outside it would be undefined.
int64_t hostInteger(const Value& v) {
  if (v.IsNativeFloat()) {
    const double d = v.AsDouble();
    // 2^63 is the first double past the range; -2^63 itself is in it.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= 0x1p63 || d < -0x1p63) return 0;
    return platform::FloatToInt64(d);
  }
  if (v.IsUnsignedInt()) {
    // The unsigned kind reaches past int64_t: 9223372036854775807 is returned as it is, and one
    // more gives 0 instead of turning negative.
    return v.AsUint64() > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v.AsUint64());
  }
  // Exact numbers and strings: base-10 integers in range only.
  return jsonvalue::IntValueStrict(v).value_or(0);
}

permission::Handler makePermissionHandler(ControlHost& server) {
  return [srv = &server](const Context& ctx, const permission::Request& request) -> Result<permission::Decision> {
    auto answer = srv->sendControlRequest(ctx, permissionPayload(request));
    // The error becomes a denial with its text as the message, so the caller sees an ordinary
    // decision. The false means that a failed exchange does not ask for an interrupt.
    if (!answer) return permission::Deny(std::string(kPermissionFailedPrefix) + answer.error().message(), false);
    return decodePermissionDecision(*answer, request);
  };
}

// The id is moved into the callback, which can then run many times and sends the same callback_id
// on each run.
hook::Callback makeHookCallback(ControlHost& server, std::string callbackID) {
  return [srv = &server, id = std::move(callbackID)](const Context& ctx, const hook::Input& input,
                                                      const std::string& toolUseID) -> Result<hook::Output> {
    Object payload{
        {"subtype", Value("hook_callback")},
        {"callback_id", Value(id)},
        {"input", Value(hookInputPayload(input))},
        {"tool_use_id", Value(toolUseID)},
    };
    // Uses the variant that also returns the request's id, which the acknowledgement below needs.
    auto answer = srv->sendControlRequestWithID(ctx, payload);
    if (!answer) return platform::Fail(answer.error());
    hook::Output out = decodeHookOutput(answer->first);
    // The id is recorded only for a host that declared the acknowledgement capability; for others
    // the field keeps its default.
    if (srv->supportsProtocolCapability(kCapabilityHookResponseAck)) out.AppliedControlRequestID = answer->second;
    return out;
  };
}

client::ElicitationHandler makeElicitationHandler(ControlHost& server) {
  return [srv = &server](const Context& ctx,
                         const protocol::ElicitationRequest& r) -> Result<protocol::ElicitationResponse> {
    Object payload{
        {"subtype", Value("elicitation")},
        {"mcp_server_name", Value(r.ServerName)},
        {"message", Value(r.Message)},
        {"mode", Value(r.Mode)},
        {"url", Value(r.URL)},
        {"elicitation_id", Value(r.ElicitationID)},
        {"requested_schema", Value(r.RequestedSchema)},
        {"title", Value(r.Title)},
        {"display_name", Value(r.DisplayName)},
        {"description", Value(r.Description)},
    };
    auto answer = srv->sendControlRequest(ctx, payload);
    if (!answer) return protocol::CancelElicitation();
    // The action is handed on without a check against known words, and content that is no object
    // becomes an empty one.
    return protocol::ElicitationResponse{TrimmedStringValue(answer->Get("action")), objectOf(answer->Get("content"))};
  };
}

client::UserDialogHandler makeUserDialogHandler(ControlHost& server) {
  return [srv = &server](const Context& ctx,
                         const protocol::UserDialogRequest& r) -> Result<protocol::UserDialogResponse> {
    Object payload{
        {"subtype", Value("request_user_dialog")},
        {"dialog_kind", Value(r.DialogKind)},
        {"payload", Value(r.Payload)},
        {"tool_use_id", Value(r.ToolUseID)},
    };
    auto answer = srv->sendControlRequest(ctx, payload);
    if (!answer) return platform::Fail(answer.error());
    // Moved out whole, with no field read or checked, since the answer's shape depends on the
    // dialog kind.
    return std::move(*answer);
  };
}

client::OAuthTokenHandler makeOAuthTokenHandler(ControlHost& server) {
  return [srv = &server](const Context& ctx) -> Result<std::string> {
    auto answer = srv->sendControlRequest(ctx, Object{{"subtype", Value("oauth_token_refresh")}});
    if (!answer) return platform::Fail(answer.error());
    // A blank token comes back as an empty string and not as an error, so the caller has to tell
    // the two apart.
    return TrimmedStringValue(answer->Get("accessToken"));
  };
}

// Takes the address of a reference, so proxies made here pass the null test in HandleMessage.
std::shared_ptr<mcp::SDKMCPServer> newSDKMCPProxy(ControlHost& server, std::string serverName) {
  return std::make_shared<SDKMCPProxy>(&server, std::move(serverName));
}

}  // namespace quarn::qrn
