#pragma once

// JSON text in and ordered body text out, for the Diredizar tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/ordered_json.h"

namespace quarn::diredizar::testing {

inline jsonvalue::Value DecodeValue(std::string_view text) {
  auto v = jsonvalue::DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : jsonvalue::Value();
}

inline jsonvalue::Object DecodeObject(std::string_view text) { return DecodeValue(text).AsObject(); }

// The body as marshalPayload writes it; "" (and a failure) when it cannot.
inline std::string Marshal(const jsonvalue::Object& body) {
  auto out = marshalPayload(body);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : "";
}

}  // namespace quarn::diredizar::testing
