#include "quarn/protocol/result_message.h"

#include <utility>

#include "protocol/internal.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

ResultMessage DecodeResultMessage(const Object& m) {
  using internal::Int;
  using internal::Str;
  ResultMessage r;
  r.subtype = Str(m, "subtype");
  r.durationMs = Int(m, "duration_ms");
  r.durationApiMs = Int(m, "duration_api_ms");
  r.isError = internal::Bool(m, "is_error");
  r.numTurns = Int(m, "num_turns");
  r.result = Str(m, "result");
  r.stopReason = m.Get("stop_reason");
  r.terminalReason = Str(m, "terminal_reason");
  r.totalCostUsd = jsonvalue::FloatValue(m.Get("total_cost_usd"));
  r.usage = internal::Map(m, "usage");
  // A non-object "model_usage" does not fall through to "modelUsage".
  if (internal::HasValue(m, "model_usage")) {
    r.modelUsage = internal::Map(m, "model_usage");
  } else if (internal::HasValue(m, "modelUsage")) {
    r.modelUsage = internal::Map(m, "modelUsage");
  }
  for (const Value& item : jsonvalue::SliceValue(m.Get("permission_denials"))) {
    auto denial = jsonvalue::AnyMap(item);
    if (!denial || denial->empty()) continue;
    r.permissionDenials.push_back(PermissionDenial{Str(*denial, "tool_name"),
                                                   Str(*denial, "tool_use_id"),
                                                   jsonvalue::MapValue(denial->Get("tool_input"))});
    if (r.permissionDenials.back().toolInput.IsNull()) {
      r.permissionDenials.back().toolInput = Object::New();
    }
  }
  r.errors = internal::Strings(m, "errors");
  r.structuredOutput = m.Get("structured_output");
  r.fastModeState = Str(m, "fast_mode_state");
  r.additional = m;
  return r;
}

Object ResultMessage::ToMap() const {
  internal::MapWriter w(16);
  w.Text("subtype", subtype)
      .Int("duration_ms", durationMs)
      .Int("duration_api_ms", durationApiMs)
      .Flag("is_error", isError)
      .Int("num_turns", numTurns)
      .Text("result", result)
      .Any("stop_reason", stopReason)
      .Text("terminal_reason", terminalReason)
      .Float("total_cost_usd", totalCostUsd)
      .Map("usage", usage)
      .Map("model_usage", modelUsage);
  if (!permissionDenials.empty()) {
    List denials = List::New(permissionDenials.size());
    for (const auto& d : permissionDenials) {
      denials.Append(Value(internal::MapWriter(3)
                               .Text("tool_name", d.toolName)
                               .Text("tool_use_id", d.toolUseId)
                               .Map("tool_input", d.toolInput)
                               .Done()));
    }
    w.Always("permission_denials", Value(std::move(denials)));
  }
  return w.Texts("errors", errors)
      .Any("structured_output", structuredOutput)
      .Text("fast_mode_state", fastModeState)
      .Map("additional", additional)
      .Done();
}

}  // namespace quarn::protocol
