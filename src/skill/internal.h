#pragma once

// Small text helpers the skill module's files share.

#include <optional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/text/text.h"

namespace quarn::skill {

// The first |n| code points of |s| (invalid bytes count one each).
inline std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size = 0;
    platform::DecodeRune(s, i, &size);
    i += size == 0 ? 1 : size;
  }
  return std::string(s.substr(0, i));
}

// Simple mode: "QUARN_SIMPLE" truthy, the session's map first.
inline bool simpleMode(const std::optional<env::Map>& environment) {
  return env::LookupTruthy(environment ? *environment : env::Map{}, "QUARN_SIMPLE");
}

}  // namespace quarn::skill
