#pragma once

// The AskUserQuestion tool: checks the model's questions strictly, so that a
// host can show them without guessing, takes the answers from the input (a
// permission decision may have filled them in) or from the session's
// question handler, and answers the model with one sentence.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::askuserquestion {

inline constexpr std::string_view kToolName = "AskUserQuestion";

// The input members the permission step may fill in with the user's answers.
inline constexpr std::string_view kAnswersKey = "answers";
inline constexpr std::string_view kAnnotationsKey = "annotations";

using AskUserQuestionHandler = std::function<platform::Result<protocol::AskUserQuestionResult>(
    const platform::Context&, const protocol::AskUserQuestionRequest&)>;

// Never fails: every refusal is an error result holding the message. An
// absent handler leaves a call without answers in its input unanswered.
platform::Result<tool::Result> RunAskUserQuestionWithOptions(const platform::Context& ctx,
                                                             const AskUserQuestionHandler& handler,
                                                             const std::string& previewFormat,
                                                             const std::string& workingDirectory,
                                                             const tool::Request& request);

}  // namespace quarn::askuserquestion
