#include "provider/diredizar/internal.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "provider/diredizar/clean_env.h"
#include "provider/diredizar/json_helpers.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::DecodeObject;
using provider::PromptCacheConfig;
using std::chrono::minutes;
using std::chrono::steady_clock;

// A payload of |n| user messages with the marker on the last, and one tool.
Object payload(int n, std::string_view tool = "t") {
  std::string messages;
  for (int i = 0; i < n; ++i) {
    if (i > 0) messages += ",";
    messages += R"({"role":"user","content":[{"type":"text","text":"m)" + std::to_string(i) + "\"" +
                (i == n - 1 ? R"(,"cache_control":{"type":"ephemeral"})" : "") + "}]}";
  }
  return DecodeObject(R"({"model":" zadivo-mezzo-4-6 ","system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],)"
                R"("tools":[{"name":")" + std::string(tool) + R"("},{"name":"d","defer_loading":true}],"messages":[)" +
                messages + "]}");
}

PromptCacheUsage reads(int64_t cacheRead) { return PromptCacheUsage{.InputTokens = 10, .CacheReadInputTokens = cacheRead}; }

class PromptCacheTrackerTest : public testing::CleanEnvTest {
 protected:
  Object observe(const Object& body, const std::optional<PromptCacheConfig>& settings = std::nullopt,
                 std::vector<std::string> betas = {"b", " a ", "b", ""}) {
    return tracker_.observe(body, settings, betas, false);
  }
  Object respond(int64_t cacheRead, const std::optional<PromptCacheConfig>& settings = std::nullopt) {
    return tracker_.observeResponse(reads(cacheRead), settings);
  }

  steady_clock::time_point now_{};
  PromptCacheTracker tracker_{[this] { return now_; }};
};

TEST_F(PromptCacheTrackerTest, RequestSideAcrossCalls) {
  Object first = observe(payload(2));
  EXPECT_EQ(jsonvalue::Stringify(first.Get("call")), "1");
  EXPECT_EQ(first.Get("model").AsString(), "zadivo-mezzo-4-6");
  EXPECT_EQ(jsonvalue::Stringify(first.Get("betas")), R"(["a","b"])");
  EXPECT_EQ(jsonvalue::Stringify(first.Get("tools_count")), "1");
  EXPECT_EQ(jsonvalue::Stringify(first.Get("deferred_tools_ignored")), "1");
  EXPECT_TRUE(first.Get("prefix_preserved").AsBool());
  EXPECT_FALSE(first.Has("prefix_changed"));
  EXPECT_FALSE(first.Has("time_since_previous_request_ms"));
  EXPECT_FALSE(first.Has("query_source"));
  EXPECT_EQ(first.Get("request_prefix_hash").AsString().size(), 16u);
  EXPECT_EQ(jsonvalue::Stringify(first.Get("cache_control_summary")),
            R"({"messages":{"count":1,"global_count":0,"types":{"ephemeral":1}},)"
            R"("system":{"count":1,"global_count":0,"types":{"ephemeral":1}},"tools":{"count":0,"global_count":0}})");
  EXPECT_EQ(jsonvalue::Stringify(first.Get("message_cache_marker_index")), "1");
  EXPECT_EQ(first.Get("message_cache_marker_role").AsString(), "user");

  // One more message, the marker moved onto it: same prefix.
  now_ += minutes(10);
  Object second = observe(payload(3));
  EXPECT_EQ(jsonvalue::Stringify(second.Get("call")), "2");
  EXPECT_FALSE(second.Get("prefix_changed").AsBool());
  EXPECT_TRUE(second.Get("prefix_preserved").AsBool());
  EXPECT_EQ(second.Get("request_prefix_hash"), first.Get("request_prefix_hash"));
  EXPECT_EQ(jsonvalue::Stringify(second.Get("time_since_previous_request_ms")), "600000");
  EXPECT_TRUE(second.Get("previous_request_over_5m").AsBool());
  EXPECT_FALSE(second.Get("previous_request_over_1h").AsBool());

  // A changed tool list and a shorter history: both reasons, then a break.
  respond(50000);
  Object third = observe(payload(1, "other"));
  EXPECT_TRUE(third.Get("prefix_changed").AsBool());
  EXPECT_FALSE(third.Get("prefix_preserved").AsBool());
  Object response = respond(10000);
  EXPECT_TRUE(response.Get("cache_break_detected").AsBool());
  EXPECT_EQ(jsonvalue::Stringify(response.Get("break_reasons")), R"(["request_prefix_changed","messages_prefix"])");
}

TEST_F(PromptCacheTrackerTest, BreakTestAndIntervalReasons) {
  struct Case {
    std::string name;
    int64_t previous, read;
    std::optional<steady_clock::duration> gap;  // none: no requests at all
    bool broken;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"drop of 2000 at the 95% floor", 40000, 38000, minutes(1), false, ""},
      {"below the floor", 40000, 37000, minutes(1), true, "provider_cache_policy"},
      {"drop below 2000", 1500, 0, minutes(1), false, ""},
      {"ten minutes", 40000, 0, minutes(10), true, "possible_5m_ttl_expiry"},
      {"two hours", 40000, 0, minutes(120), true, "possible_1h_ttl_expiry"},
      {"no interval known", 40000, 0, std::nullopt, true, "provider_cache_policy_or_ttl"},
  };
  for (const Case& c : cases) {
    PromptCacheTracker t([this] { return now_; });
    // The first request sets the baseline; the second extends it after the
    // gap, so no request-side reason is stored.
    if (c.gap) t.observe(payload(1), std::nullopt, {}, false);
    t.observeResponse(reads(c.previous), std::nullopt);
    if (c.gap) {
      now_ += *c.gap;
      t.observe(payload(2), std::nullopt, {}, false);
    }
    Object o = t.observeResponse(reads(c.read), std::nullopt);
    EXPECT_EQ(o.Get("cache_break_detected").AsBool(), c.broken) << c.name;
    EXPECT_EQ(jsonvalue::Stringify(o.Get("previous_cache_read_input_tokens")), std::to_string(c.previous)) << c.name;
    EXPECT_EQ(jsonvalue::Stringify(o.Get("break_reasons")), c.broken ? "[\"" + c.reason + "\"]" : "null")
        << c.name;
  }
}

TEST_F(PromptCacheTrackerTest, ResponseObservationKeys) {
  Object first = tracker_.observeResponse(
      PromptCacheUsage{.InputTokens = 100, .CacheReadInputTokens = 300, .CacheCreationInputTokens = 200,
                       .OutputTokens = 7},
      std::nullopt);
  EXPECT_EQ(jsonvalue::Stringify(first),
            R"({"cache_accounted_input_tokens":500,"cache_accounted_ratio":0.8333,"cache_creation_input_tokens":200,)"
            R"("cache_creation_ratio":0.3333,"cache_deleted_input_tokens":0,"cache_read_input_tokens":300,)"
            R"("cache_read_ratio":0.5,"input_tokens":100,"output_tokens":7,"total_input_tokens":600})");
  Object second = tracker_.observeResponse(PromptCacheUsage{}, std::nullopt);
  EXPECT_EQ(jsonvalue::Stringify(second),
            R"({"cache_accounted_input_tokens":0,"cache_accounted_ratio":0,"cache_break_detected":false,)"
            R"("cache_break_drop_threshold_ratio":0.05,"cache_break_min_drop_tokens":2000,"cache_creation_input_tokens":0,)"
            R"("cache_creation_ratio":0,"cache_deleted_input_tokens":0,"cache_read_delta_tokens":-300,)"
            R"("cache_read_drop_ratio":1,"cache_read_drop_tokens":300,"cache_read_input_tokens":0,"cache_read_ratio":0,)"
            R"("input_tokens":0,"previous_cache_read_input_tokens":300,"total_input_tokens":0})");
}

TEST_F(PromptCacheTrackerTest, CacheEditsSuppressOneBreakAndCompactionResetsTheBaseline) {
  respond(50000);
  Object edits = observe(DecodeObject(R"({"messages":[{"role":"user","content":[{"type":" cache_edits "}]}]})"));
  EXPECT_TRUE(edits.Get("cache_edits_sent").AsBool());
  EXPECT_TRUE(edits.Get("cache_deletion_pending").AsBool());
  Object suppressed = respond(10000);
  EXPECT_FALSE(suppressed.Get("cache_break_detected").AsBool());
  EXPECT_TRUE(suppressed.Get("cache_deletion_applied").AsBool());
  EXPECT_TRUE(suppressed.Get("cache_deletion_pending").AsBool());
  Object judged = respond(1000);
  EXPECT_TRUE(judged.Get("cache_break_detected").AsBool());
  EXPECT_FALSE(judged.Has("cache_deletion_applied"));

  Object deleted = tracker_.observeResponse(PromptCacheUsage{.CacheDeletedInputTokens = 5}, std::nullopt);
  EXPECT_TRUE(deleted.Get("cache_deletion_applied").AsBool());
  EXPECT_FALSE(deleted.Has("cache_deletion_pending"));

  tracker_.resetReadBaselineForConfig(PromptCacheConfig{.PostCompaction = true});
  Object afterCompaction = respond(0);
  EXPECT_FALSE(afterCompaction.Has("previous_cache_read_input_tokens"));
  EXPECT_FALSE(afterCompaction.Has("cache_break_detected"));
}

TEST_F(PromptCacheTrackerTest, TrackingKeys) {
  struct Case {
    std::optional<PromptCacheConfig> settings;
    PromptCacheTrackingSource want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {"default", true}},
           {PromptCacheConfig{.QuerySource = "  "}, {"default", true}},
           {PromptCacheConfig{.QuerySource = "compact"}, {"repl_main_thread", true}},
           {PromptCacheConfig{.QuerySource = "repl_main_thread:x"}, {"repl_main_thread:x", true}},
           {PromptCacheConfig{.QuerySource = "sdk"}, {"sdk", true}},
           {PromptCacheConfig{.AgentID = " a1 ", .QuerySource = "agent:custom"}, {"a1", true}},
           {PromptCacheConfig{.QuerySource = "agent:custom:x"}, {"agent:custom:x", true}},
           {PromptCacheConfig{.AgentID = "a1", .QuerySource = "agent:builtin"}, {"agent:builtin", false}},
           {PromptCacheConfig{.Key = " k ", .QuerySource = "side_question"}, {"side_question:k", true}},
           {PromptCacheConfig{.QuerySource = "side_question"}, {"side_question", false}},
       }) {
    EXPECT_EQ(promptCacheTrackingSource(c.settings), c.want) << c.want.Key;
  }

  const PromptCacheConfig side{.QuerySource = "side_question"};
  for (int i = 0; i < 2; ++i) {
    Object o = observe(payload(1), side);
    EXPECT_EQ(jsonvalue::Stringify(o.Get("call")), "1");
    EXPECT_FALSE(o.Get("query_source_tracked").AsBool());
    EXPECT_FALSE(o.Has("prefix_changed"));
  }
  Object agent = observe(payload(1), PromptCacheConfig{.AgentID = "a1", .QuerySource = "agent:custom"});
  EXPECT_EQ(agent.Get("query_source_tracking_key").AsString(), "a1");
  EXPECT_FALSE(agent.Has("query_source_tracked"));

  observe(payload(1), PromptCacheConfig{.QuerySource = "repl_main_thread"});
  Object compact = observe(payload(1), PromptCacheConfig{.QuerySource = "compact"});
  EXPECT_EQ(jsonvalue::Stringify(compact.Get("call")), "2");
  EXPECT_EQ(compact.Get("query_source_tracking_key").AsString(), "repl_main_thread");
}

TEST_F(PromptCacheTrackerTest, ExpectedMarkerIndex) {
  // Four messages, the marker on message 2.
  const Object body = DecodeObject(R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":[]},)"
                R"({"role":"user","content":[{"type":"text","cache_control":{"type":"ephemeral"}}]},{"role":"user","content":"d"}]})");
  Object o = observe(body, PromptCacheConfig{.SkipWrite = true, .QuerySource = "sdk"});
  EXPECT_EQ(jsonvalue::Stringify(o.Get("message_cache_expected_marker_index")), "2");
  EXPECT_TRUE(o.Get("cache_marker_on_expected_message").AsBool());
  EXPECT_FALSE(o.Get("cache_marker_on_last_message").AsBool());
  EXPECT_TRUE(o.Get("skip_write").AsBool());

  Object empty = observe(Object::New());
  EXPECT_EQ(jsonvalue::Stringify(empty.Get("message_cache_expected_marker_index")), "-1");
  EXPECT_EQ(jsonvalue::Stringify(empty.Get("message_cache_marker_index")), "-1");
  EXPECT_TRUE(empty.Get("cache_marker_on_expected_message").AsBool());
  EXPECT_TRUE(empty.Get("cache_marker_on_last_message").AsBool());
}

TEST_F(PromptCacheTrackerTest, SegmentsWhenSwitchedOn) {
  Object body = DecodeObject(R"({"system":" sys ","tools":[{"name":" t ","cache_control":{"type":"ephemeral"}},3],)"
                       R"("messages":[{"role":"user","content":" hi "},{"role":"user","content":[{"type":"text","text":"x"}]},{"role":"user"}]})");
  Object o = tracker_.observe(body, std::nullopt, {}, true);
  const Value& segments = o.Get("cache_segments");
  EXPECT_EQ(jsonvalue::Stringify(segments.Get("system")),
            R"([{"hash":")" + stablePromptCacheHash("sys") + R"(","index":0,"size_bytes":5,"text_bytes":3}])");
  const Value& tool = segments.Get("tools").At(0);
  EXPECT_TRUE(tool.Get("cacheable").AsBool());
  EXPECT_EQ(tool.Get("name").AsString(), "t");
  EXPECT_EQ(tool.Get("hash").AsString(), stablePromptCacheHash(DecodeObject(R"({"name":" t "})")));
  EXPECT_EQ(segments.Get("tools").size(), 1u);
  const Value& messages = segments.Get("messages");
  EXPECT_EQ(jsonvalue::Stringify(messages.At(0).Get("content")),
            R"([{"hash":")" + stablePromptCacheHash(" hi ") + R"(","index":0,"size_bytes":6,"text_bytes":2}])");
  EXPECT_EQ(jsonvalue::Stringify(messages.At(1).Get("content").At(0).Get("text_bytes")), "1");
  EXPECT_TRUE(messages.At(2).Has("content"));
  EXPECT_TRUE(messages.At(2).Get("content").IsAbsent());
  EXPECT_FALSE(observe(body).Has("cache_segments"));
}

TEST_F(PromptCacheTrackerTest, DebugSwitch) {
  EXPECT_FALSE(promptCacheDebugEnabled({}));
  EXPECT_TRUE(promptCacheDebugEnabled({{"QUARN_AGENT_SDK_DIAGNOSTICS", "JSONL"}}));
  EXPECT_FALSE(promptCacheDebugEnabled({{"QUARN_AGENT_SDK_DEBUG", "jsonl"}}));
  // The first non-blank variable decides.
  EXPECT_FALSE(promptCacheDebugEnabled({{"QUARN_AGENT_SDK_TRACE", "0"}, {"QUARN_AGENT_SDK_DEBUG", "1"}}));
  SetEnv("QUARN_AGENT_SDK_TRACE", "yes");
  EXPECT_TRUE(promptCacheDebugEnabled({{"QUARN_AGENT_SDK_TRACE", " "}}));
}

TEST(PromptCacheUsageTest, DeltaAndMaximumRules) {
  PromptCacheUsage usage;
  usage.ObserveEvent(DecodeObject(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5000}}})"));
  usage.ObserveEvent(DecodeObject(R"({"type":" message_delta ","usage":{"output_tokens":300,"input_tokens":0}})"));
  EXPECT_EQ(usage, (PromptCacheUsage{.InputTokens = 10, .CacheReadInputTokens = 5000, .OutputTokens = 300}));
  usage.ObserveEvent(DecodeObject(R"({"type":"message_delta","usage":{"output_tokens":120}})"));
  EXPECT_EQ(usage.OutputTokens, 120);
  usage.ObserveEvent(DecodeObject(R"({"type":"other","usage":{"output_tokens":100,"cache_creation_input_tokens":99999999999999999999,)"
                            R"("cache_deleted_input_tokens":1.5,"input_tokens":"12"}})"));
  EXPECT_EQ(usage.OutputTokens, 120);
  EXPECT_EQ(usage.CacheCreationInputTokens, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(usage.CacheDeletedInputTokens, 0);  // not a plain decimal integer
  EXPECT_EQ(usage.InputTokens, 10);
  Object native;
  native.Set("usage", Object{{"cache_deleted_input_tokens", 7.9}});
  usage.ObserveEvent(native);
  EXPECT_EQ(usage.CacheDeletedInputTokens, 7);
}

TEST(PromptCacheHashTest, StableEncodingAndStripping) {
  EXPECT_EQ(stablePromptCacheHash(DecodeObject(R"({"b":[1,2.5],"a":"<x&\u2028"})")), "407dca6787656e44");
  EXPECT_EQ(stablePromptCacheHash(Value("s")), "0f4657778ae14ff7");
  EXPECT_EQ(stablePromptCacheHash(Value(std::nan(""))), "");
  EXPECT_EQ(jsonvalue::Stringify(stripCacheControl(Value(DecodeObject(
                R"({"cache_control":1,"a":[{"cache_control":{},"b":{"cache_control":2,"c":3}}],"s":"cache_control"})")))),
            R"({"a":[{"b":{"c":3}}],"s":"cache_control"})");
}

TEST(PromptCacheHashTest, TreesAsDeepAsTheReaderAllows) {
  // An object and a list per step: as deep as a decoded tree can be.
  Value deep = Value::Int64(0);
  for (int i = 0; i < jsonvalue::kMaxDepth / 2; ++i) {
    deep = Object{{"cache_control", 1}, {"c", jsonvalue::List{deep}}};
  }
  const Value stripped = stripCacheControl(deep);
  EXPECT_EQ(stablePromptCacheHash(stripped).size(), 16u);
  const std::string text = jsonvalue::Stringify(stripped);
  EXPECT_EQ(text.find("cache_control"), std::string::npos);
  EXPECT_EQ(text.size(), jsonvalue::kMaxDepth / 2 * std::string(R"({"c":[]})").size() + 1);
}

TEST_F(PromptCacheTrackerTest, DecisionShape) {
  const Object body = DecodeObject(R"({"system":[{"type":"text","cache_control":{"type":"ephemeral","scope":"global"}}],)"
                             R"("output_config":{"effort":"high"}})");
  provider::Request request{.Model = "zadivo-mezzo-4-6"};
  request.PromptCache = PromptCacheConfig{.Disabled = true, .UseCachedMicrocompact = true,
                                          .QuerySource = " repl_main_thread ", .TTL = " 60m "};
  Object o = promptCacheDecisionShape(body, std::vector<std::string>{"prompt-caching-scope-2026-01-05"},
                                      "https://proxy.example", {{"QUARN_IS_FIRSTPARTY", "0"}}, request);
  EXPECT_EQ(jsonvalue::Stringify(o),
            R"({"allow_experimental_fields":false,"allow_global_scope":false,"base_url_first_party":false,)"
            R"("cache_control_summary":{"messages":{"count":0,"global_count":0},"system":{"count":1,"global_count":1,)"
            R"("scopes":{"global":1},"types":{"ephemeral":1}},"tools":{"count":0,"global_count":0}},)"
            R"("disabled_reason":"request_disabled","enabled":false,"experimental_betas_enabled":true,)"
            R"("global_cache_strategy":"system_prompt","global_system_scope_sent":true,)"
            R"("model_supports_context_management":true,"model_supports_effort":true,)"
            R"("model_supports_interleaved_thinking":true,"payload_uses_context_management":false,)"
            R"("payload_uses_effort":true,"payload_uses_prompt_cache_scope":true,"post_compaction":false,)"
            R"("prompt_caching_scope_beta_sent":true,"query_source":"repl_main_thread","skip_write":false,)"
            R"("ttl":"60m","use_cached_microcompact":true})");
  request.PromptCache.reset();
  Object bare = promptCacheDecisionShape(Object::New(), {}, " ", {}, request);
  EXPECT_FALSE(bare.Has("base_url_first_party"));
  EXPECT_FALSE(bare.Has("skip_write"));
  EXPECT_TRUE(bare.Get("enabled").AsBool());
  EXPECT_EQ(bare.Get("global_cache_strategy").AsString(), "none");
}

}  // namespace
}  // namespace quarn::diredizar
