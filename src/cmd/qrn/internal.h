#pragma once

// Helpers the server's sources share.

#include <string_view>

#include "cmd/qrn/server.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::qrn {

// The JSON kind of a value that is no object, as decode errors name it.
inline std::string_view kindWord(const jsonvalue::Value& v) {
  if (v.IsList() || v.IsStringList() || v.IsObjectList()) return "array";
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  return "number";
}

DiagnosticSink stderrSink();

// Whether the control request of |subtype| runs on a task of its own as a
// long request (the control request table says so).
bool longRunningControlSubtype(std::string_view subtype);

}  // namespace quarn::qrn
