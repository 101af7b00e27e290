#pragma once

// What the files of this module share beyond its public headers.

#include "agent/query/loop/context_window.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/user_context.h"

namespace quarn::loop {

int64_t contextUsageRequestTokens(const ContextUsageRequestSnapshot& snapshot);
// The breakdown of |request| without its deferred tool names.
ContextUsageRequestSnapshot contextUsageRequestBreakdown(const provider::Request& request);
int64_t providerRequestMessagesRough(const std::vector<provider::Message>& messages);
int64_t providerContentTokens(const jsonvalue::Value& content);
int64_t providerBlockTokens(const jsonvalue::Value& block);

// The ids of the tool results in |messages|.
ToolResultIDSet toolResultIDSet(const std::vector<protocol::ReceivedMessage>& messages);
ToolResultIDSet& markToolResultIDs(ToolResultIDSet& set,
                                   const std::vector<protocol::ReceivedMessage>& messages);
// Error results reading |text| for the tool uses of |messages| not yet in
// |answered|, which grows by them; emits nothing.
std::vector<protocol::ReceivedMessage> missingToolResultsFromAssistantMessages(
    const std::vector<protocol::ReceivedMessage>& messages, std::string_view text,
    ToolResultIDSet& answered);
bool looksLikeStopHookBlockingMetaUser(const protocol::ReceivedMessage& message);
// Whether user messages held back for acknowledgement are released by
// |message| of recovery kind |kind|.
bool shouldAcknowledgePendingUserMessages(std::string_view kind,
                                          const protocol::ReceivedMessage& message);
// Splits the runtime's internal context off an outbound payload: the payload
// without "quarn_internal_context" and one user message carrying its text.
std::pair<jsonvalue::Object, std::vector<protocol::ReceivedMessage>> extractRuntimeInternalContext(
    const jsonvalue::Object& payload, std::string_view sessionID);

// The trimmed pairs whose key and value are both non-blank, sorted by key in
// byte order.
std::vector<UserContextEntry> normalizedUserContextEntries(const UserContextMap& context);
// A text block of every non-blank prefix string, the string kept as given.
std::vector<jsonvalue::Object> normalizedUserPrefixBlocks(const std::vector<std::string>& prefix);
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

// The override of the model settings when at least 1, else 32000; lowered
// (never raised) by a positive |optionsMaxOutputTokens|.
int64_t requestMaxTokens(const provider::Config& model, int64_t optionsMaxOutputTokens);
// The effective model; the plan model instead in permission mode "plan"
// unless the newest answer used more than 200000 tokens.
std::string runtimeMainLoopModel(context::MessageView messages,
                                 const provider::Config& model,
                                 const PermissionContext& permissions);
bool mostRecentAssistantMessageExceedsTokenThreshold(
    context::MessageView messages, int64_t threshold);
bool fastModeSupportedByModel(std::string_view model);
// "fast" when asked, supported by the model and not switched off.
std::string providerFastModeSpeed(std::string_view model, bool fastMode, const env::Map& env);
std::optional<provider::OutputFormat> providerOutputFormat(
    const std::optional<provider::OutputFormat>& format);
// The trimmed names of the pool's deferred tools, once each, sorted.
std::vector<std::string> deferredModelToolNames(const std::vector<tool::Definition>& pool);
std::vector<std::string> deferredToolNamesForRequest(
    const std::vector<tool::Definition>& pool, const std::vector<provider::ToolDefinition>& tools);
// A user message listing |names| in "<available-deferred-tools>" put first.
std::vector<provider::Message> prependDeferredToolsMessage(std::vector<provider::Message> messages,
                                                           const std::vector<std::string>& names);
bool providerRequestUsesNativeToolSearch(const provider::Request& request);

}  // namespace quarn::loop
