/*
 * Checks how a context usage report is worked out and drawn. The first tests pass hand-built
 * values to free functions: a report becomes a list of categories, that list becomes a grid of 10
 * rows of 10 cells, and tool definitions and slash commands become token counts. The later tests
 * ask a runtime from the turn fixture for a whole report, without a query loop, before the first
 * request and after a turn. There the totals and tool lists are compared with the measured request
 * that the report itself carries, so the two have to stay in step.
 */
#include "agent/runtime/context_usage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/runtime/context_usage_internal.h"
#include "tool/schema.h"
#include "tool/tool.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

using protocol::ContextUsageCategory;
using protocol::ContextUsageEntry;

// IsDeferred comes last and defaults to false, so an expected row names it only for the deferred
// groups.
struct UsageCategoryRow {
  std::string Name;
  int64_t Tokens;
  std::string Color;
  bool IsDeferred = false;
};

std::vector<UsageCategoryRow> usageRows(const std::vector<ContextUsageCategory>& categories) {
  std::vector<UsageCategoryRow> out;
  for (const auto& c : categories) out.push_back({c.Name, c.Tokens, c.Color, c.IsDeferred});
  return out;
}

// The size is asserted first because the loop indexes both lists by the expected length. A failed
// ASSERT leaves only this helper, and the calling test runs on.
void expectUsageRows(const std::vector<ContextUsageCategory>& got, const std::vector<UsageCategoryRow>& want) {
  auto rows = usageRows(got);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].Name, want[i].Name) << i;
    EXPECT_EQ(rows[i].Tokens, want[i].Tokens) << rows[i].Name;
    EXPECT_EQ(rows[i].Color, want[i].Color) << rows[i].Name;
    EXPECT_EQ(rows[i].IsDeferred, want[i].IsDeferred) << rows[i].Name;
  }
}

// The category name of each of the 100 cells, row by row.
std::vector<std::string> cellNames(const ContextUsageGrid& grid) {
  // The flat index is row * 10 + column, so cell 29 is the last of the third row.
  std::vector<std::string> out;
  for (const auto& row : grid) {
    for (const auto& cell : row) out.push_back(cell.CategoryName);
  }
  return out;
}

// A window of 200,000 with 60,000 used, 10,000 of them system prompt.
ContextUsageReport windowExample() {
  ContextUsageReport r;
  r.TotalTokens = 60000;
  r.MaxTokens = 200000;
  r.RawMaxTokens = 200000;
  // Only 10,000 of the 60,000 used tokens have a named part. The other 50,000 are what the
  // categories must give to "Messages".
  r.SystemPromptSections = {{.Name = "System prompt", .Type = "static", .IsLoaded = true, .Tokens = 10000}};
  return r;
}

TEST(ContextUsageCategoriesTest, TheWindowExampleWithoutAutoCompaction) {
  ContextUsageReport r = windowExample();
  auto categories = contextUsageCategories(r);
  // "Messages" is the rest of the total, 60,000 - 10,000 = 50,000, and "Free space" the rest of
  // the window, 200,000 - 60,000 = 140,000.
  expectUsageRows(categories, {{"System prompt", 10000, "#6B8AFD"},
                               {"Messages", 50000, "#CD6688"},
                               {"Free space", 140000, "#D1D5DB"}});
  // The window is shared among 100 cells, so one cell stands for 200,000 / 100 = 2,000 tokens.
  ContextUsageGrid grid = contextUsageGrid(categories, r.RawMaxTokens);
  ASSERT_EQ(grid.size(), 10u);
  for (const auto& row : grid) ASSERT_EQ(row.size(), 10u);
  auto names = cellNames(grid);
  for (size_t k = 0; k < 100; ++k) {
    // 10,000 tokens fill 5 cells and 50,000 fill 25 more, so the used part ends at cell 30.
    std::string want = k < 5 ? "System prompt" : k < 30 ? "Messages" : "Free space";
    EXPECT_EQ(names[k], want) << k;
  }
  const auto& first = grid[0][0];
  EXPECT_EQ(first.Tokens, 2000);
  // Fullness is a fraction of the cell, 2,000 of 2,000, while Percentage is the share of the whole
  // window in percent: 2,000 of 200,000 is 1.
  EXPECT_DOUBLE_EQ(first.SquareFullness, 1);
  EXPECT_DOUBLE_EQ(first.Percentage, 1);
  EXPECT_EQ(first.Color, "#6B8AFD");
  EXPECT_TRUE(first.IsFilled);
  EXPECT_EQ(grid[0][5].Color, "#CD6688");
  // Cell 29 is the last used one and cell 30 the first free one. IsFilled marks that border, since
  // free cells carry a category name and a color too.
  EXPECT_TRUE(grid[2][9].IsFilled);
  EXPECT_FALSE(grid[3][0].IsFilled);
  EXPECT_FALSE(grid[9][9].IsFilled);
  EXPECT_EQ(grid[9][9].Color, "#D1D5DB");
}

TEST(ContextUsageCategoriesTest, AutoCompactionPutsItsBufferBeforeTheFreeSpace) {
  ContextUsageReport r = windowExample();
  r.IsAutoCompactEnabled = true;
  // The buffer is the window above the threshold: 200,000 - 160,000 = 40,000. It is taken out of
  // the free space, which drops from 140,000 to 100,000.
  r.AutoCompactThreshold = 160000;
  auto categories = contextUsageCategories(r);
  expectUsageRows(categories, {{"System prompt", 10000, "#6B8AFD"},
                               {"Messages", 50000, "#CD6688"},
                               {"Auto-compact buffer", 40000, "#818898"},
                               {"Free space", 100000, "#D1D5DB"}});
  auto names = cellNames(contextUsageGrid(categories, r.RawMaxTokens));
  ASSERT_EQ(names.size(), 100u);
  for (size_t k = 0; k < 100; ++k) {
    // The 40,000 of the buffer take 20 cells, 30 to 49, directly after the used ones.
    std::string want = k < 5    ? "System prompt"
                       : k < 30 ? "Messages"
                       : k < 50 ? "Auto-compact buffer"
                                : "Free space";
    EXPECT_EQ(names[k], want) << k;
  }

  // A threshold without the switch, or the switch without a threshold: no buffer.
  r.IsAutoCompactEnabled = false;
  // The three rows left are the system prompt, the messages and the free space.
  EXPECT_EQ(contextUsageCategories(r).size(), 3u);
  r.IsAutoCompactEnabled = true;
  r.AutoCompactThreshold = 0;
  EXPECT_EQ(contextUsageCategories(r).size(), 3u);
}

TEST(ContextUsageCategoriesTest, EachPartTakesWhatIsLeftOfTheTotal) {
  ContextUsageReport r;
  r.TotalTokens = 300000;  // above the window
  r.RawMaxTokens = 200000;
  r.IsAutoCompactEnabled = true;
  r.AutoCompactThreshold = 160000;
  // The negative count must not lower the sum: 6,000 + 4,000 gives 10,000, where adding the -5
  // would give 9,995.
  r.SystemPromptSections = {{.Tokens = 6000}, {.Tokens = -5}, {.Tokens = 4000}};
  r.SystemTools = {{.Name = "Read", .IsLoaded = true, .Tokens = 3000}};
  // IsLoaded decides the group of an MCP tool: the loaded one counts under "MCP tools", the other
  // only under "Deferred MCP tools".
  r.MCPTools = {{.Name = "mcp__a__b", .IsLoaded = true, .Source = "mcp", .Tokens = 1000},
                {.Name = "mcp__a__c", .IsLoaded = false, .Source = "mcp", .Tokens = 7}};
  r.MemoryFiles = {{.Name = "AGENTS.md", .Tokens = 500}};
  r.DeferredBuiltinTools = {{.Name = "WebFetch", .Tokens = 3}, {.Name = "x", .Tokens = 0}};
  auto categories = contextUsageCategories(r);
  // "Messages" gets 300,000 - 10,000 - 3,000 - 1,000 - 500 = 285,500. The total already exceeds
  // the window, so no room is left for a buffer and its row is missing, although compaction is on.
  // "Free space" stays in the list even at 0, and the deferred groups follow it because they are
  // not part of the total.
  expectUsageRows(categories, {{"System prompt", 10000, "#6B8AFD"},
                               {"System tools", 3000, "#43A59B"},
                               {"MCP tools", 1000, "#9A74D4"},
                               {"Memory files", 500, "#D79A3D"},
                               {"Messages", 285500, "#CD6688"},
                               {"Free space", 0, "#D1D5DB"},
                               {"Deferred system tools", 3, "#8BBDB8", true},
                               {"Deferred MCP tools", 7, "#B9A0DC", true}});
  // The grid shows the first window's worth; deferred groups never.
  auto names = cellNames(contextUsageGrid(categories, r.RawMaxTokens));
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names[0], "System prompt");
  // The system prompt ends at 10,000, so cell 5 covers tokens 10,000 to 12,000, which belong to
  // "System tools" alone.
  EXPECT_EQ(names[5], "System tools");
  EXPECT_EQ(names[6], "System tools");  // 1,000 of it against 1,000 of "MCP tools"
  EXPECT_EQ(names[7], "Messages");      // 1,500 of it against 500 of "Memory files"
  // The categories add up to more than the window, but the grid stops at 100 cells, so the
  // messages run to its end.
  EXPECT_EQ(names[99], "Messages");
  for (const auto& n : names) {
    EXPECT_NE(n, "Deferred system tools");
    EXPECT_NE(n, "Deferred MCP tools");
    EXPECT_NE(n, "Free space");
  }

  // A small total: the parts stop where the total ends.
  r.TotalTokens = 12000;
  // After the system prompt 2,000 of the 12,000 are left, so "System tools" is cut from 3,000 to
  // 2,000 and the later parts get nothing and lose their rows. The free space is 200,000 - 12,000
  // - 40,000 = 148,000. The deferred groups keep their counts, being outside the total.
  expectUsageRows(contextUsageCategories(r), {{"System prompt", 10000, "#6B8AFD"},
                                              {"System tools", 2000, "#43A59B"},
                                              {"Auto-compact buffer", 40000, "#818898"},
                                              {"Free space", 148000, "#D1D5DB"},
                                              {"Deferred system tools", 3, "#8BBDB8", true},
                                              {"Deferred MCP tools", 7, "#B9A0DC", true}});
}

TEST(ContextUsageGridTest, TiesGoToTheEarlierCategoryAndEmptyInputsGiveNoRows) {
  // Cells of 10 tokens: the first is split 5 and 5.
  std::vector<ContextUsageCategory> categories = {
      {.Name = "System prompt", .Tokens = 5, .Color = "#6B8AFD"},
      {.Name = "Messages", .Tokens = 5, .Color = "#CD6688"},
      {.Name = "Free space", .Tokens = 990, .Color = "#D1D5DB"}};
  ContextUsageGrid grid = contextUsageGrid(categories, 1000);
  ASSERT_EQ(grid.size(), 10u);
  EXPECT_EQ(grid[0][0].CategoryName, "System prompt");
  // A shared cell reports the tokens of the winning category, 5, not the 10 it covers. Fullness is
  // therefore 5 / 10 and the percentage 5 of 1,000, which is 0.5.
  EXPECT_EQ(grid[0][0].Tokens, 5);
  EXPECT_DOUBLE_EQ(grid[0][0].SquareFullness, 0.5);
  EXPECT_DOUBLE_EQ(grid[0][0].Percentage, 0.5);
  EXPECT_EQ(grid[0][1].CategoryName, "Free space");

  // Without a window there is no cell size to divide by, so the result is an empty grid and not
  // 100 blank cells.
  EXPECT_TRUE(contextUsageGrid(categories, 0).empty());
  EXPECT_TRUE(contextUsageGrid({}, 1000).empty());
  // A list that holds only deferred tokens and an empty free space has nothing to draw and counts
  // as empty input.
  EXPECT_TRUE(contextUsageGrid({{.Name = "Deferred system tools", .Tokens = 50, .IsDeferred = true},
                                {.Name = "Free space", .Tokens = 0}},
                               1000)
                  .empty());
}

// A source given in the definition wins and is trimmed. With no source, a name starting with
// "mcp__" makes it "mcp", and the server is the piece up to the next "__", so "mcp__a__b__c" gives
// "a".
TEST(ContextUsageToolsTest, EntriesTakeTheirSourceFromTheDefinitionOrTheName) {
  struct Case {
    const char* name;
    std::string toolName, source, server;
    bool loaded;
    std::string wantSource, wantServer;
    bool wantMCP;
  };
  const Case cases[] = {
      {"built-in", "Read", " builtin ", "", true, "builtin", "", false},
      {"MCP by source", "lookup", "mcp", " docs ", true, "mcp", "docs", true},
      {"MCP by name", "mcp__github__create_issue", "", "", true, "mcp", "github", true},
      {"MCP by name, deeper", "mcp__a__b__c", "", "", false, "mcp", "a", true},
      {"prefix alone", "mcp__", "", "", true, "mcp", "", true},
      {"name and a source", "mcp__x__y", "builtin", "", true, "builtin", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::Definition d;
    d.Source = c.source;
    d.SourceServer = c.server;
    // The measured tool comes in with the type "tool", but the entry's Type must end up equal to
    // its source.
    ContextUsageEntry e = contextUsageToolEntry({c.toolName, "tool", 42}, d, c.loaded);
    EXPECT_EQ(e.Name, c.toolName);
    EXPECT_EQ(e.Source, c.wantSource);
    EXPECT_EQ(e.Type, c.wantSource);
    EXPECT_EQ(e.ServerName, c.wantServer);
    EXPECT_EQ(e.IsLoaded, c.loaded);
    EXPECT_EQ(e.Tokens, 42);
    // The name prefix alone is enough here: the last row has the source "builtin" and still counts
    // as MCP, though no server is read from its name.
    EXPECT_EQ(contextUsageToolIsMCP(e), c.wantMCP);
  }
}

TEST(ContextUsageToolsTest, ToolTokensPreferTheReadySchemaText) {
  tool::Definition d;
  d.Name = "Echo";
  d.Description = "Says it back.";
  // The text and the map below differ on purpose: the map has a property that the text lacks, so
  // the count shows which of them was used.
  d.InputJSONSchema = R"({"type":"object"})";
  d.InputSchema = testing::Obj(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  // "Echo\nSays it back.\n{"type":"object"}": 35 bytes.
  EXPECT_EQ(contextUsageToolTokens(d), (35 + 3) / 4);

  // With the text gone, the schema function comes next, still ahead of the map.
  d.InputJSONSchema.clear();
  d.ModelInputSchema = [] {
    return tool::JSONSchema({tool::JSONField{"type", "object"}, tool::JSONField{"additionalProperties", false}});
  };
  // The line breaks inside the raw string are part of the counted text. The fields keep the order
  // in which the function lists them, "type" first.
  const std::string model = R"(Echo
Says it back.
{"type":"object","additionalProperties":false})";
  // Four bytes make a token and a started group counts whole, which is what adding 3 before the
  // division does.
  EXPECT_EQ(contextUsageToolTokens(d), static_cast<int64_t>((model.size() + 3) / 4));

  // The map is the last resort. Its keys are written in sorted order, so "properties" precedes
  // "type" although the input had them the other way round.
  d.ModelInputSchema = nullptr;
  const std::string map = R"(Echo
Says it back.
{"properties":{"a":{"type":"string"}},"type":"object"})";
  EXPECT_EQ(contextUsageToolTokens(d), static_cast<int64_t>((map.size() + 3) / 4));
}

// "compact" and "deploy" are the two that count. "review" has the same fields set as "compact" and
// is still left out, while "hidden" fails on UserInvocable and "local" on its type.
TEST(ContextUsageSlashCommandsTest, OnlyCommandsAHeadlessSessionRunsCount) {
  std::vector<protocol::SlashCommandInfo> commands = {
      {.Name = "compact", .Description = "Compact the conversation"},
      {.Name = "review", .Description = "Needs an interactive host"},
      {.Name = "deploy", .Type = "prompt", .Description = "Ship it", .ArgumentHint = "<env>"},
      {.Name = "hidden", .UserInvocable = false},
      {.Name = "local", .Type = "local"},
  };
  auto got = contextUsageSlashCommands(commands);
  EXPECT_EQ(got.TotalCommands, 2);
  EXPECT_EQ(got.IncludedCommands, 2);
  const std::string compact = "compact\nCompact the conversation\n";
  const std::string deploy = "deploy\nShip it\n<env>";
  // An absent argument hint must not leave a line break behind, hence the - 1. "compact" is then
  // 32 bytes or 8 tokens, where 33 bytes would give 9, and "deploy" is 20 bytes or 5 tokens.
  EXPECT_EQ(got.Tokens, static_cast<int64_t>((compact.size() - 1 + 3) / 4 + (deploy.size() + 3) / 4));
}

// --- Through the runtime.

struct ContextUsageRuntimeTest : TurnFixture {};

TEST_F(ContextUsageRuntimeTest, NoLoopGivesAnEmptyReport) {
  // The report is built from the query loop, so without one even the model and the window size
  // stay unset.
  RuntimeTestPeer::DropQueryLoop(*runtime);
  ContextUsageReport r = runtime->contextUsage().ContextUsage("default");
  EXPECT_EQ(r.TotalTokens, 0);
  EXPECT_EQ(r.MaxTokens, 0);
  EXPECT_EQ(r.RawMaxTokens, 0);
  EXPECT_EQ(r.Percentage, 0);
  EXPECT_TRUE(r.Model.empty());
  EXPECT_FALSE(r.APIUsage.has_value());
  EXPECT_TRUE(r.Categories.empty());
  EXPECT_TRUE(r.GridRows.empty());
  EXPECT_TRUE(r.SystemTools.empty());
  EXPECT_TRUE(r.SystemPromptSections.empty());
  EXPECT_EQ(r.SlashCommands.TotalCommands, 0);
}

TEST_F(ContextUsageRuntimeTest, BeforeTheFirstRequestTheNextOneIsProjected) {
  Config config = BaseConfig();
  config.Project.CWD = dir.Join("project").string();
  config.Tools.Workspace.WorkingDirectory = config.Project.CWD;
  // The text is written before Build and under the working directory set above, so that the new
  // runtime can find it as a project instruction file.
  dir.WriteFile("project/AGENTS.md", "Use tabs everywhere in this project.");
  agent::Definition reviewer;
  reviewer.Description = "Reviews";
  reviewer.Prompt = "Review.";
  reviewer.Source = "flagSettings";
  config.AgentDefinitions["reviewer"] = reviewer;
  // The same definition is entered under a second name, after "reviewer", to show below that the
  // report lists agents by name and not in the order they were added.
  config.AgentDefinitions["auditor"] = reviewer;
  Build(std::move(config));

  ContextUsageReport r = runtime->contextUsage().ContextUsage("default");
  EXPECT_EQ(r.Model, kTurnModel);
  EXPECT_EQ(r.RawMaxTokens, 200000);
  ASSERT_FALSE(r.Request.SystemPromptSections.empty());
  // Report entries and measured sections pair up one to one, with the static prompt first and the
  // dynamic context last.
  ASSERT_EQ(r.SystemPromptSections.size(), r.Request.SystemPromptSections.size());
  EXPECT_EQ(r.SystemPromptSections[0].Name, "System prompt");
  EXPECT_EQ(r.SystemPromptSections[0].Type, "static");
  EXPECT_TRUE(r.SystemPromptSections[0].IsLoaded);
  EXPECT_EQ(r.SystemPromptSections.back().Name, "Dynamic context");
  ASSERT_FALSE(r.SystemTools.empty());
  for (const auto& t : r.SystemTools) {
    EXPECT_TRUE(t.IsLoaded) << t.Name;
    EXPECT_GT(t.Tokens, 0) << t.Name;
    EXPECT_NE(t.Name, "ToolSearch") << "no tool is deferred";
  }
  EXPECT_TRUE(r.Request.DeferredToolNames.empty());
  EXPECT_TRUE(r.DeferredBuiltinTools.empty());

  // The total covers what the projection measured, the date and the
  // instruction prefix included.
  int64_t measured = r.Request.MessageTokens;
  // Three parts make up the total: the messages, the system prompt sections and the tools. A part
  // that the projection measures but the total leaves out would break the equality below.
  for (const auto& s : r.Request.SystemPromptSections) measured += s.Tokens;
  for (const auto& t : r.Request.Tools) measured += t.Tokens;
  EXPECT_EQ(r.TotalTokens, measured);
  EXPECT_GT(r.Request.MessageTokens, loop::TextTokens("Use tabs everywhere in this project."));
  EXPECT_EQ(r.Percentage, loop::contextUsagePercentage(r.TotalTokens, 200000));

  ASSERT_EQ(r.MemoryFiles.size(), 1u);
  EXPECT_EQ(r.MemoryFiles[0].Name, "AGENTS.md");
  EXPECT_EQ(r.MemoryFiles[0].Path, dir.Join("project/AGENTS.md").string());
  EXPECT_EQ(r.MemoryFiles[0].Type, "Project");
  EXPECT_EQ(r.MemoryFiles[0].Source, "session_start");
  // The file entry counts the bare file text, unlike the message count above, which has to be
  // larger.
  EXPECT_EQ(r.MemoryFiles[0].Tokens, loop::TextTokens("Use tabs everywhere in this project."));

  ASSERT_EQ(r.Agents.size(), 2u);
  EXPECT_EQ(r.Agents[0].Name, "auditor");
  EXPECT_EQ(r.Agents[0].AgentType, "auditor");
  EXPECT_EQ(r.Agents[0].Source, "flagSettings");
  // An agent costs its name and description, joined by a line break. Its prompt, "Review.", is not
  // counted.
  EXPECT_EQ(r.Agents[0].Tokens, loop::TextTokens("auditor\nReviews"));
  EXPECT_EQ(r.Agents[1].Name, "reviewer");

  std::vector<std::string> names;
  for (const auto& c : r.Categories) names.push_back(c.Name);
  // There is no "MCP tools" row because groups without tokens are dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"System prompt", "System tools", "Memory files", "Messages",
                                             "Auto-compact buffer", "Free space"}));
  ASSERT_EQ(r.GridRows.size(), 10u);
  EXPECT_EQ(r.GridRows[0][0].CategoryName, "System prompt");
  EXPECT_EQ(r.GridRows[9][9].CategoryName, "Free space");
}

// With tool search on, the deferred built-in tools are listed apart and
// named in the projected messages; "ToolSearch" counts as a tool.
TEST_F(ContextUsageRuntimeTest, DeferredToolsStayOutOfTheSystemTools) {
  // Taken from the fixture's first runtime, with tool search not switched on here, as the baseline
  // for the message count compared below.
  ContextUsageReport before = runtime->contextUsage().ContextUsage("default");
  Config config = BaseConfig();
  config.Env = env::Map{{"ENABLE_TOOL_SEARCH", "true"}};
  Build(std::move(config));
  ContextUsageReport r = runtime->contextUsage().ContextUsage("default");
  ASSERT_FALSE(r.Request.DeferredToolNames.empty());
  ASSERT_EQ(r.DeferredBuiltinTools.size(), r.Request.DeferredToolNames.size());
  std::set<std::string> deferred(r.Request.DeferredToolNames.begin(), r.Request.DeferredToolNames.end());
  for (const auto& e : r.DeferredBuiltinTools) {
    EXPECT_FALSE(e.IsLoaded) << e.Name;
    // A deferred tool costs only its name, since its schema is not sent.
    EXPECT_EQ(e.Tokens, loop::TextTokens(e.Name));
  }
  bool toolSearch = false;
  for (const auto& e : r.SystemTools) {
    EXPECT_FALSE(deferred.contains(e.Name)) << e.Name;
    toolSearch = toolSearch || e.Name == "ToolSearch";
  }
  EXPECT_TRUE(toolSearch);
  std::string block = "<available-deferred-tools>\n";
  for (size_t i = 0; i < r.Request.DeferredToolNames.size(); ++i) {
    // The names are separated by line breaks, with none before the first; the closing tag brings
    // its own.
    block += (i ? "\n" : "") + r.Request.DeferredToolNames[i];
  }
  block += "\n</available-deferred-tools>";
  // The difference has to be exactly this block, so a change to its tags or separators must be
  // made here as well.
  EXPECT_EQ(r.Request.MessageTokens, before.Request.MessageTokens + loop::TextTokens(block));
  ASSERT_FALSE(r.Categories.empty());
  EXPECT_EQ(r.Categories.back().Name, "Deferred system tools");
  EXPECT_TRUE(r.Categories.back().IsDeferred);
  for (const auto& row : r.GridRows) {
    for (const auto& cell : row) EXPECT_NE(cell.CategoryName, "Deferred system tools");
  }
}

TEST_F(ContextUsageRuntimeTest, AnAgentWithoutInstructionFilesReportsNone) {
  Config config = BaseConfig();
  config.Project.CWD = dir.Join("project").string();
  dir.WriteFile("project/AGENTS.md", "Use tabs.");
  agent::Definition quiet;
  quiet.Description = "quiet";
  quiet.Prompt = "p";
  // The instruction file does exist, so the empty list can only come from this flag on the agent
  // that runs the main thread.
  quiet.OmitAgentMd = true;
  config.AgentDefinitions["quiet"] = quiet;
  config.Bootstrap.MainThreadAgentType = "quiet";
  Build(std::move(config));
  EXPECT_TRUE(runtime->contextUsage().ContextUsage("default").MemoryFiles.empty());
}

TEST_F(ContextUsageRuntimeTest, AfterATurnTheLoopsRequestAndUsageAreReported) {
  Prompt();
  auto ran = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  ContextUsageReport r = runtime->contextUsage().ContextUsage("default");
  ASSERT_TRUE(r.APIUsage.has_value());
  EXPECT_EQ(jsonvalue::IntValueLenient(r.APIUsage->Get("input_tokens")), 10);
  ASSERT_FALSE(r.Request.SystemPromptSections.empty());
  ASSERT_FALSE(r.Request.Tools.empty());
  // The measured request's tools, with their sent counts.
  ASSERT_EQ(r.SystemTools.size() + r.MCPTools.size(), r.Request.Tools.size());
  EXPECT_EQ(r.SystemTools[0].Tokens, r.Request.Tools[0].Tokens);
  // After a turn the total is the loop's own figure and not a new projection.
  EXPECT_EQ(r.TotalTokens, runtime->Query()->ContextUsage().TotalTokens);
}

}  // namespace
}  // namespace quarn::runtime
