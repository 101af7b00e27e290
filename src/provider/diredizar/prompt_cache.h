#pragma once

// Prompt-cache placement: whether caching is on for a request, the cache
// marker, the system prompt laid out as text blocks with markers, one fresh
// marker where the cached prefix of the messages ends, and cache references
// on earlier tool results for cached micro-compaction.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::diredizar {

// The query source of the main conversation.
inline constexpr std::string_view kReplMainThread = "repl_main_thread";

// The cache decision of one request.
struct PromptCacheOptions {
  bool Enabled = false;
  bool SkipWrite = false;  // the marker goes one message earlier
  bool UseCachedMicrocompact = false;
  std::string QuerySource;
  std::string TTL;  // "1h" or empty
  bool GlobalScope = false;

  // A new marker {"type": "ephemeral"[, "ttl"][, "scope"]}; |scope| is
  // written when not empty.
  jsonvalue::Object cacheControl(std::string_view scope = {}) const;
};

// The reason caching is off for |model|, or "" when it is on. Reads the
// process environment only.
std::string promptCacheDisabledReason(std::string_view model,
                                      const std::optional<provider::PromptCacheConfig>& settings);
// GlobalScope is left false.
PromptCacheOptions promptCacheOptionsFromRequest(const provider::Request& request);

std::string normalizePromptCacheModel(std::string_view model);
bool promptCacheModelFamilyMatch(std::string_view model, std::string_view family);
bool promptCacheDefaultModelMatch(std::string_view model, std::string_view family);
std::vector<std::string> promptCacheDefaultModelCandidates(std::string_view family);

// The system text blocks; empty when there is no system text.
std::vector<jsonvalue::Object> encodeSystemPrompt(std::string_view system,
                                                  const std::vector<provider::SystemBlock>& blocks,
                                                  bool hasRenderingMCPTool,
                                                  const PromptCacheOptions& options);
std::vector<jsonvalue::Object> splitSystemPrompt(const std::vector<provider::SystemBlock>& blocks,
                                                 bool hasRenderingMCPTool,
                                                 const PromptCacheOptions& options);

// Removes the markers of every message's blocks, then places one marker and,
// for cached micro-compaction, the cache references. Edits |messages|.
void addMessageCacheBreakpoints(std::vector<jsonvalue::Object>& messages,
                                const PromptCacheOptions& options);
void stripMessageCacheControl(jsonvalue::Object& message);
bool addCacheControlToMessage(jsonvalue::Object& message, const jsonvalue::Object& marker);
void addCachedMicrocompactReferences(std::vector<jsonvalue::Object>& messages);
// A "cache_reference" (its tool_use_id) on every tool_result block of one
// message with a tool_use_id.
void addCacheReferencesToMessage(jsonvalue::Object& message);
// The message of |count| that gets the marker; -1 for none (caching off).
// Earlier messages get cache references when the marker could be placed.
ptrdiff_t messageCacheMarkerIndex(size_t count, const PromptCacheOptions& options);
int lastMessageCacheControlIndex(const std::vector<jsonvalue::Object>& messages);
bool messageHasCacheControl(const jsonvalue::Object& message);

}  // namespace quarn::diredizar
