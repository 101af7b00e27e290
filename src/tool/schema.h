#pragma once

// Ordered JSON Schema (draft 2020-12) objects for tool inputs. Every object
// keeps its keys in writing order, so a schema's text is the same, byte for
// byte, each time it is built.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::tool {

inline constexpr std::string_view kJSONSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

struct JSONField;
struct Prop;
class SchemaValue;

// An ordered object: its fields in writing order.
struct JSONObject {
  std::vector<JSONField> Fields;
};

// An ordered list of values.
struct JSONArray {
  std::vector<SchemaValue> Items;
};

// A schema: an ordered object with its two renderings.
class JSONSchema {
 public:
  JSONSchema() = default;
  explicit JSONSchema(std::vector<JSONField> fields);

  const std::vector<JSONField>& Fields() const { return fields_; }

  // The schema as a generic object (keys lose their order; numbers come back
  // as doubles); an empty object when it cannot be written.
  jsonvalue::Object Map() const;
  // The schema as compact JSON text; nullopt when a value cannot be written.
  std::optional<std::string> RawJSON() const;
  // As RawJSON, with the first failure.
  platform::Result<std::string> Write() const;

 private:
  std::vector<JSONField> fields_;
};

// Any value of a schema, or unset. Unset is no value at all; zero, false and
// empty texts are set and written.
class SchemaValue {
 public:
  using Variant = std::variant<std::monostate, jsonvalue::Value, JSONObject, JSONArray, JSONSchema,
                               std::shared_ptr<const Prop>>;

  SchemaValue() = default;  // unset
  SchemaValue(jsonvalue::Value v) : v_(std::move(v)) {}
  SchemaValue(bool b) : v_(jsonvalue::Value(b)) {}
  SchemaValue(int n) : v_(jsonvalue::Value(n)) {}
  SchemaValue(long n) : v_(jsonvalue::Value(n)) {}
  SchemaValue(long long n) : v_(jsonvalue::Value(n)) {}
  SchemaValue(double d) : v_(jsonvalue::Value(d)) {}
  SchemaValue(const char* s) : v_(jsonvalue::Value(s)) {}
  SchemaValue(std::string_view s) : v_(jsonvalue::Value(s)) {}
  SchemaValue(std::string s) : v_(jsonvalue::Value(std::move(s))) {}
  SchemaValue(JSONObject o) : v_(std::move(o)) {}
  SchemaValue(JSONArray a) : v_(std::move(a)) {}
  SchemaValue(JSONSchema s) : v_(std::move(s)) {}
  SchemaValue(const Prop& p);  // a property object
  SchemaValue(std::shared_ptr<const Prop> p) : v_(std::move(p)) {}

  bool IsSet() const { return !std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct JSONField {
  std::string Key;
  SchemaValue Value;
};

struct NamedProp;
using Props = std::vector<NamedProp>;

// One property description; empty texts and lists and unset values are left
// out of its object.
struct Prop {
  std::string Description;
  SchemaValue Default;
  std::string Type;
  jsonvalue::List Enum;
  SchemaValue Minimum;
  SchemaValue ExclusiveMinimum;
  SchemaValue Maximum;
  SchemaValue MinLength;
  SchemaValue MaxLength;
  SchemaValue MinItems;
  SchemaValue MaxItems;
  std::string Format;
  std::string Pattern;
  std::shared_ptr<const Prop> Items;
  std::vector<NamedProp> Properties;
  std::vector<std::string> Required;
  std::shared_ptr<const Prop> PropertyNames;
  SchemaValue AdditionalProperties;  // a flag, a Prop or a reference to one
};

struct NamedProp {
  std::string Name;
  tool::Prop Prop;
};

// A reference to a copy of |p|, for Items, PropertyNames and
// AdditionalProperties.
std::shared_ptr<const Prop> Ref(Prop p);

// "$schema", "type": "object", "properties" (always), "required" (when not
// empty), "additionalProperties" (when set), in that order.
JSONSchema ObjectSchemaWith(const Props& props, const std::vector<std::string>& required,
                            const SchemaValue& additional);
// ObjectSchemaWith with "additionalProperties": false.
JSONSchema ObjectSchema(const Props& props, std::initializer_list<std::string_view> required = {});

// The texts as a list, for Prop::Enum.
jsonvalue::List Enum(std::initializer_list<std::string_view> texts);
JSONObject Object(std::vector<JSONField> fields);
JSONArray Array(std::vector<SchemaValue> values);
JSONSchema NewJSONSchema(std::vector<JSONField> fields);

}  // namespace quarn::tool
