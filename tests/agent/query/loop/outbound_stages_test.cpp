// The pure stages of the provider-request pipeline: normalisation with its
// pairing repair, advisor and server-side block stripping, the media cap.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/query/loop/conversation_steps.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_pipeline.h"
#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::Parse;

// Puts a second key next to the messages, so that run can check that a stage passes on the parts
// of the payload it has no business with.
jsonvalue::Object payloadOf(std::string_view messages) {
  return Obj(std::string(R"({"messages":)") + std::string(messages) + R"(,"context_management":{"x":1}})");
}

std::string messagesOf(const jsonvalue::Object& payload) { return Json(payload.Get("messages")); }

// Runs |stage| over |messages| and checks that the given payload is
// unchanged afterwards (deep compare).
std::string run(const std::function<jsonvalue::Object(const jsonvalue::Object&)>& stage,
                std::string_view messages) {
  const jsonvalue::Object payload = payloadOf(messages);
  // The text is taken before the stage runs because its result may share lists with the payload;
  // an edit made in place would otherwise go unseen.
  const std::string before = Json(payload);
  const jsonvalue::Object out = stage(payload);
  EXPECT_EQ(Json(payload), before) << "the stage changed its input";
  EXPECT_EQ(Json(out.Get("context_management")), R"({"x":1})");
  return messagesOf(out);
}

// The native flag decides whether tool_reference blocks stay. The changed flag of the result is
// not looked at here; the tests on payloads that come back as the same tree check it.
std::string normalized(std::string_view messages, bool native = false) {
  return run([native](const jsonvalue::Object& p) {
    return NormalizeOutboundAPIMessagesPayloadForToolSearch(p, native).Value;
  }, messages);
}

// Sends the expected text through the same parser and writer as the result, so spacing and escapes
// in the expected JSON need not match the writer's by hand.
std::string canonical(std::string_view json) { return Json(Parse(json)); }

// One row of a table test. In and Want are arrays of messages where a row goes through normalized,
// and arrays of content blocks in UserBlockRules.
struct StageCase {
  const char* Name;
  const char* In;
  const char* Want;
};

// Several rows turn on what lies between two messages. Answers with the same id gather across a
// user message of tool results, but the two m1 answers with the plain text "b" between them stay
// apart. A thinking-only answer is dropped unless its id has other content elsewhere; kept for
// that reason as the last message, it then loses its trailing thinking and is left with a
// placeholder text.
TEST(NormalizeOutbound, ListSteps) {
  // Merging has to come after dropping: once a blank or thinking-only answer is gone, the users
  // around it are neighbours and become one message, with a newline on "a" at the seam. The
  // placeholders differ by cause. An empty answer in the middle gets "(no content)", one emptied
  // by cutting its thinking gets "[No message content]", and an empty last one ends as "[Tool use
  // interrupted]".
  const StageCase cases[] = {
      {"users merge at a text seam, first keeps its keys",
       R"([{"role":"user","content":"a","k":1},{"role":"user","content":[{"type":"text","text":"b"}],"z":2}])",
       R"([{"role":"user","k":1,"content":[{"type":"text","text":"a\n"},{"type":"text","text":"b"}]}])"},
      {"thinking-only assistant without id dropped, users merged",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":[{"type":"text","text":"a\n"},{"type":"text","text":"b"}]}])"},
      {"thinking-only kept when its id has other content; trailing run removed",
       R"([{"role":"user","content":"a"},{"role":"assistant","id":"m1","content":[{"type":"text","text":"x"}]},{"role":"user","content":"b"},{"role":"assistant","id":"m1","content":[{"type":"thinking","thinking":"t"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","id":"m1","content":[{"type":"text","text":"x"}]},{"role":"user","content":[{"type":"text","text":"b"}]},{"role":"assistant","id":"m1","content":[{"type":"text","text":"[No message content]"}]}])"},
      {"final text then two thinking blocks keeps the text",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"1"},{"type":"redacted_thinking","data":"2"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"x"}]}])"},
      {"blank assistant dropped",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"text","text":" \n "}]},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":[{"type":"text","text":"a\n"},{"type":"text","text":"b"}]}])"},
      {"empty assistant in the middle gets (no content), at the end stays empty",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":[]},{"role":"user","content":"b"},{"role":"assistant","content":[]}])",
       R"j([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"(no content)"}]},{"role":"user","content":[{"type":"text","text":"b"}]},{"role":"assistant","content":[{"type":"text","text":"[Tool use interrupted]"}]}])j"},
      {"enveloped answers with one id gather across a tool-result user",
       R"([{"type":"user","message":{"role":"user","content":"q"}},{"type":"assistant","message":{"id":"m","role":"assistant","content":[{"type":"tool_use","id":"t1","name":"X","input":{}}]}},{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}},{"type":"assistant","message":{"id":"m","role":"assistant","content":[{"type":"text","text":"after"}]}}])",
       R"([{"type":"user","message":{"role":"user","content":[{"type":"text","text":"q"}]}},{"type":"assistant","message":{"id":"m","role":"assistant","content":[{"type":"tool_use","id":"t1","name":"X","input":{}},{"type":"text","text":"after"}]}},{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}}])"},
      {"flat assistants without id never merge",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":[{"type":"text","text":"2"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":[{"type":"text","text":"2"}]}])"},
      {"tool use with a cache marker or a JSON text input is rebuilt",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":" t1 ","name":"X","input":"{\"a\":1}","cache_control":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"X","input":{"a":1}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}])"},
      {"tool references removed without native search",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_reference","tool_name":"A"}]}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"[Orphaned tool result removed due to conversation resume]"}]}])"},
      {"elements that are no object, or empty, are dropped",
       R"([1,{},{"role":"user","content":"a"},"x"])",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
  };
  // The helper also compares each input before and after, so a rule that edits blocks in place
  // fails here even when its output is right.
  for (const auto& c : cases) EXPECT_EQ(normalized(c.In), canonical(c.Want)) << c.Name;
}

TEST(NormalizeOutbound, ToolReferencesStayWithNativeSearch) {
  // The result has its tool use in front of it, so it survives the pairing repair and its content
  // can be inspected. In the ListSteps row on references the result is an orphan, and only the
  // orphan placeholder is left to see.
  const char* in =
      R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ToolSearch","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_reference","tool_name":"A"}]}]}])";
  EXPECT_NE(normalized(in, true).find("tool_reference"), std::string::npos);
  // The emptied result gets a text in place of its references, so the tool use keeps an answer
  // that says something.
  EXPECT_NE(normalized(in, false).find("[Tool references removed - tool search not enabled]"), std::string::npos);
}

TEST(NormalizeOutbound, PayloadWithoutMessagesIsTheSameTree) {
  // Four shapes with nothing to normalize: no messages key, an empty list, a string where the list
  // belongs, and a single enveloped message instead of a payload.
  for (const char* json : {R"({"a":1})", R"({"messages":[]})", R"({"messages":"x"})",
                           R"({"type":"user","message":{"role":"user","content":"hi"}})"}) {
    const jsonvalue::Object payload = Obj(json);
    auto [out, changed] = NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, false);
    EXPECT_FALSE(changed) << json;
    // Identity is the stronger check: a tree rebuilt with equal content would pass a comparison of
    // text and fail here.
    EXPECT_TRUE(out.SharesWith(payload)) << json;
  }
}

// Messages already in block form ask for no rewrite; a text content still
// becomes a block.
TEST(NormalizeOutbound, BlockFormConversationIsTheSameTree) {
  // The third message is enveloped, with role and content one level down under "message", so block
  // form has to be recognised there as well as in flat messages. It also follows an assistant
  // message, so no two users stand side by side to be merged.
  const jsonvalue::Object same = payloadOf(
      R"([{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"yo"}]},)"
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"more"}]}}])");
  auto [out, changed] = NormalizeOutboundAPIMessagesPayloadForToolSearch(same, false);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(out.SharesWith(same));
  // One string content is enough to set the flag for the whole payload, although the assistant
  // message beside it needs no change.
  const jsonvalue::Object text = payloadOf(
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"yo"}]}])");
  auto [rewritten, textChanged] = NormalizeOutboundAPIMessagesPayloadForToolSearch(text, false);
  EXPECT_TRUE(textChanged);
  EXPECT_EQ(messagesOf(rewritten),
            canonical(R"([{"role":"user","content":[{"type":"text","text":"hi"}]},)"
                      R"({"role":"assistant","content":[{"type":"text","text":"yo"}]}])"));
}

// The rule behind the rows: a tool use must be answered exactly once in the user message right
// after its answer, and a result there must match a tool use. In the first row A is answered and B
// is not, so a synthetic error result for B goes in front of A's result and the text stays last.
TEST(PairingRepair, Cases) {
  // A user message emptied of orphans is dropped after a system message but gets a placeholder
  // after an assistant message. If tool uses are still open, the synthetic results fill it and no
  // placeholder is needed. Tool use ids count across the conversation: a second use of A is
  // removed although the first was answered. Server tool uses are paired inside their own
  // assistant message instead, so s2 stays with its result and s1 goes.
  const StageCase cases[] = {
      {"a missing result gets a synthetic one in front",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}},{"type":"tool_use","id":"B","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"a"},{"type":"text","text":"more"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}},{"type":"tool_use","id":"B","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"B","content":"[Tool result missing due to internal error]","is_error":true},{"type":"tool_result","tool_use_id":"A","content":"a"},{"type":"text","text":"more"}]}])"},
      {"extra and repeated results removed, the first kept",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"1"},{"type":"tool_result","tool_use_id":"Z","content":"z"},{"type":"tool_result","tool_use_id":"A","content":"2"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"1"}]}])"},
      {"an unanswered tool use at the end gets a new user message",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"[Tool result missing due to internal error]","is_error":true}]}])"},
      {"two assistants in a row: the synthetic result between them",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"assistant","content":[{"type":"text","text":"t"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"[Tool result missing due to internal error]","is_error":true}]},{"role":"assistant","content":[{"type":"text","text":"t"}]}])"},
      {"a repeated tool use id is removed; nothing left is interrupted",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"a"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"a"}]},{"role":"assistant","content":[{"type":"text","text":"[Tool use interrupted]"}]}])"},
      {"a server tool use without its result is removed, with it stays",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"server_tool_use","id":"s1","name":"web_search","input":{}},{"type":"server_tool_use","id":"s2","name":"web_search","input":{}},{"type":"web_search_tool_result","tool_use_id":"s2"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"server_tool_use","id":"s2","name":"web_search","input":{}},{"type":"web_search_tool_result","tool_use_id":"s2"}]}])"},
      {"orphan after a system message dropped; with text keeps the text",
       R"([{"role":"system","content":"s"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"Q","content":"x"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":"u"},{"role":"system","content":"s"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"R","content":"x"},{"type":"text","text":"keep"}]}])",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"keep"}]}])"},
      {"results for unknown ids after unanswered tool uses: synthetic results only",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"Z","content":"z"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"X","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"[Tool result missing due to internal error]","is_error":true}]}])"},
      // Results right after an assistant message without tool uses answer
      // nothing: removed (or the placeholder when nothing is left).
      {"results after an assistant without tool uses are orphans",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"Z","content":"z"},{"type":"text","text":"next"}]},{"role":"assistant","content":[{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"Y","content":"y"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"next"}]},{"role":"assistant","content":[{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"text","text":"[Orphaned tool result removed due to conversation resume]"}]}])"},
  };
  // The repair is reached through the whole normalization, so string contents come out as blocks
  // in the expected text and the merge rules apply as well.
  for (const auto& c : cases) EXPECT_EQ(normalized(c.In), canonical(c.Want)) << c.Name;
}

TEST(UserBlockRules, ErrorResultsAndReminders) {
  // Only the boolean true marks an error here; the text "true" leaves the image alone, unlike
  // BuildModelMessages, which turns that text into a boolean. Texts of an error result are joined
  // by a blank line, so "a" and "b" around an image give "a\n\nb". Folding a reminder trims the
  // text it is added to: " out " becomes "out" before the blank line and the first reminder.
  const StageCase cases[] = {
      {"error result with text and image becomes one text",
       R"([{"type":"tool_result","tool_use_id":"A","is_error":true,"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])",
       R"([{"type":"tool_result","tool_use_id":"A","is_error":true,"content":[{"type":"text","text":"a\n\nb"}]}])"},
      {"error result with only an image becomes an empty list",
       R"([{"type":"tool_result","tool_use_id":"A","is_error":true,"content":[{"type":"image"}]}])",
       R"([{"type":"tool_result","tool_use_id":"A","is_error":true,"content":[]}])"},
      {"non-error result with an image, or error given as text, unchanged",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"image"}]},{"type":"tool_result","tool_use_id":"B","is_error":"true","content":[{"type":"image"}]}])",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"image"}]},{"type":"tool_result","tool_use_id":"B","is_error":"true","content":[{"type":"image"}]}])"},
      {"two reminders fold into a text result",
       R"([{"type":"tool_result","tool_use_id":"A","content":" out "},{"type":"text","text":"<system-reminder>one</system-reminder>"},{"type":"text","text":"<system-reminder>two</system-reminder>"}])",
       R"([{"type":"tool_result","tool_use_id":"A","content":"out\n\n<system-reminder>one</system-reminder>\n\n<system-reminder>two</system-reminder>"}])"},
      {"a list ending in text takes the reminder into that text",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"text","text":"out "}]},{"type":"text","text":"<system-reminder>r</system-reminder>"}])",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"text","text":"out\n\n<system-reminder>r</system-reminder>"}]}])"},
      {"a result holding a tool reference takes no reminder",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"tool_reference","tool_name":"X"}]},{"type":"text","text":"<system-reminder>r</system-reminder>"}])",
       R"([{"type":"tool_result","tool_use_id":"A","content":[{"type":"tool_reference","tool_name":"X"}]},{"type":"text","text":"<system-reminder>r</system-reminder>"}])"},
      {"reminders without a tool result stay",
       R"([{"type":"text","text":"<system-reminder>r</system-reminder>"},{"type":"text","text":"hi"}])",
       R"([{"type":"text","text":"<system-reminder>r</system-reminder>"},{"type":"text","text":"hi"}])"},
  };
  for (const auto& c : cases) {
    // Both rules edit the list they are given, so each row parses a list of its own.
    jsonvalue::List blocks = Parse(c.In).AsList();
    // Error results are reduced to text first, so a reminder folded in by the second call meets
    // content that no longer holds images.
    sanitizeAPIErrorToolResults(blocks);
    smooshAPISystemReminderSiblings(blocks);
    EXPECT_EQ(Json(jsonvalue::Value(blocks)), canonical(c.Want)) << c.Name;
  }
}

// A filter alone, and through one memo twice (the second call reads what the
// first kept): one result.
std::string stripped(jsonvalue::Object (*plain)(const jsonvalue::Object&),
                     jsonvalue::Object (*memoized)(const jsonvalue::Object&, RequestStageMemo&),
                     std::string_view messages) {
  // The plain filter sets the expected result and, through run, is also checked for leaving its
  // input alone.
  const std::string want = run(plain, messages);
  const jsonvalue::Object payload = payloadOf(messages);
  // The memo lives for one call, so no row can pass or fail because of entries another row left.
  // The same payload object goes into both rounds, which lets its contents be recognised the
  // second time.
  RequestStageMemo memo;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(messagesOf(memoized(payload, memo)), want) << messages << " round " << round;
  }
  return want;
}

// The name is given twice because it is overloaded: each parameter's function pointer type picks
// the plain filter first and the one taking a memo second.
std::string advisor(std::string_view m) { return stripped(StripAdvisorBlocks, StripAdvisorBlocks, m); }
std::string serverSide(std::string_view m) { return stripped(StripServerSideToolBlocks, StripServerSideToolBlocks, m); }

TEST(StripBlocks, AdvisorAndServerSide) {
  const char* advisorUse = R"({"type":"server_tool_use","id":"a1","name":"advisor","input":{}})";
  const char* advisorResult = R"({"type":"advisor_tool_result","tool_use_id":"a1"})";
  // Stands in when removing the advisor blocks leaves an answer without visible content. With
  // "Answer" still there it is not added. A thinking block does not count as content, so in the
  // third check the placeholder follows it.
  const std::string placeholder = R"({"type":"text","text":"[Advisor response]","citations":[]})";
  const auto assistant = [](std::string blocks) {
    return R"([{"role":"assistant","content":[)" + blocks + "]}]";
  };
  EXPECT_EQ(advisor(assistant(std::string(advisorUse) + "," + advisorResult)), canonical(assistant(placeholder)));
  EXPECT_EQ(advisor(assistant(R"({"type":"text","text":"Answer"},)" + std::string(advisorUse) + "," + advisorResult)),
            canonical(assistant(R"({"type":"text","text":"Answer"})")));
  EXPECT_EQ(advisor(assistant(R"({"type":"thinking","thinking":"t"},)" + std::string(advisorResult))),
            canonical(assistant(R"({"type":"thinking","thinking":"t"},)" + placeholder)));

  const char* search = R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}})";
  const char* searchResult = R"({"type":"web_search_tool_result","tool_use_id":"s"})";
  // The use and its result go together, and the remaining text is enough for the message to stay
  // without a placeholder.
  EXPECT_EQ(serverSide(assistant(R"({"type":"text","text":"a"},)" + std::string(search) + "," + searchResult)),
            canonical(assistant(R"({"type":"text","text":"a"})")));
  // An emptied assistant message is left out.
  EXPECT_EQ(serverSide(R"([{"role":"user","content":"q"},{"role":"assistant","content":[)" + std::string(search) +
                       "," + searchResult + "]}]"),
            canonical(R"([{"role":"user","content":"q"}])"));
  // Both texts open with **Output:**, but only the first has a _result_summary: part after it, so
  // only that one is removed. Its leading spaces do not protect it.
  EXPECT_EQ(serverSide(assistant(R"({"type":"text","text":"  **Output:** **x _result_summary: y"},{"type":"text","text":"**Output:** **x"})")),
            canonical(assistant(R"({"type":"text","text":"**Output:** **x"})")));

  // Unchanged payloads come back as the same tree: a user tool result, a
  // type differing only in case, a web search as no advisor.
  for (const std::string& m :
       {std::string(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x"}]}])"),
        assistant(R"({"type":"Server_Tool_Use","id":"s","name":"advisor"})")}) {
    // These filters compare block types exactly, whereas BuildModelMessages ignores case. A block
    // written Server_Tool_Use is therefore left alone even though its name is advisor.
    const jsonvalue::Object payload = payloadOf(m);
    EXPECT_TRUE(StripAdvisorBlocks(payload).SharesWith(payload)) << m;
    EXPECT_TRUE(StripServerSideToolBlocks(payload).SharesWith(payload)) << m;
  }
  // The server-side filter would remove this block. The advisor filter goes by the tool's name as
  // well as the type, so a web search passes through it untouched.
  const jsonvalue::Object searchOnly = payloadOf(assistant(search));
  EXPECT_TRUE(StripAdvisorBlocks(searchOnly).SharesWith(searchOnly));
}

// Numbers the images in source.n so that a test can tell which ones were removed: two blocks get 0
// and 1. There are no brackets and no trailing comma, so the text can be placed inside any content
// array.
std::string imageBlocks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"type":"image","source":{"n":)") + std::to_string(i) + "}}";
  }
  return out;
}

TEST(StripExcessMedia, OldestFirstOneToolResultLevelDeep) {
  // 102 images, two in the first message: those two go.
  const std::string first = R"([{"role":"user","content":[)" + imageBlocks(2) + R"(]},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":[)" + imageBlocks(100) + "]}]";
  const jsonvalue::Object payload = payloadOf(first);
  // The checks below put the cap at 100, so 102 images are two over and the two in the oldest
  // message are taken.
  const jsonvalue::Object out = StripExcessMediaItems(payload, kMaxRequestMediaItems);
  const jsonvalue::List messages = out.Get("messages").AsList();
  // The emptied message stays in the list with an empty content, so the positions of the later
  // messages do not shift. This stage removes blocks and never whole messages here.
  EXPECT_EQ(Json(messages.At(0).Get("content")), "[]");
  EXPECT_EQ(messages.At(2).Get("content").size(), 100u);
  EXPECT_EQ(CountAPIMediaItems(messages), 100);
  // Image 0 is still in the payload, so the cut was made in a copy.
  EXPECT_EQ(Json(payload.Get("messages").AsList().At(0).Get("content").AsList().At(0).Get("source")), R"({"n":0})");

  // 101 with one nested in the first tool result: only that one.
  const std::string nested = R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"},{"type":"text","text":"keep"}]},{"type":"image","source":{"n":"top"}}]},{"role":"user","content":[)" + imageBlocks(99) + "]}]";
  // One nested image, one beside the tool result and 99 in the next message make 101. The nested
  // one comes first in reading order, so it goes, while the tool result around it stays with its
  // text and keeps answering its tool use.
  const jsonvalue::Object nestedOut = StripExcessMediaItems(payloadOf(nested), kMaxRequestMediaItems);
  const jsonvalue::List nestedMessages = nestedOut.Get("messages").AsList();
  EXPECT_EQ(Json(nestedMessages.At(0).Get("content")),
            canonical(R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"keep"}]},{"type":"image","source":{"n":"top"}}])"));
  EXPECT_EQ(CountAPIMediaItems(nestedMessages), 100);

  // Exactly 100: the same tree.
  const jsonvalue::Object exact = payloadOf(R"([{"role":"user","content":[)" + imageBlocks(100) + "]}]");
  EXPECT_TRUE(StripExcessMediaItems(exact, kMaxRequestMediaItems).SharesWith(exact));
  // Media two levels down are not counted; a negative limit counts as 0.
  EXPECT_EQ(CountAPIMediaItems(Parse(R"([{"content":[{"type":"tool_result","content":[{"type":"tool_result","content":[{"type":"image"}]}]},{"type":"document"}]}])").AsList()), 1);
  // With -5 read as 0 the single document is one over the limit and is removed, leaving an empty
  // content list.
  EXPECT_EQ(Json(StripExcessMediaItems(payloadOf(R"([{"role":"user","content":[{"type":"document"}]}])"), -5).Get("messages")),
            canonical(R"([{"role":"user","content":[]}])"));
}

// The stages through one memo, over a conversation that changes between
// requests as a session's does (it grows, a tool result is cleared, a
// message goes or is replaced, a known content comes under another role or
// id), give what the stages give alone; the messages' contents are shared
// from one request to the next, as the conversation's are.
TEST(RequestStageMemo, GivesWhatThePlainStagesGive) {
  // Each content below is built once and reused across the steps. The same content therefore turns
  // up at other positions, under the other role or under an id, which is where a result kept for
  // one setting would be wrong in another.
  const auto list = [](std::string_view json) { return jsonvalue::Value(Parse(json).AsList()); };
  const jsonvalue::Value question = list(R"([{"type":"text","text":"q"}])");
  const jsonvalue::Value followUp = list(R"([{"type":"text","text":"more"}])");
  const jsonvalue::Value answer = list(R"([{"type":"text","text":"a"}])");
  // The first pass trims a tool use's name in an assistant message only.
  const jsonvalue::Value use = list(R"([{"type":"tool_use","id":"t1","name":" X ","input":{}}])");
  const jsonvalue::Value result = list(R"([{"type":"tool_result","tool_use_id":"t1","content":"long output"}])");
  const jsonvalue::Value cleared = list(R"([{"type":"tool_result","tool_use_id":"t1","content":"[cleared]"}])");
  // The fate of thinking cannot be read off the content alone. A thinking-only answer goes unless
  // its id has other content, and a thinking tail is cut from the last answer, so a kept result
  // must not ignore the neighbours.
  const jsonvalue::Value thinking = list(R"([{"type":"thinking","thinking":"t"}])");
  const jsonvalue::Value blank = list(R"([{"type":"text","text":"  "}])");
  const jsonvalue::Value endsInThinking = list(R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}])");
  const jsonvalue::Value search = list(
      R"([{"type":"text","text":"a"},{"type":"server_tool_use","id":"s","name":"web_search","input":{}},)"
      R"({"type":"web_search_tool_result","tool_use_id":"s"}])");
  const jsonvalue::Value advice = list(
      R"([{"type":"server_tool_use","id":"a1","name":"advisor","input":{}},{"type":"advisor_tool_result","tool_use_id":"a1"}])");
  const jsonvalue::Value images = list(R"([{"type":"image","source":{"n":1}},{"type":"image","source":{"n":2}}])");
  // Uses the same tool use id as the plain result, so it can take that message's place and still
  // be paired.
  const jsonvalue::Value reference =
      list(R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_reference","tool_name":"A"}]}])");
  const jsonvalue::Value none = jsonvalue::Value(jsonvalue::List::New());
  using Messages = std::vector<jsonvalue::Value>;
  const auto user = [](const jsonvalue::Value& content) {
    return jsonvalue::Value(jsonvalue::Object{{"role", "user"}, {"content", content}});
  };
  // Leaves the id key out when none is given, because answers gather only by id. Passing "m1" to
  // two answers makes them parts of one.
  const auto assistant = [](const jsonvalue::Value& content, std::string_view id = "") {
    jsonvalue::Object m{{"role", "assistant"}, {"content", content}};
    if (!id.empty()) m.Set("id", id);
    return jsonvalue::Value(std::move(m));
  };
  // With tool use, and without: one that the stages leave as it is.
  const Messages tools = {user(question), assistant(answer), user(followUp), assistant(use), user(result)};
  // Even this list has one content under two roles, since followUp is both the second question and
  // the last answer.
  const Messages plain = {user(question), assistant(answer), user(followUp), assistant(followUp)};
  struct Step {
    const char* Name;
    Messages In;
    // Selects native tool search for the step. The memo outlives the switch, so steps with and
    // without it run on the same messages.
    bool Native = false;
  };
  // Made once and used by three steps, so the very same messages are normalized without native
  // search, with it and without it again. The references must go, stay and go again, whatever was
  // kept from the step before.
  const Messages referenced = ReplacedAt(tools, 4, user(reference));
  // The order of the steps is part of the test, since each one meets the entries of all before it.
  // Moving known messages up and down gives them new indices. The tool use named " X " is trimmed
  // in an assistant message but not in a user message, so the step that puts it under the user
  // role fails if the earlier result is reused. In the step on a shared id, two m1 answers have to
  // gather across the cleared result between them.
  const Step steps[] = {
      {"first", tools},
      {"again", tools},
      {"known messages moved up", Messages{tools[0], tools[1], tools[3], tools[4]}},
      {"known messages moved down", Messages{tools[0], tools[1], tools[2], tools[2], tools[3], tools[4]}},
      {"known tool references without native search", referenced},
      {"the same messages with native search", referenced, true},
      {"the same messages without it again", referenced},
      {"grown", Appended(tools, {assistant(answer), user(question), assistant(followUp)})},
      {"a tool result cleared", ReplacedAt(tools, 4, user(cleared))},
      {"a tool use under the user role", ReplacedAt(tools, 3, user(use))},
      {"a message removed", Messages{user(question), assistant(answer), assistant(use), user(result)}},
      {"a known content under an id it shares", Appended(tools, {assistant(answer, "m1"), user(cleared), assistant(use, "m1")})},
      {"tool references without native search", ReplacedAt(tools, 4, user(reference))},
      {"tool references with native search", ReplacedAt(tools, 4, user(reference)), true},
      {"without tools", plain},
      {"without tools again", plain},
      {"without tools, grown", Appended(plain, {user(question), assistant(answer)})},
      {"two users in a row", ReplacedAt(plain, 1, user(answer))},
      {"a middle message replaced by server-side blocks", ReplacedAt(plain, 1, assistant(search))},
      {"server-side blocks in a user message", Messages{user(search), assistant(answer)}},
      {"the same blocks in an assistant message", Messages{assistant(search), user(question)}},
      {"a thinking-only answer", ReplacedAt(plain, 1, assistant(thinking))},
      {"a blank answer", ReplacedAt(plain, 1, assistant(blank))},
      {"an empty answer before the last", ReplacedAt(plain, 1, assistant(none))},
      {"a last answer ending in thinking", ReplacedAt(plain, 3, assistant(endsInThinking))},
      {"two parts of one answer", Appended(plain, {assistant(answer, "m1"), assistant(followUp, "m1")})},
      {"a text content", ReplacedAt(plain, 2, user(jsonvalue::Value("plain text")))},
      {"advisor blocks", ReplacedAt(plain, 1, assistant(advice))},
      {"media over the cap", Appended(plain, {user(images), assistant(answer), user(images)})},
      {"an enveloped message",
       ReplacedAt(plain, 2, jsonvalue::Value(jsonvalue::Object{
                          {"type", "user"}, {"message", jsonvalue::Object{{"role", "user"}, {"content", followUp}}}}))},
  };
  // Makes the media step exceed the cap with few images: two messages of two images are 4, one
  // over. Both messages hold the same content, yet only the older one loses its first image, so a
  // result kept by content must not be applied to the other.
  constexpr int64_t kMediaCap = 3;
  // Declared outside both loops: a memo made anew for each step would have nothing to reuse, and
  // the comparison would prove little.
  RequestStageMemo memo;
  // In the second round the first step follows the last step of the first, so every step also runs
  // against entries left by the steps that come after it in the table.
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      const std::string at = std::string(step.Name) + " round " + std::to_string(round);
      // The payload and its list are made anew for each step, as for a new request; what carries
      // over from step to step is the messages and their contents.
      const jsonvalue::Object payload{{"messages", jsonvalue::List(step.In)}};
      const std::string before = Json(payload);
      auto [want, wantChanged] = NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, step.Native);
      auto [got, gotChanged] = NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, step.Native, memo);
      EXPECT_EQ(Json(got), Json(want)) << at;
      // The flag has to say whether the result differs from the payload, even when the work was
      // done in an earlier step and this call only looked it up.
      EXPECT_EQ(gotChanged, wantChanged) << at;
      // From here on each stage takes the output of the one before, plain results in want and memo
      // results in got. The first failing message thus names the stage where the two part.
      want = StripAdvisorBlocks(want);
      got = StripAdvisorBlocks(got, memo);
      EXPECT_EQ(Json(got), Json(want)) << at << ": advisor blocks";
      want = StripServerSideToolBlocks(want);
      got = StripServerSideToolBlocks(got, memo);
      EXPECT_EQ(Json(got), Json(want)) << at << ": server-side blocks";
      // The cap comes last and its results are only compared, not kept, because no stage follows
      // it.
      EXPECT_EQ(Json(StripExcessMediaItems(got, kMediaCap, memo)), Json(StripExcessMediaItems(want, kMediaCap)))
          << at << ": media";
      // The steps are made of the same contents, so an edit in place would not only spoil this
      // payload but also change the input of later steps, where plain and memo results could still
      // agree.
      EXPECT_EQ(Json(payload), before) << at << ": a stage changed its input";
    }
  }
}

}  // namespace
}  // namespace quarn::loop
