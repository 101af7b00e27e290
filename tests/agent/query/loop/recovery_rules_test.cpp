#include "agent/query/loop/recovery_rules.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

protocol::ReceivedMessage AssistantError(std::string_view apiError, std::string_view text,
                                         std::string_view extra = "") {
  std::string json = R"({"type":"assistant","uuid":"a1","api_error":")" + std::string(apiError) +
                     R"(","error":"invalid_request","message":{"role":"assistant","content":[{"type":"text","text":")" +
                     std::string(text) + R"("}]})" + std::string(extra) + "}";
  return Msg(json);
}

protocol::ReceivedMessage Info(std::string_view level, std::string_view content,
                               bool prevent = false, std::string_view extra = "") {
  return Msg(std::string(R"({"type":"system","subtype":"informational","level":")") +
             std::string(level) + R"(","content":")" + std::string(content) +
             R"(","prevent_continuation":)" + (prevent ? "true" : "false") + std::string(extra) +
             "}");
}

TEST(RecoveryRulesTest, ClassificationOrder) {
  struct Case {
    protocol::ReceivedMessage message;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {AssistantError("max_output_tokens", "image exceeds 5 MB; prompt is too long"),
            "max_output_tokens"},
           {AssistantError("invalid_request", "image exceeds 5 MB maximum"), "image_error"},
           {AssistantError("invalid_request", "image exceeds 5 MB maximum", R"(,"error_status":413)"),
            "image_error"},
           {AssistantError("invalid_request", "image exceeds 5 MB maximum", R"(,"error_status":500)"),
            ""},
           {AssistantError("invalid_request", "too many requests"), ""},
           {AssistantError("invalid_request", "too many PDF pages"), "image_error"},
           {AssistantError("invalid_request", "prompt is too long: 215000 tokens > 200000 maximum",
                           R"(,"error_status":400)"),
            "prompt_too_long"},
           {Msg(R"({"type":"user","message":{"role":"user","content":"hi"}})"), ""}}) {
    EXPECT_EQ(ClassifyRecoveryKind(c.message), c.want) << c.message.Raw.size();
  }
}

TEST(RecoveryRulesTest, FallbackModelNotices) {
  EXPECT_EQ(ExtractFallbackModelOverride(
                Info("warning", "Switched to model-b due to high demand for model-a")),
            "model-b");
  EXPECT_EQ(ExtractFallbackModelOverride(
                Info("warning", "Switched to model-b due to x", false, R"(,"fallback_model":"raw-b")")),
            "raw-b");
  EXPECT_EQ(ExtractFallbackModelOverride(Info("error", "SWITCHED TO FALLBACK MODEL Model-C!")),
            "Model-C");
  EXPECT_EQ(ExtractFallbackModelOverride(Info("warning", "nothing here")), "");
  EXPECT_EQ(ExtractFallbackModelOverride(Msg(
                R"({"type":"system","subtype":"x","metadata":{"fallbackModel":" meta-m. "}})")),
            "meta-m");
  EXPECT_EQ(trimFallbackModelText("  m。！. "), "m");
  EXPECT_TRUE(ShouldMarkModelFallback(Info("Warning", "fallback engaged")));
  EXPECT_FALSE(ShouldMarkModelFallback(Info("info", "fallback engaged")));
}

TEST(RecoveryRulesTest, Payloads) {
  auto collapse = BuildRecoverableErrorRecoveryPayload("s1", " collapse_drain_retry ", 1234);
  const std::string text = jsonvalue::StringValue(collapse.Get("message").Get("content"));
  EXPECT_TRUE(text.starts_with("Recover from the request-size error and continue directly.\n"));
  EXPECT_TRUE(text.ends_with("\nCommitted collapse items: 1,234"));
  EXPECT_EQ(jsonvalue::StringValue(
                BuildRecoverableErrorRecoveryPayload("s1", "collapse_drain_retry", 0)
                    .Get("message")
                    .Get("content"))
                .find("Committed"),
            std::string::npos);
  auto blank = BuildMaxOutputTokensRecoveryPayload("  ");
  EXPECT_FALSE(blank.Has("session_id"));
  EXPECT_TRUE(jsonvalue::BoolValue(blank.Get("is_meta")));
  EXPECT_TRUE(jsonvalue::StringValue(blank.Get("message").Get("content"))
                  .starts_with("Output token limit hit. Resume directly — no apology"));
  EXPECT_TRUE(jsonvalue::StringValue(
                  BuildModelFallbackRecoveryPayload("s1", " B ").Get("message").Get("content"))
                  .ends_with("\nFallback model: B"));
}

TEST(RecoveryRulesTest, WithheldMaxOutputIsKeptDroppedOrFlushed) {
  const auto retry = Msg(R"({"type":"system","subtype":"api_retry","attempt":1})");
  const auto user = Msg(R"({"type":"user","message":{"role":"user","content":"go"}})");
  const auto result = Msg(R"({"type":"result","subtype":"success","result":"x"})");
  EXPECT_FALSE(ContinuesAfterWithheldMaxOutputTokens(retry));
  EXPECT_FALSE(ShouldFlushWithheldMaxOutput(retry));
  EXPECT_TRUE(ContinuesAfterWithheldMaxOutputTokens(user));
  EXPECT_TRUE(ShouldFlushWithheldMaxOutput(result));
  EXPECT_TRUE(ShouldFlushWithheldRecoverableError(Info("warning", "disk full")));
  EXPECT_FALSE(ShouldFlushWithheldRecoverableError(Info("warning", "switched to b")));
}

TEST(RecoveryRulesTest, MissingToolResultBoundary) {
  const auto interrupted = Msg(
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"bad","terminal_reason":"user_interrupt"})");
  EXPECT_FALSE(MissingToolResultBoundary(true, interrupted).has_value());
  EXPECT_EQ(MissingToolResultBoundary(false, interrupted), "Interrupted by user");
  EXPECT_EQ(MissingToolResultBoundary(
                false, Msg(R"({"type":"result","subtype":"error","is_error":true,"result":"boom"})")),
            "boom");
  EXPECT_EQ(MissingToolResultBoundary(false, Msg(R"({"type":"result","subtype":"success"})")),
            "Tool execution did not complete");
  EXPECT_EQ(MissingToolResultBoundary(false, Info("warning", "Switched to b")),
            "Model fallback triggered");
  EXPECT_FALSE(MissingToolResultBoundary(false, Info("info", "hello")).has_value());
  EXPECT_EQ(MissingToolResultBoundary(
                false, AssistantError("rate_limit", "x", R"(,"error_details":"slow down")")),
            "slow down");
}

}  // namespace
}  // namespace quarn::loop
