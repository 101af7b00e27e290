/*
 * Tests how a request for a short progress summary of an agent is put together. BuildSummaryPrompt
 * writes the instruction text, with an extra line when there is a previous summary, and
 * FilterIncompleteToolCalls drops assistant messages whose tool calls have no result in the list.
 * BuildRequest combines the two with trimmed ids and fixed labels.
 */
#include "observability/agentprogress/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace quarn::agentprogress {
namespace {

using quarn::testing::Parse;

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// Text after the last line feed is kept as a line of its own, even when empty, so a text with n
// line feeds gives n + 1 entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(AgentProgress, Prompt) {
  // A previous summary of nothing but whitespace counts as none, which makes this prompt the
  // baseline for the comparison further down.
  const std::string blank = BuildSummaryPrompt("  \t");
  EXPECT_EQ(blank.find("Previous: "), std::string::npos);
  EXPECT_FALSE(blank.ends_with("\n"));
  EXPECT_TRUE(blank.find("3-5 words") != std::string::npos);

  int good = 0;
  int bad = 0;
  std::vector<std::string> reasons;
  for (const std::string& line : Lines(blank)) {
    if (line.starts_with("Good: \"")) ++good;
    if (line.starts_with("Bad (")) {
      ++bad;
      // The reason starts after the five characters of "Bad (": in "Bad (too long)" the closing
      // bracket is at 13, so 8 characters are taken.
      reasons.push_back(line.substr(5, line.find(')') - 5));
    }
  }
  EXPECT_EQ(good, 4);
  EXPECT_EQ(bad, 4);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"past tense", "too vague", "too long", "branch name"}));

  const std::string with = BuildSummaryPrompt("  Reading main.cpp \n");
  const std::string previous = "\nPrevious: \"Reading main.cpp\" \u2014 say something NEW.\n";
  const size_t at = with.find(previous);
  ASSERT_NE(at, std::string::npos) << with;
  // The instruction line comes first and ends with its own newline.
  EXPECT_EQ(with.substr(0, at), blank.substr(0, at));
  EXPECT_EQ(with[at - 1], '\n');
  // Together with the prefix check, this shows that a previous summary inserts one line and leaves
  // the rest of the prompt as it was.
  EXPECT_EQ(with.substr(at + previous.size()), blank.substr(at));
}

TEST(AgentProgress, FilterIncompleteToolCalls) {
  const Value answeredLater = Parse(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1"}]}})");
  const Value unanswered = Parse(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t2"}]}})");
  // One of the two calls is answered by the result below, t3 is not. A single open call is enough
  // to drop the whole message.
  const Value half = Parse(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1"},{"type":"tool_use","id":" t3 "}]}})");
  // A call with a blank id cannot be matched to a result, so it does not count as incomplete and
  // the message stays.
  const Value noID = Parse(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"  "}]}})");
  const Value textContent = Parse(R"({"type":"assistant","message":{"content":"plain"}})");
  // The call t9 has no result either, but the message is not from the assistant and is kept.
  const Value system = Parse(R"({"type":"system","message":{"content":[{"type":"tool_use","id":"t9"}]}})");
  // The padded type and id must be trimmed before they can match t1.
  const Value result = Parse(
      R"({"type":" user ","message":{"content":[{"type":"tool_result","tool_use_id":"  t1 "}]}})");

  // Content given as a typed list of objects is read the same way.
  Object typedMessage = Object::New();
  typedMessage.Set("content", Value::ObjectListOf({Object{{"type", Value("tool_use")},
                                                          {"id", Value("t4")}}}));
  const Value typed(Object{{"type", Value("assistant")}, {"message", Value(typedMessage)}});
  Object typedResult = Object::New();
  typedResult.Set("content",
                  Value::ObjectListOf({Object{{"type", Value("tool_result")},
                                              {"tool_use_id", Value("t4")}}}));
  const Value typedAnswer(Object{{"type", Value("user")}, {"message", Value(typedResult)}});

  const List input{answeredLater, Value("not an object"), unanswered, half, noID, textContent,
                   system,        Value(7),               typed,      result, typedAnswer};
  const List got = FilterIncompleteToolCalls(input);
  // Of eleven elements nine remain, in their old order: just unanswered and half are gone. Values
  // that are not objects pass through.
  const List want{answeredLater, Value("not an object"), noID, textContent, system, Value(7),
                  typed,         result,                 typedAnswer};
  EXPECT_EQ(jsonvalue::Stringify(Value(got)), jsonvalue::Stringify(Value(want)));
  // Kept elements are the input's own values, not copies.
  EXPECT_TRUE(got.At(0).AsObject().SharesWith(answeredLater.AsObject()));

  // A default-constructed list and one made with New both give an empty result.
  EXPECT_TRUE(FilterIncompleteToolCalls(List()).empty());
  EXPECT_TRUE(FilterIncompleteToolCalls(List::New()).empty());
}

TEST(AgentProgress, BuildRequest) {
  const List messages{
      Parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x"}]}})"),
      Parse(R"({"type":"user","message":{"content":"go"}})")};
  protocol::AgentSummaryRequest r = BuildRequest(" task-1 ", "  agent-7 ", " Running tests ", messages);
  EXPECT_EQ(r.TaskID, "task-1");
  EXPECT_EQ(r.AgentID, "agent-7");
  EXPECT_EQ(r.PreviousSummary, "Running tests");
  // The prompt is built from the same summary text that the request carries in PreviousSummary.
  EXPECT_EQ(r.Prompt, BuildSummaryPrompt("Running tests"));
  EXPECT_EQ(r.ForkLabel, "agent_summary");
  EXPECT_EQ(r.QuerySource, "agent_summary");
  EXPECT_TRUE(r.NoTools);
  // The call x has no result, so its message was filtered out and the user message moved to the
  // front.
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(jsonvalue::TrimmedStringValue(r.Messages.At(0).Get("type")), "user");

  protocol::AgentSummaryRequest empty = BuildRequest("", "", "", List());
  EXPECT_TRUE(empty.NoTools);
  EXPECT_EQ(empty.ForkLabel, "agent_summary");
  EXPECT_EQ(empty.Prompt.find("Previous: "), std::string::npos);
}

}  // namespace
}  // namespace quarn::agentprogress
