#pragma once

// The stateless rules of recoverable errors: which messages carry an error
// the loop may repair before the host sees it, which later messages continue
// past, flush or keep it, model-fallback notices, the continuation payloads
// fed back to the model and the reason that closes open tool uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

// A recoverable error: "max_output_tokens", "image_error",
// "prompt_too_long", or "" for none.
using RecoveryKind = std::string;
inline constexpr std::string_view kRecoveryMaxOutputTokens = "max_output_tokens";
inline constexpr std::string_view kRecoveryImageError = "image_error";
inline constexpr std::string_view kRecoveryPromptTooLong = "prompt_too_long";

inline constexpr std::string_view kReasonCollapseDrainRetry = "collapse_drain_retry";
inline constexpr std::string_view kReasonReactiveCompactRetry = "reactive_compact_retry";
inline constexpr std::string_view kReasonMaxOutputTokensEscalate = "max_output_tokens_escalate";
inline constexpr std::string_view kReasonMaxOutputTokensRecovery = "max_output_tokens_recovery";
inline constexpr std::string_view kReasonModelFallback = "model_fallback";

// A "user" message whose user record is marked meta.
bool isMetaUserMessage(const protocol::ReceivedMessage& message);

RecoveryKind ClassifyRecoveryKind(const protocol::ReceivedMessage& message);
bool IsWithheldMaxOutputTokens(const protocol::ReceivedMessage& message);
bool IsWithheldPromptTooLong(const protocol::ReceivedMessage& message);
bool IsWithheldMediaTooLarge(const protocol::ReceivedMessage& message);
// The first strict integer of "error_status", "status" and the error
// object's "status"; 0 when none.
int64_t assistantErrorStatus(const protocol::ReceivedMessage& message);
// The error parts of the message joined by spaces, lower-cased.
std::string AssistantErrorText(const protocol::ReceivedMessage& message);
bool LooksLikeMediaTooLarge(std::string_view text);
bool LooksLikeModelFallback(std::string_view text);
bool ShouldMarkModelFallback(const protocol::ReceivedMessage& message);
// The fallback model a message names; "" when none.
std::string ExtractFallbackModelOverride(const protocol::ReceivedMessage& message);
// Trimmed, trailing full stops and exclamation marks dropped, trimmed again.
std::string trimFallbackModelText(std::string_view text);

jsonvalue::Object BuildMaxOutputTokensRecoveryPayload(std::string_view sessionID);
jsonvalue::Object BuildRecoverableErrorRecoveryPayload(std::string_view sessionID,
                                                       std::string_view reason,
                                                       int64_t committed);
jsonvalue::Object BuildModelFallbackRecoveryPayload(std::string_view sessionID,
                                                    std::string_view fallbackModel);

bool ShouldFlushWithheldRecoverableError(const protocol::ReceivedMessage& message);
bool ShouldFlushWithheldMaxOutput(const protocol::ReceivedMessage& message);
bool ContinuesAfterWithheldMaxOutputTokens(const protocol::ReceivedMessage& message);
bool ContinuesAfterRecoverableAssistantError(const protocol::ReceivedMessage& message);
bool IsReactiveCompactBoundary(const protocol::ReceivedMessage& message);
bool IsCollapseDrainRecovery(const protocol::ReceivedMessage& message);
int64_t CollapseDrainCommitted(const protocol::ReceivedMessage& message);
// The reason with which |message| closes the turn's open tool uses; none
// while an error is withheld.
std::optional<std::string> MissingToolResultBoundary(bool withheld,
                                                     const protocol::ReceivedMessage& message);

}  // namespace quarn::loop
