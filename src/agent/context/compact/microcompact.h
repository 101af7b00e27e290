#pragma once

// Local micro-compaction: the contents of old tool results of the shell,
// file, glob, grep and web tools are replaced by a short marker. Every
// operation works on a new list and leaves the given messages alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "quarn/protocol/message.h"

namespace quarn::compact {

inline constexpr std::string_view kClearedToolResultMarker = "[Old tool result content cleared]";

// Tool results cleared by the tool-result rule. Empty, with Cleared false,
// when nothing was cleared.
struct ToolResultMicrocompactPlan {
  std::vector<std::string> ClearedIDs;  // message order, duplicates kept
  std::vector<protocol::ReceivedMessage> Messages;
  int64_t TokensFreed = 0;
  bool Cleared = false;
};

// The tool-result rule run after an idle gap, with the idle time in whole
// minutes.
struct TimeBasedMicrocompactPlan {
  std::vector<std::string> ClearedIDs;
  std::vector<protocol::ReceivedMessage> Messages;
  int64_t TokensFreed = 0;
  int64_t IdleMinutes = 0;
  bool Cleared = false;
};

struct ProjectedMicrocompact {
  std::vector<std::string> ClearedIDs;  // the compactable ids among the given ones, message order
  std::vector<protocol::ReceivedMessage> Messages;
  int64_t TokensFreed = 0;
};

// The conversation's messages as a list of shared messages holds them.
using SharedMessages = std::span<const std::shared_ptr<const protocol::ReceivedMessage>>;

// What a rule would clear, without the list it would make; IdleMinutes only
// for the time-based rule.
struct ToolResultClearingPlan {
  std::vector<std::string> ClearedIDs;  // message order, duplicates kept
  int64_t TokensFreed = 0;
  int64_t IdleMinutes = 0;
  bool Cleared = false;
};

// The projection of shared messages as the messages it changes: a list that
// shares the others takes these in their places.
struct ClearedToolResults {
  std::vector<std::string> ClearedIDs;  // the compactable ids among the given ones, message order
  std::vector<std::pair<size_t, protocol::ReceivedMessage>> Replacements;  // by index, in order
  int64_t TokensFreed = 0;
};

// Clears the results of the given tool-use ids (trimmed, blank ones dropped).
// Results of tools that are not compactable are cleared too but their ids are
// not reported.
ProjectedMicrocompact ProjectToolResultMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, std::span<const std::string> toolUseIDs);
// The same over shared messages; the replacements only when |replace|, the
// ids and tokens always.
ClearedToolResults ClearToolResults(SharedMessages messages, std::span<const std::string> toolUseIDs, bool replace);

// The raw timestamp of an assistant message; none for another message or an
// unreadable stamp. The time-based rule reads the newest one that has it.
std::optional<platform::Time> AssistantMessageTimestamp(const protocol::ReceivedMessage& message);
// Whether the time-based rule's idle gap (the default one when |gap| is not
// positive) has passed since |last|; never without a |last|.
bool TimeBasedMicrocompactGapReached(std::optional<platform::Time> last, platform::Time now, platform::Duration gap);

}  // namespace quarn::compact
