#pragma once

// Readers of hook results shared by the hook tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/command_result.h"

namespace quarn::hooks::testing {

inline std::string str(const jsonvalue::Object& o, std::string_view key) {
  return jsonvalue::StringValue(o.Get(key));
}

// The attachment of the result's message |i|; fails the test when there is none.
inline jsonvalue::Object attachment(const CommandResult& r, size_t i = 0) {
  EXPECT_LT(i, r.Messages.size());
  return i < r.Messages.size() ? r.Messages[i].Get("attachment").AsObject() : jsonvalue::Object();
}

}  // namespace quarn::hooks::testing
