/*
 * Follows token usage from one provider message to the final budget error. Usage is a JSON object
 * that is merged while a call streams and then summed over the calls of a run, and the two steps
 * treat zeros, nulls and unknown keys differently. A price table turns usage into dollars, and
 * `QueryCostState` gathers tokens and cost per model. The last test builds the result message that
 * reports a spent budget from that state.
 */
#include "agent/query/loop/usage.h"

#include <gtest/gtest.h>

#include "agent/query/loop/synthetic.h"
#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Obj;

int64_t n(const jsonvalue::Object& o, std::string_view key) { return jsonvalue::IntValue(o.Get(key)); }

TEST(ProviderUsage, EmptyUsageHasThirteenKeys) {
  // Thirteen counts the top-level keys; the nested counts aren't included. Fields without a value
  // are present as null, so a reader finds the same keys in every empty usage.
  constexpr std::string_view kEmpty =
      R"({"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},)"
      R"("cache_creation_input_tokens":0,"cache_deleted_input_tokens":0,"cache_read_input_tokens":0,)"
      R"("inference_geo":null,"input_tokens":0,"iterations":null,"output_tokens":0,)"
      R"("reasoning_tokens":0,"server_tool_use":{"web_fetch_requests":0,"web_search_requests":0},)"
      R"("service_tier":"standard","speed":null,"total_tokens":0})";
  auto usage = emptyProviderUsage();
  EXPECT_EQ(usage.size(), 13u);
  EXPECT_EQ(jsonvalue::Stringify(usage), kEmpty);

  // Every empty usage starts from the same nodes: changes to one, nested
  // counts and merges included, never reach the next.
  usage.Set(kUsageInputTokens, 5);
  usage.Erase(kUsageSpeed);
  const auto merged = updateProviderUsage(
      emptyProviderUsage(), Obj(R"({"cache_creation":{"ephemeral_5m_input_tokens":3},"output_tokens":2})"));
  const auto summed = accumulateProviderUsage(emptyProviderUsage(), merged);
  EXPECT_EQ(n(merged.Get(kUsageCacheCreation).AsObject(), "ephemeral_5m_input_tokens"), 3);
  EXPECT_EQ(n(summed.Get(kUsageCacheCreation).AsObject(), "ephemeral_5m_input_tokens"), 3);
  // Compares the full text again after the edits above. A nested count written into a shared node
  // would show up here.
  EXPECT_EQ(jsonvalue::Stringify(emptyProviderUsage()), kEmpty);
}

TEST(ProviderUsage, MergeWithinCallKeepsInputCountsOfStart) {
  auto usage = updateProviderUsage(
      {}, Obj(R"({"input_tokens":1200,"cache_read_input_tokens":800,"output_tokens":1,)"
                R"("cache_creation":{"ephemeral_1h_input_tokens":7,"ephemeral_5m_input_tokens":3}})"));
  // A later event of the same call may send 0 or null for input counts it doesn't repeat. Those
  // keep the values of the start, 1200 and 800, while the output count moves from 1 to 350.
  usage = updateProviderUsage(
      usage, Obj(R"({"input_tokens":0,"cache_read_input_tokens":null,"output_tokens":350,)"
                   R"("cache_creation":{"ephemeral_5m_input_tokens":40},"provider_extra":"x"})"));
  EXPECT_EQ(n(usage, "input_tokens"), 1200);
  EXPECT_EQ(n(usage, "cache_read_input_tokens"), 800);
  EXPECT_EQ(n(usage, "output_tokens"), 350);
  // Nested counts merge key by key: the 1h count isn't in the second event and stays 7, while the
  // 5m count goes from 3 to 40.
  EXPECT_EQ(n(usage.Get("cache_creation").AsObject(), "ephemeral_1h_input_tokens"), 7);
  EXPECT_EQ(n(usage.Get("cache_creation").AsObject(), "ephemeral_5m_input_tokens"), 40);
  // Merging carries unknown keys along. Summing over calls, tested below, drops them.
  EXPECT_EQ(jsonvalue::StringValue(usage.Get("provider_extra")), "x");
}

TEST(ProviderUsage, SumOverCalls) {
  auto run = accumulateProviderUsage(
      {}, Obj(R"({"input_tokens":1000,"server_tool_use":{"web_search_requests":1},"speed":"fast",)"
                R"("provider_extra":1})"));
  run = accumulateProviderUsage(
      run, Obj(R"({"input_tokens":500,"server_tool_use":{"web_search_requests":2},"speed":null})"));
  EXPECT_EQ(n(run, "input_tokens"), 1500);
  EXPECT_EQ(n(run.Get("server_tool_use").AsObject(), "web_search_requests"), 3);
  // Neither call sent this count. It is there because the sum starts from the full set of keys.
  EXPECT_EQ(n(run.Get("server_tool_use").AsObject(), "web_fetch_requests"), 0);
  // The latest call decides the speed, even when it sends null: "fast" is replaced, and the key
  // stays present without a value.
  EXPECT_TRUE(run.Has("speed"));
  EXPECT_TRUE(run.Get("speed").IsAbsent());
  EXPECT_FALSE(run.Has("provider_extra"));
  EXPECT_EQ(webSearchRequestsFromUsage(run), 3);
  // The camel-case spelling of the same count is read as well.
  EXPECT_EQ(webSearchRequestsFromUsage(Obj(R"({"serverToolUse":{"webSearchRequests":4}})")), 4);
}

TEST(ProviderUsage, PriceTable) {
  struct Case {
    const char* Model;
    const char* Speed;
    double Input;
    double Output;
  };
  // Prices are dollars per million tokens. Names match in spite of case, spaces, a date suffix or
  // "[1m]". A more specific version wins over the family: "grando" costs 5 and 25, but "Grando-4"
  // costs 15 and 75. The last row is a name outside the table, which gets 5 and 25.
  const Case cases[] = {
      {"zadivo-grando-4-6[1m]", "FAST", 30, 150},
      {"zadivo-grando-4-6", "standard", 5, 25},
      {"zadivo-grando-4-1-20250805", "", 15, 75},
      {" Grando-4 ", "", 15, 75},
      {"zadivo-brevo-4-5", "", 1, 5},
      {"zadivo-3-5-brevo-latest", "", 0.8, 4},
      {"zadivo-mezzo-4-5", "", 3, 15},
      {"brevo", "", 1, 5},
      {"grando", "", 5, 25},
      {"gpt-4o", "", 5, 25},
  };
  for (const auto& c : cases) {
    // The speed is read from the usage and not from the model name, so one model can have two
    // prices: 30 for fast input against 5 for standard.
    jsonvalue::Object usage{{"speed", c.Speed}};
    const ModelCost cost = modelCostForUsage(c.Model, usage);
    EXPECT_EQ(cost.Input, c.Input) << c.Model;
    EXPECT_EQ(cost.Output, c.Output) << c.Model;
    EXPECT_EQ(cost.WebSearch, 0.01) << c.Model;
  }
  EXPECT_EQ(normalizedCostModelName("  Zadivo-Grando-4-6 [1m] "), "zadivo-grando-4-6");
}

TEST(ProviderUsage, CostOfOneCall) {
  // One million tokens each way cost 3 + 15 = 18. The two searches in the next check add 2 * 0.01,
  // charged per request.
  EXPECT_DOUBLE_EQ(
      calculateUSDCost("zadivo-mezzo-4-5", Obj(R"({"input_tokens":1000000,"output_tokens":1000000})")),
      18.0);
  EXPECT_DOUBLE_EQ(calculateUSDCost("zadivo-mezzo-4-5",
                                    Obj(R"({"input_tokens":1000000,"output_tokens":1000000,)"
                                          R"("server_tool_use":{"web_search_requests":2}})")),
                   18.02);
}

TEST(QueryCostState, RecordsPerModelWithLatestWindow) {
  QueryCostState cost;
  // A blank model name and an empty usage are both ignored. No record is created, so `ModelUsage`
  // stays null.
  cost.observe("  ", Obj(R"({"input_tokens":10})"), 0, 0);
  cost.observe("m", {}, 0, 0);
  EXPECT_TRUE(cost.ModelUsage.IsNull());
  EXPECT_EQ(cost.TotalCostUSD, 0);

  cost.observe(" zadivo-mezzo-4-5 ", Obj(R"({"input_tokens":1000000,"cache_read_input_tokens":5})"),
               150000, 8000);
  // The trimmed name leads to the same record, so tokens add up. The window and the output limit
  // are replaced instead: 0 and -1 aren't usable, so the record ends with the defaults 200000 and
  // 32000, not the 150000 and 8000 of the first call.
  cost.observe("zadivo-mezzo-4-5", Obj(R"({"output_tokens":1000000})"), 0, -1);
  const auto usage = cost.usage();
  const auto record = usage.Get("zadivo-mezzo-4-5").AsObject();
  EXPECT_EQ(n(record, "inputTokens"), 1000000);
  EXPECT_EQ(n(record, "outputTokens"), 1000000);
  EXPECT_EQ(n(record, "cacheReadInputTokens"), 5);
  EXPECT_EQ(n(record, "contextWindow"), 200000);
  EXPECT_EQ(n(record, "maxOutputTokens"), 32000);
  // 3 for the input, 15 for the output and 0.0000015 for five cache reads at 0.3 per million. The
  // tolerance is far below that last part, so losing it would fail the check.
  EXPECT_NEAR(jsonvalue::FloatValue(record.Get("costUSD")), 18.0000015, 1e-9);
  EXPECT_NEAR(cost.TotalCostUSD, 18.0000015, 1e-9);
}

TEST(QueryCostState, BudgetResult) {
  QueryCostState cost;
  cost.observe("zadivo-mezzo-4-5", Obj(R"({"input_tokens":1000000})"), 0, 0);
  protocol::PermissionDenial denial{"Bash", "toolu_1", jsonvalue::Object{{"command", "rm"}}};
  // The state has spent 3 dollars, yet a budget of 5 gives the same kind of message. The function
  // doesn't compare the two; that decision belongs to the caller. The three values also cover the
  // number format, which drops trailing zeros.
  for (double budget : {1.5, 5.0, 2.25}) {
    const auto message = maxBudgetReachedResult(" sess ", "m", 3, "partial", jsonvalue::Value("end_turn"),
                                                budget, Obj(R"({"input_tokens":1000000})"), cost,
                                                {denial});
    EXPECT_EQ(message.Type, "result");
    EXPECT_EQ(message.Subtype, "error_max_budget_usd");
    EXPECT_EQ(message.SessionID, "sess");
    // `rfind` with position 0 tests for a prefix. Sixteen more characters follow it.
    EXPECT_EQ(message.UUID.rfind("query-max-budget-", 0), 0u);
    EXPECT_EQ(message.UUID.size(), std::string("query-max-budget-").size() + 16);
    const std::string want = budget == 1.5   ? "Reached maximum budget ($1.5)"
                             : budget == 5.0 ? "Reached maximum budget ($5)"
                                             : "Reached maximum budget ($2.25)";
    EXPECT_EQ(jsonvalue::StringValue(message.Raw.Get("errors").At(0)), want);
    EXPECT_EQ(n(message.Raw, "num_turns"), 3);
    // The total comes from the cost state, priced for the model recorded there. The usage and the
    // name "m" passed in don't affect it.
    EXPECT_DOUBLE_EQ(jsonvalue::FloatValue(message.Raw.Get("total_cost_usd")), 3.0);
    EXPECT_EQ(jsonvalue::StringValue(message.Raw.Get("permission_denials").At(0).Get("tool_use_id")),
              "toolu_1");
    ASSERT_NE(message.Result(), nullptr);
    EXPECT_TRUE(message.Result()->IsError);
  }
  // With no denials the key is left out instead of holding an empty list.
  const auto none = maxBudgetReachedResult("s", "m", 1, "", {}, 1, {}, cost, {});
  EXPECT_FALSE(none.Raw.Has("permission_denials"));
}

}  // namespace
}  // namespace quarn::loop
