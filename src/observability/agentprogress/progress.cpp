/*
 * Builds the request that asks for a few words on an agent's latest action. BuildRequest combines
 * the prompt with the conversation as FilterIncompleteToolCalls leaves it. That filter takes two
 * passes, first gathering the answered tool ids from user messages and then judging the assistant
 * messages, because a result comes later in the list than the call it answers.
 */
#include "observability/agentprogress/progress.h"

#include <set>

#include "platform/text/text.h"

namespace quarn::agentprogress {

using jsonvalue::List;
using jsonvalue::Value;

namespace {

constexpr std::string_view kInstruction =
    "Describe your most recent action in 3-5 words, in the present tense (-ing form). Name the "
    "file or function you are working on, not the branch. Do not use any tools.\n";

constexpr std::string_view kExamples =
    "\n"
    "Good: \"Reading config/loader.cpp\"\n"
    "Good: \"Fixing null check in parser.cpp\"\n"
    "Good: \"Running session module tests\"\n"
    "Good: \"Adding retry logic to fetchToken\"\n"
    "\n"
    "Bad (past tense): \"Looked at the failing test.\"\n"
    "Bad (too vague): \"Working on the code\"\n"
    "Bad (too long): \"Reviewing the whole feature branch diff and the settings loader file\"\n"
    "Bad (branch name): \"Checking feature/login-flow branch\"";

std::string typeOf(const Value& v) { return jsonvalue::TrimmedStringValue(v.Get("type")); }

// The content list of a message's "message" object, whether it arrived as a
// plain list or a typed list of objects; empty for text content.
List contentOf(const Value& message) {
  const Value& content = message.Get("message").Get("content");
  // A message with plain text content thus shows no tool blocks, and the filter keeps it.
  if (!content.IsList() && !content.IsObjectList()) return List();
  return jsonvalue::SliceValue(content);
}

}  // namespace

std::string BuildSummaryPrompt(std::string_view previousSummary) {
  std::string prompt(kInstruction);
  std::string_view previous = platform::TrimSpaceView(previousSummary);
  // A blank summary adds nothing, so a first request carries no empty quotes.
  if (!previous.empty()) {
    prompt += "\nPrevious: \"";
    prompt += previous;
    prompt += "\" \u2014 say something NEW.\n";
  }
  prompt += kExamples;
  return prompt;
}

List FilterIncompleteToolCalls(const List& messages) {
  List out = List::New(messages.size());
  if (messages.empty()) return out;

  std::set<std::string, std::less<>> answered;
  for (const Value& m : messages) {
    if (!m.IsObject() || typeOf(m) != "user") continue;
    for (const Value& block : contentOf(m)) {
      if (!block.IsObject() || typeOf(block) != "tool_result") continue;
      // Ids are trimmed here and again in the second pass; both sides must be treated alike, or "
      // t1" would not match "t1".
      std::string id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id"));
      if (!id.empty()) answered.insert(std::move(id));
    }
  }

  for (const Value& m : messages) {
    if (m.IsObject() && typeOf(m) == "assistant") {
      bool incomplete = false;
      for (const Value& block : contentOf(m)) {
        if (!block.IsObject() || typeOf(block) != "tool_use") continue;
        std::string id = jsonvalue::TrimmedStringValue(block.Get("id"));
        // One unanswered id drops the whole message: with uses t1 and t2 and a result for t1 only,
        // both uses go. A use with a blank id cannot be matched to a result and does not count as
        // unanswered.
        if (!id.empty() && !answered.contains(id)) {
          incomplete = true;
          break;
        }
      }
      if (incomplete) continue;
    }
    // Everything else, including elements that are not objects, passes through in its original
    // order.
    out.Append(m);
  }
  return out;
}

protocol::AgentSummaryRequest BuildRequest(std::string_view taskID, std::string_view agentID,
                                           std::string_view previousSummary,
                                           const List& messages) {
  protocol::AgentSummaryRequest r;
  r.AgentID = platform::TrimSpace(agentID);
  r.ForkLabel = std::string(kAgentSummaryLabel);
  r.Messages = FilterIncompleteToolCalls(messages);
  r.NoTools = true;
  r.PreviousSummary = platform::TrimSpace(previousSummary);
  // The untrimmed summary is fine here because BuildSummaryPrompt trims it itself, so the prompt
  // quotes the same text that PreviousSummary holds.
  r.Prompt = BuildSummaryPrompt(previousSummary);
  r.QuerySource = std::string(kAgentSummaryLabel);
  r.TaskID = platform::TrimSpace(taskID);
  return r;
}

}  // namespace quarn::agentprogress
