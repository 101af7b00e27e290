#pragma once

// Whether a provider failure means that the request was too long for the
// model's context window, and the token counts such a failure names. The
// pattern tables cover the wordings of many vendors; they are compiled once
// and only read afterwards, from any task.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::provider {

struct ContextOverflowTokenCounts {
  int64_t Actual = 0;  // the requested token count
  int64_t Limit = 0;   // the model's limit

  bool operator==(const ContextOverflowTokenCounts&) const = default;
};

// The trimmed text is no overflow when a rate, billing, reasoning-mode or
// window-size complaint or a media-size complaint matches; it is one when an
// overflow wording matches; otherwise exactly when the status is 413.
bool IsContextOverflowResponse(int status, std::string_view text);
// The test above on the first APIError in the chain, with its Type, Message
// and Body joined by single blanks; false without an APIError.
bool IsContextOverflowError(const platform::Error& err);

// The counts of the first token-count pattern that yields two integers of at
// least 1 (commas removed); nullopt when none does.
std::optional<ContextOverflowTokenCounts> ParseContextOverflowTokenCounts(std::string_view text);
// The counts found in the Message, then the Body, then the full text of the
// first APIError in the chain.
std::optional<ContextOverflowTokenCounts> ParseContextOverflowErrorTokenCounts(
    const platform::Error& err);

}  // namespace quarn::provider
