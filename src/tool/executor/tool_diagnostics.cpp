// The start and end reports of each tool call: counts and key names only,
// never values.

#include <chrono>

#include "observability/execution.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kToolComponent = "runtime.tool";

// Returns a default value for an empty object, which setKeys reads as absent.
jsonvalue::Value sortedDiagnosticKeys(const jsonvalue::Object& object) {
  if (object.empty()) return {};
  // Members are kept in ascending byte order already.
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& m : object) keys.push_back(std::string(m.key));
  return jsonvalue::Value::StringListOf(std::move(keys));
}

jsonvalue::Object identity(const tool::Request& request) {
  return jsonvalue::Object{{"tool_name", platform::TrimSpaceView(request.Name)},
                           {"tool_use_id", platform::TrimSpaceView(request.ToolUseID)},
                           {"agent_name", platform::TrimSpaceView(request.AgentName)}};
}

// The count is written even when it is zero, but the list only when there are keys. An input with
// "path" and "limit" gives a count of 2 and the list limit, path; an empty input gives 0 and no
// list attribute.
void setKeys(jsonvalue::Object& attrs, std::string_view countKey, std::string_view listKey,
             const jsonvalue::Object& object) {
  attrs.Set(countKey, static_cast<int64_t>(object.size()));
  if (auto keys = sortedDiagnosticKeys(object); keys.IsPresent()) attrs.Set(listKey, keys);
}

}  // namespace

// Emits the start event at once and returns the callback that reports the end. The callback owns
// copies of the handler, context and identity, so it doesn't need the request to still exist.
std::function<void(const tool::ExecutionResult&)> Runtime::beginToolDiagnostic(
    const platform::Context& ctx, const tool::Request& request) const {
  const auto& handler = observability_.Diagnostics;
  // A do-nothing callback spares the caller a null check.
  if (!handler) return [](const tool::ExecutionResult&) {};
  auto emit = [handler, ctx](std::string_view event, const jsonvalue::Object& attrs) {
    try {
      handler(std::string(kToolComponent), std::string(event),
              observability::WithExecutionAttributes(ctx, attrs, ""));
    } catch (...) {
      // A failing diagnostics handler never changes the call.
    }
  };
  jsonvalue::Object start = identity(request);
  setKeys(start, "input_field_count", "input_keys", request.Input);
  emit("tool_start", start);
  // The clock starts after the start event has been emitted, so time spent in that handler isn't
  // counted. A steady clock keeps the duration right when the system time is changed.
  return [emit, id = identity(request), started = std::chrono::steady_clock::now()](
             const tool::ExecutionResult& result) {
    // The captured identity is const inside the lambda, so the end attributes go into a copy.
    jsonvalue::Object attrs = id;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    attrs.Set("duration_ms", static_cast<int64_t>(elapsed.count()));
    attrs.Set("is_error", result.Result.IsError);
    attrs.Set("content_block_count", static_cast<int64_t>(result.Result.Content.size()));
    attrs.Set("message_count", static_cast<int64_t>(result.Messages.size()));
    setKeys(attrs, "structured_output_fields", "structured_output_keys",
            result.Result.StructuredOutput);
    emit(result.Result.IsError ? "tool_error" : "tool_complete", attrs);
  };
}

}  // namespace quarn::executor
