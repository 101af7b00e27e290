#pragma once

// What the scheduler's message code hands its streaming loop and tests: the
// malformed-input and cancellation results, the short description of a tool
// use, the decoding of a result into messages and the progress messages.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "quarn/protocol/message.h"
#include "tool/executor/stream/messages.h"
#include "tool/tool.h"

namespace quarn::stream {

tool::ExecutionResult syntheticMalformedToolInputError(std::string_view detail,
                                                       const tool::Request& request,
                                                       const tool::Definition& definition);

// |erroredToolDescription| names the failed sibling ("" when unknown).
tool::ExecutionResult syntheticCancellationResult(CancelReason reason,
                                                  std::string_view erroredToolDescription,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition);

// The name, then the first non-blank "command", "file_path" or "pattern" in
// parentheses, cut to 40 bytes followed by "...".
std::string toolDescription(const tool::Request& request);

std::vector<protocol::ReceivedMessage> decodeExecutionResultMessages(
    const tool::ExecutionResult& result);
// The first user message holding the request's tool result; else the last.
size_t executionResultUpdateIndex(const std::vector<protocol::ReceivedMessage>& messages,
                                  const tool::ExecutionResult& result);

platform::Result<protocol::ReceivedMessage> buildToolProgressMessage(
    const tool::ProgressUpdate& update, const tool::Request& request,
    const tool::Definition& definition);

}  // namespace quarn::stream
