/*
 * Reads loosely typed JSON values as text, a boolean or an optional flag by branching on the kind
 * a value holds, with a fallback for kinds it does not list.
 */
#include "protocol/lenient/readers.h"

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::lenient {

using jsonvalue::Kind;

std::string ToolInputText(const jsonvalue::Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return std::string();
    case Kind::kString:
      return std::string(v.AsString());
    case Kind::kNumber:
      return std::string(v.NumberText());
    case Kind::kRecord:
      if (auto text = v.AsRecord()->TextForm()) return std::move(*text);
      return jsonvalue::DefaultText(v);
    default:
      return jsonvalue::DefaultText(v);
  }
}

bool ToolInputBool(const jsonvalue::Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return v.AsBool();
    case Kind::kString:
      return platform::EqualFold(platform::TrimSpaceView(v.AsString()), "true");
    case Kind::kInt64:
      return v.AsInt64() != 0;
    case Kind::kFloat64:
      return v.AsDouble() != 0;  // NaN compares unequal, so it counts as true
    // A kNumber value, which ToolInputText reads through NumberText, lands here too, so it is
    // false whatever its digits.
    default:
      return false;
  }
}

bool MessageBool(const jsonvalue::Value& v) { return jsonvalue::BoolValue(v); }

std::optional<bool> HostFlag(std::initializer_list<const jsonvalue::Value*> values) {
  for (const jsonvalue::Value* v : values) {
    if (!v) continue;
    if (v->IsBool()) return v->AsBool();
    if (v->IsString()) {
      const std::string_view t = platform::TrimSpaceView(v->AsString());
      // A string decides even when it matches neither word: for "no" followed by a boolean true
      // the answer is false, not true.
      return platform::EqualFold(t, "true") || t == "1";
    }
  }
  return std::nullopt;
}

}  // namespace quarn::lenient
