#pragma once

// Writers of the "left out when empty" keys that every record's ToMap uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "protocol/structdecode/struct_decode.h"

namespace quarn::structdecode {

inline void PutString(jsonvalue::Object& m, std::string_view key, const std::string& s) {
  if (!s.empty()) m.Set(key, jsonvalue::Value(s));
}

// A copy as a typed list of strings.
inline void PutStrings(jsonvalue::Object& m, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) m.Set(key, jsonvalue::Value::StringListOf(list));
}

// Deep copies, so the map shares nothing changeable with the record.
inline void PutObject(jsonvalue::Object& m, std::string_view key, const jsonvalue::Object& o) {
  if (!o.empty()) m.Set(key, jsonvalue::Value(jsonvalue::CloneMap(o)));
}

inline void PutBool(jsonvalue::Object& m, std::string_view key, bool b) {
  if (b) m.Set(key, jsonvalue::Value(true));
}

inline void PutOptBool(jsonvalue::Object& m, std::string_view key, const std::optional<bool>& b) {
  if (b) m.Set(key, jsonvalue::Value(*b));
}

inline void PutInt(jsonvalue::Object& m, std::string_view key, int64_t i) {
  if (i != 0) m.Set(key, jsonvalue::Value(static_cast<long long>(i)));
}

inline void PutOptInt(jsonvalue::Object& m, std::string_view key, const std::optional<int64_t>& i) {
  if (i) m.Set(key, jsonvalue::Value(static_cast<long long>(*i)));
}

inline void PutStringMap(jsonvalue::Object& m, std::string_view key, const jsonvalue::StringMap& s) {
  if (!s.empty()) m.Set(key, jsonvalue::Value::StringMapOf(s));
}

// |value| after a decode, or the decode's first error.
template <class T>
platform::Result<T> Finish(const Fields& f, T value) {
  if (auto done = f.Finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace quarn::structdecode
