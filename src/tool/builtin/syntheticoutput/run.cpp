#include "tool/builtin/syntheticoutput/run.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::syntheticoutput {

namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using Violation = std::optional<std::string>;

constexpr std::array<std::string_view, 7> kTypeNames = {"null",   "boolean", "object", "array",
                                                        "number", "string",  "integer"};

// A schema object: a JSON object, or an object whose values are all strings.
std::optional<Object> schemaObject(const Value& v) {
  if (v.IsObject()) return v.AsObject();
  if (const jsonvalue::StringMap* m = v.AsStringMap()) {
    Object o = Object::New();
    for (const auto& [key, text] : *m) o.Set(key, Value(text));
    return o;
  }
  return std::nullopt;
}

// Any of the three list forms, as values.
std::optional<std::vector<Value>> arrayValues(const Value& v) {
  std::vector<Value> out;
  if (v.IsList()) {
    for (const Value& item : v.AsList().Items()) out.push_back(item);
  } else if (const std::vector<Object>* objects = v.AsObjectList()) {
    for (const Object& o : *objects) out.push_back(Value(o));
  } else if (const std::vector<std::string>* strings = v.AsStringList()) {
    for (const std::string& s : *strings) out.push_back(Value(s));
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<double> number(const Value& v) { return jsonvalue::FiniteFloatValue(v); }

std::optional<int64_t> nonNegativeIntegerValue(const Value& v) {
  std::optional<double> n = number(v);
  if (!n || *n < 0 || std::trunc(*n) != *n) return std::nullopt;
  if (*n >= 0x1p63) return INT64_MAX;
  return static_cast<int64_t>(*n);
}

std::vector<std::string> typeList(const Value& v) {
  std::vector<std::string> out;
  if (v.IsString()) {
    if (!v.AsString().empty()) out.emplace_back(v.AsString());
  } else if (const std::vector<std::string>* strings = v.AsStringList()) {
    out = *strings;
  } else if (v.IsList()) {
    for (const Value& item : v.AsList().Items()) {
      if (item.IsString() && !item.AsString().empty()) out.emplace_back(item.AsString());
    }
  }
  return out;
}

bool knownType(std::string_view name) {
  for (std::string_view t : kTypeNames) {
    if (name == t) return true;
  }
  return false;
}

std::string formatNumber(double x) {
  if (std::trunc(x) == x) return platform::FormatFloat(x, 'f', 0);
  return platform::FormatFloat(x, 'f', -1);
}

// ---------------------------------------------------------------------------
// The checks of the schema itself

Violation validateJSONSchemaDefinition(const Object& schema, const std::string& path);

Violation validateStringArrayKeyword(const Value& v, const std::string& path) {
  if (v.AsStringList() != nullptr) return std::nullopt;
  if (!v.IsList()) return path + ": expected array of strings";
  size_t i = 0;
  for (const Value& item : v.AsList().Items()) {
    if (!item.IsString()) return fmt::format("{}[{}]: expected string", path, i);
    ++i;
  }
  return std::nullopt;
}

Violation validateJSONSchemaDefinition(const Object& schema, const std::string& path) {
  if (schema.IsNull() || schema.empty()) return std::nullopt;
  auto nested = [&](const Value& v, const std::string& at, std::string_view refusal) -> Violation {
    std::optional<Object> o = schemaObject(v);
    if (!o) return at + std::string(refusal);
    return validateJSONSchemaDefinition(*o, at);
  };

  if (const Value* type = schema.Find("type")) {
    std::vector<std::string> names = typeList(*type);
    if (names.empty()) return path + ".type: expected string or array of strings";
    for (const std::string& name : names) {
      if (!knownType(name)) return path + ".type: unsupported type " + platform::Quote(name);
    }
  }
  for (std::string_view keyword : {"anyOf", "oneOf", "allOf"}) {
    const Value* v = schema.Find(keyword);
    if (v == nullptr) continue;
    std::optional<std::vector<Value>> entries = arrayValues(*v);
    if (!entries) return fmt::format("{}.{}: expected array of schemas", path, keyword);
    for (size_t i = 0; i < entries->size(); ++i) {
      if (Violation bad = nested((*entries)[i], fmt::format("{}.{}[{}]", path, keyword, i), ": expected schema object")) {
        return bad;
      }
    }
  }
  if (const Value* v = schema.Find("not")) {
    if (Violation bad = nested(*v, path + ".not", ": expected schema object")) return bad;
  }
  if (const Value* v = schema.Find("properties")) {
    if (!v->IsObject()) return path + ".properties: expected object";
    for (const auto& member : v->AsObject().Members()) {
      const std::string at = path + ".properties." + std::string(member.key);
      if (Violation bad = nested(member.value, at, ": expected schema object")) return bad;
    }
  }
  if (const Value* v = schema.Find("patternProperties")) {
    if (!v->IsObject()) return path + ".patternProperties: expected object";
    for (const auto& member : v->AsObject().Members()) {
      const std::string at = path + ".patternProperties." + std::string(member.key);
      if (!platform::Regex::Compile(member.key)) return at + ": invalid pattern " + platform::Quote(member.key);
      if (Violation bad = nested(member.value, at, ": expected schema object")) return bad;
    }
  }
  if (const Value* v = schema.Find("propertyNames")) {
    if (Violation bad = nested(*v, path + ".propertyNames", ": expected schema object")) return bad;
  }
  if (const Value* v = schema.Find("items")) {
    if (Violation bad = nested(*v, path + ".items", ": expected schema object")) return bad;
  }
  if (const Value* v = schema.Find("additionalProperties"); v != nullptr && !v->IsBool()) {
    if (Violation bad = nested(*v, path + ".additionalProperties", ": expected boolean or schema object")) {
      return bad;
    }
  }
  if (const Value* v = schema.Find("required")) {
    if (Violation bad = validateStringArrayKeyword(*v, path + ".required")) return bad;
  }
  if (const Value* v = schema.Find("enum"); v != nullptr && !arrayValues(*v)) return path + ".enum: expected array";
  for (std::string_view keyword : {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
    const Value* v = schema.Find(keyword);
    if (v != nullptr && !nonNegativeIntegerValue(*v)) {
      return fmt::format("{}.{}: expected non-negative integer", path, keyword);
    }
  }
  for (std::string_view keyword : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
    const Value* v = schema.Find(keyword);
    if (v != nullptr && !number(*v)) return fmt::format("{}.{}: expected number", path, keyword);
  }
  if (const Value* v = schema.Find("multipleOf")) {
    std::optional<double> m = number(*v);
    if (!m || *m <= 0) return path + ".multipleOf: expected number greater than zero";
  }
  if (const Value* v = schema.Find("uniqueItems"); v != nullptr && !v->IsBool()) {
    return path + ".uniqueItems: expected boolean";
  }
  if (const Value* v = schema.Find("pattern")) {
    if (!v->IsString()) return path + ".pattern: expected string";
    if (!platform::Regex::Compile(v->AsString())) return path + ".pattern: invalid pattern " + platform::Quote(v->AsString());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The output against the schema

Violation validateJSONSchemaValue(const Value& value, const Object& schema, const std::string& path);

// Numbers compare by value and lists by their elements, whatever form each
// side is stored in.
bool deepEqual(const Value& a, const Value& b) {
  if (a.IsAbsent() || b.IsAbsent()) return a.IsAbsent() && b.IsAbsent();
  if (a.IsBool() || b.IsBool()) return a.IsBool() && b.IsBool() && a.AsBool() == b.AsBool();
  if (a.IsString() || b.IsString()) return a.IsString() && b.IsString() && a.AsString() == b.AsString();
  std::optional<double> na = number(a), nb = number(b);
  if (na || nb) return na && nb && *na == *nb;
  std::optional<std::vector<Value>> la = arrayValues(a), lb = arrayValues(b);
  if (la || lb) {
    if (!la || !lb || la->size() != lb->size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!deepEqual((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  std::optional<Object> oa = schemaObject(a), ob = schemaObject(b);
  if (!oa || !ob || oa->size() != ob->size()) return false;
  for (const auto& member : oa->Members()) {
    const Value* other = ob->Find(member.key);
    if (other == nullptr || !deepEqual(member.value, *other)) return false;
  }
  return true;
}

bool valueMatchesType(const Value& v, std::string_view name) {
  if (name == "null") return v.IsAbsent();
  if (name == "boolean") return v.IsBool();
  if (name == "object") return v.IsObject();
  if (name == "array") return arrayValues(v).has_value();
  if (name == "number") return number(v).has_value();
  if (name == "integer") {
    std::optional<double> n = number(v);
    return n && std::trunc(*n) == *n;
  }
  if (name == "string") return v.IsString();
  return true;
}

bool numberIsMultipleOf(double a, double b) {
  if (b == 0) return false;
  const double q = a / b;
  return std::fabs(q - std::round(q)) < 1e-9;
}

Violation validateObject(const Value& value, const Object& schema, const std::string& path) {
  if (!value.IsObject()) return std::nullopt;
  const Object object = value.AsObject();
  if (std::optional<std::vector<Value>> required = arrayValues(schema.Get("required"))) {
    for (const Value& name : *required) {
      if (name.IsString() && object.Find(name.AsString()) == nullptr) {
        return path + ": missing required property " + platform::Quote(name.AsString());
      }
    }
  }
  const auto count = static_cast<int64_t>(object.size());
  if (auto min = nonNegativeIntegerValue(schema.Get("minProperties")); min && count < *min) {
    return fmt::format("{}: expected at least {} properties", path, *min);
  }
  if (auto max = nonNegativeIntegerValue(schema.Get("maxProperties")); max && count > *max) {
    return fmt::format("{}: expected at most {} properties", path, *max);
  }
  if (std::optional<Object> names = schemaObject(schema.Get("propertyNames"))) {
    for (const auto& member : object.Members()) {
      if (Violation bad = validateJSONSchemaValue(Value(std::string(member.key)), *names, path + ".propertyNames")) {
        return bad;
      }
    }
  }
  std::set<std::string, std::less<>> named;
  if (const Value& properties = schema.Get("properties"); properties.IsObject()) {
    for (const auto& member : properties.AsObject().Members()) {
      std::optional<Object> sub = schemaObject(member.value);
      if (!sub) continue;
      named.emplace(member.key);
      if (const Value* v = object.Find(member.key)) {
        if (Violation bad = validateJSONSchemaValue(*v, *sub, path + "." + std::string(member.key))) return bad;
      }
    }
  }
  std::vector<std::pair<platform::Regex, Object>> patterns;
  if (const Value& pp = schema.Get("patternProperties"); pp.IsObject()) {
    for (const auto& member : pp.AsObject().Members()) {
      auto re = platform::Regex::Compile(member.key);
      std::optional<Object> sub = schemaObject(member.value);
      if (re && sub) patterns.emplace_back(std::move(*re), std::move(*sub));
    }
  }
  std::set<std::string, std::less<>> matched;
  for (const auto& member : object.Members()) {
    for (const auto& [re, sub] : patterns) {
      if (!re.Match(member.key)) continue;
      matched.emplace(member.key);
      if (Violation bad = validateJSONSchemaValue(member.value, sub, path + "." + std::string(member.key))) return bad;
    }
  }
  const Value& additional = schema.Get("additionalProperties");
  std::optional<Object> additionalSchema = schemaObject(additional);
  const bool forbidden = additional.IsBool() && !additional.AsBool();
  if (!forbidden && !additionalSchema) return std::nullopt;
  for (const auto& member : object.Members()) {
    if (named.contains(member.key) || matched.contains(member.key)) continue;
    if (forbidden) return path + ": additional property " + platform::Quote(member.key) + " is not allowed";
    if (Violation bad = validateJSONSchemaValue(member.value, *additionalSchema, path + "." + std::string(member.key))) {
      return bad;
    }
  }
  return std::nullopt;
}

Violation validateArray(const Value& value, const Object& schema, const std::string& path) {
  std::optional<std::vector<Value>> items = arrayValues(value);
  if (!items) return std::nullopt;
  const auto size = static_cast<double>(items->size());
  if (auto min = number(schema.Get("minItems")); min && size < *min) {
    return fmt::format("{}: expected at least {} items", path, formatNumber(*min));
  }
  if (auto max = number(schema.Get("maxItems")); max && size > *max) {
    return fmt::format("{}: expected at most {} items", path, formatNumber(*max));
  }
  if (const Value& unique = schema.Get("uniqueItems"); unique.IsBool() && unique.AsBool()) {
    for (size_t i = 1; i < items->size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (deepEqual((*items)[i], (*items)[j])) return path + ": items must be unique";
      }
    }
  }
  if (std::optional<Object> sub = schemaObject(schema.Get("items"))) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (Violation bad = validateJSONSchemaValue((*items)[i], *sub, fmt::format("{}[{}]", path, i))) return bad;
    }
  }
  return std::nullopt;
}

Violation validateString(const Value& value, const Object& schema, const std::string& path) {
  if (!value.IsString()) return std::nullopt;
  const std::string_view text = value.AsString();
  const auto length = static_cast<double>(platform::RuneCount(text));
  if (auto min = number(schema.Get("minLength")); min && length < *min) {
    return fmt::format("{}: expected string length at least {}", path, formatNumber(*min));
  }
  if (auto max = number(schema.Get("maxLength")); max && length > *max) {
    return fmt::format("{}: expected string length at most {}", path, formatNumber(*max));
  }
  if (const Value& pattern = schema.Get("pattern"); pattern.IsString() && !pattern.AsString().empty()) {
    auto re = platform::Regex::Compile(pattern.AsString());
    if (!re) return path + ": invalid pattern " + platform::Quote(pattern.AsString());
    if (!re->Match(text)) return path + ": string does not match pattern " + platform::Quote(pattern.AsString());
  }
  return std::nullopt;
}

Violation validateNumber(const Value& value, const Object& schema, const std::string& path) {
  std::optional<double> v = number(value);
  if (!v) return std::nullopt;
  struct Bound {
    std::string_view keyword, op;
    bool (*violated)(double v, double m);
  };
  static constexpr Bound kBounds[] = {
      {"minimum", ">=", [](double v, double m) { return v < m; }},
      {"maximum", "<=", [](double v, double m) { return v > m; }},
      {"exclusiveMinimum", ">", [](double v, double m) { return v <= m; }},
      {"exclusiveMaximum", "<", [](double v, double m) { return v >= m; }},
  };
  for (const Bound& b : kBounds) {
    if (auto m = number(schema.Get(b.keyword)); m && b.violated(*v, *m)) {
      return fmt::format("{}: expected {} {}", path, b.op, formatNumber(*m));
    }
  }
  if (auto m = number(schema.Get("multipleOf")); m && *m > 0 && !numberIsMultipleOf(*v, *m)) {
    return fmt::format("{}: expected multiple of {}", path, formatNumber(*m));
  }
  return std::nullopt;
}

Violation validateJSONSchemaValue(const Value& value, const Object& schema, const std::string& path) {
  if (schema.IsNull() || schema.empty()) return std::nullopt;
  if (std::optional<std::vector<Value>> anyOf = arrayValues(schema.Get("anyOf"))) {
    for (const Value& entry : *anyOf) {
      std::optional<Object> sub = schemaObject(entry);
      if (sub && !validateJSONSchemaValue(value, *sub, path)) return std::nullopt;
    }
    return path + ": does not match any allowed schema";
  }
  if (std::optional<std::vector<Value>> oneOf = arrayValues(schema.Get("oneOf"))) {
    int matches = 0;
    for (const Value& entry : *oneOf) {
      std::optional<Object> sub = schemaObject(entry);
      if (sub && !validateJSONSchemaValue(value, *sub, path)) ++matches;
    }
    if (matches != 1) return fmt::format("{}: matches {} schemas, expected exactly one", path, matches);
    return std::nullopt;
  }
  if (std::optional<std::vector<Value>> allOf = arrayValues(schema.Get("allOf"))) {
    for (const Value& entry : *allOf) {
      std::optional<Object> sub = schemaObject(entry);
      if (!sub) continue;
      if (Violation bad = validateJSONSchemaValue(value, *sub, path)) return bad;
    }
  }
  if (std::optional<Object> not_ = schemaObject(schema.Get("not"))) {
    if (!validateJSONSchemaValue(value, *not_, path)) return path + ": matches disallowed schema";
  }
  if (std::optional<std::vector<Value>> allowed = arrayValues(schema.Get("enum"))) {
    bool found = false;
    for (const Value& entry : *allowed) found = found || deepEqual(value, entry);
    if (!found) return path + ": value is not one of the allowed enum values";
  }
  if (const Value* constant = schema.Find("const"); constant != nullptr && !deepEqual(value, *constant)) {
    return path + ": value does not match const";
  }
  const std::vector<std::string> types = typeList(schema.Get("type"));
  if (!types.empty()) {
    bool any = false;
    for (const std::string& t : types) any = any || valueMatchesType(value, t);
    if (!any) {
      std::string joined;
      for (const std::string& t : types) joined += (joined.empty() ? "" : " or ") + t;
      return path + ": expected " + joined;
    }
  }
  for (const std::string& t : types) {
    Violation bad;
    if (t == "object") bad = validateObject(value, schema, path);
    if (t == "array") bad = validateArray(value, schema, path);
    if (t == "string") bad = validateString(value, schema, path);
    if (t == "number" || t == "integer") bad = validateNumber(value, schema, path);
    if (bad) return bad;
  }
  return std::nullopt;
}

tool::Result errorText(std::string text) { return tool::ErrorResult(std::move(text)); }

}  // namespace

platform::Result<tool::Result> Run(const platform::Context&, const jsonvalue::Object& schema,
                                   const tool::Request& request) {
  Object output = request.Input.IsNull() ? Object::New() : jsonvalue::CloneMap(request.Input);
  if (!schema.IsNull() && !schema.empty()) {
    if (Violation bad = validateJSONSchemaDefinition(schema, "root")) {
      return errorText("Invalid structured output schema: " + *bad);
    }
    if (Violation bad = validateJSONSchemaValue(Value(output), schema, "root")) {
      return errorText("Output does not match required schema: " + *bad);
    }
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = "Structured output provided successfully", .Type = "text"});
  result.Metadata = Object{{"toolName", Value(request.Name)}};
  result.StructuredOutput = std::move(output);
  return result;
}

}  // namespace quarn::syntheticoutput
