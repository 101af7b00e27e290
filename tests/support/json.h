#pragma once

// JSON for tests: parse a literal (failing the test on bad input) and write a
// tree back as compact text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::testing {

// One JSON value; exact numbers unless |options| says otherwise.
inline jsonvalue::Value Parse(std::string_view json, const jsonvalue::DecodeOptions& options = {}) {
  auto v = jsonvalue::DecodeStrict(json, options);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << json;
  return v ? *v : jsonvalue::Value();
}

// One JSON object; anything else fails the test and gives an empty object.
inline jsonvalue::Object Obj(std::string_view json, const jsonvalue::DecodeOptions& options = {}) {
  jsonvalue::Value v = Parse(json, options);
  EXPECT_TRUE(v.IsObject()) << "not an object: " << json;
  return v.IsObject() ? v.AsObject() : jsonvalue::Object();
}

inline std::string Json(const jsonvalue::Object& o) {
  return jsonvalue::Stringify(jsonvalue::Value(o));
}
inline std::string Json(const jsonvalue::Value& v) { return jsonvalue::Stringify(v); }

}  // namespace quarn::testing
