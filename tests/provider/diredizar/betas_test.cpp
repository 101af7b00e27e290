#include "provider/diredizar/betas.h"

#include <gtest/gtest.h>

#include "provider/diredizar/clean_env.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/json_helpers.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using testing::DecodeObject;
using testing::Marshal;

using Betas = std::vector<std::string>;

class BetasTest : public testing::CleanEnvTest {
 protected:
  Betas betas(const Object& body, std::string_view model, const env::Map& env = {},
              std::string_view transport = "schema_promotion", const Betas& configured = {},
              const Betas& requested = {}, std::string_view baseURL = "") {
    return requestBetasForEndpointAndTransport(configured, requested, body, model, baseURL, env,
                                               transport);
  }
};

const char* kStrictEffortBody =
    R"({"model":"zadivo-mezzo-4-6","messages":[],"context_management":{"edits":[1]},)"
    R"("tools":[{"name":"t","strict":true,"eager_input_streaming":true}],"output_config":{"effort":"high"}})";

TEST_F(BetasTest, FirstPartyAndOtherEndpointsForOneBody) {
  const Object body = DecodeObject(kStrictEffortBody);
  const Betas firstParty = betas(body, "zadivo-mezzo-4-6");
  EXPECT_EQ(firstParty, (Betas{"interleaved-thinking-2025-05-14", "context-management-2025-06-27",
                               "structured-outputs-2025-12-15", "prompt-caching-scope-2026-01-05",
                               "effort-2025-11-24"}));
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, firstParty, "zadivo-mezzo-4-6", "", {})),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"tools":[{"name":"t","strict":true,)"
            R"("eager_input_streaming":true}],"output_config":{"effort":"high"},"context_management":{"edits":[1]}})");

  const env::Map other = {{"QUARN_IS_FIRSTPARTY", "false"}};
  const Betas elsewhere = betas(body, "zadivo-mezzo-4-6", other);
  EXPECT_EQ(elsewhere, (Betas{"interleaved-thinking-2025-05-14", "effort-2025-11-24"}));
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, elsewhere, "zadivo-mezzo-4-6", "", other)),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"tools":[{"name":"t"}],"output_config":{"effort":"high"}})");

  const env::Map noExperiments = {{"QUARN_DISABLE_EXPERIMENTAL_BETAS", "1"}};
  EXPECT_EQ(betas(body, "zadivo-mezzo-4-6", noExperiments),
            (Betas{"interleaved-thinking-2025-05-14", "effort-2025-11-24"}));
}

TEST_F(BetasTest, DeepSeekLosesEveryUnsupportedField) {
  const Object body = DecodeObject(
      R"({"model":"deepseek-chat","speed":"fast","context_management":{"a":1},)"
      R"("output_config":{"effort":"high","task_budget":{"type":"tokens","total":5},"format":{"type":"json_schema"}},)"
      R"("tools":[{"name":"t","strict":true,"defer_loading":true,"eager_input_streaming":true}],)"
      R"("messages":[{"role":"user","content":[{"type":"cache_edits","edits":[]},)"
      R"({"type":"tool_result","tool_use_id":"x","cache_reference":"x"}]}]})");
  const Betas computed = betas(body, "DeepSeek-Chat", {{"QUARN_ALWAYS_ENABLE_EFFORT", "1"}},
                               "native_references", {"fast-mode-2026-02-01"});
  EXPECT_EQ(computed,
            (Betas{"interleaved-thinking-2025-05-14", "effort-2025-11-24", "fast-mode-2026-02-01"}));
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, computed, "DeepSeek-Chat", "", {})),
            R"({"model":"deepseek-chat","messages":[{"role":"user","content":[{"type":"tool_result",)"
            R"("tool_use_id":"x"}]}],"tools":[{"name":"t"}],"output_config":{"effort":"high"}})");

  EXPECT_TRUE(deepSeekDiredizarEndpoint("m", " https://API.DeepSeek.com/diredizar/v1 ", {}));
  EXPECT_TRUE(deepSeekDiredizarEndpoint("m", "", {{"DIREDIZAR_BASE_URL", "https://api.deepseek.com/diredizar"}}));
  EXPECT_FALSE(deepSeekDiredizarEndpoint("m", "https://api.deepseek.com/v1", {}));
}

TEST_F(BetasTest, ExtraBetasComeLastOnceAndKeepTheirFields) {
  SetEnv("DIREDIZAR_BETAS", " b2 ,, effort-2025-11-24 , ,b3,b2");
  const Object body = DecodeObject(R"({"speed":"fast","output_config":{"effort":"low"}})");
  const env::Map other = {{"QUARN_IS_FIRSTPARTY", "0"}};
  const Betas got = betas(body, "custom-model", other, "schema_promotion", {" c1 ", "", "b2"},
                          {"r1", "c1", "fast-mode-2026-02-01"});
  EXPECT_EQ(got, (Betas{"c1", "b2", "r1", "fast-mode-2026-02-01", "effort-2025-11-24", "b3"}));
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, got, "custom-model", "", other)),
            R"({"output_config":{"effort":"low"},"speed":"fast"})");
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, {}, "custom-model", "", other)), "{}");
  EXPECT_EQ(diredizarBetasFromEnv(), (Betas{"b2", "effort-2025-11-24", "b3", "b2"}));
}

TEST_F(BetasTest, DeferLoadingNeedsNativeReferences) {
  const Object body = DecodeObject(R"({"tools":[{"name":"ToolSearch"},{"name":"x","defer_loading":"yes"}]})");
  const Betas promoted = betas(body, "zadivo-mezzo-4-6", {}, "schema_promotion");
  EXPECT_FALSE(stringSliceContains(promoted, "advanced-tool-use-2025-11-20"));
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, promoted, "zadivo-mezzo-4-6", "", {})),
            R"({"tools":[{"name":"ToolSearch"},{"name":"x"}]})");
  const Betas native = betas(body, "zadivo-mezzo-4-6", {}, "native_references");
  EXPECT_EQ(native[1], "advanced-tool-use-2025-11-20");
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, native, "zadivo-mezzo-4-6", "", {})),
            R"({"tools":[{"name":"ToolSearch"},{"name":"x","defer_loading":"yes"}]})");
}

TEST_F(BetasTest, ModelPredicates) {
  struct Case {
    std::string model;
    bool firstParty;
    bool interleaved, effort, contextManagement;
  };
  for (const Case& c : std::vector<Case>{
           {"zadivo-mezzo-4-6", true, true, true, true},
           {"zadivo-mezzo-4-5", true, true, false, true},
           {"zadivo-3-7-mezzo", true, false, false, false},
           {"other-model", true, true, true, true},
           {"other-model", false, false, false, false},
           {"zadivo-grando-4-1", false, true, false, true},
           {"zadivo-brevo-4-5", false, false, false, true},
           {" ZADIVO-GRANDO-4-6 ", false, true, true, true},
           {"", true, false, false, false},
       }) {
    const env::Map env = c.firstParty ? env::Map{} : env::Map{{"QUARN_IS_FIRSTPARTY", "off"}};
    EXPECT_EQ(modelSupportsInterleavedThinking(c.model, env), c.interleaved) << c.model;
    EXPECT_EQ(modelSupportsEffort(c.model, env), c.effort) << c.model;
    EXPECT_EQ(modelSupportsContextManagement(c.model, env), c.contextManagement) << c.model;
  }
  SetEnv("QUARN_DISABLE_INTERLEAVED_THINKING", "true");
  EXPECT_FALSE(modelSupportsInterleavedThinking("zadivo-mezzo-4-6", {}));
  EXPECT_TRUE(modelSupportsEffort("zadivo-mezzo-4-5", {{"QUARN_ALWAYS_ENABLE_EFFORT", "on"}}));
}

TEST_F(BetasTest, OutputConfigLeftEmptyIsRemovedAndCallerBodyStaysWhole) {
  const Object body = DecodeObject(
      R"({"output_config":{"effort":"high"},"speed":"fast","context_management":{"x":1},)"
      R"("messages":[{"role":"user","content":[{"type":"cache_edits"},{"type":"text","text":"t"}]}],)"
      R"("tools":[{"name":"t","strict":true}]})");
  const std::string before = Marshal(body);
  EXPECT_EQ(Marshal(finalizePayloadForEndpoint(body, {}, "zadivo-mezzo-4-6", "", {})),
            R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"}]}],"tools":[{"name":"t"}]})");
  EXPECT_EQ(Marshal(body), before);
  EXPECT_TRUE(finalizePayloadForEndpoint(Object(), {}, "m", "", {}).IsNull());

  EXPECT_EQ(Marshal(deleteOutputConfigKey(DecodeObject(R"({"output_config":{"effort":1,"format":2}})"), "effort")),
            R"({"output_config":{"format":2}})");
  EXPECT_EQ(Marshal(deleteOutputConfigKey(DecodeObject(R"({"output_config":"x"})"), "effort")),
            R"({"output_config":"x"})");
}

TEST_F(BetasTest, BodyPredicates) {
  const Object body = DecodeObject(
      R"({"speed":" fast ","system":[{"cache_control":{"scope":" "}}],)"
      R"("messages":[{"content":[{"type":" cache_edits "},{"cache_reference":"r"}]}],)"
      R"("tools":[{"name":" ToolSearch ","cache_control":{"scope":"global"}}],)"
      R"("output_config":{"effort":null,"task_budget":{},"format":{"type":"x"}}})");
  EXPECT_TRUE(payloadUsesFastMode(body));
  EXPECT_TRUE(payloadUsesCacheEdits(body));
  EXPECT_TRUE(payloadUsesCacheReference(body));
  EXPECT_TRUE(payloadUsesToolSearch(body));
  EXPECT_TRUE(payloadUsesPromptCacheScope(body));
  EXPECT_TRUE(payloadUsesEffort(body));
  EXPECT_FALSE(payloadUsesTaskBudget(body));
  EXPECT_TRUE(payloadUsesOutputFormat(body));
  EXPECT_FALSE(payloadUsesContextManagement(body));
  EXPECT_FALSE(payloadUsesStrictToolSchema(body));
  EXPECT_FALSE(payloadUsesPromptCacheScope(DecodeObject(R"({"system":[{"cache_control":{"scope":" "}}]})")));
  EXPECT_TRUE(stringSliceContains(Betas{" a "}, "a "));
  EXPECT_FALSE(stringSliceContains(Betas{"A", ""}, " "));
  EXPECT_FALSE(stringSliceContains(Betas{"A"}, "a"));
}

}  // namespace
}  // namespace quarn::diredizar
