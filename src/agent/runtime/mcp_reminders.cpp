// What the model is told of MCP server instructions at each user turn, and
// the payloads of the compaction groups that carry the MCP instructions, the
// agent listing and the invoked skills across a summary.

#include <algorithm>

#include "agent/context/state.h"
#include "agent/query/format.h"
#include "agent/runtime/listings.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/mcp_reminders.h"
#include "agent/runtime/mcp_servers.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

// Tells the model which MCP server instructions apply, using the conversation's own messages as
// the record of what it was already told. At a user turn, earlier reminders are folded into a set
// of announced names, that set is compared with the registry, and the difference is recorded as
// one more message. That message carries the names under the same keys the fold reads, so writer
// and reader must change together. For compaction the instruction group is rebuilt in full
// instead, and the agent listing and invoked skills are wrapped in the same payload form.
constexpr std::string_view kMCPGroup = "mcp_instructions_delta";
constexpr std::string_view kAddedNamesKey = "mcp_instructions_added_names";
constexpr std::string_view kRemovedNamesKey = "mcp_instructions_removed_names";
// At 4 bytes a token this is 20000 bytes for one skill, so five skills of full length exactly fill
// the 25000 token budget.
constexpr size_t kSkillTokenLimit = 5000;
constexpr int64_t kSkillsTokenBudget = 25000;

constexpr std::string_view kMCPHeading = "# MCP Server Instructions";
constexpr std::string_view kMCPLead =
    "The following MCP servers have provided instructions for how to use their tools and resources:";
constexpr std::string_view kMCPDisconnected =
    "The following MCP servers have disconnected and their instructions above no longer apply:";
constexpr std::string_view kSkillsLead =
    "The following skills were invoked in this session. Continue to follow these guidelines:";

// The order of the keys is their precedence: the first present value wins and later spellings are
// not merged in. The result refers into the object, so it must not outlive it.
const jsonvalue::Value& firstPresent(const jsonvalue::Object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const jsonvalue::Value* v = object.Find(key);
    if (v != nullptr && v->IsPresent()) return *v;
  }
  // Static because a reference to it is returned; a local value would be gone by the time the
  // caller reads it.
  static const jsonvalue::Value kNone;
  return kNone;
}

// The separator depends on what is written so far, so empty parts at the start add none, while an
// empty part further on still does.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Bytes, not characters, at 4 to a token and rounded up: 5 bytes count as 2 tokens, empty text as
// 0.
int64_t estimatedTokens(std::string_view text) { return static_cast<int64_t>((text.size() + 3) / 4); }

}  // namespace

jsonvalue::Object compactMetaUserPayload(std::string_view sessionID, std::string_view group, std::string_view text) {
  auto message = jsonvalue::Object::New();
  message.Set("role", "user");
  message.Set("content", "<system-reminder>\n" + platform::TrimSpace(text) + "\n</system-reminder>");
  auto payload = jsonvalue::Object::New();
  payload.Set("type", "user");
  payload.Set("is_meta", true);
  std::string id = platform::TrimSpace(sessionID);
  // A blank session leaves the key out instead of writing an empty id.
  if (!id.empty()) payload.Set("session_id", id);
  payload.Set("message", message);
  // This mark is how a message is recognised later: mcpInstructionChange compares it with the
  // group name and passes over messages marked otherwise.
  payload.Set(kSourceAttachmentTypeKey, group);
  return payload;
}

// Reads both shapes a reminder can have: a decoded attachment with its names in the additional
// fields, and a raw message marked with its source group, as built below. A marked message without
// names still yields a change, with two empty lists.
std::optional<MCPInstructionChange> mcpInstructionChange(const protocol::ReceivedMessage& message) {
  auto change = [](const jsonvalue::Value& added, const jsonvalue::Value& removed) {
    return MCPInstructionChange{query::StringSliceFromAny(added), query::StringSliceFromAny(removed)};
  };
  if (const protocol::AttachmentMessage* a = message.Attachment();
      message.Type == protocol::kMessageAttachment && a != nullptr && a->Type == kMCPGroup) {
    return change(firstPresent(a->Additional, {"addedNames", "added_names"}),
                  firstPresent(a->Additional, {"removedNames", "removed_names"}));
  }
  if (message.Raw.IsNull()) return std::nullopt;
  // Most messages have no source type: their text is not made.
  const jsonvalue::Value& source = message.Raw.Get(kSourceAttachmentTypeKey);
  if (!source.IsPresent() || platform::TrimSpaceView(jsonvalue::StringValue(source)) != kMCPGroup) {
    return std::nullopt;
  }
  // The prefixed keys come first because they are the ones buildMCPInstructionsDeltaMessages
  // writes; the others are accepted as further spellings.
  return change(firstPresent(message.Raw, {kAddedNamesKey, "addedNames", "added_names"}),
                firstPresent(message.Raw, {kRemovedNamesKey, "removedNames", "removed_names"}));
}

namespace {

// A message's change on the announced set: its names added, then its
// withdrawn names taken out.
void applyMCPInstructionChange(std::set<std::string, std::less<>>& announced, const MCPInstructionChange& change) {
  // The order decides when one message holds a name in both lists: it ends up withdrawn, and only
  // a later message can announce it again.
  for (const auto& name : change.Added) announced.insert(name);
  for (const auto& name : change.Removed) announced.erase(name);
}

}  // namespace

std::set<std::string, std::less<>> announcedMCPInstructionNames(const std::vector<protocol::ReceivedMessage>& messages) {
  // Later messages override earlier ones: a server added, removed and added again ends up
  // announced, so the messages must be given in conversation order.
  std::set<std::string, std::less<>> announced;
  for (const auto& message : messages) {
    if (auto change = mcpInstructionChange(message)) applyMCPInstructionChange(announced, *change);
  }
  return announced;
}

std::set<std::string, std::less<>> announcedMCPInstructionNames(MCPInstructionChanges& changes,
                                                                const context::State& conversation) {
  const auto& found = changes.update(
      conversation, [](const protocol::ReceivedMessage& message, std::vector<MCPInstructionChange>& out) {
        auto change = mcpInstructionChange(message);
        // Changes without names would not alter the fold, so they are not kept.
        if (change && (!change->Added.empty() || !change->Removed.empty())) out.push_back(std::move(*change));
      });
  // The set is folded afresh from the kept changes at each call; only the reading of the messages
  // is spared, not the fold.
  std::set<std::string, std::less<>> announced;
  for (const auto& [index, change] : found) applyMCPInstructionChange(announced, change);
  return announced;
}

std::set<std::string, std::less<>> AnnouncedMCPInstructions::Names(const context::State& conversation) {
  // Held over both the update of the kept changes and the fold that reads them, so that two
  // callers cannot mix the two steps.
  std::lock_guard lock(mu_);
  return announcedMCPInstructionNames(changes_, conversation);
}

std::vector<jsonvalue::Object> buildMCPInstructionsDeltaMessages(std::string_view sessionID,
                                                                 const std::vector<std::string>& addedTexts,
                                                                 const std::vector<std::string>& addedNames,
                                                                 const std::vector<std::string>& removedNames) {
  // The added names do not count here: names without texts or removals give no message, and so are
  // not recorded as announced.
  if (addedTexts.empty() && removedNames.empty()) return {};
  std::vector<std::string> parts;
  if (!addedTexts.empty()) {
    parts.push_back(std::string(kMCPHeading) + "\n\n" + std::string(kMCPLead) + "\n\n" + joined(addedTexts, "\n\n"));
  }
  if (!removedNames.empty()) parts.push_back(std::string(kMCPDisconnected) + "\n" + joined(removedNames, "\n"));
  jsonvalue::Object payload = compactMetaUserPayload(sessionID, kMCPGroup, joined(parts, "\n\n"));
  // Both lists are set even when empty. The fold relies on these names and never parses the
  // reminder text.
  payload.Set(kAddedNamesKey, jsonvalue::Value::StringListOf(addedNames));
  payload.Set(kRemovedNamesKey, jsonvalue::Value::StringListOf(removedNames));
  return {payload};
}

// A limit of 0 means no limit. With 5000, a text of 20000 bytes stays whole, while 20001 bytes
// estimate to 5001 tokens and are cut to the first 20000. Trimming again after the cut can make
// the result a little shorter.
std::string truncateCompactSkillContent(std::string_view text, size_t tokenLimit) {
  std::string trimmed = platform::TrimSpace(text);
  if (tokenLimit > 0 && estimatedTokens(trimmed) > static_cast<int64_t>(tokenLimit) && trimmed.size() > tokenLimit * 4) {
    return platform::TrimSpace(std::string_view(trimmed).substr(0, tokenLimit * 4));
  }
  return trimmed;
}

std::vector<bootstrap::InvokedSkillInfo> selectedInvokedSkillsForCompact(
    const std::vector<bootstrap::InvokedSkillInfo>& skills) {
  std::vector<bootstrap::InvokedSkillInfo> candidates;
  for (const auto& skill : skills) {
    bootstrap::InvokedSkillInfo s = skill;
    s.SkillName = platform::TrimSpace(skill.SkillName);
    s.SkillPath = platform::TrimSpace(skill.SkillPath);
    s.Content = truncateCompactSkillContent(skill.Content, kSkillTokenLimit);
    // Tested after trimming, so a skill whose name or content is only whitespace is dropped too; a
    // missing path is allowed.
    if (s.SkillName.empty() || s.Content.empty()) continue;
    candidates.push_back(std::move(s));
  }
  // Sorted before the budget is spent, so recent skills get their share first. Being stable, it
  // leaves skills invoked at the same time in their given order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.InvokedAt > b.InvokedAt; });
  std::vector<bootstrap::InvokedSkillInfo> kept;
  int64_t total = 0;
  for (auto& skill : candidates) {
    int64_t cost = estimatedTokens(skill.Content);
    // Skips the skill but goes on, so a smaller, older one may still fit: with 24000 tokens used,
    // one of 2000 is left out and a following one of 1000 fills the budget to exactly 25000.
    if (total + cost > kSkillsTokenBudget) continue;
    total += cost;
    kept.push_back(std::move(skill));
  }
  return kept;
}

std::vector<std::string> invokedSkillReminderSections(const std::vector<bootstrap::InvokedSkillInfo>& skills) {
  std::vector<std::string> sections;
  for (const auto& skill : selectedInvokedSkillsForCompact(skills)) {
    std::string section = "### Skill: " + skill.SkillName;
    if (!skill.SkillPath.empty()) section += "\nPath: " + skill.SkillPath;
    section += "\n\n" + skill.Content;
    sections.push_back(std::move(section));
  }
  return sections;
}

std::vector<jsonvalue::Object> buildInvokedSkillsCompactMessages(std::string_view sessionID,
                                                                 const std::vector<bootstrap::InvokedSkillInfo>& skills) {
  std::vector<std::string> sections = invokedSkillReminderSections(skills);
  // Without this check the lead sentence would be sent with no skill below it.
  if (sections.empty()) return {};
  return {compactMetaUserPayload(sessionID, kInvokedSkillsGroup,
                                 std::string(kSkillsLead) + "\n\n" + joined(sections, "\n\n---\n\n"))};
}

std::vector<jsonvalue::Object> buildAgentListingCompactMessages(std::string_view sessionID,
                                                                const std::vector<std::string>& lines) {
  // No agents means no message at all, not a header over an empty list.
  if (lines.empty()) return {};
  return {compactMetaUserPayload(
      sessionID, kAgentListingGroup,
      std::string(kAgentListingHeader) + "\n" + joined(lines, "\n") + "\n\n" + std::string(kAgentConcurrencyNote))};
}

// ---- the runtime's side

std::set<std::string, std::less<>> McpServers::connectedMCPServerNames() const {
  std::set<std::string, std::less<>> out;
  if (!registry_) return out;
  for (const auto& [key, server] : registry_->Snapshot()) {
    if (server.Config.Disabled || server.Status != mcpclient::kStatusReady) continue;
    // The configured name wins over the registry key. Withdrawal compares these names with the
    // announced ones, so a server listed here under another name would be taken for disconnected.
    std::string name = platform::TrimSpace(server.Config.Name);
    if (name.empty()) name = platform::TrimSpace(key);
    if (!name.empty()) out.insert(std::move(name));
  }
  return out;
}

// Computes both differences against the announced set and records at most one message. Without a
// conversation or registry it succeeds and does nothing. Since the set is derived from messages,
// there is no separate state to update after recording.
platform::Result<void> McpServers::recordMCPInstructionsDeltaForTurn(std::string_view sessionID) {
  std::shared_ptr<context::State> conversation = conversation_ ? conversation_() : nullptr;
  if (!conversation || !registry_) return {};
  std::set<std::string, std::less<>> announced = announced_.Names(*conversation);
  std::vector<std::string> addedTexts, addedNames, removed;
  for (const auto& block : registry_->InstructionBlocks()) {
    std::string name = platform::TrimSpace(block.ServerName);
    std::string text = platform::TrimSpace(block.Block);
    // Only the name is compared: a server that stays announced is not told of again, even when its
    // text differs.
    if (name.empty() || text.empty() || announced.contains(name)) continue;
    addedTexts.push_back(std::move(text));
    addedNames.push_back(std::move(name));
  }
  std::set<std::string, std::less<>> connected = connectedMCPServerNames();
  for (const auto& name : announced) {
    // A server that disconnects is withdrawn here and so leaves the folded set; once it is back
    // with instructions, a later turn announces it anew.
    if (!connected.contains(name)) removed.push_back(name);
  }
  for (jsonvalue::Object& payload : buildMCPInstructionsDeltaMessages(sessionID, addedTexts, addedNames, removed)) {
    // The builder sets no uuid, so the message gets one before it is decoded and recorded.
    if (platform::IsBlank(jsonvalue::StringValue(payload.Get("uuid")))) payload.Set("uuid", randomRuntimeUUID());
    auto message = protocol::DecodeMessage(payload);
    if (!message) return std::unexpected(message.error());
    if (auto recorded = conversation->RecordMessage(*message); !recorded) return recorded;
  }
  return {};
}

// Passes each server's instructions regardless of what was announced, and no removals, because the
// group stands for the present state and not for a change. The group is replaced even when the new
// list is empty.
void McpServers::refreshMCPInstructionsCompactAttachments(std::string_view sessionID) {
  if (!compactState_ || !registry_) return;
  std::vector<std::string> texts, names;
  for (const auto& block : registry_->InstructionBlocks()) {
    std::string name = platform::TrimSpace(block.ServerName);
    std::string text = platform::TrimSpace(block.Block);
    if (!text.empty()) texts.push_back(std::move(text));
    if (!name.empty()) names.push_back(std::move(name));
  }
  compactState_->ReplaceAttachmentGroup(kMCPGroup, buildMCPInstructionsDeltaMessages(sessionID, texts, names, {}));
}

}  // namespace quarn::runtime
