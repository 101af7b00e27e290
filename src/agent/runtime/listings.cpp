// The per-session listings of skills, agent types and deferred tools: each
// query tells the model only what it was not told yet in this session, and
// after a resume the listings already in the conversation count as sent.

#include <algorithm>

#include "agent/context/state.h"
#include "agent/query/loop/loop.h"
#include "agent/query/meta.h"
#include "agent/runtime/listings.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/query_listings.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"
#include "tool/builtin/agent/definition.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

namespace {

// These strings mark the messages sent below and are compared again when a conversation is
// scanned. If the agent one changed, agentListingLinesFromMessage would no longer recognise
// listings already in a conversation, and they would be sent again.
constexpr std::string_view kSkillListingType = "skill_listing";
constexpr std::string_view kAgentListingType = "agent_listing_delta";
constexpr std::string_view kDeferredToolsType = "deferred_tools_delta";
// This text is also matched on: skillListingNamesFromMessage takes a meta user message containing
// it for a skill listing even without the source marker, so a new wording stops matching unmarked
// older messages.
constexpr std::string_view kSkillListingHeader = "The following skills are available for use with the Skill tool:";
constexpr std::string_view kAgentListingNewHeader = "New agent types are now available for the Agent tool:";

using NameMap = ListingNameMap;

// The texts of a user message's text content, joined with "\n".
std::string userMessageText(const protocol::ReceivedMessage& message) {
  if (message.Raw.IsNull()) return "";
  const jsonvalue::Value& content = message.Raw.Get("message").AsObject().Get("content");
  if (content.IsString()) return std::string(content.AsString());
  std::string out;
  bool first = true;
  for (const jsonvalue::Value& block : jsonvalue::SliceValue(content)) {
    if (!block.IsObject() || jsonvalue::StringValue(block.AsObject().Get("type")) != "text") continue;
    // The separator depends on a flag and not on out being empty, so an empty first text block
    // still counts: the blocks "" and "a" give "\na".
    if (!first) out += "\n";
    out += jsonvalue::StringValue(block.AsObject().Get("text"));
    first = false;
  }
  return out;
}

// Both the type and the decoded user part must agree. A user message without the IsMeta flag is
// turned away, so one that merely quotes a listing does not make its names count as sent.
bool isMetaUser(const protocol::ReceivedMessage& message) {
  const protocol::UserMessage* user = message.User();
  return message.Type == protocol::kMessageUser && user != nullptr && user->IsMeta;
}

// A message without raw data gives an empty string, which equals none of the listing types, so
// callers treat it as unmarked.
std::string sourceAttachmentType(const protocol::ReceivedMessage& message) {
  return message.Raw.IsNull() ? std::string()
                              : platform::TrimSpace(jsonvalue::StringValue(message.Raw.Get(kSourceAttachmentTypeKey)));
}

// Builds the user message that carries a listing and stamps it with its source type, which is how
// a later scan finds it. Blank text or a failed build gives nullopt, and the callers then leave
// the listing unsent.
std::optional<protocol::ReceivedMessage> listingMetaMessage(std::string_view sessionID, std::string_view text,
                                                            std::string_view uuidPrefix, std::string_view source) {
  if (platform::IsBlank(text)) return std::nullopt;
  std::string uuid = std::string(uuidPrefix) + randomRuntimeUUID();
  auto message = query::BuildUserMessage(sessionID, jsonvalue::Value(std::string(text)), true, true, uuid);
  if (!message) return std::nullopt;
  // The marker is set on a clone that then replaces Raw, because sourceAttachmentType reads it
  // back from Raw.
  jsonvalue::Object raw = jsonvalue::CloneMapPreserveTypedSlices(message->Raw);
  raw.Set(kSourceAttachmentTypeKey, source);
  message->Raw = std::move(raw);
  message->UUID = uuid;
  return message;
}

}  // namespace

// ---- module functions

std::set<std::string, std::less<>> stringSet(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& name : names) {
    std::string trimmed = platform::TrimSpace(name);
    // The trimmed form is stored, so names that differ only in surrounding blanks become one
    // entry.
    if (!trimmed.empty()) out.insert(std::move(trimmed));
  }
  return out;
}

std::string skillListingContent(const std::vector<skill::ListingEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    std::string name = platform::TrimSpace(entry.Name);
    if (name.empty()) continue;
    if (!out.empty()) out += "\n";
    out += "- " + name;
    std::string description = platform::TrimSpace(entry.Description);
    if (!description.empty()) out += ": " + description;
  }
  return out;
}

// Reads back what skillListingContent writes, splitting at the first colon only: "- review: Checks
// a: b" gives the name "review" and the description "Checks a: b". The "- " is optional, and a
// single word without a colon becomes a name with an empty description.
NameMap parseSkillListingContent(std::string_view text) {
  NameMap out;
  size_t start = 0;
  // The bound includes text.size(), so the piece after a final newline is still read. After the
  // last line start is text.size() + 1, which ends the loop; empty text makes one pass whose blank
  // name is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = platform::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("- ")) line.erase(0, 2);
    size_t colon = line.find(':');
    std::string name = platform::TrimSpace(colon == std::string::npos ? line : line.substr(0, colon));
    std::string description = colon == std::string::npos ? "" : platform::TrimSpace(line.substr(colon + 1));
    // This test also drops the listing's header, since the words before its colon contain spaces.
    if (name.empty() || name.find(' ') != std::string::npos) continue;
    // When a name occurs twice, the later line's description wins.
    out.insert_or_assign(std::move(name), std::move(description));
  }
  return out;
}

// Accepts two shapes: an attachment of the skill listing type, or a meta user message recognised
// by its marker or by the header text. Anything else gives an empty map, which adds nothing to the
// scan.
NameMap skillListingNamesFromMessage(const protocol::ReceivedMessage& message) {
  if (const protocol::AttachmentMessage* attachment = message.Attachment();
      message.Type == protocol::kMessageAttachment && attachment != nullptr) {
    if (platform::TrimSpace(attachment->Type) != kSkillListingType) return {};
    std::string text = attachment->Content.IsString() ? std::string(attachment->Content.AsString()) : "";
    // When Content is not a string or is blank, the text is taken from the attachment's additional
    // "content" field instead.
    if (platform::IsBlank(text)) text = jsonvalue::StringValue(attachment->Additional.Get("content"));
    return parseSkillListingContent(text);
  }
  if (!isMetaUser(message)) return {};
  std::string text = userMessageText(message);
  if (sourceAttachmentType(message) == kSkillListingType || text.find(kSkillListingHeader) != std::string::npos) {
    return parseSkillListingContent(text);
  }
  return {};
}

std::string agentListingLineName(std::string_view line) {
  std::string text = platform::TrimSpace(line);
  if (text.starts_with("- ")) text = platform::TrimSpace(std::string_view(text).substr(2));
  size_t colon = text.find(':');
  if (colon == std::string::npos) return "";
  std::string name = platform::TrimSpace(std::string_view(text).substr(0, colon));
  // The header lines have blanks before their colon and the concurrency note has no colon at all,
  // so a whole listing message can be passed through line by line and only the agent lines yield a
  // name.
  if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) return "";
  return name;
}

// Maps each agent type to its whole trimmed line, not just its description, because
// surfaceAgentListing compares complete lines. Only the source marker identifies such a message;
// unlike for skills, the header text is not enough.
NameMap agentListingLinesFromMessage(const protocol::ReceivedMessage& message) {
  NameMap out;
  if (!isMetaUser(message) || sourceAttachmentType(message) != kAgentListingType) return out;
  std::string text = userMessageText(message);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = platform::TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    std::string name = agentListingLineName(line);
    if (!name.empty()) out.insert_or_assign(std::move(name), std::move(line));
  }
  return out;
}

Listings::Listings(Links links) : links_(std::move(links)) {}

// Gathers what the conversation already lists, using the given reader on each message. Without a
// conversation the result is empty.
ListingNameMap Listings::scanConversationListings(
    const std::function<ListingNameMap(const protocol::ReceivedMessage&)>& fromMessage) const {
  NameMap out;
  std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!conversation) return out;
  context::ConversationSnapshot snapshot = conversation->Snapshot();
  // MutableMessages is walked second and later entries overwrite earlier ones, so a name found in
  // both lists keeps the value from MutableMessages.
  for (const auto* list : {&snapshot.Messages, &snapshot.MutableMessages}) {
    for (const auto& message : *list) {
      for (auto& [name, value] : fromMessage(message)) out.insert_or_assign(name, value);
    }
  }
  return out;
}

// Compares the current skills with those recorded as sent, sends one message with the rest, and
// records them only once the loop has accepted it.
void Listings::surfaceSkillListing(std::string_view sessionID, const loop::PermissionContext& permissions) {
  loop::Loop* query = links_.Query();
  if (!query || !links_.Tools) return;
  using Part = SurfacedListings::Part;
  const std::string id = platform::TrimSpace(sessionID);
  listings_.Begin(Part::skills, id);
  // Without the Skill tool under these permissions nothing is sent or recorded, so the skills are
  // still due when a later query has the tool.
  if (!links_.EnabledToolNames(ExecutorPermissionContext(permissions)).contains("Skill")) return;
  std::vector<skill::ListingEntry> entries = links_.Tools->skills().SkillListingEntries();
  if (entries.empty()) return;
  // This has to come before Read, so that the comparison takes in the names found in the
  // conversation.
  listings_.Hydrate(Part::skills, [this] { return scanConversationListings(skillListingNamesFromMessage); });
  std::vector<skill::ListingEntry> unsent;
  listings_.Read(Part::skills, [&](const ListingNameMap& sentNames) {
    for (const auto& entry : entries) {
      skill::ListingEntry trimmed{platform::TrimSpace(entry.Name), platform::TrimSpace(entry.Description)};
      if (trimmed.Name.empty()) continue;
      auto it = sentNames.find(trimmed.Name);
      // A known name is sent again only if both descriptions are non-empty and differ. Recorded
      // "Old" against a current "New" is sent again; a recorded empty description against "New" is
      // not.
      bool sent = it != sentNames.end() &&
                  (trimmed.Description.empty() || it->second.empty() || it->second == trimmed.Description);
      if (!sent) unsent.push_back(std::move(trimmed));
    }
  });
  if (unsent.empty()) return;
  std::string content = skillListingContent(unsent);
  if (platform::IsBlank(content)) return;
  auto message = listingMetaMessage(id, std::string(kSkillListingHeader) + "\n\n" + content,
                                    "runtime-skill-listing-", kSkillListingType);
  // Returning here skips MarkSent, so a message the loop did not accept leaves its skills unsent
  // and the next call tries them again.
  if (!message || !query->HandleIncoming(*message)) return;
  std::vector<std::pair<std::string, std::string>> sent;
  sent.reserve(unsent.size());
  for (auto& entry : unsent) sent.emplace_back(std::move(entry.Name), std::move(entry.Description));
  listings_.MarkSent(Part::skills, std::move(sent));
}

// Follows the same steps as the skill listing but compares full lines, so a change anywhere in an
// agent's line sends it again. Only current lines are walked: a type that has disappeared is not
// announced.
void Listings::surfaceAgentListing(std::string_view sessionID, const loop::PermissionContext& permissions) {
  loop::Loop* query = links_.Query();
  if (!query || !links_.Tools || !agenttool::ShouldInjectAgentListInMessages(links_.Environment())) return;
  using Part = SurfacedListings::Part;
  const std::string id = platform::TrimSpace(sessionID);
  listings_.Begin(Part::agentTypes, id);
  std::vector<std::string> lines = links_.Tools->catalog().AgentListingLines(ExecutorPermissionContext(permissions));
  if (lines.empty()) return;
  listings_.Hydrate(Part::agentTypes, [this] { return scanConversationListings(agentListingLinesFromMessage); });
  std::vector<std::pair<std::string, std::string>> unsent;
  bool first = false;
  listings_.Read(Part::agentTypes, [&](const ListingNameMap& sentLines) {
    // Taken before anything new is recorded: an empty record means the model has seen no agent
    // listing yet, which selects the opening header and the note.
    first = sentLines.empty();
    for (const auto& line : lines) {
      std::string name = agentListingLineName(line);
      if (name.empty()) continue;
      auto it = sentLines.find(name);
      if (it != sentLines.end() && it->second == line) continue;
      unsent.emplace_back(std::move(name), line);
    }
  });
  if (unsent.empty()) return;
  // With nothing sent and lines A and B, the text is the first header, A, B, a blank line and the
  // concurrency note. If only B changes later, it is the "New agent types" header and B, without
  // the note.
  std::string text(first ? kAgentListingHeader : kAgentListingNewHeader);
  for (const auto& [name, line] : unsent) text += "\n" + line;
  if (first) text += "\n\n" + std::string(kAgentConcurrencyNote);
  auto message = listingMetaMessage(id, text, "runtime-agent-listing-", kAgentListingType);
  if (!message || !query->HandleIncoming(*message)) return;
  listings_.MarkSent(Part::agentTypes, std::move(unsent));
}

// Sends the difference between the recorded and the current tool names, removals included, as an
// attachment message and not as a meta user message.
void Listings::surfaceDeferredToolCatalog(std::string_view sessionID, const loop::PermissionContext& permissions) {
  loop::Loop* query = links_.Query();
  if (!query) return;
  const std::string id = platform::TrimSpace(sessionID);
  listings_.BeginDeferredTools(id);
  std::set<std::string, std::less<>> current = stringSet(query->DeferredToolCatalogNames(permissions));
  std::vector<std::string> added, removed;
  // On false the current names are recorded as the starting point and no message goes out, so
  // later calls report changes against them.
  if (!listings_.DeferredToolChanges(current, added, removed)) return listings_.MarkDeferredToolsSent(current);
  if (added.empty() && removed.empty()) return;
  auto attachment = jsonvalue::Object::New();
  attachment.Set("type", kDeferredToolsType);
  attachment.Set("addedLines", jsonvalue::Value::StringListOf(added));
  attachment.Set("removedNames", jsonvalue::Value::StringListOf(removed));
  auto raw = jsonvalue::Object::New();
  raw.Set("type", "attachment");
  raw.Set("session_id", id);
  raw.Set("uuid", "runtime-deferred-tools-" + randomRuntimeUUID());
  raw.Set("attachment", attachment);
  auto message = protocol::DecodeMessage(raw);
  if (!message || !query->HandleIncoming(*message)) return;
  // The whole current set replaces the record, not just the added names, and only after the loop
  // has accepted the message.
  listings_.MarkDeferredToolsSent(std::move(current));
}

// The three steps are independent: an early return or an unaccepted message in one does not keep
// the next from running.
void Listings::surfaceQueryListings(std::string_view sessionID, const loop::PermissionContext& permissions) {
  surfaceDeferredToolCatalog(sessionID, permissions);
  surfaceAgentListing(sessionID, permissions);
  surfaceSkillListing(sessionID, permissions);
}

}  // namespace quarn::runtime
