#include "permission/hook_decision.h"

#include <cmath>

#include "platform/text/text.h"

namespace quarn::permission {

using jsonvalue::Value;

namespace {

// The tool model's lenient readers for hook replies: any present value reads
// as text (its default rendering), and only "true" or a non-zero 64-bit
// native number reads as true.
std::string ToolStringValue(const Value& v) {
  if (v.IsAbsent()) return std::string();
  if (v.IsString()) return std::string(v.AsString());
  if (const jsonvalue::Record* r = v.AsRecord()) {
    if (auto text = r->TextForm()) return *text;
  }
  return jsonvalue::DefaultText(v);
}

bool ToolBoolValue(const Value& v) {
  switch (v.kind()) {
    case jsonvalue::Kind::kBool:
      return v.AsBool();
    case jsonvalue::Kind::kString:
      return platform::EqualFold(platform::TrimSpaceView(v.AsString()), "true");
    case jsonvalue::Kind::kInt64:
      return v.AsInt64() != 0;
    case jsonvalue::Kind::kFloat64:
      return v.AsDouble() != 0 || std::isnan(v.AsDouble());
    default:
      return false;
  }
}

}  // namespace

platform::Result<std::optional<std::vector<Update>>> DecodeUpdates(const Value& value) {
  if (value.IsAbsent()) return std::optional<std::vector<Update>>();
  auto list = DecodeUpdateList(value);
  if (!list) {
    return std::unexpected(platform::Error::Wrap(
        "permission: decode tool permission command updated permissions: ", list.error()));
  }
  return std::optional<std::vector<Update>>(std::move(*list));
}

std::optional<Decision> DecodeRequestHookDecision(const jsonvalue::Object& fields) {
  std::string behavior = platform::TrimSpace(ToolStringValue(fields.Get("behavior")));
  if (behavior != kBehaviorAllow && behavior != kBehaviorDeny) return std::nullopt;
  Decision d;
  d.Behavior = std::move(behavior);
  d.Message = platform::TrimSpace(ToolStringValue(fields.Get("message")));
  d.ErrorCode = platform::TrimSpace(ToolStringValue(fields.Get("errorCode")));
  d.Interrupt = ToolBoolValue(fields.Get("interrupt"));
  if (auto input = jsonvalue::CloneAnyMap(fields.Get("updatedInput"))) d.UpdatedInput = std::move(*input);
  if (auto updates = DecodeUpdates(fields.Get("updatedPermissions")); updates && *updates) {
    d.UpdatedPermissions = std::move(**updates);
  }
  return d;
}

}  // namespace quarn::permission
