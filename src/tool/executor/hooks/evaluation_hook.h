#pragma once

// Prompt and agent hooks: the pieces of asking an evaluation runner for a
// verdict on an event.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

// "$ARGUMENTS" replaced by the payload JSON, else the JSON appended after
// "\n\nARGUMENTS: " (when it is not blank).
std::string SubstitutePromptArguments(std::string_view prompt, std::string_view inputJSON);

// The verdict of an answer: a JSON object with a boolean "ok".
struct EvaluationVerdict {
  bool OK = false;
  std::string Reason;
  std::string Error;  // empty when the answer is a verdict
};
EvaluationVerdict ParseEvaluationOutput(std::string_view answer);

// "Agent" for "agent", else "Prompt".
std::string_view EvaluationKindLabel(std::string_view kind);
// The payload as compact JSON with "<", ">", "&" escaped.
platform::Result<std::string> InputJSONString(const jsonvalue::Object& payload);
// The entry's "timeout", else 30 s for a prompt and 60 s for an agent hook.
std::chrono::nanoseconds EvaluationTimeout(const jsonvalue::Object& entry, std::string_view kind);

}  // namespace quarn::hooks
