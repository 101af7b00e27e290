#pragma once

// Reading and writing the listing messages of skills and agent types.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/protocol/message.h"
#include "skill/discovery.h"

namespace quarn::runtime {

inline constexpr std::string_view kSourceAttachmentTypeKey = "source_attachment_type";
inline constexpr std::string_view kAgentListingHeader = "Available agent types for the Agent tool:";
inline constexpr std::string_view kAgentConcurrencyNote =
    "Launch multiple agents concurrently whenever possible, to maximize performance; to do that, use a "
    "single message with multiple tool uses.";

using ListingNameMap = std::map<std::string, std::string, std::less<>>;

// The trimmed, non-blank names.
std::set<std::string, std::less<>> stringSet(const std::vector<std::string>& names);
// "- name: description" per entry with a name ("- name" without description).
std::string skillListingContent(const std::vector<skill::ListingEntry>& entries);
// Name to description of each listing line; names holding a blank are skipped.
ListingNameMap parseSkillListingContent(std::string_view text);
ListingNameMap skillListingNamesFromMessage(const protocol::ReceivedMessage& message);
// The agent type of "- type: ..."; empty without ":" or for a type with blanks.
std::string agentListingLineName(std::string_view line);
ListingNameMap agentListingLinesFromMessage(const protocol::ReceivedMessage& message);

}  // namespace quarn::runtime
