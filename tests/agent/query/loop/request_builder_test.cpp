#include "agent/query/loop/request_builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

TEST(RequestMaxTokens, OverrideThenOptions) {
  struct Case {
    int64_t override_, options, want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 32000}, {64000, 8000, 8000}, {0, 100000, 32000},
                                          {64000, 0, 64000}, {0, -5, 32000}}) {
    provider::Config model;
    model.MaxOutputTokensOverride = c.override_;
    EXPECT_EQ(requestMaxTokens(model, c.options), c.want) << c.override_ << "/" << c.options;
  }
}

TEST(RuntimeMainLoopModel, PlanModelUpToTheThreshold) {
  provider::Config model;
  model.Model = " big ";
  model.PlanModel = " planner ";
  auto answer = [](int64_t input) {
    return Msg(fmt::format(R"({{"type":"assistant","uuid":"a","session_id":"s","message":{{"id":"m","role":"assistant",)"
                           R"("model":"big","content":[],"usage":{{"input_tokens":{},"output_tokens":0}}}}}})",
                           input));
  };
  PermissionContext plan{.Mode = "plan"};
  EXPECT_EQ(runtimeMainLoopModel({answer(200000)}, model, plan), "planner");
  EXPECT_EQ(runtimeMainLoopModel({answer(200001)}, model, plan), "big");
  EXPECT_EQ(runtimeMainLoopModel({}, model, plan), "planner");
  EXPECT_EQ(runtimeMainLoopModel({}, model, PermissionContext{.Mode = "default"}), "big");
}

TEST(FastMode, SpeedAndSwitch) {
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", true, {}), "fast");
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", false, {}), "");
  EXPECT_EQ(providerFastModeSpeed("zadivo-mezzo-4-5", true, {}), "");
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", true, {{"QUARN_DISABLE_FAST_MODE", "1"}}), "");
}

TEST(DeferredToolsMessage, ListsNamesFirst) {
  std::vector<provider::Message> messages = {{"user", jsonvalue::Value("hi"), "", {}}};
  EXPECT_EQ(prependDeferredToolsMessage(messages, {}), messages);
  auto out = prependDeferredToolsMessage(messages, {"WebFetch", "WebSearch"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content.AsString(),
            "<available-deferred-tools>\nWebFetch\nWebSearch\n</available-deferred-tools>");
  EXPECT_EQ(out[1], messages[0]);
}

TEST(RequestPayload, RoundTrip) {
  provider::Request request;
  request.Model = "m";
  request.Messages = {
      {" user ", jsonvalue::Value("hello"), "", {}},
      {"  ", jsonvalue::Value("dropped"), "", {}},
      {"assistant", quarn::testing::Parse(R"([{"type":"text","text":"hi"}])"), " a1 ",
       Obj(R"({"input_tokens":3})")},
  };
  request.ContextManagement = Obj(R"({"edits":[{"type":"clear_thinking_20251015"}]})");
  auto payload = providerRequestPayload(request);
  EXPECT_EQ(Json(payload),
            R"({"context_management":{"edits":[{"type":"clear_thinking_20251015"}]},"messages":[)"
            R"({"content":"hello","role":"user"},)"
            R"({"_quarn_assistant_id":"a1","_quarn_usage":{"input_tokens":3},"content":[{"text":"hi","type":"text"}],"role":"assistant"}]})");
  auto back = providerRequestFromPayload(payload, request);
  ASSERT_EQ(back.Messages.size(), 2u);
  EXPECT_EQ(back.Messages[0].Role, "user");
  EXPECT_TRUE(back.Messages[0].Usage.IsPresent());
  EXPECT_TRUE(back.Messages[0].Usage.empty());
  EXPECT_EQ(back.Messages[1].AssistantID, "a1");
  EXPECT_EQ(back.ContextManagement, request.ContextManagement);

  auto odd = Obj(R"({"messages":"nope","context_management":{}})");
  auto kept = providerRequestFromPayload(odd, request);
  EXPECT_EQ(kept.Messages, request.Messages);
  EXPECT_TRUE(kept.ContextManagement.empty());
}

}  // namespace
}  // namespace quarn::loop
