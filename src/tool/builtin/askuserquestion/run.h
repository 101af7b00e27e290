#pragma once

// The AskUserQuestion tool's entry point; a stand-in until the tool lands.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::askuserquestion {

using AskUserQuestionHandler = std::function<platform::Result<protocol::AskUserQuestionResult>(
    const platform::Context&, const protocol::AskUserQuestionRequest&)>;

platform::Result<tool::Result> RunAskUserQuestionWithOptions(const platform::Context& ctx,
                                                             const AskUserQuestionHandler& handler,
                                                             const std::string& previewFormat,
                                                             const std::string& workingDirectory,
                                                             const tool::Request& request);

}  // namespace quarn::askuserquestion
