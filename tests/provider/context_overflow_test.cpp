#include "provider/context_overflow.h"

#include <gtest/gtest.h>

#include "provider/errors.h"

namespace quarn::provider {
namespace {

TEST(ContextOverflowTest, Response) {
  struct Case {
    int status;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {413, "", true},
      {413, "Rate limit exceeded", false},
      {413, "image exceeds 5 MB maximum", false},
      {400, "prompt is too long: 215000 tokens > 200000 maximum", true},
      {400,
       "This model's maximum context length is 128,000 tokens. However, your messages resulted in "
       "130,512 tokens.",
       true},
      {400, "Reasoning is mandatory for this model and cannot be disabled", false},
      {400, "context window is too small, minimum is 16000", false},
      {0, "400 status code (no body)", true},
      {0, " 400 status code (no body)", true},
      {0, "413 (no body)", true},
      {0, "error 400 (no body)", false},
      {0, "请求失败：上下文过长，请缩短输入", true},
      {0, "超出最大上下文", true},
      {400, "Input is too long for requested model.", true},
      {400, "input (140000 tokens) is longer than the model's context length (131072 tokens)", true},
      {400, "The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).", true},
      {400, "prompt has 9000 tokens, but the configured context size is 8192 tokens", true},
      {400, "Please reduce the length of the messages or completion.", true},
      {400, "model_context_window_exceeded", true},
      {400, "request_too_large", true},
      {400, "Too many tokens in request; tokens per minute limit reached", false},
      {400, "ThrottlingException: too many tokens", false},
      {400, "Insufficient credits: total tokens exceed the limit", false},
      {400, "the prompt was too longwinded", false},
      {400, "totally fine", false},
      {500, "", false},
      {413, " \n\t", true},
      {400, "  ", false},
      // Case-insensitive wordings, also where a letter is one of the few
      // non-ASCII forms the case-insensitive matching folds.
      {400, "PROMPT IS TOO LONG", true},
      {400, "prompt has 9000 tokens, but the configured context \u017fize is 8192 tokens", true},
      {400, "model's maximum context length is 8192 to\u212aens", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsContextOverflowResponse(c.status, c.text), c.want) << c.status << " " << c.text;
  }
}

TEST(ContextOverflowTest, ErrorLooksThroughWrappingAndJoinsTexts) {
  APIError overflow{"diredizar", 400, "invalid_request_error", "prompt is too long: 215000 tokens > 200000 maximum"};
  platform::Error twice = platform::Error::Wrap("query: ", platform::Error::Wrap("loop: ", NewAPIError(overflow)));
  EXPECT_TRUE(IsContextOverflowError(twice));
  EXPECT_EQ(ParseContextOverflowErrorTokenCounts(twice), (ContextOverflowTokenCounts{215000, 200000}));

  EXPECT_FALSE(IsContextOverflowError(platform::Error("prompt is too long")));
  EXPECT_FALSE(IsContextOverflowError(NewRetryableTransportError("p", "op", "request", std::nullopt)));

  // The body takes part in the test; the joined text's own blanks are trimmed.
  APIError inBody{"diredizar", 400, "", "", "", R"({"error":"context_length_exceeded"})"};
  EXPECT_TRUE(IsContextOverflowError(NewAPIError(inBody)));
  APIError rateInBody{"diredizar", 413, "", "", "", "rate limit"};
  EXPECT_FALSE(IsContextOverflowError(NewAPIError(rateInBody)));

  // Counts come from the message, then the body, then the whole error text.
  APIError countsInBody{"openai", 400, "", "too long", "",
                        "maximum context length of 8,192 tokens; you requested a total of 9,001 tokens"};
  EXPECT_EQ(ParseContextOverflowErrorTokenCounts(NewAPIError(countsInBody)),
            (ContextOverflowTokenCounts{9001, 8192}));
  EXPECT_EQ(ParseContextOverflowErrorTokenCounts(platform::Error("prompt is too long: 5 tokens > 4")),
            std::nullopt);
}

TEST(ContextOverflowTest, TokenCounts) {
  struct Case {
    std::string text;
    std::optional<ContextOverflowTokenCounts> want;
  };
  const std::vector<Case> cases = {
      {"prompt is too long: 215000 tokens > 200000 maximum", ContextOverflowTokenCounts{215000, 200000}},
      {"This model's maximum context length is 128,000 tokens. However, your messages resulted in "
       "130,512 tokens.",
       ContextOverflowTokenCounts{130512, 128000}},
      {"prompt is too long: 0 tokens > 100", std::nullopt},
      {"prompt is too long: 99999999999999999999 tokens > 100", std::nullopt},
      {"input (140000 tokens) is longer than the model's context length (131072 tokens)",
       ContextOverflowTokenCounts{140000, 131072}},
      {"input length (5000) exceeds the maximum context length (4096)", ContextOverflowTokenCounts{5000, 4096}},
      {"The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).",
       ContextOverflowTokenCounts{1200000, 1048576}},
      {"maximum prompt length is 32000 but the request contains 40000 tokens",
       ContextOverflowTokenCounts{40000, 32000}},
      {"Model token limit: 8192 (requested: 9000)", ContextOverflowTokenCounts{9000, 8192}},
      {"prompt has 9000 tokens, but the configured context size is 8192 tokens",
       ContextOverflowTokenCounts{9000, 8192}},
      // A count of 0 in one pattern does not stop a later pattern.
      {"prompt is too long: 0 tokens > 100; Model token limit: 100 (requested: 120)",
       ContextOverflowTokenCounts{120, 100}},
      // Only commas are separators; a lone comma is no number.
      {"prompt is too long: , tokens > 100", std::nullopt},
      {"no numbers here", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseContextOverflowTokenCounts(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quarn::provider
