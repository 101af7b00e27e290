#include "tool/builtin/hostext/remotetrigger/run.h"

#include <fmt/core.h>

#include <optional>
#include <variant>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::hostext::remotetrigger {

namespace {

constexpr std::string_view kActions[] = {"list", "get", "create", "update", "run"};

// ASCII word characters and hyphens, nothing else.
const platform::Regex& triggerIDPattern() {
  static const platform::Regex re = platform::Regex::MustCompile("^[\\w-]+$");
  return re;
}
[[maybe_unused]] const platform::Regex& kLoadedPattern = triggerIDPattern();

struct TriggerInput {
  std::string Action;
  std::optional<std::string> TriggerID;
  std::optional<jsonvalue::Object> Body;
};

std::variant<TriggerInput, std::string> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "action" && member.key != "trigger_id" && member.key != "body") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  TriggerInput out;
  const jsonvalue::Value* action = input.Find("action");
  if (action == nullptr) return std::string("missing required action");
  if (!action->IsString()) return std::string("action must be a string");
  out.Action = std::string(action->AsString());
  bool known = false;
  for (std::string_view a : kActions) known = known || a == out.Action;
  if (!known) return std::string("action must be one of list, get, create, update, run");
  if (const jsonvalue::Value* id = input.Find("trigger_id")) {
    if (!id->IsString()) return std::string("trigger_id must be a string");
    if (!triggerIDPattern().Match(id->AsString())) return std::string("trigger_id must match ^[\\w-]+$");
    out.TriggerID = std::string(id->AsString());
  }
  if (const jsonvalue::Value* body = input.Find("body")) {
    if (!body->IsObject()) return std::string("body must be an object");
    out.Body = jsonvalue::CloneMap(body->AsObject());
    if (out.Body->IsNull()) out.Body = jsonvalue::Object::New();
  }
  return out;
}

std::optional<std::string> validateActionInput(const TriggerInput& in) {
  const bool id = in.TriggerID.has_value();
  const bool body = in.Body.has_value();
  if (in.Action == "get" && !id) return "get requires trigger_id";
  if (in.Action == "run" && !id) return "run requires trigger_id";
  if (in.Action == "create" && !body) return "create requires body";
  if (in.Action == "update" && !id) return "update requires trigger_id";
  if (in.Action == "update" && !body) return "update requires body";
  return std::nullopt;
}

std::string firstTrimmed(std::string_view a, std::string_view b) {
  std::string out = platform::TrimSpace(a);
  return out.empty() ? platform::TrimSpace(b) : out;
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& senderName,
                                   const std::string& senderID, const RemoteTriggerHandler& handler,
                                   const std::string& workingDirectory, const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  TriggerInput input = std::get<TriggerInput>(std::move(parsed));
  if (auto fault = validateActionInput(input)) return tool::ErrorResult(*fault);
  if (!handler) return tool::ErrorResult("RemoteTrigger handler is not configured");

  protocol::RemoteTriggerRequest out;
  out.Action = input.Action;
  out.AgentName = firstTrimmed(senderName, request.AgentName);
  out.AssistantUUID = firstTrimmed(senderID, request.AssistantUUID);
  if (input.Body) {
    out.Body = jsonvalue::CloneMap(*input.Body);
    if (out.Body.IsNull()) out.Body = jsonvalue::Object::New();
  }
  out.ToolUseID = request.ToolUseID;
  out.TriggerID = input.TriggerID.value_or("");
  out.WorkingDirectory = platform::TrimSpace(workingDirectory);
  auto answer = handler(ctx, out);
  if (!answer) return tool::ErrorResult(answer.error().message());

  const int64_t status = answer->Status == 0 ? 200 : answer->Status;
  std::string json = platform::TrimSpace(answer->JSON);
  if (json.empty()) json = "{}";
  const std::string audit = platform::TrimSpace(answer->AuditID);
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = fmt::format("HTTP {}\n{}", status, json), .Type = "text"});
  r.StructuredOutput = jsonvalue::Object{{"status", status}, {"json", json}};
  if (!audit.empty()) r.StructuredOutput.Set("audit_id", audit);
  if (!answer->Metadata.IsNull()) r.Metadata = jsonvalue::CloneMap(answer->Metadata);
  return r;
}

}  // namespace quarn::hostext::remotetrigger
