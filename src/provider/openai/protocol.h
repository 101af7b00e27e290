#pragma once

// The OpenAI-compatible wire protocols a client can speak.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::openai {

using Protocol = std::string;

inline constexpr std::string_view kProtocolChatCompletions = "chat_completions";
inline constexpr std::string_view kProtocolResponses = "responses";

// Trimmed and lower-cased: empty, "chat-completions" and "chat_completions"
// give "chat_completions"; "responses", "openai-responses" and
// "openai_responses" give "responses"; anything else fails with
// `provider: unsupported OpenAI protocol "<input>"`.
platform::Result<Protocol> ParseProtocol(std::string_view text);

}  // namespace quarn::openai
