#pragma once

// The writer of request bodies: the objects the API defines get their keys in
// a fixed order that depends on where they stand, every other key follows in
// byte order, "<", ">" and "&" are never escaped, and raw JSON values are
// checked and copied byte for byte.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::diredizar {

// JSON text placed into a tree as it is (a tool's ready input schema). Its
// JSON form, for writers other than marshalPayload, is the text decoded.
class RawJSON final : public jsonvalue::Record {
 public:
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  platform::Result<jsonvalue::Value> ToJSON() const override;

 private:
  std::string text_;
};

jsonvalue::Value RawJSONValue(std::string text);
// The raw JSON record held by |value|, or nullptr.
const RawJSON* AsRawJSON(const jsonvalue::Value& value);

// The body written at the path "payload". Fails with "provider: invalid raw
// JSON at <path>" for a raw value that is not one JSON value, and with the
// encoder's error for a value that cannot be encoded (a non-finite number).
platform::Result<std::string> marshalPayload(const jsonvalue::Object& body);

}  // namespace quarn::diredizar
