#pragma once

// The per-session context that rides on the first user message of every
// model request: the user-context reminder (named facts such as the current
// date) and the user prefix blocks (ready-made texts that go first of all).
// Both are projected onto copies; the conversation never holds them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::loop {

using UserContextMap = std::map<std::string, std::string, std::less<>>;

struct UserContextEntry {
  std::string Key;
  std::string Value;
};

// The trimmed pairs whose key and value are both non-blank, sorted by key in
// byte order.
std::vector<UserContextEntry> normalizedUserContextEntries(const UserContextMap& context);
// A text block of every non-blank prefix string, the string kept as given.
std::vector<jsonvalue::Object> normalizedUserPrefixBlocks(const std::vector<std::string>& prefix);
// The system-reminder text listing |entries|, each key a heading line.
std::string UserContextReminder(const std::vector<UserContextEntry>& entries);
// A message content as a list of blocks: a non-blank text as one text block,
// a list as a deep copy, anything else nothing.
jsonvalue::List providerContentBlocks(const jsonvalue::Value& content);
// A system reminder that lists skills or agents; such blocks stay ahead of
// the user-context reminder.
bool isStableAttachmentReminderBlock(const jsonvalue::Value& block);

// |messages| with the user-context reminder at the head of the first user
// message, after its leading skill and agent listings (a new user message
// first when the list does not start with one); unchanged without entries.
std::vector<provider::Message> prependUserContextMessages(
    std::vector<provider::Message> messages, const UserContextMap& context);
// |messages| with the prefix blocks first in the first user message (or in a
// new one put first); unchanged when no prefix text is left.
std::vector<provider::Message> prependUserPrefixBlocks(
    std::vector<provider::Message> messages, const std::vector<std::string>& prefix);

// The same projections over a whole request, for the other users of the
// projection (compaction requests and the context-usage report).
provider::Request WithUserContext(provider::Request request, const UserContextMap& context);
provider::Request WithUserPrefixBlocks(provider::Request request,
                                       const std::vector<std::string>& prefix);

}  // namespace quarn::loop
