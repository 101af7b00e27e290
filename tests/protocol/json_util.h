#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol::testing {

// Parses one JSON value with exact numbers, failing the test on bad input.
inline jsonvalue::Value Parse(std::string_view json) {
  auto v = jsonvalue::DecodeStrict(json);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << json;
  return v ? *v : jsonvalue::Value();
}

inline jsonvalue::Object Obj(std::string_view json) {
  jsonvalue::Value v = Parse(json);
  EXPECT_TRUE(v.IsObject()) << "not an object: " << json;
  return v.AsObject();
}

inline std::string Json(const jsonvalue::Object& o) {
  return jsonvalue::Stringify(jsonvalue::Value(o));
}
inline std::string Json(const jsonvalue::Value& v) { return jsonvalue::Stringify(v); }

}  // namespace quarn::protocol::testing
