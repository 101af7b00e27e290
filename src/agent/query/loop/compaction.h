#pragma once

// Compaction of the conversation: the boundary message that records one,
// the summary request the model answers, and the helpers the orchestration
// of Loop (compaction.cpp) shares with its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

inline constexpr std::string_view kCompactSourceAuto = "auto_compact";
inline constexpr std::string_view kCompactSourceManual = "manual_compact";
inline constexpr std::string_view kCompactSourceReactive = "reactive_compact";
inline constexpr std::string_view kCompactReasonReactiveRetry = "reactive_compact_retry";
inline constexpr std::string_view kCompactTriggerAuto = "auto";
inline constexpr std::string_view kCompactTriggerManual = "manual";
inline constexpr std::string_view kCompactRetryMarkerText =
    "[earlier conversation truncated for compaction retry]";
inline constexpr std::string_view kCompactBoundaryIDPrefix = "auto-compact-boundary-";
inline constexpr std::string_view kErrCompactSummaryEmpty = "query: auto compact summary is empty";
inline constexpr std::string_view kErrCompactSummaryNoAssistant =
    "query: auto compact summary stream ended without assistant message";
inline constexpr std::string_view kErrManualCompactNoProvider = "query: provider is required for manual compact";
inline constexpr std::string_view kErrManualCompactNoEmitter =
    "query: message emitter is required for manual compact";
inline constexpr std::string_view kErrManualCompactNoContext = "query: conversation has no context to compact";
inline constexpr std::string_view kStopContextWindowExceeded = "model_context_window_exceeded";
inline constexpr std::string_view kContextWindowExceededError =
    "provider returned stop_reason model_context_window_exceeded without assistant content";
inline constexpr int64_t kCompactSummaryMaxTokens = 20000;
inline constexpr int kCompactSummaryMaxTries = 4;

// The prepared request's limit when it is from 1 to 19999, else 20000.
int64_t compactSummaryMaxTokens(int64_t maxTokens);
// The fixed summary instructions, the custom ones after "Additional
// Instructions:" when not blank, then the closing reminder.
std::string compactSummaryPrompt(std::string_view customInstructions);
// Without the listings the runtime re-injects after every compaction.
std::vector<protocol::ReceivedMessage> stripReinjectedCompactSummaryMessages(
    const std::vector<protocol::ReceivedMessage>& messages);
// Images and documents of user messages, and one tool-result level down, as
// "[image]" and "[document]" texts.
std::vector<provider::Message> stripMediaFromCompactSummaryMessages(
    const std::vector<provider::Message>& messages);
// The list without its oldest API rounds: enough to cover |tokenGap| when
// known and positive, else a fifth (at least 1); never the newest round. A
// retry marker stands in front when the rest begins with an assistant
// message.
std::vector<protocol::ReceivedMessage> truncateCompactSummaryMessages(
    const std::vector<protocol::ReceivedMessage>& messages, std::optional<int64_t> tokenGap);
bool compactSummaryRetryMadeProgress(const std::vector<protocol::ReceivedMessage>& before,
                                     const std::vector<protocol::ReceivedMessage>& after);
bool isCompactPromptTooLongRetryMarkerMessage(const protocol::ReceivedMessage& message);

// The "compact_boundary" system message of one compaction.
protocol::ReceivedMessage compactBoundaryMessage(std::string_view sessionID, std::string_view model,
                                                 std::string_view summary,
                                                 const std::vector<protocol::ReceivedMessage>& summarized,
                                                 std::string_view trigger, std::string_view reason);
// The boundary with the raw objects of the hook's messages as "hookResults".
protocol::ReceivedMessage withCompactBoundaryHookMessages(
    const std::vector<protocol::ReceivedMessage>& hookMessages, const protocol::ReceivedMessage& boundary);
// The texts trimmed, blank ones dropped, joined by a blank line.
std::string mergeCompactInstructions(const std::vector<std::string>& texts);
// Whether a compact boundary with the same non-blank uuid is among |recorded|.
bool compactBoundaryAlreadyRecorded(const std::vector<protocol::ReceivedMessage>& recorded,
                                    const protocol::ReceivedMessage& boundary);
bool isCompactBoundaryMessage(const protocol::ReceivedMessage& message);
// The provider error that stands for an answer stopped by the context window
// without content: a 400 "invalid_request_error", a context overflow.
platform::Error contextWindowExceededError();

}  // namespace quarn::loop
