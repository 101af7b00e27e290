// Subagent definitions as the host sends them.

#include "cmd/qrn/agents.h"

#include <gtest/gtest.h>

#include "cmd/qrn/cli.h"

namespace quarn::qrn {
namespace {

using jsonvalue::Value;

Value parse(std::string_view text) {
  auto v = jsonvalue::DecodeFirst(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

TEST(AgentDefinitionsTest, EveryKeyIsRead) {
  const agent::Definitions defs = decodeAgentDefinitions(parse(R"({
    "full": {
      "description": "  Reviews code  ",
      "tools": ["Read", " Grep ", "", 7],
      "disallowedTools": "Write, Edit",
      "prompt": " You review. ",
      "model": " small ",
      "mcpServers": ["docs", {"name": "inline", "command": "srv", "n": 1.50}],
      "requiredMcpServers": ["docs"],
      "criticalSystemReminder_EXPERIMENTAL": " remember ",
      "skills": "a b",
      "initialPrompt": " start ",
      "maxTurns": 12,
      "background": true,
      "isolation": " remote ",
      "effort": {"level": "high"},
      "permissionMode": " plan ",
      "unknown": 1
    }
  })"));
  ASSERT_EQ(defs.size(), 1u);
  const agent::Definition& d = defs.at("full");
  EXPECT_EQ(d.AgentType, "");
  EXPECT_EQ(d.Source, "");
  EXPECT_FALSE(d.OmitAgentMd);
  EXPECT_EQ(d.Description, "Reviews code");
  EXPECT_EQ(d.Tools, (std::vector<std::string>{"Read", "Grep", "7"}));
  EXPECT_EQ(d.DisallowedTools, (std::vector<std::string>{"Write", "Edit"}));
  EXPECT_EQ(d.Prompt, "You review.");
  EXPECT_EQ(d.Model, "small");
  EXPECT_EQ(jsonvalue::Stringify(Value(d.MCPServers)), R"(["docs",{"command":"srv","n":1.50,"name":"inline"}])");
  EXPECT_EQ(d.RequiredMCPServers, std::vector<std::string>{"docs"});
  EXPECT_EQ(d.CriticalSystemReminderExperimental, "remember");
  EXPECT_EQ(d.Skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.InitialPrompt, "start");
  EXPECT_EQ(d.MaxTurns, 12);
  EXPECT_EQ(d.Background, std::optional<bool>(true));
  EXPECT_EQ(d.Isolation, "remote");
  EXPECT_EQ(jsonvalue::Stringify(d.Effort), R"({"level":"high"})");
  EXPECT_EQ(d.PermissionMode, "plan");
}

TEST(AgentDefinitionsTest, LenientFields) {
  struct Case {
    std::string definition;
    int64_t maxTurns;
    std::optional<bool> background;
    std::string effort;  // as written; "" when absent
    std::string mcpServers;
  };
  const Case cases[] = {
      {R"({"maxTurns":"7"})", 7, std::nullopt, "", "null"},
      {R"({"maxTurns":" 8 "})", 8, std::nullopt, "", "null"},
      {R"({"maxTurns":"seven"})", 0, std::nullopt, "", "null"},
      {R"({"maxTurns":2.5})", 0, std::nullopt, "", "null"},
      {R"({"background":"TRUE"})", 0, true, "", "null"},
      {R"({"background":" 1 "})", 0, true, "", "null"},
      {R"({"background":"no"})", 0, false, "", "null"},
      {R"({"background":false})", 0, false, "", "null"},
      {R"({"background":1})", 0, std::nullopt, "", "null"},
      {R"({"effort":"high"})", 0, std::nullopt, R"("high")", "null"},
      {R"({"effort":3})", 0, std::nullopt, "3", "null"},
      {R"({"mcpServers":"docs"})", 0, std::nullopt, "", "null"},
      {R"({"mcpServers":{"docs":{}}})", 0, std::nullopt, "", "null"},
      {R"({"mcpServers":[]})", 0, std::nullopt, "", "[]"},
  };
  for (const Case& c : cases) {
    const agent::Definitions defs = decodeAgentDefinitions(parse(R"({"a":)" + c.definition + "}"));
    ASSERT_EQ(defs.size(), 1u) << c.definition;
    const agent::Definition& d = defs.at("a");
    EXPECT_EQ(d.MaxTurns, c.maxTurns) << c.definition;
    EXPECT_EQ(d.Background, c.background) << c.definition;
    EXPECT_EQ(d.Effort.IsPresent() ? jsonvalue::Stringify(d.Effort) : "", c.effort) << c.definition;
    EXPECT_EQ(jsonvalue::Stringify(Value(d.MCPServers)), c.mcpServers) << c.definition;
  }
}

TEST(AgentDefinitionsTest, WhichEntriesAreKept) {
  struct Case {
    std::string agents;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"a":{"prompt":"p"},"b":"text","c":["x"],"d":{},"e":null,"f":3})", {"a"}},
      {R"({" spaced ":{"prompt":"p"},"":{"x":1}})", {"", " spaced "}},
      {R"({"a":{"unknown":true}})", {"a"}},
      {R"([{"prompt":"p"}])", {}},
      {R"("text")", {}},
      {"null", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, def] : decodeAgentDefinitions(parse(c.agents))) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.agents;
  }
  EXPECT_TRUE(decodeAgentDefinitions(Value()).empty());
}

TEST(AgentDefinitionsTest, CommandLineText) {
  auto ok = decodeAgentDefinitionsJSON(R"({"r":{"description":"d","prompt":"p"}} trailing)");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(jsonvalue::Stringify(Value(agent::ToMap(ok->at("r")))), R"({"description":"d","prompt":"p"})");

  EXPECT_TRUE(decodeAgentDefinitionsJSON("null").value_or(agent::Definitions{{"x", {}}}).empty());
  auto bad = decodeAgentDefinitionsJSON("[]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "decode agents: jsonvalue: cannot read array as an object");
}

}  // namespace
}  // namespace quarn::qrn
