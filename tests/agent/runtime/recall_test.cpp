/*
 * Checks how the query for a memory recall is chosen, how a model's answer becomes a list of file
 * names, and how a memory file is cut to size. JSON literals go through the protocol decoder, and
 * the decoded messages are handed to the query, byte-count and tool-name functions. The selection
 * tests put a scripted client in place of the provider; it records each request and streams
 * prepared text, so both the outgoing prompt and the parsed answer can be compared. The content
 * test uses real files in a temporary directory, because it also needs a FIFO and a missing path.
 */
#include "agent/runtime/recall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using quarn::testing::Obj;
using quarn::testing::TempDir;

// A failed decode is recorded with its JSON but does not end the test; the empty message returned
// in its place lets the caller go on.
protocol::ReceivedMessage decoded(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m.value_or(protocol::ReceivedMessage{});
}

// The text is set through the object and not pasted into the literal, so quotes or line breaks in
// it need no escaping. |extra| is pasted raw behind the message member and must therefore begin
// with a comma.
protocol::ReceivedMessage userText(std::string_view text, std::string_view extra = "") {
  jsonvalue::Object o = Obj(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]})" +
                            std::string(extra) + "}");
  jsonvalue::Object message = o.Get("message").AsObject();
  message.Set("content", jsonvalue::List{jsonvalue::Value(jsonvalue::Object{{"type", "text"}, {"text", std::string(text)}})});
  // |message| is a separate variable, so it is stored back explicitly; the new content then
  // reaches |o| even if AsObject returned a copy.
  o.Set("message", message);
  auto m = protocol::DecodeMessage(o);
  EXPECT_TRUE(m.has_value());
  return m.value_or(protocol::ReceivedMessage{});
}

// Gives one tool_use block per name, in the order passed. The ids start again at t0 in each call,
// so messages from two calls share ids; the tests here compare names only.
protocol::ReceivedMessage toolUses(const std::vector<std::string>& names) {
  jsonvalue::List blocks;
  int i = 0;
  for (const std::string& name : names) {
    blocks.Append(jsonvalue::Value(jsonvalue::Object{
        {"type", "tool_use"}, {"id", "t" + std::to_string(i++)}, {"name", name}, {"input", jsonvalue::Object{}}}));
  }
  jsonvalue::Object o{{"type", "assistant"},
                      {"message", jsonvalue::Object{{"role", "assistant"}, {"content", jsonvalue::Value(blocks)}}}};
  auto m = protocol::DecodeMessage(o);
  EXPECT_TRUE(m.has_value());
  return m.value_or(protocol::ReceivedMessage{});
}

// A plain prefix match is not enough for the source: "repl_main_thread" passes alone or with a
// colon behind it, but "repl_main_threadx" does not.
TEST(MemoryRecallRequest, QuerySourcesAndEligibility) {
  for (const auto& [source, allowed] : std::vector<std::pair<std::string, bool>>{
           {"repl_main_thread", true}, {"repl_main_thread:fork", true}, {"repl_main_threadx", false},
           {"sdk", false}, {"agent:custom", false}, {"", false}}) {
    EXPECT_EQ(memoryRecallAllowsQuerySource(source), allowed) << source;
  }
  // The single words sit on both sides of a length limit: seven letters fail and eight pass. The
  // Chinese sentence passes with 13 characters and no space, while the two-character text fails,
  // although it takes 6 bytes in UTF-8.
  for (const auto& [text, eligible] : std::vector<std::pair<std::string, bool>>{
           {"hi", false}, {"  ", false}, {"refactor", true}, {"abcdefg", false}, {"two words", true},
           {"帮我看看这个测试为什么失败", true}, {"继续", false}}) {
    EXPECT_EQ(memoryRecallQueryEligible(text), eligible) << text;
  }
}

// Length counts as well as wording. "like LAST TIME" points back to earlier work, but the 13-word
// sentence with the same phrase does not. Capitals, a full stop or parentheses do not prevent a
// match.
TEST(MemoryRecallRequest, ReferentialTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"继续", true},
      {"按原来的方案来", true},
      {"fix it.", true},
      {"Do the same again", true},
      {"(continue)", true},
      {"please use the same setup we discussed for the database migration in the api", false},
      {"like LAST TIME", true},
      {"do it like last time but for all of the other services please", false},
      {"refactor the parser", false},
      {"", false},
  };
  for (const auto& [text, referential] : cases) EXPECT_EQ(memoryRecallLooksReferential(text), referential) << text;
}

TEST(MemoryRecallRequest, QueryTextOfOneMessage) {
  struct Case {
    protocol::ReceivedMessage message;
    std::string want;
  };
  // An explicit recall_query wins even in a hidden message, and it is trimmed. hidden_from_user
  // works only as a boolean, so the string "true" leaves the text usable. A feed or context tag
  // rejects the whole message: the word "news" before the tag is not kept as a query.
  const std::vector<Case> cases = {
      {userText("  how do I run the tests  "), "how do I run the tests"},
      {userText("ignored", R"(,"recall_query":" explicit text ","hidden_from_user":true)"), "explicit text"},
      {userText("hidden", R"(,"hidden_from_user":true)"), ""},
      {userText("hidden", R"(,"hidden_from_user":"true")"), "hidden"},
      {userText("background", R"(,"purpose":"summary")"), ""},
      {userText("news <public_feed>x</public_feed>"), ""},
      {userText("<quarn_runtime_context a=1>"), ""},
      {userText("meta text", R"(,"is_meta":true)"), ""},
      {userText("synthetic text", R"(,"is_synthetic":true)"), ""},
      {toolUses({"Bash"}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(memoryRecallQueryFromMessage(c.message), c.want);
}

// The origin tells which source won: recent_context for a follow-up joined to an earlier request,
// message for the last user text alone, explicit for the first argument alone. The join depends on
// the text being referential, so "the explicit one" passes through unjoined although |messages|
// holds an earlier request that could be used.
TEST(MemoryRecallRequest, FollowUpsJoinThePreviousRequest) {
  const std::string longRequest(2500, 'a');
  // The assistant message in the middle checks that the search for the earlier request steps over
  // messages that carry no user text.
  std::vector<protocol::ReceivedMessage> messages = {userText("set up the staging database"), toolUses({"Bash"}),
                                                     userText("继续")};
  // An empty first argument means that the query is taken from the last message.
  auto [query, origin] = resolveMemoryRecallQuery("", messages);
  EXPECT_EQ(query, "Previous user request: set up the staging database\nCurrent follow-up: 继续");
  EXPECT_EQ(origin, "recent_context");

  // An explicit text is combined the same way.
  std::tie(query, origin) = resolveMemoryRecallQuery("continue", messages);
  EXPECT_EQ(origin, "recent_context");
  EXPECT_TRUE(query.ends_with("Current follow-up: continue"));

  // A short earlier request leaves the follow-up alone (and not eligible).
  std::tie(query, origin) = resolveMemoryRecallQuery("", std::vector{userText("hi"), userText("继续")});
  EXPECT_EQ(query, "继续");
  EXPECT_EQ(origin, "message");

  // The earlier request is cut from 2500 to 2000 characters, and nothing in the text marks the
  // cut.
  std::tie(query, origin) = resolveMemoryRecallQuery("", std::vector{userText(longRequest), userText("again")});
  EXPECT_EQ(query, "Previous user request: " + std::string(2000, 'a') + "\nCurrent follow-up: again");

  std::tie(query, origin) = resolveMemoryRecallQuery(" the explicit one ", messages);
  EXPECT_EQ(query, "the explicit one");
  EXPECT_EQ(origin, "explicit");
  // The last message is the current request, so a list of one has no previous query.
  EXPECT_EQ(previousUserRecallQuery(std::vector{userText("only")}), "");
}

TEST(MemoryRecallRequest, RecalledBytesAndRecentTools) {
  auto attachment = [](std::string_view entries) {
    return decoded(R"({"type":"attachment","attachment":{"type":"relevant_memories","memories":)" +
                   std::string(entries) + "}}");
  };
  // "12345" is 5 bytes and "héllo" is 6, since é takes two bytes in UTF-8, which gives 11. The
  // bare string adds nothing, and neither do the 8 characters of the second attachment, whose type
  // is nested_memory.
  std::vector<protocol::ReceivedMessage> messages = {
      attachment(R"([{"path":"/a","content":"12345"},{"path":"/b","content":"héllo"},"not an entry"])"),
      decoded(R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"content":"xxxxxxxx"}}})"),
  };
  EXPECT_EQ(relevantMemoryBytes(messages), 11);

  // Counted from the back: Read and Grep make 2, as the lower-case read is a duplicate, and A to F
  // bring the total to 8. Old1 and Old2 are then not reached. Inside one message the names keep
  // their order.
  std::vector<protocol::ReceivedMessage> turns = {toolUses({"Old1", "Old2"}),
                                                  toolUses({"A", "B", "C", "D", "E", "F"}),
                                                  toolUses({"Read", "read", "Grep"})};
  // Newest first; the walk stops at the first boundary with 8 or more.
  EXPECT_EQ(recentToolNamesForMemoryRecall(turns),
            (std::vector<std::string>{"Read", "Grep", "A", "B", "C", "D", "E", "F"}));
  // The limit is tested between messages and not inside one, so all nine names of the newest
  // message stay and X is not added.
  std::vector<protocol::ReceivedMessage> wide = {toolUses({"X"}),
                                                 toolUses({"A", "B", "C", "D", "E", "F", "G", "H", "I"})};
  EXPECT_EQ(recentToolNamesForMemoryRecall(wide).size(), 9u);
}

TEST(MemorySelection, AnswersAreReadStrictly) {
  struct Case {
    std::string answer;
    // When false, parsing must fail, and |names| is not compared.
    bool ok;
    std::vector<std::string> names;
  };
  // One closed code fence is unwrapped, but an unclosed fence or words in front of the object are
  // errors. A missing or null selected_memories is a valid choice of nothing, while a string in
  // its place is an error.
  const std::vector<Case> cases = {
      {R"({"selected_memories":["a.md","b.md"]})", true, {"a.md", "b.md"}},
      {"```json\n{\"selected_memories\":[\"a.md\"]}\n```", true, {"a.md"}},
      {"```json\n{\"selected_memories\":[\"a.md\"]}", false, {}},
      {R"(Here you go: {"selected_memories":[]})", false, {}},
      {R"({"other":1})", true, {}},
      {R"({"selected_memories":null})", true, {}},
      {R"({"selected_memories":"a.md"})", false, {}},
      {R"(["a.md"])", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parseSelectedMemoryResponse(c.answer);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.answer;
    if (parsed) {
      EXPECT_EQ(*parsed, c.names) << c.answer;
    }
  }
  // Answer text comes from text deltas, with the type matched in either case, and from the opening
  // text of a block. Thinking and partial tool input give an empty string, which keeps them out of
  // the JSON that is parsed later.
  EXPECT_EQ(providerTextDelta("content_block_delta", Obj(R"({"delta":{"type":"TEXT_DELTA","text":"x"}})")), "x");
  EXPECT_EQ(providerTextDelta("content_block_delta", Obj(R"({"delta":{"type":"thinking_delta","thinking":"y"}})")), "");
  EXPECT_EQ(providerTextDelta("content_block_delta", Obj(R"({"delta":{"type":"input_json_delta","partial_json":"{"}})")), "");
  EXPECT_EQ(providerTextDelta("content_block_start", Obj(R"({"content_block":{"type":"text","text":"s"}})")), "s");
  EXPECT_EQ(providerTextDelta("message_start", Obj(R"({"message":{"content":[]}})")), "");
}

// A provider that answers every request with one text, or fails.
class ScriptedRecallClient final : public provider::Client {
 public:
  // Each piece is sent as its own text delta, in order.
  std::vector<std::string> pieces;
  // While this is set, Stream fails before the first event. It stays set across calls until a test
  // resets it.
  std::optional<platform::Error> failure;
  std::vector<provider::Request> requests;
  platform::Result<void> Stream(const platform::Context&, const provider::Request& request,
                                const provider::EventHandler& handler) override {
    // Recorded before the failure check, so a failing call is still counted.
    requests.push_back(request);
    if (failure) return std::unexpected(*failure);
    // An error from the handler ends the stream at once and becomes the result of the call.
    if (auto r = handler({"message_start", Obj(R"({"type":"message_start"})")}); !r) return r;
    for (const std::string& piece : pieces) {
      jsonvalue::Object event{{"type", "content_block_delta"},
                              {"delta", jsonvalue::Object{{"type", "text_delta"}, {"text", piece}}}};
      if (auto r = handler({"content_block_delta", event}); !r) return r;
    }
    return {};
  }
};

std::vector<memdir::Header> offered(const std::vector<std::string>& names) {
  std::vector<memdir::Header> out;
  for (const std::string& name : names) {
    out.push_back(memdir::Header{.Description = "about " + name, .Filename = name, .FilePath = "/m/" + name,
                                 .MtimeMs = 1, .Type = "feedback"});
  }
  return out;
}

TEST(MemorySelection, TheModelRequestAndItsAnswer) {
  ScriptedRecallClient client;
  // The split falls inside the array, so neither piece is valid JSON alone and the text must be
  // joined first. The second a.md is a duplicate and x.md was not offered, so both are dropped;
  // b.md is trimmed. That leaves six valid names, and f.md falls to the limit of five.
  client.pieces = {R"({"selected_memories":["a.md", " b.md ", "a.md", "x.md",)", R"( "c.md","d.md","e.md","f.md"]})"};
  auto names = selectRelevantMemoriesWithProvider({}, client, " small-model ",
                                                  offered({"a.md", "b.md", "c.md", "d.md", "e.md", "f.md"}),
                                                  "  run the tests ", {"Bash", "Read"});
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "e.md"}));
  ASSERT_EQ(client.requests.size(), 1u);
  const provider::Request& request = client.requests[0];
  EXPECT_EQ(request.Model, "small-model");
  EXPECT_EQ(request.MaxTokens, 256);
  ASSERT_TRUE(request.Thinking.has_value());
  EXPECT_EQ(request.Thinking->Type, "disabled");
  ASSERT_TRUE(request.OutputFormat.has_value());
  EXPECT_EQ(request.OutputFormat->Type, "json_schema");
  // Compared as serialized text, with the keys in alphabetical order. The field name is the one
  // parseSelectedMemoryResponse reads, so a change to it has to be made in both places.
  EXPECT_EQ(quarn::testing::Json(request.OutputFormat->Schema),
            R"({"additionalProperties":false,"properties":{"selected_memories":{"items":{"type":"string"},)"
            R"("type":"array"}},"required":["selected_memories"],"type":"object"})");
  EXPECT_EQ(quarn::testing::Json(request.Metadata), R"({"client":"quarn-agent-sdk-core"})");
  ASSERT_TRUE(request.PromptCache.has_value());
  EXPECT_TRUE(request.PromptCache->SkipWrite);
  EXPECT_EQ(request.PromptCache->QuerySource, "memdir_relevance");
  EXPECT_NE(request.System.find("Quarn"), std::string::npos);
  ASSERT_EQ(request.Messages.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(request.Messages[0].Content),
            "Query: run the tests\n\nAvailable memories:\n- a.md [feedback]: about a.md\n- b.md [feedback]: about "
            "b.md\n- c.md [feedback]: about c.md\n- d.md [feedback]: about d.md\n- e.md [feedback]: about e.md\n- "
            "f.md [feedback]: about f.md\n\nRecently used tools: Bash, Read");

  // Nothing to offer: no request at all.
  client.requests.clear();
  // An empty offer is a success with an empty list and not an error, which is why the result can
  // be used without a check.
  EXPECT_TRUE(selectRelevantMemoriesWithProvider({}, client, "m", {}, "q", {})->empty());
  EXPECT_TRUE(client.requests.empty());
}

TEST(MemorySelection, FailuresCarryTheirSentinelAndCause) {
  ScriptedRecallClient client;
  client.failure = platform::Error("provider: connection refused");
  auto failed = selectRelevantMemoriesWithProvider({}, client, "m", offered({"a.md"}), "q", {});
  ASSERT_FALSE(failed.has_value());
  // The error must match both the sentinel and the original failure, so that a caller can test for
  // either.
  EXPECT_EQ(failed.error().message(), "memory recall provider request failed: provider: connection refused");
  EXPECT_TRUE(failed.error().Is(errMemoryRecallProviderRequest()));
  EXPECT_TRUE(failed.error().Is(*client.failure));
  EXPECT_EQ(memoryRecallErrorCategory(failed.error()), "provider_request_failed");

  // The provider call fails here too, yet the category follows the cause and not the place where
  // it failed.
  client.failure = platform::Canceled();
  failed = selectRelevantMemoriesWithProvider({}, client, "m", offered({"a.md"}), "q", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(memoryRecallErrorCategory(failed.error()), "canceled");

  // Without the reset the client would go on failing and the answer would not be parsed. Its fence
  // is left open, a form the parser rejects.
  client.failure.reset();
  client.pieces = {"```json\n{\"selected_memories\":[\"a.md\"]}"};
  failed = selectRelevantMemoriesWithProvider({}, client, "m", offered({"a.md"}), "q", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("memory recall response is invalid: ")) << failed.error().message();
  EXPECT_EQ(memoryRecallErrorCategory(failed.error()), "invalid_response");
  EXPECT_EQ(memoryRecallErrorCategory(platform::DeadlineExceeded()), "timeout");
  EXPECT_EQ(memoryRecallErrorCategory(platform::Error("other")), "selection_failed");
}

TEST(MemoryRecallContent, CutsAndNotes) {
  TempDir dir;
  // These 300 lines take 2592 bytes, which is under 4096, so the line limit alone causes the cut.
  std::string lines300;
  for (int i = 1; i <= 300; ++i) lines300 += "line " + std::to_string(i) + "\n";
  std::string lines200;
  for (int i = 1; i <= 200; ++i) lines200 += "l" + std::to_string(i) + "\n";
  // 4095 ASCII bytes and a 3-byte character across the 4096th byte.
  const std::string wide = std::string(4095, 'x') + "\xE2\x82\xAC" + std::string(6000, 'y');
  // The note and the path come on top of the limit: the result for wide.md is 4095 bytes plus the
  // length of both.
  const std::string note = "\n\n> This memory file was truncated (first 200 lines / 4096 byte limit). Use the Read "
                           "tool to view the complete file at: ";
  struct Case {
    std::string name;
    std::string content;
    // A limit of 0 means the text came back whole. After a cut it is the number of lines kept: 200
    // for 300.md, and 1 for wide.md, which is a single long line.
    std::optional<int64_t> limit;  // nullopt: nothing read
    std::string prefix;
    size_t keptBytes = 0;  // of the text before the note; 0: not checked
  };
  std::string first200;
  for (int i = 1; i <= 200; ++i) first200 += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  const std::vector<Case> cases = {
      {"short.md", "  hello\r\nworld  \n", 0, "hello\nworld"},
      {"300.md", lines300, 200, first200, first200.size()},
      {"200.md", lines200, 200, "l1\nl2\n"},
      {"wide.md", wide, 1, std::string(4095, 'x'), 4095},
      {"blank.md", " \n\t\n", std::nullopt, ""},
      {"empty.md", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile(c.name, c.content).string();
    auto read = readRelevantMemoryContent(path);
    ASSERT_EQ(read.has_value(), c.limit.has_value()) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->limit, *c.limit) << c.name;
    EXPECT_TRUE(read->content.starts_with(c.prefix)) << c.name;
    if (*c.limit > 0) {
      EXPECT_TRUE(read->content.ends_with(note + path)) << c.name;
      if (c.keptBytes > 0) {
        EXPECT_EQ(read->content.size(), c.keptBytes + note.size() + path.size()) << c.name;
      }
    } else {
      EXPECT_EQ(read->content, c.prefix);
    }
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that simply opened the path would hang.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.md").c_str(), 0600), 0);
  EXPECT_FALSE(readRelevantMemoryContent(dir.Join("pipe.md").string()).has_value());
  EXPECT_FALSE(readRelevantMemoryContent(dir.Join("missing.md").string()).has_value());
  EXPECT_EQ(memoryPathSet({" /a ", "", "  ", "/b"}), (std::set<std::string, std::less<>>{"/a", "/b"}));
}

}  // namespace
}  // namespace quarn::runtime
