/*
 * Reads a permission hook's answer leniently into a Decision, handing its updates to the stricter
 * DecodeUpdates, whose error costs the answer its updates but not its behaviour.
 */
#include "permission/hook_decision.h"

#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::permission {

using jsonvalue::Value;

platform::Result<std::optional<std::vector<Update>>> DecodeUpdates(const Value& value) {
  // An absent value succeeds with an empty optional, so callers can tell it from a list that is
  // present but empty.
  if (value.IsAbsent()) return std::optional<std::vector<Update>>();
  auto list = DecodeUpdateList(value);
  if (!list) {
    // The documented text, without the module prefix: callers show it as is.
    return std::unexpected(
        platform::Error::Wrap("decode tool permission command updated permissions: ", list.error()));
  }
  return std::optional<std::vector<Update>>(std::move(*list));
}

std::optional<Decision> DecodeRequestHookDecision(const jsonvalue::Object& fields) {
  std::string behavior = platform::TrimSpace(lenient::ToolInputText(fields.Get("behavior")));
  if (behavior != kBehaviorAllow && behavior != kBehaviorDeny) return std::nullopt;
  Decision d;
  d.Behavior = std::move(behavior);
  d.Message = platform::TrimSpace(lenient::ToolInputText(fields.Get("message")));
  d.ErrorCode = platform::TrimSpace(lenient::ToolInputText(fields.Get("errorCode")));
  d.Interrupt = lenient::ToolInputBool(fields.Get("interrupt"));
  if (auto input = jsonvalue::CloneAnyMap(fields.Get("updatedInput"))) d.UpdatedInput = std::move(*input);
  // The first test covers a decoding error and the second an absent value; in both cases
  // UpdatedPermissions stays as constructed.
  if (auto updates = DecodeUpdates(fields.Get("updatedPermissions")); updates && *updates) {
    d.UpdatedPermissions = std::move(**updates);
  }
  return d;
}

}  // namespace quarn::permission
