#pragma once

// What the files of this module share beyond its public headers.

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

}  // namespace quarn::openai
