/*
 * Carries the executor's per-call facts through a tool's input object and back out as a
 * CallContext. WriteCallContext and ReadCallContext are the two directions and must agree on the
 * keys, while IsCallContextKey tests a name against the same set. WithoutHostApproval strips a
 * single key and leaves the others in place.
 */
#include "tool/call_context.h"

#include <array>

#include "tool/input.h"

namespace quarn::tool {

namespace {

constexpr std::string_view kHostApprovedKey = "_host_approved";
constexpr std::string_view kIsAgentKey = "_is_agent";
constexpr std::string_view kHasTaskToolKey = "_has_task_tool";

// A new key must be added here as well as to the reader and writer, or IsCallContextKey will not
// recognize it. The size must match the list: a spare slot would hold an empty text and make the
// empty key count as one of the record's.
constexpr std::array<std::string_view, 10> kCallContextKeys = {
    kPermissionModeKey,    kHostApprovedKey,        kRequireSandboxKey, kSimulatedSedEditKey,
    kCanReadOutputFileKey, kCoordinatorModeKey,     kEnableSummarizationKey,
    kIsForkKey,            kIsAgentKey,             kHasTaskToolKey};

bool lenientCallFlag(const jsonvalue::Object& input, std::string_view key) {
  return OptionalBoolInput(input, key).value_or(false);
}

}  // namespace

CallContext ReadCallContext(const jsonvalue::Object& input) {
  CallContext c;
  if (input.IsNull()) return c;
  if (const jsonvalue::Value* mode = input.Find(kPermissionModeKey); mode != nullptr && mode->IsString()) {
    c.PermissionMode = std::string(mode->AsString());
  }
  if (const jsonvalue::Value* approved = input.Find(kHostApprovedKey)) c.HostApproved = approved->AsBool();
  c.RequireSandbox = BoolInput(input, kRequireSandboxKey);
  // Presence is recorded apart from the edit, so a value that MapInput cannot turn into an object
  // still shows as present.
  c.HasSimulatedSedEdit = input.Get(kSimulatedSedEditKey).IsPresent();
  if (c.HasSimulatedSedEdit) c.SimulatedSedEdit = MapInput(input, kSimulatedSedEditKey);
  // A value that is not a boolean leaves the field unset, which readers can tell from an explicit
  // false.
  if (const jsonvalue::Value* canRead = input.Find(kCanReadOutputFileKey); canRead != nullptr && canRead->IsBool()) {
    c.CanReadOutputFile = canRead->AsBool();
  }
  c.CoordinatorMode = input.Get(kCoordinatorModeKey).AsBool();
  c.EnableSummarization = input.Get(kEnableSummarizationKey).AsBool();
  c.IsFork = lenientCallFlag(input, kIsForkKey);
  c.IsAgent = lenientCallFlag(input, kIsAgentKey);
  c.HasTaskTool = lenientCallFlag(input, kHasTaskToolKey);
  return c;
}

// Fields at their default are skipped, not erased: a false flag leaves a key already in the input
// as it was.
bool WriteCallContext(jsonvalue::Object& input, const CallContext& context) {
  bool wrote = false;
  auto set = [&](std::string_view key, jsonvalue::Value value) {
    input.Set(key, std::move(value));
    wrote = true;
  };
  if (!context.PermissionMode.empty()) set(kPermissionModeKey, context.PermissionMode);
  if (context.HostApproved) set(kHostApprovedKey, true);
  if (context.RequireSandbox) set(kRequireSandboxKey, true);
  if (context.SimulatedSedEdit) set(kSimulatedSedEditKey, *context.SimulatedSedEdit);
  // Tests whether the option is set, not its value, so an explicit false is written.
  if (context.CanReadOutputFile) set(kCanReadOutputFileKey, *context.CanReadOutputFile);
  if (context.CoordinatorMode) set(kCoordinatorModeKey, true);
  if (context.EnableSummarization) set(kEnableSummarizationKey, true);
  if (context.IsFork) set(kIsForkKey, true);
  if (context.IsAgent) set(kIsAgentKey, true);
  if (context.HasTaskTool) set(kHasTaskToolKey, true);
  return wrote;
}

bool IsCallContextKey(std::string_view key) {
  for (std::string_view k : kCallContextKeys) {
    if (key == k) return true;
  }
  return false;
}

jsonvalue::Object WithoutHostApproval(const jsonvalue::Object& input) {
  if (input.IsNull() || input.Find(kHostApprovedKey) == nullptr) return input;
  // The key is erased from a clone, so the caller's input keeps its approval.
  jsonvalue::Object out = jsonvalue::CloneMap(input);
  out.Erase(kHostApprovedKey);
  return out;
}

}  // namespace quarn::tool
