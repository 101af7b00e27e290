#pragma once

// The contract between the query loop and a model provider: one Request per
// model call, answered by stream events that have the shape of Diredizar
// Messages stream events whichever vendor produced them. All records are plain
// values; a record handed to a provider is not changed by it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::provider {

// Event types of a model answer; other types (such as "ping") pass through.
inline constexpr std::string_view kEventMessageStart = "message_start";
inline constexpr std::string_view kEventContentBlockStart = "content_block_start";
inline constexpr std::string_view kEventContentBlockDelta = "content_block_delta";
inline constexpr std::string_view kEventContentBlockStop = "content_block_stop";
// The largest block index of one answer (answers hold a few hundred blocks);
// a streamed event past it, or below 0, is malformed.
inline constexpr int64_t kMaxContentBlockIndex = (int64_t{1} << 20) - 1;
inline constexpr std::string_view kEventMessageDelta = "message_delta";
inline constexpr std::string_view kEventMessageStop = "message_stop";

// One event of a model answer. Raw is the whole event object as decoded from
// the wire, its "type" key included.
struct StreamEvent {
  std::string Type;
  jsonvalue::Object Raw;

  bool operator==(const StreamEvent&) const = default;
};

// Called once per event in stream order on the calling task. An error ends
// reading and is returned by Stream; platform::EndOfInput() stops the stream
// with success.
using EventHandler = std::function<platform::Result<void>(const StreamEvent&)>;

// How deferred tools are exposed to the model: a text enumeration.
using ToolDiscoveryTransport = std::string;
// The runtime promotes the schemas of discovered tools into the tool list.
inline constexpr std::string_view kToolDiscoverySchemaPromotion = "schema_promotion";
// The API's own deferred loading through tool references.
inline constexpr std::string_view kToolDiscoveryNativeReferences = "native_references";

// Where a transport failure happened: a text enumeration.
using TransportPhase = std::string;
// Sending the request or waiting for the response head failed.
inline constexpr std::string_view kTransportPhaseRequest = "request";
// Reading the response body failed.
inline constexpr std::string_view kTransportPhaseResponse = "response";

// Which image transports an endpoint accepts; all false by default.
struct MultimodalTransportCapabilities {
  bool UserImageInput = false;
  bool ToolResultImageInput = false;
  bool RemoteImageURL = false;

  bool operator==(const MultimodalTransportCapabilities&) const = default;
};

// One message of the conversation in API order. Providers read only Role and
// Content; AssistantID and Usage travel through the loop's request pipeline.
// The loop keeps one per message of a long conversation between requests:
// its texts are tree texts, small and shared with the recorded message.
struct Message {
  jsonvalue::Text Role;            // "user" or "assistant"
  jsonvalue::Value Content;        // a text, or a list of content blocks as maps
  jsonvalue::Text AssistantID;     // the recorded assistant message this came from
  jsonvalue::Object Usage;         // usage object of that assistant message

  bool operator==(const Message&) const = default;
};

inline constexpr std::string_view kSystemBlockPrefix = "prefix";
inline constexpr std::string_view kSystemBlockStatic = "static";
inline constexpr std::string_view kSystemBlockDynamic = "dynamic";

struct SystemBlock {
  std::string Text;
  std::string Kind;  // "prefix", "static" or "dynamic"; anything else is "dynamic"
  bool CacheBoundary = false;  // marks a static block as a prompt-cache boundary

  bool operator==(const SystemBlock&) const = default;
};

struct ToolDefinition {
  std::string Name;
  std::string Description;
  jsonvalue::Object InputSchema;
  // The same schema as ready JSON text; sent unchanged instead of InputSchema
  // when not empty.
  std::string InputJSONSchema;
  bool Strict = false;
  bool EagerInputStreaming = false;
  bool DeferLoading = false;
  jsonvalue::Object CacheControl;

  bool operator==(const ToolDefinition&) const = default;
};

struct ThinkingConfig {
  int64_t BudgetTokens = 0;  // sent only when greater than 0
  std::string Display;       // "summarized" or "omitted"; no provider sends it
  std::string Type;          // "enabled", "adaptive" or "disabled"; empty is "enabled"

  bool operator==(const ThinkingConfig&) const = default;
};

struct OutputFormat {
  jsonvalue::Object Schema;  // a format with an empty schema is not sent
  std::string Type;          // empty means "json_schema"

  bool operator==(const OutputFormat&) const = default;
};

struct TaskBudget {
  int64_t Total = 0;                 // sent only when greater than 0
  std::optional<int64_t> Remaining;  // a negative value is sent as 0

  bool operator==(const TaskBudget&) const = default;
};

struct PromptCacheConfig {
  bool Disabled = false;
  bool SkipWrite = false;  // the request must not write a new cache entry
  bool UseCachedMicrocompact = false;
  bool PostCompaction = false;  // first request after a compaction
  std::string Key;
  std::string AgentID;
  std::string QuerySource;  // "sdk" for the main loop
  std::string TTL;          // "1h" for the one-hour cache; anything else is the default

  bool operator==(const PromptCacheConfig&) const = default;
};

// One model call.
struct Request {
  std::string Model;  // required
  std::string System;  // used only when SystemBlocks is empty
  std::vector<SystemBlock> SystemBlocks;
  std::vector<Message> Messages;
  std::vector<ToolDefinition> Tools;
  int64_t MaxTokens = 0;
  std::optional<ThinkingConfig> Thinking;  // none: no thinking
  std::string Effort;                      // "low", "medium", "high", "max"; "xhigh" reads as "max"
  std::optional<provider::OutputFormat> OutputFormat;
  std::optional<provider::TaskBudget> TaskBudget;
  std::string Speed;  // "fast" (any case) requests the fast mode
  std::vector<std::string> Betas;  // added after the computed and configured betas
  jsonvalue::Object Metadata;
  jsonvalue::Object ContextManagement;
  std::optional<PromptCacheConfig> PromptCache;
  // "schema_promotion", "native_references", or empty without tool search.
  provider::ToolDiscoveryTransport ToolDiscoveryTransport;

  bool operator==(const Request&) const = default;
};

}  // namespace quarn::provider
