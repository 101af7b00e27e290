#pragma once

// Helpers shared by the files of the compaction module; not for other modules.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::compact {

// Token counts come from the model's usage and from sums of estimates; they
// stop at the 64-bit limits instead of wrapping.
inline int64_t satAdd(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t satSub(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Plain rendering used only to measure sizes: absent is "", a string is
// itself, an object is "key:value" pairs joined by ",", a list its elements
// joined by ",", anything else its default text.
std::string mustStringify(const jsonvalue::Value& v);

// The rough token count of a text: (trimmed byte length + 3) / 4.
int64_t estimateTextTokens(std::string_view text);

// Tokens of a tool result's content as the micro-compaction rules count them.
int64_t estimateToolResultTokens(const jsonvalue::Value& content);

// A compactable tool name: trimmed and lower-cased, one of the shell, file,
// glob, grep and web names.
bool isCompactableToolName(std::string_view name);

// The ids (as written, not blank) of the compactable tool uses of the
// assistant messages, in message and block order, duplicates kept.
std::vector<std::string> collectCompactableToolIDs(std::span<const protocol::ReceivedMessage> messages);

}  // namespace quarn::compact
