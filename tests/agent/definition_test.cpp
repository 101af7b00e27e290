/*
 * Checks the map form of an agent definition, its deep copy and the encoding of a whole set. The
 * map form is compared as JSON text, whose keys come out sorted, so the order in which fields are
 * set has no effect.
 */
#include "quarn/agent/definition.h"

#include <gtest/gtest.h>

namespace quarn::agent {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

TEST(AgentDefinitionTest, WireForm) {
  Definition bare;
  bare.AgentType = "reviewer";
  bare.Source = "user";
  bare.OmitAgentMd = true;
  // Description and prompt are written even when empty. The agent type, source and OmitAgentMd are
  // set above but have no key in the output.
  EXPECT_EQ(JSON(ToMap(bare)), R"({"description":"","prompt":""})");

  // A turn limit below 1 means none is written.
  for (int64_t turns : {0, -1}) {
    Definition d;
    d.MaxTurns = turns;
    EXPECT_FALSE(ToMap(d).Has("maxTurns")) << turns;
  }

  Definition full;
  full.Description = "d";
  full.Prompt = "p";
  full.Tools = {"Read", "Bash(git *)"};
  full.DisallowedTools = {"Write"};
  full.Model = "fast";
  full.MCPServers = List{Value("github"), Value(Object{{"command", Value("srv")}})};
  full.RequiredMCPServers = {"github"};
  full.CriticalSystemReminderExperimental = "remember";
  full.Skills = {"pdf"};
  full.InitialPrompt = "go";
  full.MaxTurns = 3;
  // Background is optional, so an explicit false appears in the output, unlike a field never set.
  full.Background = false;
  full.Isolation = "remote";
  full.Effort = Value("high");
  full.PermissionMode = "plan";
  // The last piece needs the delimiter j because the tool pattern holds a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(JSON(ToMap(full)),
            R"({"background":false,"criticalSystemReminder_EXPERIMENTAL":"remember","description":"d",)"
            R"("disallowedTools":["Write"],"effort":"high","initialPrompt":"go","isolation":"remote",)"
            R"("maxTurns":3,"mcpServers":["github",{"command":"srv"}],"model":"fast","permissionMode":"plan",)"
            R"j("prompt":"p","requiredMcpServers":["github"],"skills":["pdf"],"tools":["Read","Bash(git *)"]})j");
  // Effort passes through as given, so a number stays a number.
  full.Effort = Value(3);
  EXPECT_EQ(ToMap(full).Get("effort"), Value(3));
}

TEST(AgentDefinitionTest, CloneSharesNothingChangeable) {
  Definition d;
  d.AgentType = "a";
  d.Tools = {"Read"};
  d.MCPServers = List{Value(Object{{"command", Value("srv")}})};
  d.Effort = Value(Object{{"level", Value("high")}});
  d.Background = true;
  Definition c = d.Clone();
  c.Tools.push_back("Write");
  // These edits reach inside nested objects, where a shallow copy would still share data with d
  // and change "srv" and "high" there as well.
  c.MCPServers.MutableAt(0)->Set("command", Value("changed"));
  c.Effort.Set("level", Value("low"));
  EXPECT_EQ(d.Tools.size(), 1u);
  EXPECT_EQ(d.MCPServers.At(0).Get("command").AsString(), "srv");
  EXPECT_EQ(d.Effort.Get("level").AsString(), "high");
  EXPECT_EQ(c.Background, std::optional<bool>(true));
  EXPECT_EQ(c.AgentType, "a");

  Definition empty;
  // An empty server list does not survive as such: the clone holds null, and the map form leaves
  // the key out.
  empty.MCPServers = List::New();
  EXPECT_TRUE(empty.Clone().MCPServers.IsNull());
  EXPECT_FALSE(ToMap(empty).Has("mcpServers"));
}

TEST(AgentDefinitionTest, EncodeDefinitions) {
  // An empty set encodes to null, not to an object without keys.
  EXPECT_TRUE(EncodeDefinitions({}).IsNull());
  Definitions set;
  // The map key names the agent in the output, since AgentType is not set on either. Adding b
  // first shows that the result is ordered by key.
  set["b"].Description = "second";
  set["a"].Prompt = "first";
  EXPECT_EQ(JSON(EncodeDefinitions(set)),
            R"({"a":{"description":"","prompt":"first"},"b":{"description":"second","prompt":""}})");
}

}  // namespace
}  // namespace quarn::agent
