#pragma once

// What the files of this module share beyond its public headers.

#include "provider/openai/client.h"
#include "provider/openai/stream_adapter.h"

namespace quarn::openai {

// "max_tokens" for "length", "tool_use" for "tool_calls", else "end_turn".
std::string_view stopReasonForFinish(std::string_view finishReason);
// OpenAI usage in Diredizar keys: input excludes the cached prompt tokens.
// Normalise a usage object once only: a second pass subtracts them again.
// A null object when nothing usable is found.
jsonvalue::Object normalizedOpenAIUsage(const jsonvalue::Object& raw);
// The input, cache and ratio figures of a normalised usage object.
jsonvalue::Object openAIPromptCacheObservation(const jsonvalue::Object& usage);
// 24 lower-case hex digits from 12 random bytes; the Unix time in
// nanoseconds when the random source fails.
std::string randomID();

// The trimmed base URL (blank: the first-party one) with its trailing
// slashes cut and "/chat/completions" appended unless the path ends so
// already; an empty path becomes "/v1/chat/completions"; query and fragment
// are kept. Fails with "provider: invalid openai base url: <cause>".
platform::Result<std::string> chatCompletionsEndpoint(std::string_view baseURL);
// The table value of the trimmed id, or the trimmed id itself.
std::string mapOpenAIModelAlias(std::string_view model);
// A configured model always wins and goes through the aliases and the table
// as it is; otherwise the requested model loses one trailing "[1m]" first.
std::string resolveModel(std::string_view configured, std::string_view requested, const env::Map& env);
// The trimmed system text and the trimmed texts of the blocks, the blank
// ones left out, joined by one blank line.
std::string openAISystemPrompt(std::string_view system, const std::vector<provider::SystemBlock>& blocks);
// "low", "medium", "high" ("xhigh" and "max" too), else "".
std::string openAINormalizedEffort(std::string_view effort);
// Whether the base URL's host without port is the first-party host (any
// case); a blank base URL is first-party, a URL without scheme is not.
bool isFirstPartyOpenAIBaseURL(std::string_view baseURL, std::string_view firstPartyHost = kFirstPartyHost);
bool isAzureOpenAIBaseURL(std::string_view baseURL);
// Whether the trimmed, lower-cased host ends with one of |suffixes|.
bool isAzureOpenAIHost(std::string_view host, std::span<const std::string_view> suffixes = kAzureHostSuffixes);
// The truth of |name| when the session map holds it or the process
// environment sets it (even to ""); else whether the base URL is first-party.
bool openAIMultimodalCapability(std::string_view name, const Options& options);

}  // namespace quarn::openai
