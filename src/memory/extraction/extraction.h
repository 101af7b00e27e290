#pragma once

// What a memory job's subagent wrote: the paths of its Edit and Write calls.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/protocol/content.h"
#include "quarn/protocol/message.h"

namespace quarn::extraction {

// The paths the Edit and Write calls of |messages| wrote, first seen first,
// without repeats and without any "MEMORY.md". A call counts only when its
// result is in |messages| and is no error: a denied or failed write wrote
// nothing.
std::vector<std::string> ExtractMemoryPaths(const std::vector<protocol::ReceivedMessage>& messages);

}  // namespace quarn::extraction

namespace quarn::extraction {

// User and assistant messages after the one whose uuid is |cursor|; all of
// them when the cursor is empty or names no message.
int64_t CountModelVisibleMessagesSince(const std::vector<protocol::ReceivedMessage>& messages, std::string_view cursor);
// Whether an assistant message after the cursor (all with an empty one,
// none when it names no message) wrote a path |accept| takes.
bool HasMemoryWritesSince(const std::vector<protocol::ReceivedMessage>& messages, std::string_view cursor,
                          const std::function<bool(std::string_view)>& accept);
// The extraction subagent's prompt for |count| new messages.
std::string BuildPrompt(std::string_view manifest, int64_t count, std::string_view topicDirectory);

}  // namespace quarn::extraction
