/*
 * Pins the rules for retrying a failed provider call: how long to wait, which errors qualify, what
 * the host is told, and when the loop switches model or asks again without streaming. Free
 * functions are mostly checked through tables of inputs and expected results, while the
 * RetryDecisionTest cases drive providerRetryRecovery, which returns one whole decision. The retry
 * and overload counts live with the caller, which feeds the values from one decision into the next
 * call. Settings are read from the process environment at call time, so a ScopedEnv guard has to
 * be alive during the call it is meant to affect.
 */
#include "agent/query/loop/retry.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"
#include "provider/answer_bounds.h"
#include "support/temp_dir.h"

namespace quarn::loop {
namespace {

using platform::Duration;
using platform::Millisecond;
using platform::Second;
using testing::ScopedEnv;

// Every argument but the status has a default, so a case names just what it varies. The designated
// initializers have to stay in the declaration order of provider::APIError, as C++20 demands.
platform::Error APIErr(int status, std::string provider = "diredizar", std::string message = "",
                       jsonvalue::StringMap headers = {}, std::string type = "") {
  return provider::NewAPIError(provider::APIError{.Provider = std::move(provider),
                                                  .StatusCode = status,
                                                  .Type = std::move(type),
                                                  .Message = std::move(message),
                                                  .Headers = std::move(headers)});
}

// Unsets the retry variables for as long as the object lives, so a value exported in the
// developer's shell can't shift the expected numbers. It must be a named local or a member: an
// unnamed temporary would be gone at the end of its own statement.
struct RetryEnv {
  ScopedEnv base{"QUARN_PROVIDER_RETRY_BASE_DELAY_MS", std::nullopt};
  ScopedEnv max{"QUARN_PROVIDER_MAX_RETRIES", std::nullopt};
  ScopedEnv max2{"QUARN_MAX_RETRIES", std::nullopt};
};

// The wait doubles from a 500 ms base, stops growing at 32 s, then gains up to a quarter as
// jitter. Retry 6 with random 0.5 gives 500 ms * 32 = 16 s plus 0.5 * 0.25 * 16 s = 2 s, so 18 s;
// retry 40 is held at 32 s and becomes 36 s.
TEST(ProviderRetryDelayTest, ExponentialWithJitterFromTheRandomSource) {
  RetryEnv env;
  const auto err = APIErr(500);
  struct Case {
    // Counts from 1; the row with 0 expects the same wait as retry 1, so the exponent must not
    // drop below zero.
    int64_t retry;
    double random;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{{1, 0, 500 * Millisecond},
                                         {1, 0.5, 562500 * platform::Microsecond},
                                         {2, 0, 1 * Second},
                                         {6, 0.5, 18 * Second},
                                         {7, 0, 32 * Second},
                                         {40, 0.5, 36 * Second},
                                         {0, 0, 500 * Millisecond}}) {
    EXPECT_EQ(providerRetryDelay(c.retry, err, [&] { return c.random; }), c.want) << c.retry;
  }
  // Whatever the source, retry 1 stays in [500, 625) ms and every retry
  // from the seventh in [32, 40) s.
  for (int64_t retry : {1, 7, 8, 40}) {
    // No random source is passed, so the function uses its own and only a range can be asserted.
    const Duration d = providerRetryDelay(retry, err);
    const Duration low = retry == 1 ? 500 * Millisecond : 32 * Second;
    EXPECT_GE(d, low);
    EXPECT_LT(d, low + low / 4);
  }
}

// A usable retry-after value replaces the computed wait but is capped at 60 s, so 86400 waits one
// minute. 1e400 overflows a double and, like zero, negative, hex and date values, falls back to
// the backoff of retry 1, which is 500 ms without jitter.
TEST(ProviderRetryDelayTest, RetryAfterIsBoundedAndOnlyAFiniteDecimal) {
  RetryEnv env;
  const auto zero = [] { return 0.0; };
  struct Case {
    std::string header;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{{"2.5", 2500 * Millisecond},
                                         {" 7 ", 7 * Second},
                                         {"86400", 60 * Second},
                                         {"1e400", 500 * Millisecond},
                                         {"inf", 500 * Millisecond},
                                         {"nan", 500 * Millisecond},
                                         {"0", 500 * Millisecond},
                                         {"-3", 500 * Millisecond},
                                         {"0x10", 500 * Millisecond},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 500 * Millisecond}}) {
    const auto err = APIErr(429, "diredizar", "slow", {{"retry-after", c.header}});
    EXPECT_EQ(providerRetryDelay(1, err, zero), c.want) << c.header;
  }
}

TEST(ProviderRetryDelayTest, SettingsFromTheProcessEnvironment) {
  {
    // Zero is a valid base, not a request for the default: doubling and jitter leave it at zero,
    // so even retry 3 waits nothing.
    ScopedEnv base("QUARN_PROVIDER_RETRY_BASE_DELAY_MS", "0");
    EXPECT_EQ(providerRetryDelay(3, APIErr(500)), Duration());
  }
  {
    ScopedEnv base("QUARN_PROVIDER_RETRY_BASE_DELAY_MS", "abc");
    EXPECT_EQ(providerRetryBaseDelay(), 500 * Millisecond);
  }
  struct Case {
    std::optional<std::string> first, second;
    int64_t want;
  };
  // The first variable wins when it holds a usable number, and 0 is usable, so 0 with 5 gives 0. A
  // negative or unparsable value passes the choice on: -1 with 5 gives 5, and two bad values leave
  // the default of 10.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, 10},
                                         {"0", "5", 0},
                                         {"-1", "5", 5},
                                         {"abc", "x", 10},
                                         {" 40 ", std::nullopt, 40}}) {
    ScopedEnv first("QUARN_PROVIDER_MAX_RETRIES", c.first);
    ScopedEnv second("QUARN_MAX_RETRIES", c.second);
    EXPECT_EQ(providerMaxRetries(), c.want) << c.first.value_or("-");
  }
}

TEST(ProviderRetryTest, RetryableErrors) {
  struct Case {
    platform::Error err;
    bool want;
  };
  // The x-should-retry header can force a retry of a 400 and veto one of a 429, yet a diredizar
  // 503 is retried in spite of false while an openai 503 is not. The header value and the overload
  // text match in either case. The no-events error is refused here but counts as a reason for the
  // non-streaming fallback.
  for (const Case& c : std::vector<Case>{
           {APIErr(503, "diredizar", "", {{"x-should-retry", "false"}}), true},
           {APIErr(503, "openai", "", {{"x-should-retry", "false"}}), false},
           {APIErr(429, "diredizar", "", {{"x-should-retry", "false"}}), false},
           {APIErr(400, "diredizar", "", {{"x-should-retry", " TRUE "}}), true},
           {APIErr(400), false},
           {APIErr(400, "diredizar", "Server OVERLOADED"), true},
           {APIErr(408), true},
           {APIErr(409), true},
           {APIErr(429), true},
           {APIErr(529), true},
           {APIErr(404), false},
           {provider::NewRetryableTransportError("diredizar", "diredizar request", "request",
                                                 platform::Error("connection refused")),
            true},
           {provider::NewStreamNoEventsError(kStreamNoEventsReason), false},
           {platform::Canceled(), false}}) {
    EXPECT_EQ(isRetryableProviderError(c.err), c.want) << c.err.message();
  }
  // Either sign is enough for an overload: status 529, or the error type on another status such as
  // 400.
  EXPECT_TRUE(isProviderOverloadError(*APIErr(529).As<provider::APIError>()));
  EXPECT_TRUE(isProviderOverloadError(
      *APIErr(400, "x", "", {}, "overloaded_error").As<provider::APIError>()));
}

TEST(ProviderRetryTest, SleepEndsWithTheContext) {
  EXPECT_TRUE(sleepProviderRetry(platform::Context::Background(), Duration()).has_value());
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelling before the sleep starts keeps the result independent of timing; a wait that ignored
  // the context would hold the test for an hour.
  cancel();
  auto slept = sleepProviderRetry(ctx, 3600 * Second);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(platform::Canceled()));
}

TEST(ProviderRetryTest, RetryMessageCarriesEveryKey) {
  const auto api = APIErr(503, "diredizar", "  busy  ");
  // The model and the error text go in padded with spaces and are expected back trimmed.
  auto m = providerRetryMessage("s1", " model-a ", api, 2, 10, Duration(1500 * Millisecond));
  EXPECT_EQ(m.Type, "system");
  EXPECT_EQ(m.Subtype, "api_retry");
  EXPECT_TRUE(m.UUID.starts_with("provider-api-retry-"));
  EXPECT_EQ(m.UUID.size(), std::string("provider-api-retry-").size() + 16);
  EXPECT_EQ(jsonvalue::IntValue(m.Raw.Get("attempt")), 2);
  EXPECT_EQ(jsonvalue::IntValue(m.Raw.Get("max_retries")), 10);
  EXPECT_EQ(jsonvalue::IntValue(m.Raw.Get("retry_delay_ms")), 1500);
  EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("error")), "server_error");
  EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("error_details")), "busy");
  EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("model")), "model-a");
  EXPECT_EQ(jsonvalue::IntValue(m.Raw.Get("error_status")), 503);

  auto transport = providerRetryMessage(
      "s1", "m", provider::NewRetryableTransportError("diredizar", "read diredizar stream",
                                                      "response", platform::Error("reset")),
      1, 10, Duration());
  EXPECT_TRUE(transport.UUID.starts_with("provider-transport-retry-"));
  EXPECT_EQ(jsonvalue::StringValue(transport.Raw.Get("error")), "server_error");
  // A transport failure carries no HTTP status, so the key must be absent rather than zero.
  EXPECT_FALSE(transport.Raw.Has("error_status"));
  EXPECT_NE(jsonvalue::StringValue(transport.Raw.Get("error_details")).find("reset"),
            std::string::npos);
}

struct RetryDecisionTest : LoopFixture {
  RetryEnv env;
  // Must stay below env: members are initialized in declaration order, so the variable is first
  // unset and then set to 0. Swapped, the unsetting would win and the 500 ms default would return.
  ScopedEnv zero{"QUARN_PROVIDER_RETRY_BASE_DELAY_MS", "0"};
};

TEST_F(RetryDecisionTest, OverloadsSwitchOnTheThirdAndOnlyWithADistinctFallback) {
  provider::Config model;
  model.Model = "A";
  model.FallbackModel = "B";
  conversation->SetModel(model);
  const auto overload = APIErr(529);
  int64_t retry = 0, overloads = 0;
  for (int i = 1; i <= 2; ++i) {
    // Each pass hands in the counts the previous decision returned, so the streak grows 0, 1, 2
    // and the model is still A after two overloads.
    auto d = loop->providerRetryRecovery("s1", "A", overload, retry, overloads);
    ASSERT_TRUE(d.Retry);
    EXPECT_EQ(d.Message.Subtype, "api_retry");
    retry = d.Attempt;
    overloads = d.OverloadCount;
    EXPECT_EQ(overloads, i);
  }
  // The third overload in a row switches to B. Both counts restart at zero, so the new model gets
  // its own full set of retries, and there is no delay since B has not failed yet.
  auto sw = loop->providerRetryRecovery("s1", "A", overload, retry, overloads);
  ASSERT_TRUE(sw.Retry);
  EXPECT_EQ(sw.FallbackModel, "B");
  EXPECT_EQ(sw.Attempt, 0);
  EXPECT_EQ(sw.OverloadCount, 0);
  EXPECT_EQ(sw.Delay, Duration());
  EXPECT_EQ(jsonvalue::StringValue(sw.Message.Raw.Get("content")),
            "Switched to B due to high demand for A");
  EXPECT_EQ(jsonvalue::StringValue(sw.Message.Raw.Get("fallback_model")), "B");

  // A fallback equal to the model, ignoring case, is no fallback.
  model.FallbackModel = " a ";
  conversation->SetModel(model);
  // Starts at two overloads, the point where B was chosen above; here the streak simply runs on to
  // 3.
  auto same = loop->providerRetryRecovery("s1", "A", overload, 2, 2);
  EXPECT_TRUE(same.Retry);
  EXPECT_TRUE(same.FallbackModel.empty());
  EXPECT_EQ(same.OverloadCount, 3);
  // A different failure resets the overload streak.
  EXPECT_EQ(loop->providerRetryRecovery("s1", "A", APIErr(500), 2, 2).OverloadCount, 0);
}

TEST_F(RetryDecisionTest, LimitAndPolicy) {
  ScopedEnv limit("QUARN_PROVIDER_MAX_RETRIES", "2");
  // The fourth argument is the number of retries already made: with a limit of 2, one made leaves
  // room for another, two made does not. The 400 is refused with the whole limit left, because of
  // its kind.
  EXPECT_TRUE(loop->providerRetryRecovery("s1", "m", APIErr(500), 1, 0).Retry);
  EXPECT_FALSE(loop->providerRetryRecovery("s1", "m", APIErr(500), 2, 0).Retry);
  EXPECT_FALSE(loop->providerRetryRecovery("s1", "m", APIErr(400), 0, 0).Retry);
  // A query source whose policy forbids overload retries never retries one.
  Build(Config{.PromptCacheQuerySource = "session_memory"});
  EXPECT_FALSE(loop->providerRetryRecovery("s1", "m", APIErr(529), 0, 0).Retry);
  // The same loop still retries a 500, so the refusal above comes from the overload policy and not
  // from the limit.
  EXPECT_TRUE(loop->providerRetryRecovery("s1", "m", APIErr(500), 0, 0).Retry);
}

TEST(NonStreamingFallbackTest, RequestCopyAndErrorKinds) {
  provider::Request r;
  r.Model = "m";
  for (int64_t tokens : {int64_t{0}, int64_t{-5}, int64_t{100000}}) {
    r.MaxTokens = tokens;
    // Zero, negative and oversized token counts all become the 64000 ceiling.
    EXPECT_EQ(nonStreamingFallbackRequest(r).MaxTokens, 64000) << tokens;
  }
  r.MaxTokens = 64000;
  // The thinking budget has to stay below the token limit, so 64000 of 64000 is cut to 63999. The
  // caller's request must keep its 64000, which means the copy can't share the thinking settings
  // with it.
  r.Thinking = provider::ThinkingConfig{.BudgetTokens = 64000};
  const auto copy = nonStreamingFallbackRequest(r);
  EXPECT_EQ(copy.Thinking->BudgetTokens, 63999);
  EXPECT_EQ(r.Thinking->BudgetTokens, 64000);
  r.MaxTokens = 1000;
  r.Thinking->BudgetTokens = 500;
  EXPECT_EQ(nonStreamingFallbackRequest(r).Thinking->BudgetTokens, 500);

  const auto requestPhase = provider::NewRetryableTransportError("d", "op", "request", std::nullopt);
  const auto responsePhase = provider::NewRetryableTransportError("d", "op", "response", std::nullopt);
  const auto noEvents = provider::NewStreamNoEventsError(kStreamNoEventsReason);
  const auto s404 = APIErr(404), s0 = APIErr(0), s500 = APIErr(500);
  // A null pointer stands for no error and asks for no fallback.
  EXPECT_FALSE(isNonStreamingFallbackError(nullptr));
  EXPECT_FALSE(isNonStreamingFallbackError(&requestPhase));
  EXPECT_TRUE(isNonStreamingFallbackError(&responsePhase));
  EXPECT_TRUE(isNonStreamingFallbackError(&noEvents));
  EXPECT_TRUE(isNonStreamingFallbackError(&s404));
  EXPECT_TRUE(isNonStreamingFallbackError(&s0));
  EXPECT_FALSE(isNonStreamingFallbackError(&s500));
  // An answer past a bound would pass it again whole.
  const auto bound = provider::NewAnswerLimitError(provider::AnswerLimit::kAnswerBytes);
  EXPECT_FALSE(isNonStreamingFallbackError(&bound));
  // Only a stream that came and broke is asked again as a retry the host
  // hears of.
  const auto wrappedCut = platform::Error("provider: cut", responsePhase);
  const auto unusable = platform::Error("provider: http: unsupported protocol");
  EXPECT_TRUE(isBrokenStreamError(responsePhase));
  EXPECT_TRUE(isBrokenStreamError(wrappedCut));
  EXPECT_TRUE(isBrokenStreamError(noEvents));
  EXPECT_FALSE(isBrokenStreamError(requestPhase));
  EXPECT_FALSE(isBrokenStreamError(unusable));
  // Status 0 qualifies for the fallback above yet is no broken stream, so the two predicates can't
  // stand in for each other.
  EXPECT_FALSE(isBrokenStreamError(s0));

  for (std::string value : {"0", "-1", "abc", ""}) {
    // Zero, negative and non-numeric settings leave the default of 300 s in place.
    ScopedEnv timeout("API_TIMEOUT_MS", value);
    EXPECT_EQ(nonStreamingFallbackTimeout(), 300 * Second) << value;
  }
  ScopedEnv timeout("API_TIMEOUT_MS", "1500");
  EXPECT_EQ(nonStreamingFallbackTimeout(), 1500 * Millisecond);
}

}  // namespace
}  // namespace quarn::loop
