/*
 * Takes the final answer as the tool's input, checks it against a JSON schema and returns it as
 * structured output. Two recursive walks do the work: checkDefinition tests the schema itself and
 * fills a cache of compiled patterns, and validateValue tests an answer, calling a separate check
 * for objects, arrays, strings and numbers. SessionSchema runs the first walk once in its
 * constructor and keeps the fault and the cache; RunWithSchema then answers with that fault or
 * runs the second walk. Both walks stop at the first violation and return its path and reason,
 * with none meaning success.
 */
#include "tool/builtin/syntheticoutput/run.h"

#include <array>
#include <map>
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
#include "tool/builtin/syntheticoutput/internal.h"

namespace quarn::syntheticoutput {

// Every pattern of the schema, compiled once when the schema is checked; a
// pattern that does not compile is kept as absent.
struct SessionSchema::Patterns {
  // Keyed by the pattern's text, so the same pattern in two places shares an entry. Map nodes do
  // not move, so the pointers patternFor hands out stay good as long as the map lives.
  std::map<std::string, std::optional<platform::Regex>, std::less<>> compiled;
};

namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// valueMatchesType needs a branch for each name here: its fall-through accepts any value, so a
// name added only to this list would check nothing.
constexpr std::array<std::string_view, 7> kTypeNames = {"null",   "boolean", "object", "array",
                                                        "number", "string",  "integer"};

// A schema object: a JSON object, or an object whose values are all strings.
std::optional<Object> schemaObject(const Value& v) {
  if (v.IsObject()) return v.AsObject();
  // A small schema such as {"type": "string"} can be held as a string map; it is rebuilt as an
  // object so that both walks deal with one form.
  if (const jsonvalue::StringMap* m = v.AsStringMap()) {
    Object o = Object::New();
    for (const auto& [key, text] : *m) o.Set(key, Value(text));
    return o;
  }
  return std::nullopt;
}

// Any of the three list forms, as values.
std::optional<std::vector<Value>> arrayValues(const Value& v) {
  // An empty list gives an empty vector and a value that is no list gives none, and callers depend
  // on the difference: "anyOf": [] refuses every value, while an absent anyOf is skipped.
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

// None when the value does not read as a finite number. Integers beyond 2^53 may be rounded on the
// way to double, which is why deepEqual compares through exactDecimal where it can.
std::optional<double> number(const Value& v) {
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  return jsonvalue::FiniteFloatValue(v);
}

}  // namespace

// Judged by value, not by storage: 2 and 2.0 both give 2, while 2.5 and -1 give none.
std::optional<int64_t> nonNegativeIntegerValue(const Value& v) {
  std::optional<double> n = number(v);
  if (!n || *n < 0 || std::trunc(*n) != *n) return std::nullopt;
  // From 2^63 on the cast to int64_t would be undefined, so the value is capped; such a limit
  // still exceeds any real count.
  if (*n >= 0x1p63) return INT64_MAX;
  return static_cast<int64_t>(*n);
}

namespace {

// Brings both spellings of type to one list: "string" gives {"string"}, and a list gives its names
// in order. An absent or other value gives an empty list, which validateValue reads as no type
// limit.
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

}  // namespace

std::string formatNumber(double x) {
  if (std::trunc(x) == x) return platform::FormatFloat(x, 'f', 0);
  return platform::FormatFloat(x, 'f', -1);
}

namespace {

// The compiled pattern for |text| from the schema's cache, else compiled
// now into |local|; null when it does not compile.
const platform::Regex* patternFor(const SessionSchema::Patterns* cache, std::string_view text,
                                  std::optional<platform::Regex>& local) {
  // A cached failure also ends the search: an entry without a regex returns null instead of
  // compiling again. The result points into the cache or into local, so the caller must keep both
  // alive while using it.
  if (cache != nullptr) {
    if (auto it = cache->compiled.find(text); it != cache->compiled.end()) {
      return it->second ? &*it->second : nullptr;
    }
  }
  auto re = platform::Regex::Compile(text, kMaxPatternMemory);
  if (!re) return nullptr;
  local = std::move(*re);
  return &*local;
}

// ---------------------------------------------------------------------------
// The checks of the schema itself

}  // namespace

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

Violation validateSchemaTypeKeyword(const Value& type, const std::string& path) {
  std::vector<std::string> names = typeList(type);
  if (names.empty()) return path + ": expected string or array of strings";
  for (const std::string& name : names) {
    if (!knownType(name)) return path + ": unsupported type " + platform::Quote(name);
  }
  return std::nullopt;
}

namespace {

// Whether |text| compiles, keeping what it compiled to in |cache|.
bool compilesInto(SessionSchema::Patterns* cache, std::string_view text) {
  // A hit answers from the earlier attempt, failed ones included, so each distinct text is
  // compiled once per cache. Without a cache the compiled regex is dropped and just the verdict is
  // kept.
  if (cache != nullptr) {
    if (auto it = cache->compiled.find(text); it != cache->compiled.end()) return it->second.has_value();
  }
  auto re = platform::Regex::Compile(text, kMaxPatternMemory);
  const bool ok = re.has_value();
  if (cache != nullptr) {
    cache->compiled.emplace(std::string(text), ok ? std::optional<platform::Regex>(std::move(*re)) : std::nullopt);
  }
  return ok;
}

// Walks the keywords in a fixed order and returns the first fault, its path built up on the way
// down, as in "root.properties.age.minimum: expected number". Keywords it does not know are passed
// over. A keyword that validateValue learns to recurse into must be walked here too, or its
// patterns miss the cache and its nesting escapes the depth limit.
Violation checkDefinition(const Object& schema, const std::string& path, SessionSchema::Patterns* cache,
                          int depth) {
  // An empty schema accepts everything, so there is nothing to check; validateValue starts with
  // the same test.
  if (schema.IsNull() || schema.empty()) return std::nullopt;
  // The walk recurses once per level; a schema from outside may nest as
  // deep as its sender likes.
  if (depth > kMaxSchemaDepth) return fmt::format("{}: schema nests deeper than {} levels", path, kMaxSchemaDepth);
  // The one place where depth grows: the root is 0, and a non-empty schema at 257 is refused. The
  // refusal text is passed in because additionalProperties also allows a boolean.
  auto nested = [&](const Value& v, const std::string& at, std::string_view refusal) -> Violation {
    std::optional<Object> o = schemaObject(v);
    if (!o) return at + std::string(refusal);
    return checkDefinition(*o, at, cache, depth + 1);
  };

  if (const Value* type = schema.Find("type")) {
    if (Violation bad = validateSchemaTypeKeyword(*type, path + ".type")) return bad;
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
      if (!compilesInto(cache, member.key)) return at + ": invalid pattern " + platform::Quote(member.key);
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
    if (!compilesInto(cache, v->AsString())) {
      return path + ".pattern: invalid pattern " + platform::Quote(v->AsString());
    }
  }
  return std::nullopt;
}

}  // namespace

Violation validateJSONSchemaDefinition(const Object& schema, const std::string& path) {
  return checkDefinition(schema, path, nullptr, 0);
}

// ---------------------------------------------------------------------------
// The output against the schema

namespace {

// Declared ahead because the walk is mutually recursive: validateObject and validateArray call
// back into it for their members and items.
Violation validateValue(const Value& value, const Object& schema, const std::string& path,
                        const SessionSchema::Patterns* patterns);

// The canonical decimal form of an exact number (a JSON number's text or an
// integer): sign, significant digits and exponent, so 1, 1.0 and 10e-1
// read alike. None for floating values and unreadable texts.
std::optional<std::string> exactDecimal(const Value& v) {
  std::string text;
  if (v.IsSignedInt()) {
    text = std::to_string(v.AsInt64());
  } else if (v.IsUnsignedInt()) {
    text = std::to_string(v.AsUint64());
  } else if (v.IsNumber()) {
    text = std::string(v.NumberText());
  } else {
    return std::nullopt;
  }
  std::string_view t = text;
  const bool negative = !t.empty() && t.front() == '-';
  if (negative || (!t.empty() && t.front() == '+')) t.remove_prefix(1);
  // Digits are gathered without the point and each fractional digit lowers the exponent: "12.50"
  // gives 1250 and -2, then loses its last zero to become "125e-1". "0.0125e3" gives 00125 and -4,
  // plus 3 is -1, and without the leading zeros it is "125e-1" too.
  std::string digits;
  int64_t exponent = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits.push_back(t[i]);
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      digits.push_back(t[i]);
      --exponent;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    platform::IntParse e = platform::ParseInt(t.substr(i + 1));
    // The exponent is held to a quarter of the int64_t range so that the one-by-one steps for
    // fractional digits and trailing zeros cannot overflow it.
    if (!e.ok() || e.value > (INT64_MAX >> 2) || e.value < -(INT64_MAX >> 2)) return std::nullopt;
    exponent += e.value;
    i = t.size();
  }
  if (i != t.size() || digits.empty()) return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  // Zero has one form whatever its sign, decimals or exponent, so -0, 0.00 and 0e5 compare equal.
  // Returning here also keeps the loop below from running out of digits.
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Numbers compare by value (exactly when both sides are exact) and lists by
// their elements, whatever form each side is stored in.
bool deepEqual(const Value& a, const Value& b) {
  // Each kind is settled before the next is tried: when one side is of the kind, the other must be
  // too, so true does not equal 1, nor does the string "1".
  if (a.IsAbsent() || b.IsAbsent()) return a.IsAbsent() && b.IsAbsent();
  if (a.IsBool() || b.IsBool()) return a.IsBool() && b.IsBool() && a.AsBool() == b.AsBool();
  if (a.IsString() || b.IsString()) return a.IsString() && b.IsString() && a.AsString() == b.AsString();
  std::optional<double> na = number(a), nb = number(b);
  if (na || nb) {
    if (!na || !nb) return false;
    // As doubles 9007199254740993 and 9007199254740992 are the same; their exact forms differ. A
    // floating value on either side has no exact form, so the doubles decide.
    std::optional<std::string> ea = exactDecimal(a), eb = exactDecimal(b);
    if (ea && eb) return *ea == *eb;
    return *na == *nb;
  }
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

}  // namespace

// Integer goes by value, so 3.0 is an integer and 3.5 is not. An unlisted name matches anything,
// but checkDefinition has refused such names where the schema was checked first.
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

// Tests whether the quotient is whole within 1e-9, because decimal steps are seldom exact in
// binary: 0.3 / 0.1 comes to just under 3 and passes, 7 / 2 is 3.5 and fails.
bool numberIsMultipleOf(double a, double b) {
  if (b == 0) return false;
  const double q = a / b;
  return std::fabs(q - std::round(q)) < 1e-9;
}

namespace {

// A value that is no object passes, and the sibling checks treat other kinds likewise: with type
// ["object", "null"] a null has already been accepted and must not be refused by the object rules.
Violation validateObject(const Value& value, const Object& schema, const std::string& path,
                    const SessionSchema::Patterns* patterns) {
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
      // The name is wrapped as a string value, so the propertyNames schema can use the string
      // keywords on it, such as pattern or maxLength.
      if (Violation bad = validateValue(Value(std::string(member.key)), *names, path + ".propertyNames", patterns)) {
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
        if (Violation bad = validateValue(*v, *sub, path + "." + std::string(member.key), patterns)) return bad;
      }
    }
  }
  // Pattern pairs: the compiled pattern (from the schema's cache, or a
  // local one) and its schema.
  std::vector<std::pair<std::optional<platform::Regex>, Object>> localPatterns;
  std::vector<std::pair<const platform::Regex*, Object>> pairs;
  if (const Value& pp = schema.Get("patternProperties"); pp.IsObject()) {
    // Needed for the pointers in pairs: patternFor may return one into an element of
    // localPatterns, and a growing vector would move its elements and leave the pointer dangling.
    localPatterns.reserve(pp.AsObject().size());
    for (const auto& member : pp.AsObject().Members()) {
      std::optional<Object> sub = schemaObject(member.value);
      if (!sub) continue;
      localPatterns.emplace_back(std::nullopt, Object());
      const platform::Regex* re = patternFor(patterns, member.key, localPatterns.back().first);
      if (re != nullptr) pairs.emplace_back(re, std::move(*sub));
    }
  }
  std::set<std::string, std::less<>> matched;
  for (const auto& member : object.Members()) {
    for (const auto& [re, sub] : pairs) {
      if (!re->Match(member.key)) continue;
      matched.emplace(member.key);
      if (Violation bad = validateValue(member.value, sub, path + "." + std::string(member.key), patterns)) return bad;
    }
  }
  // Concerns the members neither declared nor matched. With a property a, the pattern ^x and
  // additionalProperties false, an object with a, x1 and b is refused for b. An absent keyword or
  // true means no limit.
  const Value& additional = schema.Get("additionalProperties");
  std::optional<Object> additionalSchema = schemaObject(additional);
  const bool forbidden = additional.IsBool() && !additional.AsBool();
  if (!forbidden && !additionalSchema) return std::nullopt;
  for (const auto& member : object.Members()) {
    if (named.contains(member.key) || matched.contains(member.key)) continue;
    if (forbidden) return path + ": additional property " + platform::Quote(member.key) + " is not allowed";
    if (Violation bad = validateValue(member.value, *additionalSchema, path + "." + std::string(member.key), patterns)) {
      return bad;
    }
  }
  return std::nullopt;
}

Violation validateArray(const Value& value, const Object& schema, const std::string& path,
                    const SessionSchema::Patterns* patterns) {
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
    // Compares each item with those before it, so the work grows with the square of the length.
    // deepEqual makes 1 and 1.0 duplicates.
    for (size_t i = 1; i < items->size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (deepEqual((*items)[i], (*items)[j])) return path + ": items must be unique";
      }
    }
  }
  if (std::optional<Object> sub = schemaObject(schema.Get("items"))) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (Violation bad = validateValue((*items)[i], *sub, fmt::format("{}[{}]", path, i), patterns)) return bad;
    }
  }
  return std::nullopt;
}

Violation validateString(const Value& value, const Object& schema, const std::string& path,
                    const SessionSchema::Patterns* patterns) {
  if (!value.IsString()) return std::nullopt;
  const std::string_view text = value.AsString();
  // Length counts runes, not bytes, so a letter stored in two bytes counts once.
  const auto length = static_cast<double>(platform::RuneCount(text));
  if (auto min = number(schema.Get("minLength")); min && length < *min) {
    return fmt::format("{}: expected string length at least {}", path, formatNumber(*min));
  }
  if (auto max = number(schema.Get("maxLength")); max && length > *max) {
    return fmt::format("{}: expected string length at most {}", path, formatNumber(*max));
  }
  if (const Value& pattern = schema.Get("pattern"); pattern.IsString() && !pattern.AsString().empty()) {
    std::optional<platform::Regex> local;
    const platform::Regex* re = patternFor(patterns, pattern.AsString(), local);
    if (re == nullptr) return path + ": invalid pattern " + platform::Quote(pattern.AsString());
    if (!re->Match(text)) return path + ": string does not match pattern " + platform::Quote(pattern.AsString());
  }
  return std::nullopt;
}

Violation validateNumber(const Value& value, const Object& schema, const std::string& path,
                    const SessionSchema::Patterns* /*patterns*/) {
  std::optional<double> v = number(value);
  if (!v) return std::nullopt;
  // op is what the message shows and violated is its opposite: with exclusiveMinimum 3 the value 3
  // meets v <= m and the answer is "expected > 3", while minimum 3 lets it pass.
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

// Applies the schema to one value in order: combinations, enum and const, the type names, then the
// rules of each listed type. It keeps no depth count of its own and relies on checkDefinition
// having limited the schema's nesting.
Violation validateValue(const Value& value, const Object& schema, const std::string& path,
                        const SessionSchema::Patterns* patterns) {
  if (schema.IsNull() || schema.empty()) return std::nullopt;
  // anyOf decides on its own: the first matching entry accepts the value and nothing after it is
  // looked at. oneOf below also settles the value on the spot, whereas allOf and not can refuse
  // but otherwise let the later checks run.
  if (std::optional<std::vector<Value>> anyOf = arrayValues(schema.Get("anyOf"))) {
    for (const Value& entry : *anyOf) {
      std::optional<Object> sub = schemaObject(entry);
      if (sub && !validateValue(value, *sub, path, patterns)) return std::nullopt;
    }
    return path + ": does not match any allowed schema";
  }
  if (std::optional<std::vector<Value>> oneOf = arrayValues(schema.Get("oneOf"))) {
    int matches = 0;
    for (const Value& entry : *oneOf) {
      std::optional<Object> sub = schemaObject(entry);
      // No violation means a match. The loop does not stop early, since a second match must be
      // noticed and the count appears in the message.
      if (sub && !validateValue(value, *sub, path, patterns)) ++matches;
    }
    if (matches != 1) return fmt::format("{}: matches {} schemas, expected exactly one", path, matches);
    return std::nullopt;
  }
  if (std::optional<std::vector<Value>> allOf = arrayValues(schema.Get("allOf"))) {
    for (const Value& entry : *allOf) {
      std::optional<Object> sub = schemaObject(entry);
      if (!sub) continue;
      if (Violation bad = validateValue(value, *sub, path, patterns)) return bad;
    }
  }
  if (std::optional<Object> not_ = schemaObject(schema.Get("not"))) {
    if (!validateValue(value, *not_, path, patterns)) return path + ": matches disallowed schema";
  }
  if (std::optional<std::vector<Value>> allowed = arrayValues(schema.Get("enum"))) {
    bool found = false;
    for (const Value& entry : *allowed) found = found || deepEqual(value, entry);
    if (!found) return path + ": value is not one of the allowed enum values";
  }
  // Find rather than Get, so that a const of null, which has to match null, is told from a missing
  // const.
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
  // The rules are chosen by the names in type, not by the value's kind; a check for another kind
  // returns none, so for ["string", "number"] and the value 5 the number rules alone have a say.
  for (const std::string& t : types) {
    Violation bad;
    if (t == "object") bad = validateObject(value, schema, path, patterns);
    if (t == "array") bad = validateArray(value, schema, path, patterns);
    if (t == "string") bad = validateString(value, schema, path, patterns);
    if (t == "number" || t == "integer") bad = validateNumber(value, schema, path, patterns);
    if (bad) return bad;
  }
  return std::nullopt;
}

tool::Result errorText(std::string text) { return tool::ErrorResult(std::move(text)); }

}  // namespace

Violation validateJSONSchemaValue(const Value& value, const Object& schema, const std::string& path) {
  return validateValue(value, schema, path, nullptr);
}

// Checking and compiling happen once here, so later calls read the cache without changing it.
// After a fault the cache may be incomplete, which does not matter because RunWithSchema stops at
// the fault before it looks at the patterns.
SessionSchema::SessionSchema(jsonvalue::Object schema) : schema_(std::move(schema)) {
  if (schema_.IsNull() || schema_.empty()) return;
  auto patterns = std::make_shared<Patterns>();
  fault_ = checkDefinition(schema_, "root", patterns.get(), 0);
  patterns_ = std::move(patterns);
}

SessionSchema::~SessionSchema() = default;

platform::Result<tool::Result> RunWithSchema(const platform::Context&, const SessionSchema& schema,
                                             const tool::Request& request) {
  // A call without input counts as an empty object and is still validated, so an object schema
  // with required members refuses it.
  Object output = request.Input.IsNull() ? Object::New() : jsonvalue::CloneMap(request.Input);
  if (!schema.Empty()) {
    if (schema.DefinitionFault()) return errorText("Invalid structured output schema: " + *schema.DefinitionFault());
    if (Violation bad = validateValue(Value(output), schema.Object(), "root", schema.patterns_.get())) {
      return errorText("Output does not match required schema: " + *bad);
    }
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = "Structured output provided successfully", .Type = "text"});
  result.Metadata = Object{{"toolName", Value(request.Name)}};
  result.StructuredOutput = std::move(output);
  return result;
}

// Checks and compiles the schema anew on each call; a caller with a lasting schema can keep a
// SessionSchema and use RunWithSchema.
platform::Result<tool::Result> Run(const platform::Context& ctx, const jsonvalue::Object& schema,
                                   const tool::Request& request) {
  return RunWithSchema(ctx, SessionSchema(schema), request);
}

}  // namespace quarn::syntheticoutput
