#pragma once

// Payload messages of the request pipeline, flat ({"role", "content"}) or
// enveloped (a recorded message whose "message" object holds "role" and
// "content"), and the block-list operations the stages share.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/query/loop/normalized.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::loop {

inline constexpr std::string_view kToolReferencesRemovedText =
    "[Tool references removed - tool search not enabled]";
inline constexpr std::string_view kNoMessageContentText = "[No message content]";
inline constexpr std::string_view kNoContentText = "(no content)";
inline constexpr std::string_view kToolUseInterruptedText = "[Tool use interrupted]";
inline constexpr std::string_view kToolResultMissingText = "[Tool result missing due to internal error]";
inline constexpr std::string_view kOrphanedToolResultText =
    "[Orphaned tool result removed due to conversation resume]";
inline constexpr std::string_view kSystemReminderOpen = "<system-reminder>";

// A message's body and whether it came from a "message" envelope.
struct MessageBody {
  jsonvalue::Object Body;
  bool Enveloped = false;
};
// The message's non-empty "message" object (a copy), enveloped, else the
// message itself.
MessageBody APIMessageBody(const jsonvalue::Object& message);
// The message's or its body's "role", trimmed and lower-cased.
std::string APIMessageRole(const jsonvalue::Object& message);
// The message's or its body's "id", trimmed.
std::string apiMessageID(const jsonvalue::Object& message);
// The members of a payload message the stages read, found in one walk over
// its members; null for a missing one (and all for a non-object).
struct APIMessageMembers {
  const jsonvalue::Value* Role = nullptr;
  const jsonvalue::Value* Content = nullptr;
  const jsonvalue::Value* ID = nullptr;
  const jsonvalue::Value* Body = nullptr;  // "message"
};
APIMessageMembers apiMessageMembers(const jsonvalue::Value& message);
APIMessageMembers apiMessageMembers(const jsonvalue::Object& message);
// APIMessageRole and apiMessageID of |message|, read through its |members|
// where that needs no copy (a flat message with a lower-case role, no id).
enum class APIRole : uint8_t;
APIRole apiMessageRoleOf(const jsonvalue::Object& message, const APIMessageMembers& members);
std::string apiMessageIDOf(const jsonvalue::Object& message, const APIMessageMembers& members);
// Whether the trimmed text of |value| (a member that may be missing) is
// |text| (no space at its ends), as jsonvalue::TrimmedStringValue reads it.
bool trimmedTextIs(const jsonvalue::Value* value, std::string_view text);

// A list as a copy; a text as one text block; anything else no blocks and
// not a list.
ListRead NormalizeAPIContentArray(const jsonvalue::Value& content);
// A copy of |message| with |blocks| as its content (written into |body|
// when enveloped).
jsonvalue::Object APIMessageWithContent(const jsonvalue::Object& message, jsonvalue::Object body,
                                        bool enveloped, jsonvalue::List blocks);
// The content blocks of a message's body.
jsonvalue::List apiMessageBlocks(const jsonvalue::Object& message);

// The block's trimmed "type", lower-cased; "" for a non-object.
std::string apiBlockTypeFolded(const jsonvalue::Value& block);
// The block's trimmed "type" as written.
std::string apiBlockTypeExact(const jsonvalue::Value& block);
bool isAPIToolResult(const jsonvalue::Value& block);
bool isAPIThinkingBlock(const jsonvalue::Value& block);
bool apiContentHasToolResult(const jsonvalue::List& blocks);
jsonvalue::Object apiTextBlock(std::string_view text);

// Block-list operations of user messages. The first two report a change.
bool sanitizeAPIErrorToolResults(jsonvalue::List& blocks);
bool smooshAPISystemReminderSiblings(jsonvalue::List& blocks);
jsonvalue::List joinAPITextAtSeam(const jsonvalue::List& first, const jsonvalue::List& second);
jsonvalue::List hoistAPIToolResults(const jsonvalue::List& blocks);

// Whether two contents are known to be one: the same list node, or equal
// texts. Anything else (an empty list among them) is not known.
bool sameAPIContent(const jsonvalue::Value& a, const jsonvalue::Value& b);
// Whether two messages are one object node: a compare, as each message of
// a long conversation is met this way by every stage of every request.
inline bool sameAPIMessage(const jsonvalue::Value& a, const jsonvalue::Value& b) {
  return a.IsObject() && a.SharesWith(b);
}
inline bool sameAPIMessage(const jsonvalue::Object& a, const jsonvalue::Value& b) {
  return a.IsPresent() && b.SharesWith(a);
}

// A message role as the stages tell them apart.
enum class APIRole : uint8_t { kOther, kUser, kAssistant };
APIRole apiRoleOf(std::string_view role);

// What the pairing reads of a message: its role, and whether it passes the
// message on as it is whatever came before (an assistant message with a
// non-empty content and no tool use to list or drop, or a content that is
// neither a text nor a list; a user message without tool results).
struct PairingRead {
  APIRole Role = APIRole::kOther;
  bool Plain = false;
};
PairingRead readAPIMessageForPairing(const jsonvalue::Object& message);

// Every tool use of an assistant message answered by exactly one tool result
// in the next user message, and no result without its tool use.
Revised<jsonvalue::List> ensureAPIToolResultPairing(const jsonvalue::List& messages, bool changed);
// As above, |reads| holding readAPIMessageForPairing of each message.
Revised<jsonvalue::List> ensureAPIToolResultPairing(const jsonvalue::List& messages, bool changed,
                                                    std::span<const PairingRead> reads);

}  // namespace quarn::loop
