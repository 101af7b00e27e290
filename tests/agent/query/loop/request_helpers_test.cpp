/*
 * Checks the small helpers around a request: the policy for each query source, environment
 * lookups, number formatting, context management payloads, list normalising and the token budget
 * message. They hold no state between calls, so each test feeds in values and compares the result.
 * Common to many of them is that surrounding blanks are trimmed and a blank value counts as
 * missing, though not in all: a blank entry in the session map still hides the process variable.
 */
#include "agent/query/loop/request_helpers.h"

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using quarn::testing::Parse;

TEST(QuerySourcePolicy, Table) {
  struct Case {
    std::string source;
    QuerySourcePolicy want;  // overload, blocking, skipWrite, budget, cleanupExempt
  };
  // Sources are trimmed, and some flags follow a prefix while others need an exact name. Both
  // agent:custom and agent:customX have the budget flag, but only the first has the overload flag.
  // The same holds for repl_main_thread, where outputStyle:Learning keeps the overload flag and
  // the suffix other loses it.
  std::vector<Case> cases = {
      {"", {true, false, false, false, true}},
      {"sdk", {true, false, false, false, true}},
      {" compact ", {true, true, true, false, true}},
      {"repl_main_thread", {true, false, false, true, true}},
      {"repl_main_thread:outputStyle:Learning", {true, false, false, true, true}},
      {"repl_main_thread:other", {false, false, false, true, true}},
      {"agent:custom", {true, false, false, true, true}},
      {"agent:customX", {false, false, false, true, true}},
      {"agent:explore", {false, false, false, true, false}},
      {"session_memory", {false, true, false, false, true}},
      {"extract_memories", {false, false, false, false, true}},
      {"auto_dream", {false, false, false, false, true}},
      {"side_question", {true, false, true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(querySourcePolicyFor(c.source), c.want) << c.source;
}

TEST(EnvHelpers, SessionMapThenProcess) {
  // The same name is set in the process and as blanks in the map. The map wins even so and gives
  // an empty string; the process value shows only when the map lacks the name.
  testing::ScopedEnv process("QRN_TEST_HELPER_VALUE", " from-process ");
  env::Map env = {{"QRN_TEST_HELPER_VALUE", "  "}, {"QRN_TEST_OTHER", " other "}};
  EXPECT_EQ(EnvValueExists(env, "QRN_TEST_HELPER_VALUE"), std::optional<std::string>(""));
  EXPECT_EQ(EnvValueExists({}, "QRN_TEST_HELPER_VALUE"), std::optional<std::string>("from-process"));
  // A name found in neither place gives no value, which callers can tell from an empty one.
  EXPECT_EQ(EnvValueExists({}, "QRN_TEST_HELPER_MISSING"), std::nullopt);
  // Unlike the lookup above, this one passes over blank values and goes on to the next name.
  EXPECT_EQ(FirstEnvValue(env, {"QRN_TEST_HELPER_VALUE", "QRN_TEST_OTHER"}), "other");

  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // On unless switched off: unset, blank and "yes" all leave it enabled. The words that disable it
  // are matched without regard to case or surrounding blanks.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {"yes", true}, {"OFF", false},
                                          {"0", false}, {" False ", false}}) {
    env::Map m;
    // A missing value leaves the key out of the map, which is a different case from a blank one.
    if (c.value) m["QUARN_IS_FIRSTPARTY"] = *c.value;
    EXPECT_EQ(FirstPartyProviderEnabled(m), c.want) << c.value.value_or("<unset>");
  }
}

TEST(FormatInt, Groups) {
  struct Case {
    int64_t v;
    std::string want;
  };
  // The sign is not a digit, so -999 gets no comma. INT64_MIN is in the table because its positive
  // counterpart does not fit into int64_t, so plain negation would overflow.
  for (const auto& c : std::vector<Case>{{0, "0"}, {999, "999"}, {-999, "-999"}, {1000, "1,000"},
                                          {-1000, "-1,000"}, {1000000, "1,000,000"},
                                          {-1000000, "-1,000,000"}, {123456789, "123,456,789"},
                                          {INT64_MIN, "-9,223,372,036,854,775,808"}})
    EXPECT_EQ(FormatInt(c.v), c.want);
}

TEST(ContextManagementPayloads, BuildAndMerge) {
  EXPECT_EQ(ContextManagementPayload(std::nullopt), std::nullopt);
  // A configuration without edits gives no payload at all, not one with an empty list.
  EXPECT_EQ(ContextManagementPayload(protocol::ContextManagementConfig{}), std::nullopt);

  protocol::ContextManagementConfig config;
  // Only the type is set here, and only the type is written; the second edit shows the keys that
  // appear once their fields are set.
  config.Edits.push_back({.Type = "clear_tool_uses_20250919"});
  protocol::ContextEditStrategy full{.Type = "clear_x"};
  full.Trigger = protocol::ContextManagementRule{"input_tokens", 180000};
  full.Keep = Parse(R"({"type":"tool_uses","value":3})");
  full.ExcludeTools = {"Edit"};
  full.ClearAtLeast = protocol::ContextManagementRule{"input_tokens", 40000};
  config.Edits.push_back(full);
  auto payload = ContextManagementPayload(config);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Json(*payload),
            R"({"edits":[{"type":"clear_tool_uses_20250919"},{"clear_at_least":{"type":"input_tokens","value":40000},)"
            R"("exclude_tools":["Edit"],"keep":{"type":"tool_uses","value":3},"trigger":{"type":"input_tokens","value":180000},"type":"clear_x"}]})");

  auto thinking = quarn::testing::Obj(R"({"edits":[{"type":"clear_thinking_20251015","keep":"all"}]})");
  // Edits are joined in argument order and the missing payload is skipped: one thinking edit and
  // two configured ones make three.
  auto merged = mergeContextManagementPayloads({thinking, std::nullopt, payload});
  ASSERT_TRUE(merged);
  auto edits = jsonvalue::SliceValue(merged->Get("edits"));
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(jsonvalue::StringValueLenient(edits.At(0).Get("type")), "clear_thinking_20251015");
  EXPECT_EQ(jsonvalue::StringValueLenient(edits.At(2).Get("type")), "clear_x");
  // Edits that are not a list add nothing, and with nothing to join the result is no payload.
  EXPECT_EQ(mergeContextManagementPayloads({std::nullopt, quarn::testing::Obj(R"({"edits":"x"})")}),
            std::nullopt);
}

TEST(NormalizeAnySlice, ListsOnly) {
  auto [list, ok] = NormalizeAnySlice(Parse(R"([1,"a",{"b":2}])"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(Json(jsonvalue::Value(list)), R"([1,"a",{"b":2}])");
  // A list built from strings is accepted just as a parsed one is.
  auto [typed, typedOk] = NormalizeAnySlice(jsonvalue::Value::StringListOf({"x"}));
  EXPECT_TRUE(typedOk);
  EXPECT_EQ(typed.size(), 1u);
  // An object, a string and null are refused with false and an empty list; a single value is not
  // wrapped into a list.
  for (auto v : {Parse(R"({"a":1})"), Parse(R"("text")"), jsonvalue::Value()}) {
    auto [empty, bad] = NormalizeAnySlice(v);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(empty.empty());
  }
}

// The message is marked as meta and carries the user role. A blank session id leaves out its key.
TEST(BuildTokenBudgetContinuationPayload, SessionIDOnlyWhenSet) {
  EXPECT_EQ(Json(BuildTokenBudgetContinuationPayload("s1", "go on")),
            R"({"is_meta":true,"message":{"content":"go on","role":"user"},"session_id":"s1","type":"user"})");
  EXPECT_FALSE(BuildTokenBudgetContinuationPayload("  ", "go on").Has("session_id"));
}

}  // namespace
}  // namespace quarn::loop
