#pragma once

// Decoding of JSON objects into typed records, so that every record of the
// wire vocabulary reads its keys by one rule:
//  - a field takes the key of exactly its name; failing that, the first key
//    (in byte order) equal to the name under Unicode simple case folding;
//  - unknown keys are ignored;
//  - JSON null leaves a field as it was (empty, in a fresh record);
//  - a value of the wrong JSON type fails the whole decode.
//
// Values placed into trees by code are read as their JSON form would be read
// back: typed lists as arrays, string maps as objects, native numbers as
// numbers, records and byte strings through their written JSON.
//
// Usage:
//   structdecode::Fields f(value, "Update");
//   f.String("type", u.Type);
//   f.RecordList("rules", u.Rules, DecodeRuleValue);
//   if (auto done = f.Finish(); !done) return std::unexpected(done.error());

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::structdecode {

// Detail attached to every type mismatch (Error::As<TypeError>()).
struct TypeError {
  std::string value;  // the JSON kind found ("string", "number 1.5", "array", ...)
  std::string field;  // "Record.key", or "" for a whole value
  std::string type;   // the wanted type ("bool", "[]string", "RuleValue", ...)
};

// The JSON kind of a value as the errors name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view JSONKind(const jsonvalue::Value& v);

// "json: cannot unmarshal <value> into field <field> of type <type>" (or
// "into value of type <type>" when |field| is empty), with a TypeError detail.
platform::Error MakeTypeError(std::string value, std::string field, std::string type);

// A value whose kind the JSON form does not show directly (a record, a byte
// string) replaced by its written JSON read back; every other value as it is.
platform::Result<jsonvalue::Value> Plain(const jsonvalue::Value& v);

// A deep copy of |v| in which every number is a native 64-bit float, as a
// generic decode of the value's JSON text gives; fails for values that cannot
// be written or numbers beyond the double range.
platform::Result<jsonvalue::Value> FloatNumbers(const jsonvalue::Value& v);

// Readers of one whole value; |field| names it in errors ("" for a top-level
// value). Absent gives the empty result.
platform::Result<std::string> ReadString(const jsonvalue::Value& v, std::string_view field = {});
platform::Result<std::vector<std::string>> ReadStringList(const jsonvalue::Value& v,
                                                          std::string_view field = {});
// The object (shared, not copied) of an object value; a null object for absent.
platform::Result<jsonvalue::Object> ReadObject(const jsonvalue::Value& v,
                                               std::string_view field = {}, std::string_view type = "object");

// The items of a list value (typed lists as plain lists); a null list for
// absent; an error for any other kind.
platform::Result<jsonvalue::List> ReadList(const jsonvalue::Value& v, std::string_view field = {},
                                           std::string_view type = "[]any");

// A list of records, each read by |decode|; a null element gives an empty record.
template <class T, class Decode>
platform::Result<std::vector<T>> ReadRecordList(const jsonvalue::Value& v, Decode&& decode,
                                                std::string_view field = {}) {
  auto items = ReadList(v, field, "[]object");
  if (!items) return std::unexpected(items.error());
  std::vector<T> out;
  out.reserve(items->size());
  for (const jsonvalue::Value& item : items->Items()) {
    if (item.IsAbsent()) {
      out.emplace_back();
      continue;
    }
    auto r = std::invoke(decode, item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The fields of one JSON object being decoded into a record. Every reader
// method is a no-op once an error has been recorded; Finish reports the first.
class Fields {
 public:
  // |typeName| names the record in errors. An absent value has no fields; a
  // value that is not an object records the error at once.
  Fields(const jsonvalue::Value& v, std::string_view typeName);

  // The value that field |name| takes (exact key, then folded), or nullptr
  // when there is none or it is JSON null.
  const jsonvalue::Value* Find(std::string_view name);
  // The object being read (null for absent or a failed value).
  const jsonvalue::Object& object() const { return object_; }

  void String(std::string_view name, std::string& out);
  void Bool(std::string_view name, bool& out);
  void OptBool(std::string_view name, std::optional<bool>& out);
  void Int(std::string_view name, int64_t& out);
  void OptInt(std::string_view name, std::optional<int64_t>& out);
  void Float(std::string_view name, double& out);
  void StringList(std::string_view name, std::vector<std::string>& out);
  // Present (possibly empty) when the key holds a list, absent for null.
  void OptStringList(std::string_view name, std::optional<std::vector<std::string>>& out);
  void StringMap(std::string_view name, jsonvalue::StringMap& out);
  // Any JSON object, kept as it is (shared).
  void Object(std::string_view name, jsonvalue::Object& out);
  // Any value, kept as it is (shared); null leaves |out| absent.
  void Any(std::string_view name, jsonvalue::Value& out);

  // A nested record read by |decode| (which reads its own errors).
  template <class T, class Decode>
  void Record(std::string_view name, std::optional<T>& out, Decode&& decode) {
    const jsonvalue::Value* v = Find(name);
    if (v == nullptr) return;
    auto r = std::invoke(decode, *v);
    if (!r) return fail(r.error());
    out = std::move(*r);
  }
  // A list of records; a null element gives an empty record.
  template <class T, class Decode>
  void RecordList(std::string_view name, std::vector<T>& out, Decode&& decode) {
    const jsonvalue::Value* v = Find(name);
    if (v == nullptr) return;
    auto r = ReadRecordList<T>(*v, decode, fieldName(name));
    if (!r) return fail(r.error());
    out = std::move(*r);
  }

  bool ok() const { return !error_.has_value(); }
  platform::Result<void> Finish() const;

 private:
  std::string fieldName(std::string_view name) const;
  void fail(platform::Error e);

  std::string typeName_;
  jsonvalue::Object object_;
  // Folded keys with their member index, built on the first missed exact lookup.
  std::vector<std::pair<std::string, size_t>> folded_;
  bool foldedBuilt_ = false;
  std::optional<platform::Error> error_;
};

}  // namespace quarn::structdecode
