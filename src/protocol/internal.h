#pragma once

// Readers and writers shared by the message decoders of this module.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol::internal {

using jsonvalue::Object;
using jsonvalue::Value;

inline std::string Str(const Object& m, std::string_view key) {
  return jsonvalue::StringValue(m.Get(key));
}
inline int64_t Int(const Object& m, std::string_view key) {
  return jsonvalue::IntValue(m.Get(key));
}
inline std::vector<std::string> Strings(const Object& m, std::string_view key) {
  return jsonvalue::StringSliceValue(m.Get(key));
}
// The object under |key|; null when missing or null, a new empty object when
// the value is not an object.
inline Object Map(const Object& m, std::string_view key) { return jsonvalue::MapValue(m.Get(key)); }
// Present and not JSON null.
inline bool HasValue(const Object& m, std::string_view key) { return m.Get(key).IsPresent(); }
// The IntValue of the key when it holds any non-null value.
inline std::optional<int64_t> IntIfSet(const Object& m, std::string_view key) {
  const Value& v = m.Get(key);
  if (v.IsAbsent()) return std::nullopt;
  return jsonvalue::IntValue(v);
}
inline std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}
// The first of |keys| whose text is not empty.
std::string FirstText(const Object& m, std::initializer_list<std::string_view> keys);
// The first of the values that AnyMap reads as an object with at least one
// key; a new empty object when none does.
Object FirstFilledMap(const Object& m, std::string_view key, std::string_view alt);

// Maps an error description and an optional HTTP status to an error
// category ("unknown", "rate_limit", "server_error", "billing_error",
// "invalid_request", "max_output_tokens", "authentication_failed"), or to ""
// when there is no error. Substring tests are exact and case-sensitive.
std::string NormalizeAssistantError(std::string_view text, std::optional<int64_t> status);

ConversationEnvelope DecodeEnvelope(const Value& message);
// The text under |key|, sharing the object's string.
jsonvalue::Text TextAt(const Object& m, std::string_view key);
// As TextAt; nullopt when empty.
std::optional<jsonvalue::Text> NonEmptyText(const Object& m, std::string_view key);

// Builds an object for the records' own JSON forms, leaving empty values out.
class MapWriter {
 public:
  explicit MapWriter(size_t reserve = 8) : obj_(Object::New(reserve)) {}

  MapWriter& Text(std::string_view key, const std::string& v) {
    if (!v.empty()) obj_.Set(key, Value(v));
    return *this;
  }
  MapWriter& Text(std::string_view key, const jsonvalue::Text& v) {
    if (!v.empty()) obj_.Set(key, Value(v));
    return *this;
  }
  MapWriter& OptText(std::string_view key, const std::optional<std::string>& v) {
    if (v) obj_.Set(key, Value(*v));
    return *this;
  }
  MapWriter& OptText(std::string_view key, const std::optional<jsonvalue::Text>& v) {
    if (v) obj_.Set(key, Value(*v));
    return *this;
  }
  MapWriter& Int(std::string_view key, int64_t v) {
    if (v != 0) obj_.Set(key, Value(static_cast<long long>(v)));
    return *this;
  }
  MapWriter& OptInt(std::string_view key, const std::optional<int64_t>& v) {
    if (v) obj_.Set(key, Value(static_cast<long long>(*v)));
    return *this;
  }
  MapWriter& Float(std::string_view key, double v) {
    if (v != 0) obj_.Set(key, Value(v));
    return *this;
  }
  MapWriter& Flag(std::string_view key, bool v) {
    if (v) obj_.Set(key, Value(true));
    return *this;
  }
  MapWriter& Texts(std::string_view key, const std::vector<std::string>& v);
  MapWriter& Map(std::string_view key, const Object& v) {
    if (!v.empty()) obj_.Set(key, Value(v));
    return *this;
  }
  MapWriter& Maps(std::string_view key, const std::vector<Object>& v);
  MapWriter& Any(std::string_view key, const Value& v) {
    if (v.IsPresent()) obj_.Set(key, v);
    return *this;
  }
  // Written even when empty.
  MapWriter& Always(std::string_view key, Value v) {
    obj_.Set(key, std::move(v));
    return *this;
  }

  Object Done() { return std::move(obj_); }

 private:
  Object obj_;
};

Object EnvelopeToMap(const ConversationEnvelope& e);
// Writes a task record under its own key ("task_started", ...).
void PutTask(MapWriter& out, const TaskStartedMessage& m);
void PutTask(MapWriter& out, const TaskProgressMessage& m);
void PutTask(MapWriter& out, const TaskNotificationMessage& m);
// Writes the task record a system message carries, if any, the same way.
void PutSystemTask(MapWriter& out, const SystemMessage& s);

}  // namespace quarn::protocol::internal
