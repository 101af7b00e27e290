#pragma once

// Helpers shared by the hook sources.

#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/values.h"

namespace quarn::hooks::internal {

// The trimmed text at |key| of a hook entry or reply; empty when absent.
inline std::string trimmedText(const jsonvalue::Object& o, std::string_view key) {
  return platform::TrimSpace(tool::StringValue(o.Get(key)));
}

}  // namespace quarn::hooks::internal
