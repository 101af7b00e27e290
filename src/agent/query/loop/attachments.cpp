/*
 * Renders a recorded attachment as reminder messages for the model, using a table from type name
 * to renderer. buildMutableMessagesForAttachment looks up the row and calls it with the session
 * id; most rows build a text and hand it to reminderMessages, where a blank text ends as an empty
 * list. A renderer that puts a fixed heading before its data therefore has to check for empty data
 * itself, or build its parts so that no data leaves no text. The other two exported functions work
 * on finished message lists: one tags the raw objects of skill-context messages, the other fills
 * in missing uuids from a parent uuid. The table is the one piece of shared state, and it is not
 * changed after it is built.
 */
#include "agent/query/loop/attachments.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "agent/query/file.h"
#include "agent/query/format.h"
#include "agent/query/hooks.h"
#include "agent/query/loop/queued.h"
#include "agent/query/mcp.h"
#include "agent/query/memory.h"
#include "agent/query/meta.h"
#include "agent/query/plan.h"
#include "agent/query/skills.h"
#include "agent/query/tasks.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::loop {

namespace {

using Messages = std::vector<protocol::ReceivedMessage>;
using Attachment = protocol::AttachmentMessage;
using AttachmentRenderer = std::function<Messages(std::string_view, const Attachment&)>;

constexpr std::string_view kSourceAttachmentTypeKey = "source_attachment_type";

constexpr std::string_view kAutoModeExitText =
    "## Exited Auto Mode\n\nYou have exited auto mode. The user may now want to interact more "
    "directly. You should ask clarifying questions when the approach is ambiguous rather than "
    "making assumptions.";
constexpr std::string_view kVerifyPlanReminderText =
    "You have completed implementing the plan. Please call the \"VerifyPlanExecution\" tool "
    "directly (NOT the Agent tool or an agent) to verify that all plan items were completed "
    "correctly.";
constexpr std::string_view kCompactionReminderText =
    "Auto-compact is enabled. When the context window is nearly full, older messages will be "
    "automatically summarized so you can continue working seamlessly. There is no need to stop "
    "or rush — you have unlimited context through automatic compaction.";
constexpr std::string_view kAgentConcurrencyNote =
    "Launch multiple agents concurrently whenever possible, to maximize performance; to do "
    "that, use a single message with multiple tool uses.";

// One reminder message for |text|, none when it is blank.
Messages reminderMessages(std::string_view sessionID, std::string_view text) {
  Messages out;
  if (auto message = query::BuildSystemReminderMetaUserMessage(sessionID, text)) {
    out.push_back(std::move(*message));
  }
  return out;
}

// Gives each text a reminder of its own, in list order, where joining them would make one message.
// A text for which the builder returns nothing is skipped without affecting the rest.
Messages reminderMessagesEach(std::string_view sessionID, const std::vector<std::string>& texts) {
  Messages out;
  for (const auto& text : texts) {
    if (auto message = query::BuildSystemReminderMetaUserMessage(sessionID, text)) {
      out.push_back(std::move(*message));
    }
  }
  return out;
}

// Hands back a reference obtained from Additional, not a copy, so use it while the attachment is
// alive and unchanged.
const jsonvalue::Value& dispatchKey(const Attachment& a, std::string_view key) {
  return a.Additional.Get(key);
}

std::string dispatchTrimmedKey(const Attachment& a, std::string_view key) {
  return jsonvalue::TrimmedStringValue(a.Additional.Get(key));
}

std::string joinLines(const std::vector<std::string>& items, std::string_view separator,
                      std::string_view itemPrefix = {}) {
  std::string out;
  for (const auto& item : items) {
    // The separator depends on what has been written so far, not on the item's position. With "\n"
    // and no prefix, {"a", "b"} gives "a\nb", while {"", "a"} gives just "a" because nothing stood
    // before the second item.
    if (!out.empty()) out += separator;
    out += itemPrefix;
    out += item;
  }
  return out;
}

// The first non-null of two keys is JSON true.
bool dispatchFlag(const Attachment& a, std::string_view key, std::string_view fallback) {
  // The fallback spelling is read when the first key is null. A first key holding false, or a
  // value that is not a boolean, still wins and makes the flag false even if the fallback is true.
  const jsonvalue::Value value = jsonvalue::FirstNonNil(dispatchKey(a, key), dispatchKey(a, fallback));
  return jsonvalue::BoolValueStrict(value);
}

// A renderer of a text from the attachment alone, as one reminder.
AttachmentRenderer textRow(std::string (*render)(const Attachment&)) {
  // The function pointer is captured by value, so the renderer depends on nothing that could go
  // out of scope before the table is used.
  return [render](std::string_view sessionID, const Attachment& a) {
    return reminderMessages(sessionID, render(a));
  };
}

// Captures a view, not a copy of the text, so the argument must outlive the renderer. Pass
// constants with static storage, as the table does; a temporary string would leave the view
// dangling.
AttachmentRenderer fixedRow(std::string_view text) {
  return [text](std::string_view sessionID, const Attachment&) {
    return reminderMessages(sessionID, text);
  };
}

Messages hookSuccessMessages(std::string_view sessionID, const Attachment& a) {
  // The success of a hook for some other event adds nothing to the conversation, whatever text it
  // carries.
  if (a.HookEvent != "SessionStart" && a.HookEvent != "UserPromptSubmit") return {};
  std::string body(platform::TrimSpaceView(a.Message));
  // Content is the second choice, used when Message is blank. If both are blank the function must
  // stop here, because the hook name and the words after it would otherwise make a reminder
  // without a body.
  if (body.empty()) body = jsonvalue::TrimmedStringValue(a.Content);
  if (body.empty()) return {};
  return reminderMessages(sessionID, query::ResolveHookName(a) + " hook success: " + body);
}

Messages hookAdditionalContextMessages(std::string_view sessionID, const Attachment& a) {
  const auto lines = query::StringSliceFromAny(a.Content);
  // The check comes before the lead text is added, since a lead with no lines after it would still
  // count as text and be sent.
  if (lines.empty()) return {};
  return reminderMessages(sessionID,
                          query::ResolveHookName(a) + " hook additional context: " + joinLines(lines, "\n"));
}

Messages agentListingDeltaMessages(std::string_view sessionID, const Attachment& a) {
  const auto added = query::StringSliceFromAny(dispatchKey(a, "addedLines"));
  // Decides two things below: which heading introduces the added lines, and whether the
  // concurrency note may appear at all.
  const bool initial = dispatchFlag(a, "isInitial", "is_initial");
  std::vector<std::string> parts;
  if (!added.empty()) {
    parts.push_back(std::string(initial ? "Available agent types for the Agent tool:"
                                        : "New agent types are now available for the Agent tool:") +
                    "\n" + joinLines(added, "\n"));
  }
  // Removed types arrive as bare names, so they get a "- " prefix here; the added lines are joined
  // as they stand.
  if (const auto removed = query::StringSliceFromAny(dispatchKey(a, "removedTypes")); !removed.empty()) {
    parts.push_back("The following agent types are no longer available:\n" + joinLines(removed, "\n", "- "));
  }
  // Does not depend on there being added lines: an initial listing with the flag set can consist
  // of the note alone.
  if (initial && dispatchFlag(a, "showConcurrencyNote", "show_concurrency_note")) {
    parts.emplace_back(kAgentConcurrencyNote);
  }
  // With no parts the joined text is empty, and reminderMessages then returns no message. That is
  // why this function needs no early return for an empty delta.
  return reminderMessages(sessionID, joinLines(parts, "\n\n"));
}

Messages deferredToolsDeltaMessages(std::string_view sessionID, const Attachment& a) {
  // Additions and removals share one reminder, with a blank line between them and the additions
  // first. Either part may be missing, and without both nothing is sent.
  std::vector<std::string> parts;
  if (const auto added = query::StringSliceFromAny(dispatchKey(a, "addedLines")); !added.empty()) {
    parts.push_back("The following deferred tools are now available via ToolSearch:\n" + joinLines(added, "\n"));
  }
  if (const auto removed = query::StringSliceFromAny(dispatchKey(a, "removedNames")); !removed.empty()) {
    parts.push_back(
        "The following deferred tools are no longer available (their MCP server disconnected). "
        "Do not search for them — ToolSearch will return no match:\n" +
        joinLines(removed, "\n"));
  }
  return reminderMessages(sessionID, joinLines(parts, "\n\n"));
}

Messages mcpInstructionsDeltaMessages(std::string_view sessionID, const Attachment& a) {
  std::vector<std::string> parts;
  // The blocks may span several lines, so they are set apart by a blank line; the server names
  // further down take one line each.
  if (const auto added = query::StringSliceFromAny(dispatchKey(a, "addedBlocks")); !added.empty()) {
    parts.push_back(
        "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for "
        "how to use their tools and resources:\n\n" +
        joinLines(added, "\n\n"));
  }
  if (const auto removed = query::StringSliceFromAny(dispatchKey(a, "removedNames")); !removed.empty()) {
    parts.push_back(
        "The following MCP servers have disconnected. Their instructions above no longer "
        "apply:\n" +
        joinLines(removed, "\n"));
  }
  return reminderMessages(sessionID, joinLines(parts, "\n\n"));
}

Messages outputTokenUsageMessages(std::string_view sessionID, const Attachment& a) {
  // A missing turn or session count, or one that is not a strict integer, is shown as 0, so this
  // reminder is sent even when the attachment holds no figures.
  const int64_t turn = jsonvalue::IntValueStrict(dispatchKey(a, "turn")).value_or(0);
  const int64_t session = jsonvalue::IntValueStrict(dispatchKey(a, "session")).value_or(0);
  std::string turnPart = query::formatInt(turn);
  // The budget is optional and has no default. With one, the turn part reads as turn, " / ",
  // budget; without one, the slash is left out instead of showing a budget of 0.
  if (auto budget = jsonvalue::IntValueStrict(dispatchKey(a, "budget"))) {
    turnPart += " / " + query::formatInt(*budget);
  }
  return reminderMessages(sessionID, "Output tokens — turn: " + turnPart +
                                         " · session: " + query::formatInt(session));
}

// The order is relied on by the "budget_usd" and "token_usage" rows, which read the results as
// v[0], v[1] and v[2]. Reordering or shortening this list would mislabel the figures or read past
// the end.
constexpr std::string_view kUsageKeys[] = {"used", "total", "remaining"};

// Text of a key with a fixed lead and tail, none when the key is blank.
AttachmentRenderer keyedTextRow(std::string_view key, std::string_view lead, std::string_view tail) {
  // All three views are captured without copying their characters, so key, lead and tail must be
  // string literals or other static text.
  return [key, lead, tail](std::string_view sessionID, const Attachment& a) {
    const std::string value = dispatchTrimmedKey(a, key);
    if (value.empty()) return Messages{};
    return reminderMessages(sessionID, std::string(lead) + value + std::string(tail));
  };
}

const std::unordered_map<std::string_view, AttachmentRenderer>& attachmentRenderers() {
  // Built at the first call and then kept for the life of the process. It is deliberately never
  // deleted, so no destructor runs at exit while another static object might still use it. The
  // keys are views of string literals, so a new row needs a literal key too. Initialization of a
  // function-local static is thread-safe, and afterwards the table is just read.
  static const auto* table = new std::unordered_map<std::string_view, AttachmentRenderer>{
      {"file", query::BuildFileAttachmentMessages},
      {"directory", query::BuildDirectoryAttachmentMessages},
      {"pdf_reference", textRow(query::PDFReference)},
      {"edited_text_file", textRow(query::EditedTextFile)},
      {"opened_file_in_ide", textRow(query::OpenedFileInIDE)},
      {"selected_lines_in_ide", textRow(query::SelectedLinesInIDE)},
      {"compact_file_reference", textRow(query::CompactFileReference)},
      {"diagnostics", textRow(query::Diagnostics)},
      {"mcp_resource", query::BuildMCPResourceAttachmentMessages},
      {"nested_memory", textRow(query::NestedMemory)},
      {"relevant_memories",
       [](std::string_view s, const Attachment& a) { return reminderMessagesEach(s, query::RelevantMemories(a)); }},
      {"hook_success", hookSuccessMessages},
      {"hook_blocking_error", textRow(query::HookBlockingError)},
      {"hook_system_message",
       [](std::string_view s, const Attachment& a) {
         // Content is preferred and Message is the fallback, the reverse of the order used for
         // "hook_success".
         return reminderMessages(
             s, jsonvalue::FirstNonEmptyTrimmedString(a.Content, jsonvalue::Value(a.Message)));
       }},
      {"hook_additional_context", hookAdditionalContextMessages},
      {"hook_stopped_continuation",
       [](std::string_view s, const Attachment& a) {
         // Has no check for a blank message, unlike "hook_success": the hook name and the fixed
         // words are sent even when no reason was given.
         return reminderMessages(s, query::ResolveHookName(a) + " hook stopped continuation: " +
                                        platform::TrimSpace(a.Message));
       }},
      {"async_hook_response",
       [](std::string_view s, const Attachment& a) { return reminderMessagesEach(s, query::AsyncHookResponse(a)); }},
      {"plan_mode", textRow(query::PlanMode)},
      {"plan_mode_reentry", textRow(query::PlanModeReentry)},
      {"plan_mode_exit", textRow(query::PlanModeExit)},
      {"plan_file_reference", textRow(query::PlanFileReference)},
      {"auto_mode", textRow(query::AutoMode)},
      {"auto_mode_exit", fixedRow(kAutoModeExitText)},
      {"verify_plan_reminder", fixedRow(kVerifyPlanReminderText)},
      {"task_status", textRow(query::TaskStatus)},
      {"task_reminder", textRow(query::TaskReminder)},
      {"todo_reminder", textRow(query::TodoReminder)},
      {"skill_listing",
       [](std::string_view s, const Attachment& a) {
         // Content has to be tested before the heading is added, because the heading alone would
         // pass as text and announce an empty list of skills.
         const std::string listing = jsonvalue::TrimmedStringValue(a.Content);
         if (listing.empty()) return Messages{};
         return reminderMessages(s, "The following skills are available for use with the Skill tool:\n\n" + listing);
       }},
      {"invoked_skills",
       [](std::string_view s, const Attachment& a) {
         const auto entries = query::InvokedSkills(a);
         // Returns early for the same reason as the skill listing: the heading is never blank, so
         // reminderMessages could not filter out an empty list.
         if (entries.empty()) return Messages{};
         return reminderMessages(
             s, "The following skills were invoked in this session. Continue to follow these "
                "guidelines:\n\n" + joinLines(entries, "\n\n---\n\n"));
       }},
      {"skill_discovery", textRow(query::SkillDiscovery)},
      {"agent_mention",
       keyedTextRow("agent_type", "The user has expressed a desire to invoke the agent \"",
                    "\". Please invoke the agent appropriately, passing in the required context to it. ")},
      {"agent_listing_delta", agentListingDeltaMessages},
      {"deferred_tools_delta", deferredToolsDeltaMessages},
      {"mcp_instructions_delta", mcpInstructionsDeltaMessages},
      {"output_style",
       [](std::string_view s, const Attachment& a) {
         // Accepts three spellings of the key and takes the first that is not blank. Without a
         // name there is no reminder.
         const std::string name = jsonvalue::FirstNonEmptyTrimmedString(
             dispatchKey(a, "styleName"), dispatchKey(a, "style_name"), dispatchKey(a, "style"));
         if (name.empty()) return Messages{};
         return reminderMessages(
             s, name + " output style is active. Remember to follow the specific guidelines for this style.");
       }},
      {"budget_usd",
       [](std::string_view s, const Attachment& a) {
         // The texts line up with kUsageKeys, so the sentence reads used, total, remaining. Its
         // fixed words keep it from being blank, so a message is requested whatever the values
         // are.
         const auto v = query::NumericAttachmentTexts(a, kUsageKeys);
         return reminderMessages(s, "USD budget: $" + v[0] + "/$" + v[1] + "; $" + v[2] + " remaining");
       }},
      {"token_usage",
       [](std::string_view s, const Attachment& a) {
         const auto v = query::NumericAttachmentValues(a, kUsageKeys);
         return reminderMessages(s, "Token usage: " + v[0] + "/" + v[1] + "; " + v[2] + " remaining");
       }},
      {"output_token_usage", outputTokenUsageMessages},
      {"date_change",
       keyedTextRow("new_date", "The date has changed. Today's date is now ",
                    ". DO NOT mention this to the user explicitly because they are already aware.")},
      {"deepthink_effort",
       keyedTextRow("level", "The user has requested reasoning effort level: ",
                    ". Apply this to the current turn.")},
      {"compaction_reminder", fixedRow(kCompactionReminderText)},
      {"queued_command",
       [](std::string_view s, const Attachment& a) {
         // This row bypasses reminderMessages: the queued-command builder makes the whole message.
         // When it returns none, the list stays empty.
         Messages out;
         if (auto message = buildQueuedCommandMutableMessage(s, a)) out.push_back(std::move(*message));
         return out;
       }},
      {"critical_system_reminder",
       [](std::string_view s, const Attachment& a) {
         // Takes Content first and Message second, with no lead text, so a blank pair gives no
         // message.
         return reminderMessages(
             s, jsonvalue::FirstNonEmptyTrimmedString(a.Content, jsonvalue::Value(a.Message)));
       }},
  };
  return *table;
}

}  // namespace

std::vector<protocol::ReceivedMessage> buildMutableMessagesForAttachment(
    const protocol::ReceivedMessage& message) {
  const Attachment* attachment = message.Attachment();
  if (!attachment) return {};
  const auto& table = attachmentRenderers();
  // The type is not trimmed or lowercased, so "File" or "file " finds no row. An unknown type
  // gives an empty list, not an error, and the caller can't tell that apart from an attachment
  // with nothing to say.
  auto row = table.find(attachment->Type);
  if (row == table.end()) return {};
  return row->second(message.SessionID, *attachment);
}

std::vector<protocol::ReceivedMessage> markReinjectedAttachmentSource(
    std::string_view type, std::vector<protocol::ReceivedMessage> messages) {
  // The trimmed form is used for the comparison and is also what gets stored, so " skill_listing "
  // is recorded as "skill_listing".
  const std::string_view trimmed = platform::TrimSpaceView(type);
  if (messages.empty() ||
      (trimmed != "skill_listing" && trimmed != "skill_prefetch" && trimmed != "skill_discovery")) {
    return messages;
  }
  for (auto& message : messages) {
    // A message without a raw object gets a new one holding just the tag. Otherwise the tag is set
    // on a clone, which then replaces the message's raw object, so other holders of the old one
    // don't see the change.
    jsonvalue::Object raw = message.Raw.IsNull() ? jsonvalue::Object::New()
                                                 : jsonvalue::CloneMapPreserveTypedSlices(message.Raw);
    raw.Set(kSourceAttachmentTypeKey, trimmed);
    message.Raw = std::move(raw);
  }
  return messages;
}

std::vector<protocol::ReceivedMessage> AssignInternalMutableMessageUUIDs(
    std::string_view parentUUID, std::vector<protocol::ReceivedMessage> messages) {
  const std::string_view parent = platform::TrimSpaceView(parentUUID);
  if (parent.empty()) return messages;
  // The suffix counts positions in the list, not the uuids handed out. With parent "p" and three
  // messages of which the second already has a uuid, the others become "p-internal-1" and
  // "p-internal-3". The same list and parent therefore give the same uuids each time.
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& message = messages[i];
    // An existing uuid is left alone, so running this again over its own result changes nothing.
    if (!platform::IsBlank(message.UUID)) continue;
    message.UUID = std::string(parent) + "-internal-" + platform::FormatUint(i + 1);
    // A change of a tree copies only the node it changes, so whoever shares
    // the raw object keeps it as it was.
    message.Raw.Set("uuid", message.UUID);
  }
  return messages;
}

}  // namespace quarn::loop
