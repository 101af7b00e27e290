// The pure parts of compaction: the summary prompt, what the summary request
// leaves out or shortens, and the compact boundary message.

#include <algorithm>
#include <set>

#include "agent/context/compact/token_estimate.h"
#include "agent/query/loop/compaction.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/tool_activation.h"
#include "agent/query/meta.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// Sent word for word, blank lines and indentation included. The raw string ends at the first
// closing parenthesis directly followed by a double quote, so that pair must not appear in the
// text. The order of the <analysis> and <summary> blocks asked for here is repeated in the closing
// reminder, and the two must agree.
constexpr std::string_view kCompactSummaryInstructions = R"(CRITICAL: Answer with plain text only. Do NOT call any tool: not Read, Bash, Grep, Glob, Edit, Write, nor any other tool. Everything you need is already in the conversation above. A tool call will be rejected and wastes the only turn you have. Your whole answer must be plain text: an <analysis> block followed by a <summary> block.

Your task is to write a detailed summary of the conversation so far, paying close attention to the user's explicit requests and to your own previous actions. The summary must keep the technical details, code patterns and architectural decisions that are needed to carry on with the work without losing context.

Before the summary, wrap your analysis in <analysis> tags to organise your thoughts and make sure you have covered everything. In the analysis:

1. Go through every message of the conversation in order. For each part, identify:
   - the user's explicit requests and intents;
   - your approach to those requests;
   - key decisions, technical concepts and code patterns;
   - specific details such as file names, full code snippets, function signatures and file edits;
   - errors you ran into and how you fixed them;
   - the user's feedback, above all where the user asked you to do something differently.
2. Check the analysis for technical accuracy and completeness, and address each required element thoroughly.

Your summary should include the following sections:

1. Primary Request and Intent: capture all of the user's explicit requests and intents in detail.
2. Key Technical Concepts: list the important technical concepts, technologies and frameworks discussed.
3. Files and Code Sections: enumerate the files and code sections examined, modified or created. Pay special attention to the most recent messages, include full code snippets where applicable, and say why each file read or edit matters.
4. Errors and fixes: list every error you ran into and how you fixed it. Pay special attention to the user's feedback, above all where the user asked for something to be done differently.
5. Problem Solving: document the problems solved and any troubleshooting still going on.
6. All user messages: list every user message that is not a tool result. These are essential for understanding the user's feedback and changing intent.
7. Pending Tasks: outline the tasks you have explicitly been asked to work on.
8. Current Work: describe precisely what was being worked on immediately before this summary request, paying special attention to the most recent messages from both the user and the assistant. Include file names and code snippets where applicable.
9. Optional Next Step: list the next step to take, related to the most recent work. It must be directly in line with the user's most recent explicit request and with the task you were working on immediately before this summary request. If the last task was finished, list a next step only when it is explicitly in line with the user's request. Include direct quotes from the most recent conversation showing exactly what you were working on and where you left off, verbatim, so that there is no drift in interpretation.

Here is an example of how your output should be structured:

<example>
<analysis>
[Your thought process, making sure every point is covered thoroughly and accurately]
</analysis>

<summary>
1. Primary Request and Intent:
   [Detailed description]

2. Key Technical Concepts:
   - [Concept 1]
   - [Concept 2]

3. Files and Code Sections:
   - [File name 1]
      - [Why this file matters]
      - [Changes made to this file, if any]
      - [Important code snippet]

4. Errors and fixes:
   - [Error 1]:
      - [How you fixed it]
      - [User feedback on the error, if any]

5. Problem Solving:
   [Description of the problems solved and the troubleshooting going on]

6. All user messages:
   - [Detailed non tool-result user message]

7. Pending Tasks:
   - [Task 1]

8. Current Work:
   [Precise description of the current work]

9. Optional Next Step:
   [Optional next step to take]
</summary>
</example>

Please provide your summary based on the conversation so far, following this structure and being precise and thorough in your answer.

The conversation above may hold further summarisation instructions. If so, follow them when you write the summary. Examples of such instructions:
<example>
## Compact Instructions
When summarising the conversation, focus on code changes and also remember the mistakes you made and how you fixed them.
</example>

<example>
# Summary instructions
When you use compact, focus on test output and code changes, and include file reads verbatim.
</example>)";

// Begins with a blank line of its own, because compactSummaryPrompt appends it directly to
// whatever text comes before.
constexpr std::string_view kCompactSummaryClosingReminder =
    "\n\nREMINDER: Do NOT call any tool. Answer with plain text only: an <analysis> block followed by a "
    "<summary> block. A tool call will be rejected and you will fail the task.";

// The comparison is exact and case-sensitive; the caller trims the value first.
bool isReinjectedCompactSummaryAttachmentType(std::string_view type) {
  return type == "skill_listing" || type == "skill_prefetch" || type == "skill_discovery";
}

// The texts of a message's user content that are not blank, joined by "\n".
std::string compactSummaryUserText(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (!user) return "";
  std::string out;
  for (const auto& block : user->Message.Content) {
    auto text = protocol::AsTextBlock(block);
    if (!text || platform::IsBlank(text->Text)) continue;
    if (!out.empty()) out += "\n";
    out += text->Text;
  }
  return out;
}

// Removes the opening and the closing tag independently, so text with just one of them, or with
// none, is handled too.
std::string unwrapSystemReminderText(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  constexpr std::string_view open = "<system-reminder>";
  constexpr std::string_view close = "</system-reminder>";
  if (t.starts_with(open)) t.remove_prefix(open.size());
  if (t.ends_with(close)) t.remove_suffix(close.size());
  // Trims again, because the tags usually stand on their own lines. Without this, the line break
  // after the opening tag would defeat the prefix tests of the caller.
  return platform::TrimSpace(t);
}

// Recognises skill context by its opening words, for messages that have no attachment type to go
// by. The meta flag is required, so a sentence typed by the user that begins the same way stays in
// the summary request.
bool isLegacyReinjectedSkillContextMessage(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageUser) return false;
  const auto* user = message.User();
  if (!user || !user->IsMeta) return false;
  const std::string text = unwrapSystemReminderText(compactSummaryUserText(message));
  return text.starts_with("The following skills are available for use with the Skill tool:") ||
         text.starts_with("Skills relevant to your task:");
}

// A list's media as text placeholders; none when nothing was replaced.
std::optional<List> replaceCompactSummaryMedia(const List& blocks, bool nested) {
  List out = List::New(blocks.size());
  bool replaced = false;
  for (const Value& element : blocks) {
    // Elements that are empty or not objects are left out of the new list. That alone does not
    // count as a replacement, so without any media the caller keeps its list with these elements
    // still in it.
    if (!element.IsObject() || element.empty()) continue;
    const std::string type = platform::ToLower(jsonvalue::TrimmedStringValue(element.Get("type")));
    if (type == "image" || type == "document") {
      out.Append(Object{{"type", "text"}, {"text", type == "image" ? "[image]" : "[document]"}});
      replaced = true;
      continue;
    }
    // Looks inside tool results at the outer level only. The inner call passes nested as true,
    // which limits the descent to one level.
    if (!nested && platform::EqualFold(jsonvalue::StringValue(element.Get("type")), "tool_result")) {
      if (auto inner = jsonvalue::AnySlice(element.Get("content"))) {
        if (auto stripped = replaceCompactSummaryMedia(*inner, true)) {
          // Only the content is exchanged; the tool result keeps its other fields, such as the id
          // that ties it to its tool use.
          Value copy = element;
          copy.Set("content", std::move(*stripped));
          out.Append(std::move(copy));
          replaced = true;
          continue;
        }
      }
    }
    out.Append(element);
  }
  if (!replaced) return std::nullopt;
  return out;
}

// An empty id means either no assistant payload or a blank id, and the grouping below treats both
// as "no new round".
std::string compactSummaryAssistantID(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  return assistant ? platform::TrimSpace(assistant->Message.ID) : std::string();
}

// Splits the conversation before each assistant message whose id differs from the last one seen.
// Messages with the same id are parts of one answer and stay together, as do the tool results that
// follow them. For example, user, A1, A1, result, A2 gives three rounds: [user], [A1, A1, result]
// and [A2].
std::vector<std::vector<protocol::ReceivedMessage>> groupCompactSummaryMessagesByAPIRound(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<std::vector<protocol::ReceivedMessage>> rounds(1);
  std::string lastID;
  for (const auto& message : messages) {
    if (message.Type == protocol::kMessageAssistant) {
      const std::string id = compactSummaryAssistantID(message);
      if (!id.empty() && id != lastID) {
        // When the conversation opens with an assistant message, the first round is still empty
        // and is used as it is, so no empty round is left in front.
        if (!rounds.back().empty()) rounds.emplace_back();
        lastID = id;
      }
    }
    rounds.back().push_back(message);
  }
  // Only an empty input leaves the last round empty; the result then has no rounds at all.
  if (rounds.back().empty()) rounds.pop_back();
  return rounds;
}

// Decides how many of the oldest rounds to drop. Without a positive gap it is a fifth of them but
// at least one: 12 rounds give 2, and 3 rounds give 1. With a gap, rounds are added up until their
// estimated tokens cover it: for rounds of 100, 300 and 500 tokens and a gap of 350, the sums are
// 100 and 400, so 2 are dropped.
size_t compactSummaryRetryDropCount(const std::vector<std::vector<protocol::ReceivedMessage>>& rounds,
                                    std::optional<int64_t> gap) {
  size_t drop = 0;
  if (!gap || *gap <= 0) {
    drop = std::max<size_t>(rounds.size() / 5, 1);
  } else {
    int64_t covered = 0;
    // Stands if even all rounds together do not cover the gap; the limit at the end then spares
    // the last one.
    drop = rounds.size();
    for (size_t i = 0; i < rounds.size(); ++i) {
      for (const auto& message : rounds[i]) covered += compact::EstimateMessageTokens(message);
      if (covered >= *gap) {
        drop = i + 1;
        break;
      }
    }
  }
  // Keeps at least one round. The caller must pass a non-empty list, since the unsigned
  // subtraction would wrap around for 0 rounds.
  return std::min(drop, rounds.size() - 1);
}

// Builds the user message that stands in for the dropped start of the conversation. It takes the
// first non-blank session id found in the messages. If the regular builder fails, an equivalent
// object is decoded instead, with the meta flag and the exact text by which
// isCompactPromptTooLongRetryMarkerMessage knows the marker.
protocol::ReceivedMessage compactPromptTooLongRetryMarkerMessage(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::string sessionID;
  for (const auto& message : messages) {
    if (auto id = platform::TrimSpace(message.SessionID); !id.empty()) {
      sessionID = std::move(id);
      break;
    }
  }
  if (auto built = query::BuildUserMessage(sessionID, Value(kCompactRetryMarkerText), false, true, "")) {
    return *built;
  }
  return decodeSyntheticMessage(Object{
      {"type", "user"},
      {"is_meta", true},
      {"message", Object{{"role", "user"}, {"content", List{Value(Object{{"type", "text"}, {"text", kCompactRetryMarkerText}})}}}}});
}

}  // namespace

// Uses the caller's limit only when it lies from 1 to just below the cap. Zero and negative values
// count as unset and give the cap, not an empty answer.
int64_t compactSummaryMaxTokens(int64_t maxTokens) {
  return maxTokens >= 1 && maxTokens < kCompactSummaryMaxTokens ? maxTokens : kCompactSummaryMaxTokens;
}

// Puts custom instructions between the fixed text and the reminder, so the ban on tool calls is
// still the last thing the model reads. Instructions that are not blank are added untrimmed.
std::string compactSummaryPrompt(std::string_view customInstructions) {
  std::string prompt(kCompactSummaryInstructions);
  if (!platform::IsBlank(customInstructions)) {
    prompt += "\n\nAdditional Instructions:\n";
    prompt += customInstructions;
  }
  prompt += kCompactSummaryClosingReminder;
  return prompt;
}

// Leaves out skill attachments, known either by the attachment type in the raw message or, failing
// that, by their text. The remaining messages keep their order.
std::vector<protocol::ReceivedMessage> stripReinjectedCompactSummaryMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<protocol::ReceivedMessage> out;
  for (const auto& message : messages) {
    if (isReinjectedCompactSummaryAttachmentType(
            jsonvalue::TrimmedStringValue(message.Raw.Get("source_attachment_type")))) {
      continue;
    }
    if (isLegacyReinjectedSkillContextMessage(message)) continue;
    out.push_back(message);
  }
  return out;
}

// Works on a copy of the provider messages and touches only those with the user role. Content that
// is not a list, such as a plain string, has no blocks to replace and passes through.
std::vector<provider::Message> stripMediaFromCompactSummaryMessages(
    const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> out = messages;
  for (auto& message : out) {
    if (!platform::EqualFold(platform::TrimSpace(message.Role), "user")) continue;
    auto list = jsonvalue::AnySlice(message.Content);
    if (!list) continue;
    if (auto stripped = replaceCompactSummaryMedia(*list, false)) message.Content = Value(std::move(*stripped));
  }
  return out;
}

// The text must equal the marker exactly, and the message must be a meta message, so a user who
// quotes the marker is not mistaken for it. One matching block is enough.
bool isCompactPromptTooLongRetryMarkerMessage(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageUser) return false;
  const auto* user = message.User();
  if (!user || !user->IsMeta) return false;
  for (const auto& block : user->Message.Content) {
    if (auto text = protocol::AsTextBlock(block); text && text->Text == kCompactRetryMarkerText) return true;
  }
  return false;
}

// Shortens the conversation by whole rounds from the front, so tool uses are not parted from the
// results grouped with them. When nothing can be dropped, the input comes back unchanged, in which
// compactSummaryRetryMadeProgress sees no progress.
std::vector<protocol::ReceivedMessage> truncateCompactSummaryMessages(
    const std::vector<protocol::ReceivedMessage>& messages, std::optional<int64_t> tokenGap) {
  if (messages.size() < 2) return messages;
  std::vector<protocol::ReceivedMessage> work = messages;
  // A marker from an earlier retry is taken off first. Otherwise it would form a round of its own
  // in front of the first assistant message; dropping one round could then remove just the marker,
  // which is put back below, and the retry would send the same messages again.
  if (isCompactPromptTooLongRetryMarkerMessage(work.front())) {
    work.erase(work.begin());
    // Returns the original list, marker included, because a single remaining message cannot be
    // split.
    if (work.size() < 2) return messages;
  }
  const auto rounds = groupCompactSummaryMessagesByAPIRound(work);
  if (rounds.size() < 2) return messages;
  const size_t drop = compactSummaryRetryDropCount(rounds, tokenGap);
  std::vector<protocol::ReceivedMessage> kept;
  for (size_t i = drop; i < rounds.size(); ++i) kept.insert(kept.end(), rounds[i].begin(), rounds[i].end());
  // Every round after the first begins with an assistant message, so the marker is needed to make
  // the shortened conversation start with a user message. It gets the full original list because
  // the session id may stand only in a dropped message.
  if (!kept.empty() && kept.front().Type == protocol::kMessageAssistant) {
    kept.insert(kept.begin(), compactPromptTooLongRetryMarkerMessage(messages));
  }
  return kept;
}

// Tells whether a retry would send something different. An empty result counts as no progress,
// since there would be nothing left to summarise.
bool compactSummaryRetryMadeProgress(const std::vector<protocol::ReceivedMessage>& before,
                                     const std::vector<protocol::ReceivedMessage>& after) {
  if (after.empty()) return false;
  // Equal sizes do not prove equal content: [user, A1, A2] can become [marker, A1, A2], which has
  // the same length, so the messages are then compared one by one.
  if (before.size() != after.size()) return true;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].Type != after[i].Type) return true;
    if (platform::TrimSpace(before[i].UUID) != platform::TrimSpace(after[i].UUID)) return true;
    // The raw JSON settles the cases in which type and trimmed UUID agree, for example when both
    // UUIDs are blank.
    if (jsonvalue::Stringify(Value(before[i].Raw)) != jsonvalue::Stringify(Value(after[i].Raw))) return true;
  }
  return false;
}

// The type is tested first, so messages that are not system messages have no system payload looked
// up.
bool isCompactBoundaryMessage(const protocol::ReceivedMessage& message) {
  const auto* system = message.Type == protocol::kMessageSystem ? message.System() : nullptr;
  return system && system->CompactBoundary();
}

// Builds the system message that marks the compaction and carries the summary. The metadata says
// how much was replaced: the token estimate is the sum over the summarised messages, and the count
// is their number. A blank trigger becomes the automatic one.
protocol::ReceivedMessage compactBoundaryMessage(std::string_view sessionID, std::string_view model,
                                                 std::string_view summary,
                                                 const std::vector<protocol::ReceivedMessage>& summarized,
                                                 std::string_view trigger, std::string_view reason) {
  int64_t preTokens = 0;
  for (const auto& message : summarized) preTokens += compact::EstimateMessageTokens(message);
  std::string triggerText = platform::TrimSpace(trigger);
  if (triggerText.empty()) triggerText = std::string(kCompactTriggerAuto);
  Object metadata{{"trigger", triggerText},
                  {"model", platform::TrimSpace(model)},
                  {"preTokens", preTokens},
                  {"messagesSummarized", static_cast<int64_t>(summarized.size())}};
  // The tool names are gathered from the summarised messages and stored on the boundary, where
  // they can be read without those messages. The field is absent when there are none.
  if (auto tools = toolActivationNamesFromMessages(summarized); !tools.empty()) {
    List names = List::New(tools.size());
    for (auto& name : tools) names.Append(std::move(name));
    metadata.Set("preCompactDiscoveredTools", std::move(names));
  }
  if (auto why = platform::TrimSpace(reason); !why.empty()) metadata.Set("reason", why);
  Object object{{"type", protocol::kMessageSystem},
                {"subtype", "compact_boundary"},
                {"session_id", platform::TrimSpace(sessionID)},
                {"uuid", std::string(kCompactBoundaryIDPrefix) + randomQueryID()},
                {"content", "Conversation compacted"},
                {"level", "info"},
                {"timestamp", syntheticTimestamp()},
                {"summary", platform::TrimSpace(summary)},
                {"compact_metadata", std::move(metadata)}};
  // Links the boundary to the last summarised message. The list may be empty, in which case back()
  // must not be called, and a blank UUID leaves the link out.
  if (!summarized.empty()) {
    if (auto parent = platform::TrimSpace(summarized.back().UUID); !parent.empty()) {
      object.Set("logicalParentUuid", parent);
    }
  }
  return decodeSyntheticMessage(object);
}

// Stores the raw hook messages under "hookResults" in the compact metadata of the returned
// message; the boundary passed in is not changed. Messages without raw data are skipped, and if
// none remain the boundary is returned without the field.
protocol::ReceivedMessage withCompactBoundaryHookMessages(
    const std::vector<protocol::ReceivedMessage>& hookMessages, const protocol::ReceivedMessage& boundary) {
  List payloads = List::New();
  for (const auto& message : hookMessages) {
    if (!message.Raw.empty()) payloads.Append(jsonvalue::CloneMap(message.Raw));
  }
  if (payloads.empty()) return boundary;
  return patchCompactMetadata([&](Object& metadata) { metadata.Set("hookResults", payloads); }, boundary);
}

// Joins the trimmed texts with a blank line between them and skips blank ones: " a ", "" and "b"
// give "a", a blank line and "b". The result is empty when all are blank, and compactSummaryPrompt
// then adds no section for it.
std::string mergeCompactInstructions(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    const std::string trimmed = platform::TrimSpace(text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

bool compactBoundaryAlreadyRecorded(const std::vector<protocol::ReceivedMessage>& recorded,
                                    const protocol::ReceivedMessage& boundary) {
  const std::string uuid = platform::TrimSpace(boundary.UUID);
  // A blank UUID identifies nothing. Without this test, a boundary lacking one would match any
  // recorded boundary that lacks one too.
  if (uuid.empty()) return false;
  return std::any_of(recorded.begin(), recorded.end(), [&](const protocol::ReceivedMessage& m) {
    // The type of the recorded message counts as well, so another message that happens to have the
    // same UUID is no match.
    return isCompactBoundaryMessage(m) && platform::TrimSpace(m.UUID) == uuid;
  });
}

}  // namespace quarn::loop
