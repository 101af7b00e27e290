#pragma once

// What the Responses request and stream adapter share: the prompt-cache
// members of a body with the developer cache item, the forms of tool-call,
// function-item and message ids the service accepts, the tool-use id that
// carries a call id and an item id through the conversation, and the replay
// metadata of an output message kept in its text block's signature.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/openai/client.h"
#include "provider/request.h"

namespace quarn::openai {

inline constexpr std::string_view kEnvPromptCache = "QUARN_OPENAI_PROMPT_CACHE";
inline constexpr std::string_view kEnvPromptCacheMode = "QUARN_OPENAI_PROMPT_CACHE_MODE";
inline constexpr std::string_view kEnvPromptCacheTTL = "QUARN_OPENAI_PROMPT_CACHE_TTL";
inline constexpr std::string_view kEnvPromptCacheRetention = "QUARN_OPENAI_PROMPT_CACHE_RETENTION";

// The cache switch; unset, on exactly for the first-party base URL.
bool responsesPromptCacheSupported(const Options& options);
// "implicit", "explicit" or "".
std::string responsesPromptCacheMode(const Options& options);
// Whether the request's cache settings and the switch let the cache apply.
bool responsesPromptCacheApplies(const std::optional<provider::PromptCacheConfig>& cache, const Options& options);
// The developer message whose first part ends after the last "prefix" or
// "static" block; nothing without such a block.
std::optional<jsonvalue::Object> responsesPromptCacheSystemItem(std::string_view system,
                                                                const std::vector<provider::SystemBlock>& blocks);
// "prompt_cache_key", "prompt_cache_options" and "prompt_cache_retention",
// each when it applies.
void applyResponsesPromptCache(jsonvalue::Object& body, const std::optional<provider::PromptCacheConfig>& cache,
                               const Options& options);

// SHA-256 of the trimmed text: its first 24 bytes in 48 lower-case hex digits.
std::string shortResponsesHash(std::string_view text);
// ASCII letters, digits, "_" and "-" kept, any other character (a code
// point, or one invalid byte) one "_"; cut to 64 bytes, trailing "_" removed.
std::string normalizedResponsesIDPart(std::string_view text);
std::string normalizedResponsesCallID(std::string_view id);
std::string normalizedResponsesFunctionItemID(std::string_view itemID, std::string_view callID);
std::string normalizedResponsesMessageID(std::string_view id);

// "call|item" when the item id is non-empty and differs, else the call id.
std::string joinResponsesToolID(std::string_view callID, std::string_view itemID);
// Cut at the first "|"; without one the item part is empty.
std::pair<std::string, std::string> splitResponsesToolID(std::string_view id);

struct ResponsesReplayMetadata {
  std::string ID;
  std::string Status;
  std::string Phase;
};
// {"v":1,"type":"message","id":…,"status":…,"phase":…} in that order, the
// empty members left out; "" when id, status and phase are all empty.
std::string responsesMessageReplaySignature(const jsonvalue::Object& item);
std::optional<ResponsesReplayMetadata> responsesMessageReplayMetadataFromSignature(std::string_view signature);
std::string normalizedResponsesMessageStatus(std::string_view status);
std::string normalizedResponsesMessagePhase(std::string_view phase);

}  // namespace quarn::openai
