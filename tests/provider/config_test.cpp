#include "provider/config.h"

#include <gtest/gtest.h>

namespace quarn::provider {
namespace {

Config fullConfig() {
  Config c;
  c.Betas = {"beta-a"};
  c.Effort = "high";
  c.FallbackModel = "zadivo-brevo-4-5";
  c.JSONSchema = jsonvalue::Object{{"type", "object"}};
  c.MaxBudgetUSD = 2.5;
  c.Model = "zadivo-mezzo-4-6";
  c.OutputFormat = OutputFormat{jsonvalue::Object{{"type", "object"}}, "json_schema"};
  c.PlanModel = "plan";
  c.TaskBudget = TaskBudget{1000, 400};
  c.Thinking = ThinkingConfig{2048, "summarized", "enabled"};
  return c;
}

TEST(ConfigTest, CloneIsIndependentOfItsSource) {
  const Config source = fullConfig();
  Config copy = source.Clone();
  EXPECT_TRUE(copy == source);

  copy.Betas.push_back("beta-b");
  copy.JSONSchema.Set("type", "string");
  copy.OutputFormat->Schema.Set("extra", true);
  copy.TaskBudget->Remaining = 1;
  copy.Thinking->BudgetTokens = 1;

  EXPECT_EQ(source.Betas, std::vector<std::string>{"beta-a"});
  EXPECT_EQ(jsonvalue::StringValue(source.JSONSchema.Get("type")), "object");
  EXPECT_FALSE(source.OutputFormat->Schema.Has("extra"));
  EXPECT_EQ(source.TaskBudget->Remaining, 400);
  EXPECT_EQ(source.Thinking->BudgetTokens, 2048);
}

TEST(ConfigTest, EffectiveModelAndSelection) {
  struct Case {
    std::string model, fallback, want;
  };
  for (const Case& c : std::vector<Case>{{" m ", "f", "m"}, {"  ", " f ", "f"}, {" ", " ", ""}}) {
    Config cfg;
    cfg.Model = c.model;
    cfg.FallbackModel = c.fallback;
    EXPECT_EQ(cfg.EffectiveModel(), c.want) << c.model << "|" << c.fallback;
  }

  Config cfg = fullConfig();
  Config same = cfg.ApplyModelOverride("  ");
  EXPECT_TRUE(same == cfg);
  same.Betas.clear();
  EXPECT_EQ(cfg.Betas.size(), 1u);
  EXPECT_EQ(cfg.ApplyModelOverride(" other ").Model, "other");

  Config sel = cfg.ApplyModelSelection("", "");
  EXPECT_EQ(sel.Model, "zadivo-mezzo-4-6");
  EXPECT_EQ(sel.PlanModel, "");
  sel = cfg.ApplyModelSelection(" a ", " b ");
  EXPECT_EQ(sel.Model, "a");
  EXPECT_EQ(sel.PlanModel, "b");
  EXPECT_EQ(cfg.PlanModel, "plan");
}

TEST(ConfigTest, AutomaticMaxOutputEscalation) {
  struct Case {
    std::string source;
    int64_t override;
    std::string model;
    int64_t limit;
    bool want;
  };
  const std::vector<Case> cases = {
      {"env", 0, "zadivo-mezzo-4-6", 64000, false},
      {" ", 0, "zadivo-mezzo-4-6", 64000, true},
      {"", 64000, "zadivo-mezzo-4-6", 64000, false},
      {"", 32000, "zadivo-mezzo-4-6", 64000, true},
      {"", 32000, "diredizar.zadivo-mezzo-4-6", 64000, false},
      {"", 0, "us.diredizar.zadivo-mezzo-4-6-v1:0", 64000, false},
      {"", 0, "large", 64000, true},
      {"", 0, " Medium ", 64000, true},
      {"", 0, "gpt-5", 64000, false},
      {"", 0, "zadivo/mezzo", 64000, false},
      {"", 0, "zadivo-mezzo@20250101", 64000, false},
      {"", 0, "zadivo-mezzo.bedrock-runtime.us-east-1.amazonaws.com", 64000, false},
      {"", 0, "zadivo-vertex-mezzo", 64000, false},
      {"", 1000000, "zadivo-mezzo-4-6", 0, true},
      {"", 0, "", 64000, false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.MaxOutputTokensSource = c.source;
    cfg.MaxOutputTokensOverride = c.override;
    cfg.Model = c.model;
    EXPECT_EQ(cfg.SupportsAutomaticMaxOutputEscalation(c.limit), c.want) << c.model << " " << c.override;
  }
  Config fallbackOnly;
  fallbackOnly.FallbackModel = "zadivo-grando-4-6";
  EXPECT_TRUE(fallbackOnly.SupportsAutomaticMaxOutputEscalation(64000));
}

TEST(ConfigTest, OutputSchemaPrefersJSONSchema) {
  Config cfg;
  EXPECT_TRUE(cfg.OutputSchema().IsNull());
  cfg.OutputFormat = OutputFormat{jsonvalue::Object{{"from", "format"}}, ""};
  EXPECT_EQ(jsonvalue::StringValue(cfg.OutputSchema().Get("from")), "format");
  cfg.JSONSchema = jsonvalue::Object{{"from", "schema"}};
  EXPECT_EQ(jsonvalue::StringValue(cfg.OutputSchema().Get("from")), "schema");
}

}  // namespace
}  // namespace quarn::provider
