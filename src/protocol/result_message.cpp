/*
 * Reads the JSON object of a result message into a ResultMessage and writes one back out. Decoding
 * goes key by key through lenient readers and returns a plain record, so a caller gets no error
 * for odd input. The whole source object is also kept in Additional, and ToMap writes it under
 * "additional" beside the named keys.
 */
#include "quarn/protocol/result_message.h"

#include <utility>

#include "protocol/internal.h"
#include "protocol/lenient/readers.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

ResultMessage DecodeResultMessage(const Object& m) {
  using internal::Int;
  using internal::Str;
  ResultMessage r;
  r.Subtype = Str(m, "subtype");
  r.DurationMS = Int(m, "duration_ms");
  r.DurationAPIMS = Int(m, "duration_api_ms");
  r.IsError = lenient::MessageBool(m.Get("is_error"));
  r.NumTurns = Int(m, "num_turns");
  r.Result = Str(m, "result");
  // Kept as a raw value, since no type is imposed on it; ToMap hands it on the same way.
  r.StopReason = m.Get("stop_reason");
  r.TerminalReason = Str(m, "terminal_reason");
  r.TotalCostUSD = jsonvalue::FloatValue(m.Get("total_cost_usd"));
  r.Usage = internal::Map(m, "usage");
  // A non-object "model_usage" does not fall through to "modelUsage".
  if (internal::HasValue(m, "model_usage")) {
    r.ModelUsage = internal::Map(m, "model_usage");
  } else if (internal::HasValue(m, "modelUsage")) {
    r.ModelUsage = internal::Map(m, "modelUsage");
  }
  for (const Value& item : jsonvalue::SliceValue(m.Get("permission_denials"))) {
    auto denial = jsonvalue::AnyMap(item);
    // Items that are not objects, and empty objects, add no entry, so this list can be shorter
    // than the one in the message.
    if (!denial || denial->empty()) continue;
    r.PermissionDenials.push_back(PermissionDenial{Str(*denial, "tool_name"),
                                                   Str(*denial, "tool_use_id"),
                                                   jsonvalue::MapValue(denial->Get("tool_input"))});
    // A null object here is replaced by an empty one, so code that reads a decoded denial finds a
    // non-null ToolInput.
    if (r.PermissionDenials.back().ToolInput.IsNull()) {
      r.PermissionDenials.back().ToolInput = Object::New();
    }
  }
  r.Errors = internal::Strings(m, "errors");
  r.StructuredOutput = m.Get("structured_output");
  r.FastModeState = Str(m, "fast_mode_state");
  r.Additional = m;
  return r;
}

Object ResultMessage::ToMap() const {
  // Sixteen is the number of top-level keys written below, counting "permission_denials" and
  // "additional".
  internal::MapWriter w(16);
  w.Text("subtype", Subtype)
      .Int("duration_ms", DurationMS)
      .Int("duration_api_ms", DurationAPIMS)
      .Flag("is_error", IsError)
      .Int("num_turns", NumTurns)
      .Text("result", Result)
      .Any("stop_reason", StopReason)
      .Text("terminal_reason", TerminalReason)
      .Float("total_cost_usd", TotalCostUSD)
      .Map("usage", Usage)
      .Map("model_usage", ModelUsage);
  // With no denials the key is left out altogether rather than written as an empty list.
  if (!PermissionDenials.empty()) {
    List denials = List::New(PermissionDenials.size());
    for (const auto& d : PermissionDenials) {
      denials.Append(Value(internal::MapWriter(3)
                               .Text("tool_name", d.ToolName)
                               .Text("tool_use_id", d.ToolUseID)
                               .Map("tool_input", d.ToolInput)
                               .Done()));
    }
    w.Always("permission_denials", Value(std::move(denials)));
  }
  return w.Texts("errors", Errors)
      .Any("structured_output", StructuredOutput)
      .Text("fast_mode_state", FastModeState)
      .Map("additional", Additional)
      .Done();
}

}  // namespace quarn::protocol
