#pragma once

// Turning recorded messages into the provider's message list, and the small
// message operations the loop shares with the request pipeline.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/message_view.h"
#include "agent/query/loop/normalized.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

// The trimmed provider message id of an assistant message: its typed
// envelope's id, else the raw "message" object's "id"; "" when none.
std::string AssistantMessageID(const protocol::ReceivedMessage& message);

// A synthetic API-error assistant message: flagged in its payload or raw
// object, or carrying an "api_error" text.
bool isSyntheticAPIErrorMessage(const protocol::ReceivedMessage& message);

// A tool input as an object and whether normalising changed it: absent,
// null, a text that is not a JSON object, or a value that is no object give
// an empty object; a text holding a JSON object gives that object.
Revised<jsonvalue::Object> normalizeAPIToolInput(const jsonvalue::Value& input);

// The media block types an API error names ("document" for "document" or
// "pdf", "image" for "image" or "media", both for a request too large);
// |errorText| is lower-cased.
std::set<std::string, std::less<>> apiAttachmentBlockTypesForError(std::string_view errorText);

// The provider messages of a conversation: user and assistant messages with
// content (synthetic API errors left out), tool results first in each user
// message, adjacent user messages merged, the blocks of one assistant answer
// (same provider id) gathered across the tool results between them, and
// leading assistant messages dropped. Assistant messages carry their id and
// the usage of the latest merged one that has a usage. Local-command system
// messages go as user messages; a meta user message right before an API
// error naming media loses those blocks (and is left out when nothing else
// is left).
std::vector<provider::Message> BuildModelMessages(context::MessageView messages);

// What BuildModelMessages made of each message of the previous build, so
// that a request of a long conversation projects only its new messages. A
// message is known again by its shared payload and an equal raw object (the
// same node: compared at once); the cache keeps only the messages of the
// latest build. Safe to share between threads.
class ModelMessageCache {
 public:
  ModelMessageCache();
  ~ModelMessageCache();
  ModelMessageCache(const ModelMessageCache&) = delete;
  ModelMessageCache& operator=(const ModelMessageCache&) = delete;

  struct Entries;

 private:
  friend std::vector<provider::Message> BuildModelMessages(context::MessageView messages, ModelMessageCache& cache);
  std::unique_ptr<Entries> entries_;
};

// As above, the messages' own projections taken from |cache| where known.
std::vector<provider::Message> BuildModelMessages(context::MessageView messages, ModelMessageCache& cache);

// A copy whose user payload is marked as a replay and whose raw object (when
// it has keys) has "is_replay" true.
protocol::ReceivedMessage BuildReplayUserMessage(const protocol::ReceivedMessage& message);

// What the host sees of a "queued_command" attachment: a replayed user
// message with the command as it came; none for any other message or an
// empty command.
std::optional<protocol::ReceivedMessage> BuildQueuedCommandReplay(
    const protocol::ReceivedMessage& attachment);

// The list without thinking, redacted thinking and connector text blocks in
// assistant messages; the input itself, unchanged, when nothing was removed.
Revised<std::vector<protocol::ReceivedMessage>> StripSignatureBlocksFromMessages(
    const std::vector<protocol::ReceivedMessage>& messages);

// A block whose trimmed type is "server_tool_use", "mcp_tool_use",
// "tool_result" or ends in "_tool_result".
bool IsServerSideToolHistoryBlock(const jsonvalue::Object& block);
// A text block rendered by a provider's built-in tool.
bool IsServerSideToolRenderText(const jsonvalue::Object& block);
// The same rule for the text of a text block.
bool IsServerSideToolRenderText(std::string_view text);

}  // namespace quarn::loop
