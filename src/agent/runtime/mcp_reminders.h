#pragma once

// The reminder payloads of MCP instructions, the agent listing and the
// invoked skills, as the conversation and the compaction groups keep them.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/message_findings.h"
#include "agent/runtime/bootstrap/state.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::context {
class State;
}

namespace quarn::runtime {

inline constexpr std::string_view kAgentListingGroup = "agent_listing_delta";
inline constexpr std::string_view kInvokedSkillsGroup = "invoked_skills";

// A raw meta user message of |text| in reminder tags, marked as |group|.
jsonvalue::Object compactMetaUserPayload(std::string_view sessionID, std::string_view group, std::string_view text);
// What one message announces and withdraws of MCP server instructions.
struct MCPInstructionChange {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};
// None for a message that does neither.
std::optional<MCPInstructionChange> mcpInstructionChange(const protocol::ReceivedMessage& message);
// The servers whose instructions the messages announce and did not withdraw.
std::set<std::string, std::less<>> announcedMCPInstructionNames(const std::vector<protocol::ReceivedMessage>& messages);
// The same of the conversation's API-context list, each message's change
// kept in |changes| from one turn to the next and folded in message order.
using MCPInstructionChanges = context::MessageFindings<MCPInstructionChange>;
std::set<std::string, std::less<>> announcedMCPInstructionNames(MCPInstructionChanges& changes,
                                                                const context::State& conversation);
// The same, with the changes kept for the session under their own lock.
class AnnouncedMCPInstructions {
 public:
  std::set<std::string, std::less<>> Names(const context::State& conversation);

 private:
  std::mutex mu_;
  MCPInstructionChanges changes_;  // under mu_
};
std::vector<jsonvalue::Object> buildMCPInstructionsDeltaMessages(std::string_view sessionID,
                                                                 const std::vector<std::string>& addedTexts,
                                                                 const std::vector<std::string>& addedNames,
                                                                 const std::vector<std::string>& removedNames);
// Trimmed; the first 4 bytes per allowed token when longer than the limit.
std::string truncateCompactSkillContent(std::string_view text, size_t tokenLimit);
// Most recent first, each at most 5000 tokens, 25000 tokens in all.
std::vector<bootstrap::InvokedSkillInfo> selectedInvokedSkillsForCompact(
    const std::vector<bootstrap::InvokedSkillInfo>& skills);
std::vector<std::string> invokedSkillReminderSections(const std::vector<bootstrap::InvokedSkillInfo>& skills);
std::vector<jsonvalue::Object> buildInvokedSkillsCompactMessages(std::string_view sessionID,
                                                                 const std::vector<bootstrap::InvokedSkillInfo>& skills);
std::vector<jsonvalue::Object> buildAgentListingCompactMessages(std::string_view sessionID,
                                                                const std::vector<std::string>& lines);

}  // namespace quarn::runtime
