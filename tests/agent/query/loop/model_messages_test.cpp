#include "agent/query/loop/model_messages.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

TEST(BuildModelMessages, MergesRolesSkipsErrorsAndCarriesAssistantUsage) {
  const std::vector<protocol::ReceivedMessage> messages = {
      Msg(R"({"type":"assistant","message":{"id":"early","content":[{"type":"text","text":"x"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"first"}})"),
      Msg(R"({"type":"attachment","attachment":{"type":"date_change"}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"second"}]}})"),
      Msg(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"a"}],)"
             R"("usage":{"input_tokens":5}}})"),
      Msg(R"({"type":"assistant","is_api_error_message":true,"message":{"id":"err",)"
             R"("content":[{"type":"text","text":"failed"}]}})"),
      Msg(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use",)"
             R"("id":"t1","name":"Read","input":{}}],"usage":{"input_tokens":9}}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"  "}})"),
      Msg(R"({"type":"system","subtype":"informational"})"),
  };
  const auto out = BuildModelMessages(messages);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(out[0].Content.At(0).Get("text")), "first");
  EXPECT_TRUE(out[0].AssistantID.empty());
  EXPECT_EQ(out[1].Role, "assistant");
  EXPECT_EQ(out[1].Content.size(), 2u);
  EXPECT_EQ(out[1].AssistantID, "msg_1");
  EXPECT_EQ(jsonvalue::IntValue(out[1].Usage.Get("input_tokens")), 9);
  EXPECT_TRUE(BuildModelMessages({}).empty());
}

TEST(BuildReplayUserMessage, MarksPayloadAndRaw) {
  const auto user = Msg(R"({"type":"user","uuid":"u","message":{"role":"user","content":"hi"}})");
  const auto replay = BuildReplayUserMessage(user);
  ASSERT_NE(replay.User(), nullptr);
  EXPECT_TRUE(replay.User()->isReplay);
  EXPECT_TRUE(jsonvalue::BoolValue(replay.raw.Get("is_replay")));
  EXPECT_FALSE(user.raw.Has("is_replay"));
  EXPECT_FALSE(user.User()->isReplay);
}

TEST(StripSignatureBlocksFromMessages, RemovesOnlySignatureBearingBlocks) {
  const std::vector<protocol::ReceivedMessage> plain = {
      Msg(R"({"type":"user","message":{"role":"user","content":"hi"}})"),
      Msg(R"({"type":"assistant","message":{"id":"a","content":[{"type":"text","text":"x"}]}})"),
  };
  auto [same, changed] = StripSignatureBlocksFromMessages(plain);
  EXPECT_FALSE(changed);
  EXPECT_EQ(same.size(), 2u);

  std::vector<protocol::ReceivedMessage> signed_ = plain;
  signed_.push_back(Msg(
      R"({"type":"assistant","uuid":"b-1","message":{"id":"b","content":[{"type":"thinking","thinking":"t",)"
      R"("signature":"s"},{"type":"redacted_thinking","data":"d"},{"type":"text","text":"kept"}]}})"));
  auto [out, stripped] = StripSignatureBlocksFromMessages(signed_);
  ASSERT_TRUE(stripped);
  ASSERT_EQ(out.size(), 3u);
  const auto content = out[2].raw.Get("message").Get("content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(content.At(0).Get("text")), "kept");
  ASSERT_NE(out[2].Assistant(), nullptr);
  EXPECT_EQ(out[2].Assistant()->message.content.size(), 1u);
  EXPECT_EQ(signed_[2].raw.Get("message").Get("content").size(), 3u);
}

TEST(ServerSideToolBlocks, HistoryBlocksAndRenderedText) {
  struct Case {
    const char* type;
    const char* text;
    bool history;
    bool rendered;
  };
  const Case cases[] = {
      {"server_tool_use", "", true, false},
      {" mcp_tool_use ", "", true, false},
      {"tool_result", "", true, false},
      {"web_search_tool_result", "", true, false},
      {"tool_use", "", false, false},
      {"text", "  Z.ai Built-in Tool: web_search ", false, true},
      {"text", "**Output:** **search_result_summary: 3 hits", false, true},
      {"text", "**Output:** plain", false, false},
      {"text", "hello", false, false},
  };
  for (const auto& c : cases) {
    jsonvalue::Object block{{"type", c.type}, {"text", c.text}};
    EXPECT_EQ(IsServerSideToolHistoryBlock(block), c.history) << c.type;
    EXPECT_EQ(IsServerSideToolRenderText(block), c.rendered) << c.text;
  }
}

}  // namespace
}  // namespace quarn::loop
