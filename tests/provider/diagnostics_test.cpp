#include "provider/diagnostics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observability/execution.h"
#include "support/temp_dir.h"

namespace quarn::provider {
namespace {
struct Counted;
}  // namespace
}  // namespace quarn::provider

template <>
struct fmt::formatter<quarn::provider::Counted> : fmt::formatter<std::string_view> {
  auto format(const quarn::provider::Counted& c, fmt::format_context& ctx) const;
};

namespace quarn::provider {
namespace {

using testing::ScopedEnv;

// Counts how often it is formatted.
struct Counted {
  int* count;
};

struct DebugEnv {
  ScopedEnv provider{"QUARN_PROVIDER_DEBUG", std::nullopt};
  ScopedEnv sdk{"QUARN_AGENT_SDK_DEBUG", std::nullopt};
  ScopedEnv debugSDK{"DEBUG_SDK", std::nullopt};
  ScopedEnv debug{"DEBUG", std::nullopt};
};

TEST(ProviderDebugTest, SwitchesAndLine) {
  {
    DebugEnv clean;
    EXPECT_FALSE(debugEnabled());
    ::testing::internal::CaptureStderr();
    int formatted = 0;
    Debugf("{}", Counted{&formatted});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(formatted, 0);
  }
  {
    DebugEnv clean;
    ScopedEnv debug("DEBUG", "yes");
    EXPECT_TRUE(debugEnabled());
    ::testing::internal::CaptureStderr();
    int formatted = 0;
    Debugf("  {}{} \n", "msg", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, ::testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z \[PROVIDER DEBUG\] msg
$)"));
  }
  {
    DebugEnv clean;
    ScopedEnv off("QUARN_PROVIDER_DEBUG", "0");
    ScopedEnv on("DEBUG", " TRUE ");
    EXPECT_TRUE(debugEnabled());  // a falsy one does not stop the search
  }
  {
    DebugEnv clean;
    ScopedEnv sdk("DEBUG_SDK", "no");
    EXPECT_FALSE(debugEnabled());
  }
}

TEST(ProviderDebugTest, BodyLimit) {
  struct Case {
    std::optional<std::string> process;
    env::Map map;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, -1},
      {"TRUE", {}, 16384},
      {" on ", {}, 16384},
      {"Full", {}, 0},
      {"all", {}, 0},
      {"COMPLETE", {}, 0},
      {"2048", {}, 2048},
      {" 7 ", {}, 7},
      {"0", {}, -1},
      {"-5", {}, -1},
      {"16k", {}, -1},
      {"99999999999999999999", {}, -1},
      {"2048", {{"QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "  "}}, 2048},
      {"2048", {{"QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "full"}}, 0},
      {std::nullopt, {{"QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "yes"}}, 16384},
  };
  for (const Case& c : cases) {
    ScopedEnv body("QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", c.process);
    EXPECT_EQ(DebugBodyDiagnosticLimit(c.map), c.want) << c.process.value_or("<unset>");
  }
}

TEST(DiagnosticBodyTest, TrimAndAppend) {
  EXPECT_EQ(DiagnosticBody(" 0123456789 ", 4), (platform::TruncatedText{"0123", true}));
  EXPECT_EQ(DiagnosticBody("0123456789", 0), (platform::TruncatedText{"0123456789", false}));
  EXPECT_EQ(TrimDiagnosticBody("0123456789", 10), (platform::TruncatedText{"0123456789", false}));
  EXPECT_EQ(TrimDiagnosticBody("\n0123456789", -1), (platform::TruncatedText{"0123456789", false}));

  std::string captured;
  EXPECT_TRUE(AppendDiagnosticBody(captured, "abc", 2));
  EXPECT_EQ(captured, "ab");
  EXPECT_TRUE(AppendDiagnosticBody(captured, "def", 2));
  EXPECT_EQ(captured, "ab");
  EXPECT_FALSE(AppendDiagnosticBody(captured, "   ", 2));
  EXPECT_EQ(captured, "ab");

  captured.clear();
  EXPECT_FALSE(AppendDiagnosticBody(captured, " {\"a\":1} ", 0));
  EXPECT_FALSE(AppendDiagnosticBody(captured, "{\"b\":2}", 0));
  EXPECT_EQ(captured, "{\"a\":1}\n{\"b\":2}");

  // The line break counts against the room.
  captured = "abc";
  EXPECT_TRUE(AppendDiagnosticBody(captured, "def", 5));
  EXPECT_EQ(captured, "abc\nd");
  captured = "abc";
  EXPECT_FALSE(AppendDiagnosticBody(captured, "de", 6));
  EXPECT_EQ(captured, "abc\nde");
}

platform::Result<std::string> failingRandom(size_t) { return platform::Fail("no entropy"); }

TEST(DiagnosticCallIDTest, RandomAndFallback) {
  const std::string a = NewDiagnosticCallID();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, NewDiagnosticCallID());

  const std::string first = NewDiagnosticCallIDWith(&failingRandom);
  const std::string second = NewDiagnosticCallIDWith(&failingRandom);
  EXPECT_THAT(first, ::testing::MatchesRegex("local-[0-9]+-[0-9]+"));
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(counter(second), counter(first) + 1);
}

TEST(ResponseHeadersTest, RequestIDAndRetryHints) {
  const std::vector<HeaderField> both = {{"Diredizar-Request-Id", "vendor"}, {"Request-Id", " rid "}};
  EXPECT_EQ(ResponseRequestID(both, kHeaderDiredizarRequestID), "rid");
  const std::vector<HeaderField> blank = {{"request-id", "  "}, {"X-Request-ID", "x"}, {"diredizar-request-id", "v"}};
  EXPECT_EQ(ResponseRequestID(blank, kHeaderDiredizarRequestID), "x");
  const std::vector<HeaderField> vendorOnly = {{"diredizar-request-id", " v "}};
  EXPECT_EQ(ResponseRequestID(vendorOnly, kHeaderDiredizarRequestID), "v");
  EXPECT_EQ(ResponseRequestID(vendorOnly, ""), "");
  EXPECT_EQ(ResponseRequestID({}, kHeaderDiredizarRequestID), "");

  const std::vector<HeaderField> hints = {
      {"Retry-After", " 12 "}, {"X-Should-Retry", "true"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(ResponseHeaders(hints), (jsonvalue::StringMap{{"retry-after", "12"}, {"x-should-retry", "true"}}));
  const std::vector<HeaderField> none = {{"retry-after", "  "}, {"content-type", "text/plain"}};
  EXPECT_TRUE(ResponseHeaders(none).empty());
  EXPECT_TRUE(ResponseHeaders({}).empty());
}

TEST(DiagnosticEndpointTest, DropsSecretsAndQuery) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {" https://user:secret@api.example.com/v1/messages?key=abc#frag ", "https://api.example.com/v1/messages"},
           {"http://127.0.0.1:8080/v1?beta=true", "http://127.0.0.1:8080/v1"},
           {"https://api.example.com", "https://api.example.com"},
           {"http://bad host/", ""},
           {"%zz", ""},
       }) {
    EXPECT_EQ(DiagnosticEndpoint(c.url), c.want) << c.url;
  }
}

TEST(DiagnosticExecutionAttributesTest, SourceFromPromptCacheThenMetadata) {
  auto [ctx, execution] = observability::BeginExecution(platform::Context::Background(), "s1", "sdk");
  const jsonvalue::Object attributes{{"call_id", "c1"}};

  Request request;
  request.Metadata = jsonvalue::Object{{"source", " tool_use_summary_generation "}};
  jsonvalue::Object got = DiagnosticExecutionAttributes(ctx, attributes, request);
  EXPECT_EQ(jsonvalue::StringValue(got.Get("call_id")), "c1");
  EXPECT_EQ(jsonvalue::StringValue(got.Get("query_id")), execution.ID);
  EXPECT_EQ(jsonvalue::StringValue(got.Get("query_source")), "tool_use_summary_generation");
  EXPECT_EQ(jsonvalue::StringValue(got.Get("lane")), "background");

  request.PromptCache = PromptCacheConfig{.QuerySource = " sdk "};
  got = DiagnosticExecutionAttributes(ctx, attributes, request);
  EXPECT_EQ(jsonvalue::StringValue(got.Get("query_source")), "sdk");
  EXPECT_EQ(jsonvalue::StringValue(got.Get("lane")), "main");
  EXPECT_FALSE(attributes.Has("query_id"));

  got = DiagnosticExecutionAttributes(platform::Context::Background(), attributes, request);
  EXPECT_FALSE(got.Has("query_id"));
  EXPECT_EQ(jsonvalue::StringValue(got.Get("call_id")), "c1");
}

StreamEvent event(std::string type, jsonvalue::Object raw) {
  raw.Set("type", type);
  return {std::move(type), std::move(raw)};
}

TEST(ResponseSummaryTest, SectionsAndStopReason) {
  using jsonvalue::Object;
  const std::vector<StreamEvent> thinkingOnly = {
      event("content_block_delta", Object{{"delta", Object{{"type", "thinking_delta"}}}}),
      event("content_block_delta", Object{{"delta", Object{{"type", " signature_delta "}}}}),
  };
  EXPECT_EQ(SummarizeResponse(thinkingOnly).Sections(), std::vector<std::string>{"reasoning"});

  const std::vector<StreamEvent> full = {
      event("message_start", Object{}),
      event("content_block_start", Object{{"content_block", Object{{"type", "redacted_thinking"}}}}),
      event("content_block_start", Object{{"content_block", Object{{"type", "tool_use"}}}}),
      event("message_delta", Object{{"delta", Object{{"stop_reason", " tool_use "}}}}),
      event("message_delta", Object{{"delta", Object{{"stop_reason", ""}}}}),
      event("message_delta", Object{{"delta", "not an object"}}),
  };
  ResponseSummary summary = SummarizeResponse(full);
  EXPECT_EQ(summary.Sections(), (std::vector<std::string>{"reasoning", "result"}));
  EXPECT_EQ(summary.StopReason(), "tool_use");

  ResponseSummary s;
  s.Observe("content_block_start", Object{{"content_block", Object{{"type", ""}}}});
  s.Observe("content_block_start", Object{{"content_block", 5}});
  s.Observe("ping", Object{{"delta", Object{{"type", "text_delta"}}}});
  EXPECT_TRUE(s.Sections().empty());
  s.Observe("content_block_delta", Object{{"delta", Object{{"type", "input_json_delta"}}}});
  EXPECT_EQ(s.Sections(), std::vector<std::string>{"result"});
  EXPECT_EQ(s.StopReason(), "");
}

}  // namespace
}  // namespace quarn::provider

auto fmt::formatter<quarn::provider::Counted>::format(const quarn::provider::Counted& c,
                                                       fmt::format_context& ctx) const {
  ++*c.count;
  return fmt::formatter<std::string_view>::format("", ctx);
}
