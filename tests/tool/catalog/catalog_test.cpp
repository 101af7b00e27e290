/*
 * Checks how the tool catalog builds a pool and then narrows it for a particular caller. A
 * PoolContext filled with built-ins goes through AssembleVisiblePool, and that result feeds
 * ResolveAgentPool, FilterAgentVisibleTools or CoordinatorModePool; FindTool resolves a single
 * name instead. Pools are mostly compared as lists of names, so the expectations fix order as well
 * as membership. The built-in list is shared by the tests, and those that depend on environment
 * variables pin them with ScopedEnv first.
 */
#include "tool/catalog/catalog.h"

#include <gtest/gtest.h>

#include "mcp/client/names.h"
#include "support/temp_dir.h"
#include "tool/defaults/defaults.h"

namespace quarn::catalog {
namespace {

using testing::ScopedEnv;

const std::vector<tool::Definition>& builtins() {
  static const std::vector<tool::Definition> all = [] {
    // Fixed capabilities keep the list the same whatever machine runs the tests.
    defaults::ShellCapabilities caps{"linux", true, std::nullopt, false};
    return defaults::FilterBuiltinDefinitions(defaults::DefaultBuiltinDefinitions(), caps);
  }();
  return all;
}

PoolContext defaultContext() {
  PoolContext c;
  c.Builtins = builtins();
  c.TaskToolMode = "task";
  c.SpecialTools = {"StructuredOutput", "SyntheticOutput", "ListMcpResourcesTool",
                    "ReadMcpResourceTool"};
  // The lambda captures nothing and reads the static list through builtins(), so it stays valid
  // after this function returns. The empty MCP map limits it to built-ins.
  c.LookupTool = [](std::string_view name) { return FindTool(builtins(), {}, name); };
  return c;
}

std::vector<std::string> names(const std::vector<tool::Definition>& pool) {
  std::vector<std::string> out;
  for (const auto& d : pool) out.push_back(d.Name);
  return out;
}

// Only the name is set. A test that needs the source or server filled in passes the result through
// MCPDefinitions.
tool::Definition mcpTool(std::string name) {
  tool::Definition d;
  d.Name = std::move(name);
  return d;
}

TEST(CatalogTest, VisiblePoolVariants) {
  // Names sort by byte value, which puts the lowercase read_result after every capitalised one.
  const std::vector<std::string> standard{
      "Agent",    "AskUserQuestion", "Bash",     "Edit",      "EnterPlanMode", "ExitPlanMode",
      "Read",     "Skill",           "TaskCreate", "TaskGet", "TaskList",      "TaskOutput",
      "TaskStop", "TaskUpdate",      "ViewImage", "WebFetch", "WebSearch",     "Write",
      "read_result"};
  EXPECT_EQ(names(AssembleVisiblePool(defaultContext())), standard);

  auto todo = defaultContext();
  todo.TaskToolMode = "todo";
  EXPECT_EQ(names(AssembleVisiblePool(todo)),
            (std::vector<std::string>{"Agent", "AskUserQuestion", "Bash", "Edit", "EnterPlanMode",
                                      "ExitPlanMode", "Read", "Skill", "TaskOutput", "TaskStop",
                                      "TodoWrite", "ViewImage", "WebFetch", "WebSearch", "Write",
                                      "read_result"}));

  auto schema = defaultContext();
  schema.JSONSchema = jsonvalue::Object{{"type", "object"}};
  // The MCP tool called Read collides with the built-in, and the count below proves that one entry
  // survives.
  schema.MCPTools["srv"] = MCPDefinitions("srv", {mcpTool("mcp__srv__a"), mcpTool("Read")});
  auto withSchema = AssembleVisiblePool(schema);
  // Must stop the test on a short pool, because size() - 2 is unsigned and would wrap to a huge
  // index.
  ASSERT_GE(withSchema.size(), 2u);
  EXPECT_EQ(withSchema.back().Name, "StructuredOutput");
  EXPECT_FALSE(withSchema.back().Hidden);
  EXPECT_EQ(withSchema[withSchema.size() - 2].Name, "mcp__srv__a");
  int reads = 0;
  for (const auto& d : withSchema) reads += d.Name == "Read" ? 1 : 0;
  EXPECT_EQ(reads, 1);

  // The schema is still set here, yet simple mode leaves StructuredOutput out while the MCP tool
  // stays.
  schema.SimpleMode = true;
  EXPECT_EQ(names(AssembleVisiblePool(schema)),
            (std::vector<std::string>{"Bash", "Edit", "Read", "Write", "mcp__srv__a"}));

  auto listed = defaultContext();
  // An explicit list can bring in tools that the default pool omits, as both of these are.
  listed.AvailableTools = {"Glob", "Config"};
  EXPECT_EQ(names(AssembleVisiblePool(listed)), (std::vector<std::string>{"Config", "Glob"}));
  // The argument in parentheses is dropped to find the tool name, and asking for Read also brings
  // in Glob and Grep.
  listed.AvailableTools = {"Read(/src/**)"};
  EXPECT_EQ(names(AssembleVisiblePool(listed)),
            (std::vector<std::string>{"Glob", "Grep", "Read"}));

  auto denied = defaultContext();
  // A denial with an argument leaves Bash in the pool; only the bare name removes it, taking 19
  // tools to 18.
  denied.DisallowedToolSet = {"Bash(rm:*)"};
  EXPECT_EQ(names(AssembleVisiblePool(denied)), standard);
  denied.DisallowedToolSet = {"Bash"};
  EXPECT_EQ(AssembleVisiblePool(denied).size(), standard.size() - 1);
  // Emptied so that the next drop to 18 can come only from DisallowedTools.
  denied.DisallowedToolSet = {};
  denied.DisallowedTools = {"Read"};
  EXPECT_EQ(AssembleVisiblePool(denied).size(), standard.size() - 1);
}

TEST(CatalogTest, FindToolPrefersBuiltinUnlessSwitchedOrHidden) {
  auto defs = builtins();
  MCPToolMap mcp{{"srv", MCPDefinitions("srv", {mcpTool("Read"), mcpTool("StructuredOutput")})}};
  ScopedEnv off(std::string(mcpclient::kNoPrefixEnv), std::nullopt);
  // The value_or fallback turns a missing tool into a failed comparison instead of a read from an
  // empty optional.
  EXPECT_EQ(FindTool(defs, mcp, "Read").value_or(tool::Definition{}).Source, "builtin");
  // The built-in of this name is hidden, so the MCP tool wins even with the switch unset.
  EXPECT_EQ(FindTool(defs, mcp, "StructuredOutput").value_or(tool::Definition{}).Source, "mcp");
  EXPECT_FALSE(FindTool(defs, mcp, "Nope").has_value());
  ScopedEnv on(std::string(mcpclient::kNoPrefixEnv), "true");
  EXPECT_EQ(FindTool(defs, mcp, "Read").value_or(tool::Definition{}).Source, "mcp");

  EXPECT_TRUE(MCPDefinitions("  ", {mcpTool("a")}).empty());
  EXPECT_TRUE(MCPDefinitions("s", {}).empty());
  EXPECT_EQ(MCPDefinitions(" s ", {mcpTool("a")})[0].SourceServer, "s");
  MCPToolMap servers{{"b", {mcpTool("x")}}, {"a", {mcpTool("y")}}, {"empty", {}}};
  EXPECT_EQ(MCPServersWithTools(servers), (std::vector<std::string>{"a", "b"}));
}

TEST(CatalogTest, ToolSearchModeAndPercentage) {
  // The last assertion takes no map, so both variables are cleared in the process environment for
  // it.
  ScopedEnv a(std::string(kEnableToolSearchEnv), std::nullopt);
  ScopedEnv b(std::string(kQuarnEnableToolSearchEnv), std::nullopt);
  struct Case {
    std::optional<std::string> value;
    std::string mode;
    int percentage;
  } cases[] = {{std::nullopt, "standard", 10}, {"TRUE", "tst", 10},    {"Auto", "tst-auto", 10},
               {"auto:0", "tst", 0},           {"auto:100", "standard", 100},
               {"auto:35", "tst-auto", 35},    {"auto:word", "tst-auto", 10},
               {"auto:-5", "tst", 0},          {"auto:250", "standard", 100},
               {"off", "standard", 10}};
  for (const auto& c : cases) {
    env::Map m;
    if (c.value) m[std::string(kEnableToolSearchEnv)] = *c.value;
    EXPECT_EQ(ToolSearchModeForEnv(m), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(ToolSearchAutoPercentage(m), c.percentage) << c.value.value_or("<unset>");
  }
  env::Map blankFirst{{std::string(kEnableToolSearchEnv), ""},
                      {std::string(kQuarnEnableToolSearchEnv), "1"}};
  EXPECT_EQ(ToolSearchModeForEnv(blankFirst), "standard");
  EXPECT_EQ(ToolSearchAutoPercentage(blankFirst), 10);
  EXPECT_FALSE(ToolSearchEnabledOptimistic());
}

TEST(CatalogTest, DeferredSearchable) {
  auto defs = builtins();
  auto find = [&](std::string_view n) {
    // Dereferenced without an end check, so ask only for names present in the built-in list;
    // hidden ones such as StructuredOutput are found too.
    return *std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.Name == n; });
  };
  EXPECT_FALSE(DeferredSearchable(true, {}, find("ToolSearch")));
  EXPECT_FALSE(DeferredSearchable(true, {}, find("StructuredOutput")));
  EXPECT_FALSE(DeferredSearchable(true, {}, find("read_result")));
  EXPECT_TRUE(DeferredSearchable(false, {}, find("TaskCreate")));
  EXPECT_FALSE(DeferredSearchable(false, {}, find("Bash")));
  tool::Definition hinted = mcpTool("x");
  hinted.Annotations = jsonvalue::Object{{"diredizar/alwaysLoad", "yes"}};
  EXPECT_FALSE(DeferredSearchable(true, {}, hinted));
}

TEST(CatalogTest, AgentPools) {
  auto pool = AssembleVisiblePool(defaultContext());
  pool.push_back(mcpTool("mcp__s__t"));
  pool.push_back(mcpTool("plain"));
  agent::Definition all;
  auto r = ResolveAgentPool(pool, {}, false, false, false, all);
  EXPECT_TRUE(r.AllTools);
  for (const auto& d : r.Tools) EXPECT_FALSE(AllAgentDisallowedToolSet().contains(d.Name));

  agent::Definition star;
  // A lone star, once trimmed, selects everything. Beside another entry it is treated as an
  // ordinary name, matches no tool and is reported as invalid.
  star.Tools = {" * "};
  EXPECT_TRUE(ResolveAgentPool(pool, {}, false, false, false, star).AllTools);
  star.Tools = {"*", "Bash"};
  auto sb = ResolveAgentPool(pool, {}, false, false, false, star);
  EXPECT_EQ(names(sb.Tools), std::vector<std::string>{"Bash"});
  EXPECT_EQ(sb.InvalidTools, std::vector<std::string>{"*"});

  agent::Definition listed;
  // Read and Read(/x) resolve to one tool, though ValidTools keeps both spellings. The list inside
  // Agent(...) is split and trimmed into AgentTypes, and the entry counts as valid even where the
  // Agent tool itself is withheld.
  listed.Tools = {"Read", "Agent(a, b )", "Nope", "Read(/x)"};
  auto sub = ResolveAgentPool(pool, {}, false, false, false, listed);
  EXPECT_EQ(names(sub.Tools), std::vector<std::string>{"Read"});
  EXPECT_EQ(sub.AgentTypes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sub.ValidTools, (std::vector<std::string>{"Read", "Agent(a, b )", "Read(/x)"}));
  EXPECT_EQ(sub.InvalidTools, std::vector<std::string>{"Nope"});
  // Only the fourth argument differs from the call above, and it is what lets Agent into the
  // tools.
  auto main = ResolveAgentPool(pool, {}, false, true, false, listed);
  EXPECT_EQ(names(main.Tools), (std::vector<std::string>{"Read", "Agent"}));

  agent::Definition deny;
  // Here a denial with an argument removes the whole tool, unlike DisallowedToolSet in the visible
  // pool.
  deny.DisallowedTools = {"Bash(git:*)"};
  for (const auto& d : ResolveAgentPool(pool, {}, false, false, false, deny).Tools) {
    EXPECT_NE(d.Name, "Bash");
  }

  auto async = FilterAgentVisibleTools(pool, true);
  // Both added tools have nothing set but a name, so the mcp__ form of the name is what keeps this
  // one in the async pool.
  EXPECT_NE(std::find_if(async.begin(), async.end(), [](auto& d) { return d.Name == "mcp__s__t"; }),
            async.end());
  EXPECT_EQ(std::find_if(async.begin(), async.end(), [](auto& d) { return d.Name == "plain"; }),
            async.end());

  agent::Definition req;
  // A requirement is met by a case-insensitive substring: GIT is found in my-github, while "empty"
  // is in no server name and is returned.
  req.RequiredMCPServers = {"GIT", "empty"};
  EXPECT_EQ(AgentMissingRequiredMCPServers({"my-github"}, req), std::vector<std::string>{"empty"});
}

TEST(CatalogTest, CoordinatorPool) {
  auto context = defaultContext();
  auto coordinator = CoordinatorModePool(AssembleVisiblePool(context), context);
  // SendMessage, StructuredOutput and SyntheticOutput are absent from the visible pool passed in,
  // so they come from the context, and they must arrive with Hidden cleared.
  EXPECT_EQ(names(coordinator), (std::vector<std::string>{"Agent", "SendMessage", "StructuredOutput",
                                                          "SyntheticOutput", "TaskStop"}));
  for (const auto& d : coordinator) EXPECT_FALSE(d.Hidden);
  // Simple mode leaves Bash, Edit, Read and Write, none of which a coordinator gets, and the extra
  // tools are not added back.
  context.SimpleMode = true;
  EXPECT_TRUE(CoordinatorModePool(AssembleVisiblePool(context), context).empty());
}

}  // namespace
}  // namespace quarn::catalog
