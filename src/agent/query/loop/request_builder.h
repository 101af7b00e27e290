#pragma once

// Pieces of model-request building: the model of the main loop, fast mode,
// the output format, the output limit, the deferred-tools message, and the
// JSON payload that carries a request's messages and context management
// through the request pipeline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/message_view.h"
#include "agent/query/loop/request_pipeline.h"
#include "agent/query/loop/tool_runtime.h"
#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "provider/config.h"
#include "provider/request.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::loop {

inline constexpr int64_t kDefaultRequestMaxTokens = 32000;
inline constexpr int64_t kPlanModelTokenThreshold = 200000;
inline constexpr std::string_view kFastModeBeta = "fast-mode-2026-02-01";
inline constexpr std::string_view kFastModeSpeed = "fast";
inline constexpr std::string_view kEnvDisableFastMode = "QUARN_DISABLE_FAST_MODE";
inline constexpr std::string_view kRequestMetadataClient = "quarn-agent-sdk-core";
inline constexpr std::string_view kToolSearchToolName = "ToolSearch";
inline constexpr std::string_view kPayloadAssistantIDKey = "_quarn_assistant_id";
inline constexpr std::string_view kPayloadUsageKey = "_quarn_usage";
inline constexpr std::string_view kPromptTooLongMessage = "Prompt is too long";

// The text listing |names|, one a line, in "<available-deferred-tools>".
std::string deferredToolsText(const std::vector<std::string>& names);

bool hasToolNamed(const std::vector<provider::ToolDefinition>& tools, std::string_view name);

// {"messages": [...], "context_management": {...}} of |request|.
jsonvalue::Object providerRequestPayload(const provider::Request& request);
// |request| with the payload's messages and context management.
provider::Request providerRequestFromPayload(const jsonvalue::Object& payload,
                                             const provider::Request& request);
// The two above through |memo|, with the same results: a provider message
// met again as it was gives back the payload message made of it last time,
// and a payload message the stages passed on as it was made gives back
// |request|'s own message. The second takes the request the first was given.
jsonvalue::Object providerRequestPayload(const provider::Request& request, RequestStageMemo& memo);
provider::Request providerRequestFromPayload(const jsonvalue::Object& payload, provider::Request request,
                                             const RequestStageMemo& memo);

}  // namespace quarn::loop
