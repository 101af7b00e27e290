#pragma once

// The request body of a Messages API call, built fresh from one Request. All
// copies are deep: the body never shares a container with the request.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/options.h"
#include "provider/diredizar/prompt_cache.h"
#include "provider/request.h"

namespace quarn::diredizar {

inline constexpr std::string_view kEnvExtraBody = "QUARN_EXTRA_BODY";
inline constexpr std::string_view kEnvExtraMetadata = "QUARN_EXTRA_METADATA";
inline constexpr std::string_view kEnvToolResultIDCompat = "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT";

// An image block without a source gains one from its "url" or "data"; a
// tool_result's content is normalised the same way.
jsonvalue::Value normalizeDiredizarContentBlock(const jsonvalue::Value& block);
jsonvalue::Value normalizeDiredizarContentValue(const jsonvalue::Value& content);

// The prompt-cache decision of a request's body.
PromptCacheOptions payloadPromptCacheOptions(const Options& options, const provider::Request& request);
// The body of |request| around the body messages |messages|: what
// buildPayloadWithStream gives once it has made its messages.
platform::Result<jsonvalue::Object> buildPayloadAround(const Options& options,
                                                       const provider::Request& request, bool stream,
                                                       const PromptCacheOptions& cache,
                                                       std::vector<jsonvalue::Object> messages);
// One request message as a body message before its cache marker: its
// trimmed role and its content encoded; null for a message without a role.
jsonvalue::Object encodeBodyMessage(const provider::Message& message);
// Every tool_result block of the message also carries its tool_use_id as
// "id" (the endpoints that need it are requiresToolResultIDCompatibility's).
void addToolResultIDCompatibilityToMessage(jsonvalue::Object& message);

std::string normalizeRequestModel(const Options& options, std::string_view model);
bool isLegacyGrandoFirstParty(std::string_view model);
std::string normalizedEffort(std::string_view effort);
std::string normalizedSpeed(std::string_view speed);
bool requiresToolResultIDCompatibility(std::string_view baseURL);

}  // namespace quarn::diredizar
