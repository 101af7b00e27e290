#pragma once

// The beta names of one call and the trimming of a body for its endpoint:
// fields whose beta is not sent, and fields the endpoint does not accept, are
// removed from a copy of the body.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::diredizar {

inline constexpr std::string_view kBetaInterleavedThinking = "interleaved-thinking-2025-05-14";
inline constexpr std::string_view kBetaAdvancedToolUse = "advanced-tool-use-2025-11-20";
inline constexpr std::string_view kBetaCacheEditing = "cache-editing-20250919";
inline constexpr std::string_view kBetaContextManagement = "context-management-2025-06-27";
inline constexpr std::string_view kBetaStructuredOutputs = "structured-outputs-2025-12-15";
inline constexpr std::string_view kBetaPromptCachingScope = "prompt-caching-scope-2026-01-05";
inline constexpr std::string_view kBetaEffort = "effort-2025-11-24";
inline constexpr std::string_view kBetaTaskBudgets = "task-budgets-2026-03-13";
inline constexpr std::string_view kBetaFastMode = "fast-mode-2026-02-01";

// The computed betas in table order, then the configured ones, the request's
// and DIREDIZAR_BETAS, each trimmed and once.
std::vector<std::string> requestBetasForEndpointAndTransport(
    std::span<const std::string> configured, std::span<const std::string> requested,
    const jsonvalue::Object& body, std::string_view model, std::string_view baseURL,
    const env::Map& env, std::string_view transport);

// A trimmed deep copy of |body| for the endpoint; an empty body as it is.
jsonvalue::Object finalizePayloadForEndpoint(const jsonvalue::Object& body,
                                             std::span<const std::string> betas,
                                             std::string_view model, std::string_view baseURL,
                                             const env::Map& env);

bool modelSupportsEffort(std::string_view model, const env::Map& env);

// What the betas read from the body's messages, of one message or of all.
struct MessageFacts {
  bool CacheReference = false;  // a block with a non-blank "cache_reference"
  bool CacheEdits = false;      // a cache_edits block
};

// What finalizePayloadForEndpoint removes from every body message.
enum class MessageStrip : uint8_t {
  kNone,
  kCacheEdits,      // cache_edits blocks
  kDeepSeekFields,  // cache_edits blocks and every block's "cache_reference"
};

}  // namespace quarn::diredizar
