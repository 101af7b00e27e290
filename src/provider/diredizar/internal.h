#pragma once

// What the files of this module share beyond its public headers.

#include "provider/diredizar/betas.h"
#include "provider/diredizar/client.h"
#include "provider/diredizar/options.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/payload.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"
#include "provider/diredizar/request_body.h"

namespace quarn::diredizar {

// buildPayloadWithStream, the betas for |transport|, the endpoint's trimming
// and marshalPayload. Fails with the build's error, or with "provider:
// marshal diredizar request failed: <cause>".
platform::Result<RequestBody> buildRequestBody(const Options& options, const provider::Request& request,
                                               bool stream, std::string_view transport);

// The trimmed base URL (blank: the official one) with its trailing slashes
// dropped, "/v1/messages" appended and the query parameter "beta" set to
// "true" (other parameters kept, keys in byte order). Fails with "provider:
// invalid diredizar base url: <cause>".
platform::Result<std::string> messagesEndpoint(std::string_view baseURL);
// Sets the request headers of a call: content type, |accept|, version,
// betas, custom headers, the key (also as a bearer token off the official
// endpoint) and, on the official endpoint, a fresh client request id.
// Returns the x-client-request-id header's value ("" when none).
std::string prepareRequestHeaders(const Options& options, platform::http::Headers& headers,
                                  std::string_view accept, std::span<const std::string> betas);
// A version-4 UUID from 16 cryptographically random bytes; "" when the
// random source fails.
std::string newClientRequestID();

// As marshalPayload, but the value of the body's "messages" is left out:
// |messagesAt| is where it goes (npos when writing failed before it).
platform::Result<std::string> marshalPayloadFrame(const jsonvalue::Object& body, size_t& messagesAt);
// Appends one element of the body's "messages" as marshalPayload writes it.
platform::Result<void> appendPayloadMessage(std::string& out, const jsonvalue::Value& message);
// The fixed key order of an exact path; empty when the path has none.
std::span<const std::string_view> jsonKeyOrder(std::string_view path);
// The present keys of the fixed order first, then the rest by bytes.
std::vector<std::string> orderedJSONKeys(const jsonvalue::Object& object, std::string_view path);
// The members of an object at a path ending in ".properties" are property
// schemas; every other member's path is parent "." key.
std::string childJSONContext(std::string_view parent, std::string_view key);
// Standard compact encoding without HTML escaping.
platform::Result<std::string> marshalJSONNoEscape(const jsonvalue::Value& value);

// The trimmed, non-blank entries of DIREDIZAR_BETAS split at ",".
std::vector<std::string> diredizarBetasFromEnv();
// The trimmed, non-blank pieces of |text| split at every ",".
std::vector<std::string> splitCommaList(std::string_view text);
std::vector<std::string> appendUniqueBeta(std::vector<std::string> list,
                                          std::span<const std::string> additions);
bool stringSliceContains(std::span<const std::string> list, std::string_view value);
bool deepSeekDiredizarEndpoint(std::string_view model, std::string_view baseURL,
                               const env::Map& env);
bool modelSupportsInterleavedThinking(std::string_view model, const env::Map& env);
bool modelSupportsContextManagement(std::string_view model, const env::Map& env);
bool payloadUsesContextManagement(const jsonvalue::Object& body);
bool payloadUsesEffort(const jsonvalue::Object& body);
bool payloadUsesTaskBudget(const jsonvalue::Object& body);
bool payloadUsesOutputFormat(const jsonvalue::Object& body);
bool payloadUsesFastMode(const jsonvalue::Object& body);
bool payloadUsesStrictToolSchema(const jsonvalue::Object& body);
bool payloadUsesDeferLoadingToolSchema(const jsonvalue::Object& body);
bool payloadUsesToolSearch(const jsonvalue::Object& body);
bool payloadUsesCacheEdits(const jsonvalue::Object& body);
bool payloadUsesCacheReference(const jsonvalue::Object& body);
bool payloadUsesPromptCacheScope(const jsonvalue::Object& body);
bool payloadNeedsCacheEditingBeta(const jsonvalue::Object& body, std::string_view model);
MessageFacts bodyMessageFacts(const jsonvalue::Object& message);
bool messagesNeedCacheEditingBeta(MessageFacts facts, std::string_view model);
// requestBetasForEndpointAndTransport with the facts of the body's messages
// given instead of read from |body|.
std::vector<std::string> requestBetasForMessageFacts(std::span<const std::string> configured,
                                                     std::span<const std::string> requested,
                                                     const jsonvalue::Object& body, MessageFacts facts,
                                                     std::string_view model, std::string_view baseURL,
                                                     const env::Map& env, std::string_view transport);
MessageStrip messageStripForEndpoint(std::span<const std::string> betas, std::string_view model,
                                     std::string_view baseURL, const env::Map& env);
// One body message as finalizePayloadForEndpoint leaves it.
jsonvalue::Value stripBodyMessage(const jsonvalue::Value& message, MessageStrip strip);
bool toolSearchBetaEnabledForPayload(const jsonvalue::Object& body, const env::Map& env,
                                     std::string_view transport);
jsonvalue::Object deleteOutputConfigKey(jsonvalue::Object body, std::string_view key);
jsonvalue::Value finalizeToolSchemasForBetas(const jsonvalue::Value& tools,
                                             std::span<const std::string> betas,
                                             const env::Map& env);
jsonvalue::Value stripCacheEditsFromMessages(const jsonvalue::Value& messages);
jsonvalue::Value stripDeepSeekUnsupportedMessageFields(const jsonvalue::Value& messages);
jsonvalue::Value stripDeepSeekUnsupportedToolFields(const jsonvalue::Value& tools);

// Truthy test of the process environment's value.
bool truthyEnv(std::string_view name);
// The map's value, trimmed, when the map holds the key (an empty value still
// masks the process environment); otherwise the process value, trimmed.
std::string optionEnvValue(const env::Map& env, std::string_view name);
bool truthyOptionEnv(const env::Map& env, std::string_view name);
// First party unless QUARN_IS_FIRSTPARTY reads falsy.
bool firstPartyProvider(const env::Map& env);
// Enabled unless QUARN_DISABLE_EXPERIMENTAL_BETAS reads truthy.
bool experimentalBetasEnabled(const env::Map& env);
// Experimental betas enabled on a first-party endpoint.
bool firstPartyExperimentalFieldsEnabled(const env::Map& env);
// The same rule; gates the global cache scope of the system prompt.
bool firstPartyGlobalCacheScopeEnabled(const env::Map& env);
// Process environment only: a truthy value gives {true, true}, a falsy one
// {false, true}, anything else (unset included) {false, false}.
DefinedBool definedBoolEnv(std::string_view name);
bool definedFalsy(std::string_view text);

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

PromptCacheTrackingSource promptCacheTrackingSource(
    const std::optional<provider::PromptCacheConfig>& settings);
// The segments switch: the first non-blank of the four SDK debug variables
// decides (map value when non-blank, else the process value).
bool promptCacheDebugEnabled(const env::Map& env);
// The compact encoding with keys in byte order and "<", ">", "&", U+2028 and
// U+2029 escaped; nullopt when the value cannot be encoded.
std::optional<std::string> stablePromptCacheEncoding(const jsonvalue::Value& value);
// SHA-256 of that encoding; the first 8
// bytes as 16 lower-case hex digits; "" when the value cannot be encoded.
std::string stablePromptCacheHash(const jsonvalue::Value& value);
// A copy in which every object, at every depth, lacks "cache_control".
jsonvalue::Value stripCacheControl(const jsonvalue::Value& value);
// {"system", "tools", "messages"} summaries of the markers in a payload.
jsonvalue::Object promptCacheControlSummary(const jsonvalue::Object& payload);
// "system_prompt" when a system block's marker has the scope "global".
std::string promptCacheGlobalCacheStrategy(const jsonvalue::Object& payload);
// The summary of a request's cache decision.
jsonvalue::Object promptCacheDecisionShape(const jsonvalue::Object& payload,
                                           std::span<const std::string> betas,
                                           std::string_view baseURL, const env::Map& env,
                                           const provider::Request& request);

}  // namespace quarn::diredizar
