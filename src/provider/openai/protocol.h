#pragma once

// The OpenAI-compatible wire protocols a client can speak.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::openai {

enum class Protocol { kChatCompletions, kResponses };

inline constexpr std::string_view kProtocolChatCompletions = "chat_completions";
inline constexpr std::string_view kProtocolResponses = "responses";

// kProtocolChatCompletions or kProtocolResponses.
std::string_view ProtocolName(Protocol protocol);

// Trimmed and lower-cased: empty, "chat-completions" and "chat_completions"
// give kChatCompletions; "responses", "openai-responses" and
// "openai_responses" give kResponses; anything else fails with
// `provider: unsupported OpenAI protocol "<input>"`.
platform::Result<Protocol> ParseProtocol(std::string_view text);

}  // namespace quarn::openai
