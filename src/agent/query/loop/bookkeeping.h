#pragma once

// Pure helpers of the loop's account of tool uses and tool results.

#include <string>
#include <string_view>
#include <vector>

#include "agent/query/loop/loop_state.h"
#include "quarn/protocol/content.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

// Reasons of synthetic tool results.
inline constexpr std::string_view kInterruptedByUser = "Interrupted by user";
inline constexpr std::string_view kToolExecutionDidNotComplete = "Tool execution did not complete";
inline constexpr std::string_view kModelFallbackTriggered = "Model fallback triggered";

inline constexpr std::string_view kMissingToolResultPrefix = "missing-tool-result-";
inline constexpr std::string_view kSnipPrefix = "snip-";

// The user message that closes |pending| with an error result reading |reason|.
protocol::ReceivedMessage buildMissingToolResultMessage(std::string_view reason,
                                                        const PendingToolUse& pending);

// The ids, as written, when every block of the user payload is a tool result
// with a non-blank id; nothing otherwise.
std::vector<std::string> extractToolResultIDs(const protocol::ReceivedMessage& message);
// The trimmed, non-blank ids of all tool-result blocks, in order.
std::vector<std::string> extractAllToolResultIDs(const protocol::ReceivedMessage& message);
// The tool uses a progress, task, attachment or summary message names.
std::vector<std::string> referencedDiscardableToolUseIDs(const protocol::ReceivedMessage& message);
// |list| without the elements whose trimmed text equals |value|.
std::vector<std::string> removeStringValue(const std::vector<std::string>& list,
                                           std::string_view value);

bool isAssistantTrailCandidate(const protocol::ReceivedMessage& message);
bool hasAssistantErrorPayload(const jsonvalue::Object& raw);
// The trimmed "file_path", "path" or "file" of a read tool's input.
std::string extractReadToolPath(const protocol::ToolUseBlock& block);
// "read" or "fileread", trimmed, in any case.
bool isReadToolName(std::string_view name);

// The block's input object with its numbers exact, from the raw block.
jsonvalue::Object toolUseBlockInput(const protocol::ToolUseBlock& block);

}  // namespace quarn::loop
