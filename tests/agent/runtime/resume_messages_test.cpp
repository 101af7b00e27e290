/*
 * Checks how a loaded conversation is repaired before it is resumed. Three filters drop assistant
 * messages that cannot be sent again, the kind of interruption is read from what is left, and
 * prepareResumeMessages adds the messages needed to close the list. Small builders decode JSON
 * lines into messages, and each message is reduced to a short word so that whole lists compare as
 * strings. The main table runs the filters by hand to check the interruption, then gives the same
 * raw input to prepareResumeMessages.
 */
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "agent/runtime/resume.h"
#include "support/json.h"

namespace quarn::runtime {
namespace {

using protocol::ReceivedMessage;
using testing::Obj;

ReceivedMessage decodeResumeLine(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : ReceivedMessage{};
}

// Doubled braces are how fmt writes a literal brace. The text is pasted into the JSON unescaped,
// and into the uuid as well, so it must not contain quotes or backslashes.
ReceivedMessage prompt(std::string_view text, std::string_view session = "s1") {
  return decodeResumeLine(fmt::format(R"({{"type":"user","session_id":"{}","uuid":"u-{}","message":{{"role":"user","content":"{}"}}}})",
                            session, text, text));
}

// |extra| lands inside the tool_use block, right behind the input, so it must begin with a comma.
ReceivedMessage toolUse(std::string_view id, std::string_view name, std::string_view extra = "") {
  return decodeResumeLine(fmt::format(
      R"({{"type":"assistant","session_id":"s1","message":{{"id":"api-{}","role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{{}}{}}}]}}}})",
      id, id, name, extra));
}

// Answers the call with the same id; a tool use without such a result counts as unresolved.
ReceivedMessage toolResult(std::string_view id) {
  return decodeResumeLine(fmt::format(
      R"({{"type":"user","session_id":"s1","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","content":"ok"}}]}}}})",
      id));
}

ReceivedMessage reply(std::string_view text, std::string_view apiID = "api-r") {
  return decodeResumeLine(fmt::format(
      R"({{"type":"assistant","session_id":"s1","message":{{"id":"{}","role":"assistant","content":[{{"type":"text","text":"{}"}}]}}}})",
      apiID, text));
}

// Holds a thinking block and nothing else, so whether it survives depends on another message with
// the same API id.
ReceivedMessage thinking(std::string_view apiID) {
  return decodeResumeLine(fmt::format(
      R"({{"type":"assistant","session_id":"s1","message":{{"id":"{}","role":"assistant","content":[{{"type":"thinking","thinking":"hm"}}]}}}})",
      apiID));
}

ReceivedMessage systemNote() { return decodeResumeLine(R"({"type":"system","subtype":"informational","session_id":"s1"})"); }
ReceivedMessage apiError() {
  return decodeResumeLine(R"({"type":"assistant","session_id":"s1","is_api_error_message":true,
    "message":{"role":"assistant","content":[{"type":"text","text":"API Error"}]}})");
}

// The message of the list as one short word: its type and, for user and
// assistant messages, the first text or block kind.
std::string describe(const ReceivedMessage& m) {
  std::string out = m.Type;
  const std::vector<protocol::ContentBlock>* content = nullptr;
  if (const auto* u = m.User()) {
    content = &u->Message.Content;
    if (u->IsMeta) out += "(meta)";
  }
  if (const auto* a = m.Assistant()) content = &a->Message.Content;
  // A message with empty content is described by its type alone.
  if (content != nullptr && !content->empty()) {
    const auto& block = content->front();
    if (const auto* t = block.Get<protocol::TextBlock>()) {
      out += ":" + t->Text;
    } else {
      out += ":" + std::string(block.Type());
    }
  }
  return out;
}

std::vector<std::string> describeAll(const std::vector<ReceivedMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(describe(m));
  return out;
}

TEST(ResumeCleaningTest, TailRepairByHowTheRunEnded) {
  // |cont| is the user message added when a turn stopped midway. |filler| is the assistant message
  // that closes a list which would otherwise end on the user's side.
  const std::string cont = "user(meta):Continue from where you left off.";
  const std::string filler = "assistant:No response requested.";
  const std::string malformedMeta = R"(,"metadata":{"_quarn_internal_kind":"malformed_tool_input"})";
  struct Case {
    std::string name;
    std::vector<ReceivedMessage> in;
    ResumeInterruption kind;
    std::vector<std::string> want;
  };
  // An unanswered prompt needs the filler alone, as the request is already there. A tool result or
  // an attachment at the end means that the turn broke off, so the continue message comes first.
  // After SendUserMessage or SendUserFile the turn counts as finished, unless the call is marked
  // as malformed input. Meta prompts and compact summaries are not open requests. Trailing system
  // notes and API errors are looked past, and the filler goes in front of them.
  std::vector<Case> cases = {
      {"clean end", {prompt("hi"), toolUse("t1", "Bash"), toolResult("t1"), reply("done")},
       ResumeInterruption::None, {"user:hi", "assistant:tool_use", "user:tool_result", "assistant:done"}},
      {"unanswered prompt", {reply("earlier"), prompt("hi")}, ResumeInterruption::Prompt,
       {"assistant:earlier", "user:hi", filler}},
      {"bash result", {toolUse("t1", "Bash"), toolResult("t1")}, ResumeInterruption::Turn,
       {"assistant:tool_use", "user:tool_result", cont, filler}},
      {"send user message", {toolUse("t1", "SendUserMessage"), toolResult("t1")}, ResumeInterruption::None,
       {"assistant:tool_use", "user:tool_result", filler}},
      {"send user file", {toolUse("t1", " SendUserFile "), toolResult("t1")}, ResumeInterruption::None,
       {"assistant:tool_use", "user:tool_result", filler}},
      {"malformed send", {toolUse("t1", "SendUserMessage", malformedMeta), toolResult("t1")},
       ResumeInterruption::Turn, {"assistant:tool_use", "user:tool_result", cont, filler}},
      {"attachment", {reply("x"), decodeResumeLine(R"({"type":"attachment","session_id":"s1","attachment":{"type":"todo"}})")},
       ResumeInterruption::Turn, {"assistant:x", "attachment", cont, filler}},
      {"meta prompt", {decodeResumeLine(R"({"type":"user","session_id":"s1","isMeta":true,"is_meta":true,"message":{"role":"user","content":"m"}})")},
       ResumeInterruption::None, {"user(meta):m", filler}},
      {"compact summary", {decodeResumeLine(R"({"type":"user","session_id":"s1","isCompactSummary":"yes","message":{"role":"user","content":"sum"}})")},
       ResumeInterruption::None, {"user:sum", filler}},
      {"trailing noise stays after the filler", {prompt("hi"), systemNote(), apiError()},
       ResumeInterruption::Prompt, {"user:hi", filler, "system", "assistant:API Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The innermost filter runs first. Dropping an unanswered tool use can leave a thinking
    // message without its sibling, so the thinking filter has to come after it.
    std::vector<ReceivedMessage> filtered = filterWhitespaceOnlyResumeAssistantMessages(
        filterOrphanedResumeThinkingOnlyMessages(filterUnresolvedResumeToolUses(c.in)));
    EXPECT_EQ(detectResumeInterruption(filtered), c.kind);
    std::vector<ReceivedMessage> out = prepareResumeMessages(c.in);
    EXPECT_EQ(describeAll(out), c.want);
    // Each message is checked alone, since a call on the whole list would succeed as soon as one
    // message had the id. This covers the added messages too.
    for (const auto& m : out) EXPECT_EQ(resumeMessagesSessionID({m}), "s1") << describe(m);
  }
}

// With no conversation to close, not even the filler is added.
TEST(ResumeCleaningTest, EmptyListStaysEmpty) {
  EXPECT_TRUE(prepareResumeMessages({}).empty());
  EXPECT_EQ(detectResumeInterruption({}), ResumeInterruption::None);
}

TEST(ResumeCleaningTest, FiltersDropOnlyWhatTheModelCannotTake) {
  // Two calls in one message, of which only "a" gets a result below.
  ReceivedMessage twoUses = decodeResumeLine(R"({"type":"assistant","session_id":"s1","message":{"id":"api-2","role":"assistant",
    "content":[{"type":"tool_use","id":"a","name":"Read","input":{}},{"type":"tool_use","id":"b","name":"Read","input":{}}]}})");
  ReceivedMessage blank = decodeResumeLine(R"({"type":"assistant","session_id":"s1","message":{"id":"api-b","role":"assistant",
    "content":[{"type":"text","text":"  "},{"type":"text","text":""}]}})");
  ReceivedMessage blankWithUse = decodeResumeLine(R"({"type":"assistant","session_id":"s1","message":{"id":"api-c","role":"assistant",
    "content":[{"type":"text","text":" "},{"type":"tool_use","id":"c","name":"Read","input":{}}]}})");
  std::vector<ReceivedMessage> in = {
      toolUse("lost", "Bash"),  // never answered: dropped
      twoUses, toolResult("a"),  // one answered: kept whole
      thinking("api-r"), reply("text", "api-r"),  // thinking with a sibling: kept
      thinking("api-alone"),                      // orphaned: dropped
      thinking(""),                               // blank id: dropped
      blank,                                      // blank texts only: dropped
      blankWithUse, toolResult("c"),              // blank text and a tool use: kept
  };
  std::vector<ReceivedMessage> out = filterWhitespaceOnlyResumeAssistantMessages(
      filterOrphanedResumeThinkingOnlyMessages(filterUnresolvedResumeToolUses(in)));
  // The entry "assistant: " is |blankWithUse|: its first block is the blank text, which stays in
  // place because the message also holds a tool use.
  EXPECT_EQ(describeAll(out), (std::vector<std::string>{"assistant:tool_use", "user:tool_result", "assistant:thinking",
                                                        "assistant:text", "assistant: ", "user:tool_result"}));
  ASSERT_GE(out.size(), 1u);
  // The unanswered "b" is still there, as the message is kept or dropped as a whole.
  EXPECT_EQ(resumeToolUseIDs(out[0]), (std::vector<std::string>{"a", "b"}));
}

TEST(ResumeCleaningTest, SessionIDComesFromTheLastMessageThatHasOne) {
  // The last message has no session id, so the search goes back one step to sess-x and does not
  // reach sess-old.
  std::vector<ReceivedMessage> in = {prompt("a", "sess-old"), prompt("b", "sess-x"),
                                     decodeResumeLine(R"({"type":"user","message":{"role":"user","content":"c"}})")};
  EXPECT_EQ(resumeMessagesSessionID(in), "sess-x");
  std::vector<ReceivedMessage> out = prepareResumeMessages(in);
  // Three messages went in, and the filler for the unanswered prompt makes four. It takes the id
  // that the search found.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.back().SessionID, "sess-x");
  EXPECT_EQ(describe(out.back()), "assistant:No response requested.");
}

}  // namespace
}  // namespace quarn::runtime
