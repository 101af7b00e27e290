// The loop's stages with state: the tool-result budget over the fake
// conversation's tool-result files, and local tool-history cleanup.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_pipeline.h"
#include "support/temp_dir.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;

// One tool call as the tests describe it: its id, the bytes of its output and the tool it came
// from. Bash is the default because its results may be replaced, while those of Read are exempt.
struct Result {
  std::string ID;
  size_t Size;
  std::string Tool = "Bash";
};

// One assistant message with the tool uses, then one user message with the
// results (texts of |Size| bytes, 'a' + position).
jsonvalue::Object budgetPayload(const std::vector<Result>& results) {
  // The two lists grow in step, so that each result has a use with the same id, through which its
  // tool name can be found.
  jsonvalue::List uses = jsonvalue::List::New();
  jsonvalue::List blocks = jsonvalue::List::New();
  for (size_t i = 0; i < results.size(); ++i) {
    uses.Append(jsonvalue::Object{{"type", "tool_use"}, {"id", results[i].ID}, {"name", results[i].Tool},
                                  {"input", jsonvalue::Object::New()}});
    blocks.Append(jsonvalue::Object{{"type", "tool_result"}, {"tool_use_id", results[i].ID},
                                    {"content", std::string(results[i].Size, static_cast<char>('a' + i))}});
  }
  jsonvalue::List messages{
      jsonvalue::Value(jsonvalue::Object{{"role", "user"}, {"content", "go"}}),
      jsonvalue::Value(jsonvalue::Object{{"role", "assistant"}, {"content", std::move(uses)}}),
      jsonvalue::Value(jsonvalue::Object{{"role", "user"}, {"content", std::move(blocks)}})};
  return jsonvalue::Object{{"messages", std::move(messages)}};
}

// The content of each tool result of the last message, by id.
std::map<std::string, std::string> resultContents(const jsonvalue::Object& payload) {
  std::map<std::string, std::string> out;
  // The last message is enough, because budgetPayload puts all the results there.
  const jsonvalue::List messages = payload.Get("messages").AsList();
  for (const auto& block : messages.At(messages.size() - 1).Get("content").AsList()) {
    out[jsonvalue::StringValue(block.Get("tool_use_id"))] = jsonvalue::StringValue(block.Get("content"));
  }
  return out;
}

// The opening tag marks a replaced result. The stage goes by it too: content that already begins
// with the tag is passed over, as CandidatesSkipped shows.
bool replaced(const std::string& content) { return content.starts_with("<persisted-output>"); }

// Runs the tool-result budget stage on the fixture's loop. The stage remembers the result ids it
// has seen, either with a replacement text or as results that stay in full. Calls within a test
// therefore build on each other until Build sets up the loop again.
struct ToolResultBudgetTest : LoopFixture {
  // Each call also checks that the payload reads the same afterwards, since its messages may be
  // shared with later requests. An error marks the test as failed and gives an empty object, so a
  // test that expects an error calls the stage directly.
  jsonvalue::Object Budget(const jsonvalue::Object& payload) {
    const std::string before = Json(payload);
    auto out = loop->enforceToolResultBudgetLocked(payload);
    EXPECT_EQ(Json(payload), before) << "the stage changed its input";
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : jsonvalue::Object();
  }
};

TEST_F(ToolResultBudgetTest, LargestFirstAndDecidedOnce) {
  // a, b and c add up to 220000 bytes, which is over the limit. Replacing the largest, a, leaves
  // 70000 bytes in full, so the other two can stay.
  auto first = resultContents(Budget(budgetPayload({{"a", 150000}, {"b", 60000}, {"c", 10000}})));
  EXPECT_TRUE(replaced(first["a"]));
  EXPECT_FALSE(replaced(first["b"]));
  EXPECT_FALSE(replaced(first["c"]));
  // The message grows: the two sent in full stay in full (counted as
  // frozen), the new one goes; the replaced one keeps its exact text.
  auto second = resultContents(Budget(budgetPayload({{"a", 150000}, {"b", 60000}, {"c", 10000}, {"d", 190000}})));
  // With a already replaced, b and c hold a fixed 70000 bytes and d would bring the message to
  // 260000, so d is the one to go.
  EXPECT_EQ(second["a"], first["a"]);
  EXPECT_EQ(second["b"].size(), 60000u);
  EXPECT_EQ(second["c"].size(), 10000u);
  EXPECT_TRUE(replaced(second["d"]));
  // The two stored files are those of a and d; b and c went out in full and needed none.
  EXPECT_EQ(conversation->PersistedContents().size(), 2u);

  // Records: sorted by id, the snapshot's three keys.
  EXPECT_EQ(Json(jsonvalue::Value(loop->contentReplacementRecordsSnapshot().At(0).Get("kind"))), R"("tool-result")");
  EXPECT_EQ(jsonvalue::StringValue(loop->contentReplacementRecordsSnapshot().At(1).Get("toolUseId")), "d");
  // The default "sdk" source writes no records to the transcript.
  EXPECT_TRUE(conversation->ReplacementRecords().empty());
}

TEST_F(ToolResultBudgetTest, EqualSizesExactCapAndExemptRead) {
  // Together these are 300000 bytes. On a tie the earlier result goes, and the 150000 bytes left
  // fit.
  auto equal = resultContents(Budget(budgetPayload({{"x", 150000}, {"y", 150000}})));
  EXPECT_TRUE(replaced(equal["x"]));
  EXPECT_FALSE(replaced(equal["y"]));

  Build({});
  // Exactly 200000 bytes is still within the limit.
  const jsonvalue::Object exact = budgetPayload({{"p", 100000}, {"q", 100000}});
  // SharesWith asks for the same underlying object and not for an equal copy: with nothing to
  // replace, the stage hands its input back.
  EXPECT_TRUE(Budget(exact).SharesWith(exact));

  Build({});
  // 300000 bytes from Read go through whole, while ReplacementText shows the same size from Bash
  // being replaced.
  const jsonvalue::Object read = budgetPayload({{"r", 300000, "Read"}});
  EXPECT_TRUE(Budget(read).SharesWith(read));
  // Seen from then on, it counts as frozen and pushes a new result out.
  auto later = resultContents(Budget(budgetPayload({{"r", 300000, "Read"}, {"s", 10}})));
  // The message now has 300010 bytes and s is the one result still undecided. It is replaced
  // although the replacement text is longer than its 10 bytes.
  EXPECT_EQ(later["r"].size(), 300000u);
  EXPECT_TRUE(replaced(later["s"]));
}

TEST_F(ToolResultBudgetTest, ReplacementText) {
  auto out = resultContents(Budget(budgetPayload({{"big", 300000}})));
  // The preview is the first 2000 bytes. 2000 / 1024 is 1.95 and shows as 2KB, just as 300000 /
  // 1024 is 292.97 and shows as 293KB.
  const std::string preview(2000, 'a');
  EXPECT_EQ(out["big"], "<persisted-output>\nOutput too large (293KB). Full output saved to: "
                        "/fake/tool-results/big.txt\n\nPreview (first 2KB):\n" +
                            preview + "\n...\n</persisted-output>");
  EXPECT_EQ(conversation->PersistedContents()["big"].size(), 300000u);
  // With false as the last argument, the line of three dots after the preview is left out.
  EXPECT_EQ(buildPersistedToolResultMessage("/p", 10, "short", false),
            "<persisted-output>\nOutput too large (10 bytes). Full output saved to: /p\n\n"
            "Preview (first 2KB):\nshort\n</persisted-output>");
}

// Over a conversation whose messages are shared from one request to the
// next (it grows, a known message moves, a result is replaced), the stage
// gives what it gives to the same conversation read anew each time.
TEST_F(ToolResultBudgetTest, KnownMessagesGiveWhatNewOnesGive) {
  // The content is parsed from JSON text, so the ids and tool names pasted in by the two helpers
  // below must need no escaping.
  const auto message = [](std::string_view role, std::string_view json) {
    return jsonvalue::Value(jsonvalue::Object{{"role", role}, {"content", quarn::testing::Parse(json)}});
  };
  const auto result = [&](std::string_view id, size_t size) {
    return message("user", R"([{"type":"tool_result","tool_use_id":")" + std::string(id) + R"(","content":")" +
                               std::string(size, 'r') + R"("}])");
  };
  const auto use = [&](std::string_view id, std::string_view tool) {
    return message("assistant", R"([{"type":"tool_use","id":")" + std::string(id) + R"(","name":")" +
                                    std::string(tool) + R"(","input":{}}])");
  };
  // These values are built once and placed in several requests, so the first pass meets the same
  // messages again at other positions and with other neighbours.
  const jsonvalue::Value question = message("user", R"([{"type":"text","text":"q"}])");
  const jsonvalue::Value answer = message("assistant", R"([{"type":"text","text":"a"}])");
  const jsonvalue::Value small = result("s", 10);
  const jsonvalue::Value large = result("l", 250000);
  const jsonvalue::Value read = result("r", 250000);
  using Messages = std::vector<jsonvalue::Value>;
  // The order of the requests matters, since decisions carry over from one to the next. l has
  // 250000 bytes and is over the limit when the fifth request first brings it. The seventh sends l
  // and r without their tool uses, so there the stage has its earlier decisions to go by.
  const std::vector<Messages> requests = {
      {question, answer},
      {question, answer, use("s", "Bash"), small},
      {question, answer, use("s", "Bash"), small, answer, question},
      {question, use("s", "Bash"), small, answer},
      {question, answer, use("l", "Bash"), large},
      {question, answer, use("l", "Bash"), large, use("r", "Read"), read},
      {question, large, answer, read, small},
      {question, answer, question, answer},
  };
  std::vector<std::string> shared;
  // The outputs are kept as text, so that they can be compared after the loop has been set up
  // again.
  for (const Messages& in : requests) shared.push_back(Json(Budget(jsonvalue::Object{{"messages", jsonvalue::List(in)}})));
  // Without this the second pass would start from the decisions of the first, and the two could
  // not be compared request by request.
  Build({});
  for (size_t i = 0; i < requests.size(); ++i) {
    // Going through JSON text and back gives messages that share nothing with those of the first
    // pass, so each one is new to the stage even where its content is known.
    const jsonvalue::Object fresh = quarn::testing::Obj(Json(jsonvalue::Object{{"messages", jsonvalue::List(requests[i])}}));
    EXPECT_EQ(Json(Budget(fresh)), shared[i]) << "request " << i;
  }
}

TEST(FormatBudgetFileSize, Units) {
  // One decimal is shown and dropped when it is zero: 1536 gives 1.5KB, 1024 gives 1KB. The unit
  // is chosen before rounding, so 1048575, one byte short of a megabyte, shows as 1024KB and not
  // as 1MB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},    {512, "512 bytes"}, {1023, "1023 bytes"}, {1024, "1KB"},
      {1536, "1.5KB"},   {2000, "2KB"},      {1048575, "1024KB"},  {1048576, "1MB"},
      {1073741824, "1GB"}, {300000, "293KB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBudgetFileSize(bytes), want) << bytes;
}

TEST_F(ToolResultBudgetTest, RecordsOfTheMainThreadAndTheirFailure) {
  Config config;
  // With this source, replacements are also written to the conversation as records. That write is
  // the step made to fail below, and under the default source it would not take place.
  config.PromptCacheQuerySource = "repl_main_thread";
  Build(config);
  conversation->FailNextRecordReplacements("conversation: disk full");
  // The stage is called directly here because Budget would fail the test on an error.
  auto failed = loop->enforceToolResultBudgetLocked(budgetPayload({{"a", 250000}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "conversation: disk full");
  // Seen but not replaced: later requests send it in full.
  EXPECT_EQ(resultContents(Budget(budgetPayload({{"a", 250000}})))["a"].size(), 250000u);

  auto ok = resultContents(Budget(budgetPayload({{"b", 250000}})));
  ASSERT_TRUE(replaced(ok["b"]));
  // The one record is for b; the failed write for a left none behind.
  ASSERT_EQ(conversation->ReplacementRecords().size(), 1u);
  EXPECT_EQ(Json(conversation->ReplacementRecords()[0]),
            Json(jsonvalue::Object{{"kind", "tool-result"}, {"toolUseId", "b"}, {"replacement", ok["b"]}}));
}

TEST_F(ToolResultBudgetTest, ResumedRecordsReapplyTheirText) {
  Config config;
  // Stored texts are applied by id. The results sent below have 10 bytes each, so size can't be
  // the reason for a replacement. Both spellings of the id key are read, and the entry that is not
  // an object is passed over without an error.
  config.ContentReplacements = jsonvalue::List{
      jsonvalue::Value(jsonvalue::Object{{"kind", "tool-result"}, {"toolUseId", "old"}, {"replacement", "STORED"}}),
      jsonvalue::Value(jsonvalue::Object{{"kind", "tool-result"}, {"tool_use_id", "alt"}, {"replacement", "ALT"}}),
      jsonvalue::Value("not a record")};
  Build(config);
  auto out = resultContents(Budget(budgetPayload({{"old", 10}, {"alt", 10}, {"new", 10}})));
  EXPECT_EQ(out["old"], "STORED");
  EXPECT_EQ(out["alt"], "ALT");
  EXPECT_EQ(out["new"].size(), 10u);
}

TEST_F(ToolResultBudgetTest, ResultsAlreadyInTheConversationAreDecided) {
  // Record has to come before Build, because the loop takes the results already in the
  // conversation as decided when it is set up.
  Record(Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"seen","content":"x"}]}})"));
  Build({});
  auto out = resultContents(Budget(budgetPayload({{"seen", 250000}})));
  // The match is by id and not by content: the recorded result was a single byte, yet the 250000
  // bytes now sent under its id stay in full.
  EXPECT_EQ(out["seen"].size(), 250000u);
}

// A result that is not stored anywhere (the session keeps no files) goes in
// full, and is never tried again.
TEST_F(ToolResultBudgetTest, NoFileMeansSentInFull) {
  conversation->SetPersistDirectory("");
  const jsonvalue::Object payload = budgetPayload({{"a", 250000}});
  EXPECT_TRUE(Budget(payload).SharesWith(payload));
  conversation->SetPersistDirectory("/fake");
  // The directory is set again, but a was decided in the call before, so it still goes in full.
  EXPECT_TRUE(Budget(payload).SharesWith(payload));
  // A result sent in full leaves no record, as there is no replacement text to apply again later.
  EXPECT_TRUE(loop->contentReplacementRecordsSnapshot().empty());

  // A failed store is passed over the same way.
  Build({});
  // Unlike a failed record write, a failed store is no error to the caller: Budget checks that a
  // value came back.
  conversation->FailPersist("f");
  const jsonvalue::Object failing = budgetPayload({{"f", 250000}});
  EXPECT_TRUE(Budget(failing).SharesWith(failing));
}

TEST_F(ToolResultBudgetTest, CandidatesSkipped) {
  // Persisted, image-holding and blank contents neither count nor go.
  const jsonvalue::Object payload = quarn::testing::Obj(
      R"({"messages":[{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"p","content":"<persisted-output>x"},)"
      R"({"type":"tool_result","tool_use_id":"i","content":[{"type":"image"},{"type":"text","text":")" +
      std::string(250000, 'i') + R"("}]},)"
      R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"  "}]}]}]})");
  // The image result alone holds 250000 bytes of text and would be over the limit if it counted.
  // The payload has no tool uses, so an exempt tool can't be what keeps it.
  EXPECT_TRUE(Budget(payload).SharesWith(payload));
}

// A block type counts trimmed and without case, an exempt tool's use as
// well; a type whose lower case is another text does not count.
TEST_F(ToolResultBudgetTest, BlockTypesAreReadTrimmedWithoutCase) {
  // Use and Result are block types exactly as sent, Tool is the name on the use, and Replaced
  // tells whether the 250000-byte result is expected to go.
  struct Case {
    const char* Use;
    const char* Result;
    const char* Tool;
    bool Replaced;
  };
  // Lower-casing leaves the long s (U+017F) and the dotted e (U+0117) as they are, so those two
  // types match nothing. In the last row the use is therefore not read as one, Read is not known
  // as the tool, and the result loses its exemption.
  const Case cases[] = {
      {"tool_use", "tool_result", "Bash", true},
      {"tool_use", " Tool_Result ", "Bash", true},
      {"tool_use", "TOOL_RESULT", "Bash", true},
      {"tool_use", "tool_re\u017fult", "Bash", false},
      {"tool_use", "tool_use", "Bash", false},
      // A Read use is exempt once its block is read as a use.
      {"tool_use", "tool_result", "Read", false},
      {" TOOL_USE ", "tool_result", "Read", false},
      {"tool_us\u0117", "tool_result", "Read", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row needs its own id: the rows share one loop, and a decision once made for an id would
    // be applied to the next row as well.
    const std::string id = "x" + std::to_string(n++);
    const jsonvalue::Object payload = quarn::testing::Obj(
        R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","content":[{"type":")" +
        std::string(c.Use) + R"(","id":")" + id + R"(","name":")" + c.Tool + R"(","input":{}}]},)"
        R"({"role":"user","content":[{"type":")" + std::string(c.Result) + R"(","tool_use_id":")" + id +
        R"(","content":")" + std::string(250000, 'r') + R"("}]}]})");
    const jsonvalue::List messages = Budget(payload).Get("messages").AsList();
    const std::string content =
        jsonvalue::StringValue(messages.At(2).Get("content").AsList().At(0).Get("content"));
    EXPECT_EQ(replaced(content), c.Replaced) << c.Use << " / " << c.Result;
  }
}

// --- Local tool-history cleanup.

// 30 messages: the first 6 hold 26 tool-history blocks; the tool use of
// message 5 has its result in message 6, among the recent 24.
jsonvalue::Object cleanupPayload() {
  // Counted by message, 8 uses, 8 results, a thinking block with 4 uses, 4 results and 1 use make
  // the 26. Messages 2 and 4 hold nothing but results, so cleaning leaves them empty, while the
  // other older messages keep a text.
  std::string m = R"([{"role":"user","content":"q"},)";
  // Each use starts with a comma because a text block stands before it. The results open their
  // list, so there the first goes without one.
  auto uses = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += R"(,{"type":"tool_use","id":"t)" + std::to_string(i) + R"(","name":"X","input":{}})";
    return out;
  };
  auto results = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
      out += std::string(i == from ? "" : ",") + R"({"type":"tool_result","tool_use_id":"t)" + std::to_string(i) + R"(","content":"r"})";
    }
    return out;
  };
  m += R"({"role":"assistant","content":[{"type":"text","text":"a1"})" + uses(1, 8) + "]},";
  m += R"({"role":"user","content":[)" + results(1, 8) + "]},";
  m += R"({"role":"assistant","content":[{"type":"THINKING","thinking":"t"},{"type":"text","text":"a3"})" + uses(9, 12) + "]},";
  m += R"({"role":"user","content":[)" + results(9, 12) + "]},";
  m += R"({"role":"assistant","content":[{"type":"text","text":"a5"})" + uses(13, 13) + "]},";
  m += R"({"role":"user","content":[)" + results(13, 13) + R"(,{"type":"text","text":"u6"}]})";
  // Messages 7 to 29 are plain text, with the odd ones from the assistant, so the roles go on
  // alternating after message 6.
  for (int i = 7; i < 30; ++i) {
    m += std::string(",") + (i % 2 ? R"({"role":"assistant","content":[{"type":"text","text":"a"}]})"
                                   : R"({"role":"user","content":[{"type":"text","text":"u"}]})");
  }
  m += "]";
  return quarn::testing::Obj(R"({"messages":)" + m + "}");
}

// Every tool result answers a tool use of the message right before it.
void expectPaired(const jsonvalue::List& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto& block : apiMessageBlocks(messages.At(i).AsObject())) {
      if (!isAPIToolResult(block)) continue;
      // Message 0 has nothing before it, and i - 1 would wrap round there. ASSERT_GT returns from
      // this helper on failure, which is why the helper has to return void.
      ASSERT_GT(i, 0u);
      bool found = false;
      for (const auto& use : apiMessageBlocks(messages.At(i - 1).AsObject())) {
        found = found || jsonvalue::StringValue(use.Get("id")) == jsonvalue::StringValue(block.Get("tool_use_id"));
      }
      EXPECT_TRUE(found) << "message " << i << " answers no tool use: " << Json(block);
    }
  }
}

// Runs the cleanup stage, which depends on the environment map and on the query source. Both are
// part of the loop's configuration, so Configure has to come before Clean.
struct ToolHistoryCleanupTest : LoopFixture {
  // hook_agent is a source whose requests are cleaned. The four sources in
  // OffExemptOrBelowTheTrigger are left alone even with the switch on.
  void Configure(env::Map env, std::string source = "hook_agent") {
    Config config;
    config.Env = std::move(env);
    config.PromptCacheQuerySource = std::move(source);
    Build(config);
  }
  jsonvalue::Object Clean(const jsonvalue::Object& payload) {
    const std::string before = Json(payload);
    auto out = loop->applyLocalToolHistoryCleanupLocked(payload);
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(Json(payload), before);
    return out ? *out : jsonvalue::Object();
  }
};

TEST_F(ToolHistoryCleanupTest, OlderMessagesLoseToolHistoryAndStayPaired) {
  Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "1"}});
  const jsonvalue::List out = Clean(cleanupPayload()).Get("messages").AsList();
  // Content given as a plain string comes back as a list with one text block.
  EXPECT_EQ(Json(out.At(0).Get("content")), R"([{"text":"q","type":"text"}])");
  EXPECT_EQ(Json(out.At(1).Get("content")), R"([{"text":"a1","type":"text"}])");
  // This was message 3 and has moved up, because message 2 held nothing but results and was
  // dropped. Its thinking block is gone despite the upper-case type, and the assistant messages
  // that now stand side by side are not merged.
  EXPECT_EQ(Json(out.At(2).Get("content")), R"([{"text":"a3","type":"text"}])");
  EXPECT_EQ(Json(out.At(3).Get("content")), R"([{"text":"a5","type":"text"}])");
  // The result whose tool use was cleaned away goes too; its text stays.
  EXPECT_EQ(Json(out.At(4).Get("content")), R"([{"text":"u6","type":"text"}])");
  expectPaired(out);
  // The 30 messages less the two that were emptied, 2 and 4.
  EXPECT_EQ(out.size(), 28u);
}

TEST_F(ToolHistoryCleanupTest, OffExemptOrBelowTheTrigger) {
  const jsonvalue::Object payload = cleanupPayload();
  Configure({});
  EXPECT_TRUE(Clean(payload).SharesWith(payload));
  for (const char* source : {"repl_main_thread", "sdk", "agent:custom-x", "compact"}) {
    Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "true"}}, source);
    EXPECT_TRUE(Clean(payload).SharesWith(payload)) << source;
  }
  // The older messages hold 26 blocks, one short of this trigger.
  Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "on"}, {"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_TRIGGER", "27"}});
  EXPECT_TRUE(Clean(payload).SharesWith(payload));
  // Keeping 30 makes the whole payload recent, so no older message is left to clean.
  Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "on"}, {"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_KEEP_RECENT", "30"}});
  EXPECT_TRUE(Clean(payload).SharesWith(payload));
}

TEST_F(ToolHistoryCleanupTest, KeepRecentFallsBackTo24) {
  // Zero, a negative number and a word are not accepted as a count. The stage then keeps 24 and
  // drops messages 2 and 4, just as with no setting.
  for (const char* value : {"0", "-3", "x", ""}) {
    Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "1"}, {"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_KEEP_RECENT", value}});
    EXPECT_EQ(Clean(cleanupPayload()).Get("messages").size(), 28u) << value;
  }
  // The spaces around 27 are trimmed. The value must really be read for the next check to hold,
  // because the fallback of 24 would clean this payload. Messages 0 to 2 hold just 16 blocks.
  Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "1"}, {"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_KEEP_RECENT", " 27 "}});
  // Keeping 27 leaves 3 older messages, with fewer than 24 blocks.
  const jsonvalue::Object payload = cleanupPayload();
  EXPECT_TRUE(Clean(payload).SharesWith(payload));
  // With a session map, a process-environment value is not read.
  testing::ScopedEnv processKeep("QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_KEEP_RECENT", "27");
  Configure({{"QUARN_API_LOCAL_CLEAR_TOOL_HISTORY", "1"}});
  // 28 shows that the fallback of 24 was in force; a keep of 27 would have returned all 30
  // messages.
  EXPECT_EQ(Clean(cleanupPayload()).Get("messages").size(), 28u);
}

}  // namespace
}  // namespace quarn::loop
