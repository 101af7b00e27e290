#pragma once

// Cheap, deterministic token estimates of texts, content blocks and
// conversation messages, without a tokenizer: the text's length in UTF-16
// code units divided by a fixed number of characters per token, rounded;
// images and documents count a flat amount. All functions are pure.

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::token {

inline constexpr int kDefaultBytesPerToken = 4;
inline constexpr int kJSONBytesPerToken = 2;
// The estimate of one "image" or "document" block, whatever its size.
inline constexpr int64_t kMediaBlockTokens = 2000;

// Length in UTF-16 code units (an invalid byte counts as one) divided by
// |bytesPerToken| (4 when below 1), rounded half away from zero.
int64_t Rough(std::string_view text, int bytesPerToken);
// 2 for "json", "jsonc" and "jsonl" (one leading dot, any case, blanks
// ignored), else 4.
int BytesPerTokenForFileType(std::string_view fileType);
int64_t RoughForFileType(std::string_view text, std::string_view fileType);

// A message content: a text or a list of blocks; anything else costs 0.
int64_t RoughForContent(const jsonvalue::Value& content);
// One content block, by its "type"; a bare text is a text block, any other
// value that is not an object costs its compact JSON text.
int64_t RoughForBlock(const jsonvalue::Value& block);
// One conversation message in its wire form ("user", "assistant" or
// "attachment"); every other message costs 0.
int64_t RoughForAnyMessage(const jsonvalue::Value& message);
int64_t RoughForAnyMessages(std::span<const jsonvalue::Value> messages);

// The content of a message: the first present "content" under "message",
// "user" > "message", "assistant" > "message" or "raw" > "message"; nullptr
// when none is found. A present key counts even when its value is null.
const jsonvalue::Value* messageContent(const jsonvalue::Value& message);

}  // namespace quarn::token
