#pragma once

// The reminder payloads of MCP instructions, the agent listing and the
// invoked skills, as the conversation and the compaction groups keep them.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/bootstrap/state.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// A raw meta user message of |text| in reminder tags, marked as |group|.
jsonvalue::Object compactMetaUserPayload(std::string_view sessionID, std::string_view group, std::string_view text);
// The servers whose instructions the messages announce and did not withdraw.
std::set<std::string, std::less<>> announcedMCPInstructionNames(const std::vector<protocol::ReceivedMessage>& messages);
// One step of that: applies |message| to |announced|; true when the message
// announces or withdraws any (it may change the set).
bool addAnnouncedMCPInstructionNames(std::set<std::string, std::less<>>& announced,
                                     const protocol::ReceivedMessage& message);

// announcedMCPInstructionNames kept from one turn to the next: the messages
// of a prefix that matches the last one are not read again. A message is
// known by its payload and raw object, held so that no other message can
// take their places; the names are kept after each message that changed
// them, so a change reworks from the last of those before it.
class AnnouncedMCPInstructionMemo {
 public:
  // Feed the conversation in order between Begin and Names.
  void Begin();
  void Add(const protocol::ReceivedMessage& message) {
    if (!reworking_ && at_ < known_.size() && same(known_[at_], message)) {
      ++at_;
      return;
    }
    rework(message);
  }
  const std::set<std::string, std::less<>>& Names();

 private:
  struct Known {
    std::shared_ptr<const protocol::MessagePayload> Payload;
    jsonvalue::Object Raw;
    bool Attachment = false;
  };
  struct Step {
    size_t After = 0;  // the index of the message that made it
    std::set<std::string, std::less<>> Names;
  };
  static bool same(const Known& known, const protocol::ReceivedMessage& message) {
    return known.Payload == message.Payload && known.Raw.SharesWith(message.Raw) &&
           known.Attachment == (message.Type == protocol::kMessageAttachment);
  }
  void rework(const protocol::ReceivedMessage& message);
  void keepFirst(size_t n);

  std::vector<Known> known_;
  std::vector<Step> steps_;
  std::set<std::string, std::less<>> names_;
  size_t at_ = 0;
  bool reworking_ = false;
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
