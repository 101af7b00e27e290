#pragma once

// Messages the loop makes up itself, the identifiers they carry, the
// stream-event mirror, and the keys by which an emitted message is known to
// be recorded already.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

inline constexpr std::string_view kProviderAssistantIDPrefix = "provider-assistant-";
inline constexpr std::string_view kToolUseIDPrefix = "toolu_";
inline constexpr std::string_view kProviderAPIErrorIDPrefix = "provider-api-error-";
inline constexpr std::string_view kMaxTurnsIDPrefix = "query-max-turns-";
inline constexpr std::string_view kInterruptIDPrefix = "query-interrupt-";
inline constexpr std::string_view kNoticeIDPrefix = "query-notice-";
inline constexpr std::string_view kMaxBudgetIDPrefix = "query-max-budget-";

inline constexpr std::string_view kProviderRequestFailed = "provider request failed";
inline constexpr std::string_view kSyntheticModel = "synthetic";
inline constexpr std::string_view kInterruptedText = "[Request interrupted by user]";
inline constexpr std::string_view kInterruptedForToolUseText =
    "[Request interrupted by user for tool use]";

// 16 lower-case hex digits from 8 random bytes; the current Unix time in
// nanoseconds, in decimal, when the random source fails.
std::string randomQueryID();
// The first text that is not blank after trimming, trimmed; "" otherwise.
std::string firstProviderString(std::initializer_list<std::string_view> texts);
// The current time in UTC, RFC 3339 with up to nine fraction digits.
std::string syntheticTimestamp();

// DecodeMessage of |object|; when that fails, a message holding only the
// object's "type", "subtype", "session_id" and "uuid" and the object itself.
protocol::ReceivedMessage decodeSyntheticMessage(const jsonvalue::Object& object);

// A failure of the loop's own stream handling, told apart from a provider
// failure after the call. Its text is the wrapped error's text.
struct StreamHandlerError {};
platform::Error newStreamHandlerError(const platform::Error& err);
bool isStreamHandlerError(const platform::Error& err);

// {"type": "stream_event", "session_id", "event": a copy of the event}, with
// "ttftMs" on message_start when |start| is set (not the zero time).
jsonvalue::Object modelStreamEventPayload(std::string_view sessionID, std::string_view eventType,
                                          const jsonvalue::Object& rawEvent, platform::Time start);

// The assistant message that stands for a failed provider call.
protocol::ReceivedMessage assistantAPIErrorMessage(std::string_view sessionID,
                                                   std::string_view model,
                                                   std::string_view category,
                                                   std::string_view details);
// assistantAPIErrorMessage from an error value; an APIError gives its
// category, its message and "error_status".
protocol::ReceivedMessage providerAPIErrorMessage(std::string_view sessionID,
                                                  std::string_view model,
                                                  const platform::Error* err);

protocol::ReceivedMessage maxTurnsReachedAttachment(std::string_view sessionID, int64_t maxTurns,
                                                    int64_t turnCount);
protocol::ReceivedMessage userInterruptionMessage(std::string_view sessionID, bool toolUse);
// A user message of one text block that tells the model what the runtime did
// to its answer (an answer cut at a bound).
protocol::ReceivedMessage userNoticeMessage(std::string_view sessionID, std::string_view text);

// The message with its compaction metadata patched by |patch| and written
// under "compact_metadata".
protocol::ReceivedMessage patchCompactMetadata(
    const std::function<void(jsonvalue::Object&)>& patch, const protocol::ReceivedMessage& message);

// How the key of an attachment without uuid begins that is its raw object's
// JSON text (or that text's length and digest).
inline constexpr std::string_view kAttachmentRawKeyPrefix = "attachment_raw:";

// Types of the conversation: "user", "assistant", "attachment".
bool isQueryStatefulMessage(const protocol::ReceivedMessage& message);
// The identity of a message for not recording it twice; "" for none.
std::string queryStatefulMessageKey(const protocol::ReceivedMessage& message);
// Whether queryStatefulMessageKey(message) is the non-empty |key|, without
// making the keys of messages that cannot have it.
bool queryStatefulMessageKeyIs(const protocol::ReceivedMessage& message, std::string_view key);
bool mutableMessageAlreadyRecorded(const std::vector<protocol::ReceivedMessage>& messages,
                                   const protocol::ReceivedMessage& message);

}  // namespace quarn::loop
