// The result message that ends each turn: a success built from the query's
// result, or an error result that names the failure.

#include <chrono>

#include "agent/query/loop/query_result.h"
#include "client/session_engine.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "provider/errors.h"

namespace quarn::client {

using platform::Error;
using platform::Result;

namespace {

int64_t millisSince(platform::TimePoint startedAt) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - startedAt).count();
}

std::string resultSessionID(SessionEngine& engine, std::string_view sessionID) {
  return platform::IsBlank(sessionID) ? engine.currentSessionID() : std::string(sessionID);
}

}  // namespace

std::string randomAgentLoopID() {
  auto hex = platform::RandomHex(8);
  if (hex) return *hex;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string terminalReasonFromError(const Error& err) {
  std::string category;
  if (const auto* api = err.As<provider::APIError>()) {
    category = api->Category();
  } else if (const auto* transport = err.As<provider::TransportError>()) {
    category = transport->Category();
  }
  category = platform::TrimSpace(category);
  return category == provider::kCategoryUnknown ? std::string() : category;
}

Result<void> SessionEngine::emitQuerySuccessResult(std::string_view sessionID, platform::TimePoint startedAt,
                                                   const loop::QueryResult& result) {
  int64_t duration = millisSince(startedAt);
  jsonvalue::Value denials;
  if (!result.PermissionDenials.empty()) {
    jsonvalue::List list = jsonvalue::List::New(result.PermissionDenials.size());
    for (const protocol::PermissionDenial& d : result.PermissionDenials) {
      list.Append(jsonvalue::Object{{"tool_name", d.ToolName},
                                    {"tool_use_id", d.ToolUseID},
                                    {"tool_input", jsonvalue::CloneMap(d.ToolInput)}});
    }
    denials = jsonvalue::Value(std::move(list));
  } else {
    denials = jsonvalue::Value(nullptr);
  }
  jsonvalue::Object out{
      {"type", "result"},
      {"subtype", "success"},
      {"session_id", resultSessionID(*this, sessionID)},
      {"uuid", "query-result-" + randomAgentLoopID()},
      {"duration_ms", duration},
      {"duration_api_ms", duration},
      {"is_error", result.IsError},
      {"num_turns", result.NumTurns},
      {"result", result.Result},
      {"stop_reason", result.StopReason.IsAbsent() ? jsonvalue::Value(nullptr) : result.StopReason},
      {"stop_hooks_ran", result.StopHooksRan},
      {"continuations_checked", true},
      {"total_cost_usd", result.TotalCostUSD},
      {"usage", result.Usage.IsNull() ? jsonvalue::Value(nullptr)
                                      : jsonvalue::Value(jsonvalue::CloneMapPreserveTypedSlices(result.Usage))},
      {"model_usage", result.ModelUsage.IsNull() ? jsonvalue::Object::New()
                                                 : jsonvalue::CloneMapPreserveTypedSlices(result.ModelUsage)},
      {"permission_denials", denials},
  };
  return dispatchAgentLoopRaw(out);
}

Result<void> SessionEngine::emitQueryErrorResult(std::string_view sessionID, platform::TimePoint startedAt,
                                                 const Error& err) {
  int64_t duration = millisSince(startedAt);
  jsonvalue::List errors = jsonvalue::List::New(1);
  errors.Append(err.message());
  jsonvalue::Object out{
      {"type", "result"},
      {"subtype", "error_during_execution"},
      {"session_id", resultSessionID(*this, sessionID)},
      {"uuid", "query-error-" + randomAgentLoopID()},
      {"duration_ms", duration},
      {"duration_api_ms", duration},
      {"is_error", true},
      {"num_turns", 1},
      {"errors", jsonvalue::Value(std::move(errors))},
      {"result", ""},
  };
  if (std::string reason = terminalReasonFromError(err); !reason.empty()) out.Set("terminal_reason", reason);
  return dispatchAgentLoopRaw(out);
}

}  // namespace quarn::client
