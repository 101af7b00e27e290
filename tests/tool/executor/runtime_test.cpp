/*
 * Tests the executor runtime from configuration to use: how raw settings are normalised, how a
 * built runtime changes its workspace and permissions, and which tools its catalog then offers.
 * NewRuntime keeps its own copy of the config, so later changes go through the runtime's update
 * calls. Permission rules and skill options flow into the catalog, which uses them to answer
 * whether a tool may be used. The catalog also feeds tool search, whose index is reused until the
 * tools change. ScopedEnv sets or clears process variables for the length of a block.
 */
#include "tool/executor/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/context/context.h"
#include "support/executor_fakes.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/internal.h"

namespace quarn::executor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The pool's order is kept, so comparing the names checks the sorting as well.
std::vector<std::string> names(const std::vector<tool::Definition>& pool) {
  std::vector<std::string> out;
  for (const auto& d : pool) out.push_back(d.Name);
  return out;
}

permission::Update rules(std::string type, std::string behavior, std::vector<std::string> tools) {
  permission::Update u;
  u.Type = std::move(type);
  u.Behavior = std::move(behavior);
  // The empty second field means the rule covers the whole tool; a rule with text there is
  // narrower, as the escaped one in the permission test shows.
  for (auto& t : tools) u.Rules.push_back({t, ""});
  return u;
}

TEST(ExecutorConfigTest, EmptyConfigDefaults) {
  // Cleared so that the built-in default of 120000 ms is seen and not a value from the outer
  // environment.
  ScopedEnv timeout("BASH_DEFAULT_TIMEOUT_MS", std::nullopt);
  Config config;
  auto r = NewRuntime(config);
  EXPECT_EQ(r->CurrentWorkingDirectory(), std::filesystem::current_path().string());
  EXPECT_EQ(r->DefaultDirectory(), r->CurrentWorkingDirectory());
  EXPECT_EQ(r->BashTimeout(), std::chrono::milliseconds(120000));
  EXPECT_EQ(r->catalog().TaskToolMode(), "task");
  EXPECT_EQ(r->permissions().permissionRulesSnapshot().Mode, "");
  // No allow list is different from an empty one: an unset list places no limit on the tools. The
  // environment snapshot below likewise tells "not given" from "given but empty".
  EXPECT_FALSE(r->permissions().permissionRulesSnapshot().AllowedTools.has_value());
  EXPECT_FALSE(r->environmentSnapshot().has_value());
  EXPECT_FALSE(r->catalog().TodoWriteToolVisible());
}

TEST(ExecutorConfigTest, NormalisationTable) {
  {
    // The variable is trimmed before parsing and is used when the config gives no timeout; an
    // explicit 7 ms wins over it.
    ScopedEnv timeout("BASH_DEFAULT_TIMEOUT_MS", " 5000 ");
    EXPECT_EQ(normalizeBashTimeout({}), std::chrono::milliseconds(5000));
    EXPECT_EQ(normalizeBashTimeout(std::chrono::milliseconds(7)), std::chrono::milliseconds(7));
  }
  // Negative, unparsable and zero values count as not set, so the default applies.
  for (const char* bad : {"-1", "abc", "0"}) {
    ScopedEnv timeout("BASH_DEFAULT_TIMEOUT_MS", bad);
    EXPECT_EQ(normalizeBashTimeout({}), std::chrono::milliseconds(120000)) << bad;
  }
  // Names are trimmed, compared without case and mapped to "bash" or "powershell". An unsupported
  // name such as zsh gives an empty result and does not fall back to the settings. Settings can be
  // inline JSON or a path, the top-level defaultShell beats the one under runtime, and an
  // unreadable file counts as no settings.
  struct Shell {
    std::string shell, settings, want;
  } shells[] = {{" PWSH.EXE ", "", "powershell"},
                {"SH", "", "bash"},
                {"zsh", R"({"defaultShell":"bash"})", ""},
                {"", R"({"runtime":{"defaultShell":"bash"}})", "bash"},
                {"", R"({"defaultShell":"pwsh","runtime":{"defaultShell":"bash"}})", "powershell"},
                {"", "/nonexistent/settings.json", ""}};
  for (const auto& s : shells) EXPECT_EQ(normalizeDefaultShell(s.shell, s.settings), s.want) << s.shell;

  TempDir dir;
  auto file = dir.WriteFile("settings.json", R"({"defaultShell":"sh"})");
  // This helper returns the raw setting; mapping "sh" to "bash" is left to normalizeDefaultShell.
  EXPECT_EQ(defaultShellFromSettings(file.string()), "sh");
  auto fifo = dir.Join("fifo").string();
  // Opening a FIFO for reading blocks until another process opens it for writing, and none does so
  // here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(defaultShellFromSettings(fifo), "");  // not opened, so no hang

  Config c;
  c.Catalog.TaskToolMode = "Todo";
  c.Workspace.QuestionPreviewFormat = " markdown ";
  EXPECT_EQ(normalizeConfig(c).Catalog.TaskToolMode, "task");
  EXPECT_EQ(normalizeConfig(c).Workspace.QuestionPreviewFormat, "markdown");
  c.Catalog.TaskToolMode = "todo";
  c.Workspace.QuestionPreviewFormat = "HTML";
  EXPECT_EQ(normalizeConfig(c).Catalog.TaskToolMode, "todo");
  EXPECT_EQ(normalizeConfig(c).Workspace.QuestionPreviewFormat, "");

  testing::ScopedHome home;
  // The tilde becomes the scoped home, and "a/.." is folded in the text of the path, with no
  // directory "a" having been made.
  EXPECT_EQ(normalizeWorkingDirectory("~/a/../b"), (home.path() / "b").string());
  EXPECT_EQ(normalizeWorkingDirectory(""), std::filesystem::current_path().string());
}

TEST(ExecutorConfigTest, SkillOptions) {
  // With no mode given, the presence of names selects "only". Duplicates are found without regard
  // to case and the first spelling stays, so "a" and "A" leave "a".
  auto only = normalizeSkillOptions("", {"a", "A"}, {" x ", "X"});
  EXPECT_EQ(only.Mode, "only");
  EXPECT_EQ(only.Names, std::vector<std::string>{"a"});
  EXPECT_EQ(only.DisabledNames, std::vector<std::string>{"x"});
  // Disabling the one listed skill leaves nothing to offer, so the mode becomes "none" and not an
  // "only" with an empty list.
  EXPECT_EQ(normalizeSkillOptions("only", {"a"}, {"A"}).Mode, "none");
  // "All" in any case is stored as an empty mode, and the names are dropped because they no longer
  // restrict anything.
  auto upper = normalizeSkillOptions("ALL", {"a"}, {});
  EXPECT_EQ(upper.Mode, "");
  EXPECT_TRUE(upper.Names.empty());
  EXPECT_TRUE(normalizeSkillOptions("all", {"a"}, {}).Names.empty());

  // The control value has three forms that must stay distinct: an empty list offers no skills, no
  // value means no restriction, and a filled list names the permitted ones.
  SkillOptions none{"none", {}, {}};
  ASSERT_TRUE(none.ControlValue().has_value());
  EXPECT_TRUE(none.ControlValue()->empty());
  SkillOptions all{"all", {}, {}};
  EXPECT_FALSE(all.ControlValue().has_value());
  SkillOptions onlyA{"only", {"a"}, {}};
  EXPECT_EQ(*onlyA.ControlValue(), std::vector<std::string>{"a"});
}

TEST(ExecutorConfigTest, CopiesKeepTheCallerApart) {
  sandbox::Settings s;
  // A list that is present but empty must survive the copy as such and not turn into an unset one.
  s.EnabledPlatforms = std::vector<std::string>{};
  // The value is a typed string list, and the clone has to keep that type as well as its contents.
  s.Extra = jsonvalue::Object{{"k", jsonvalue::Value::StringListOf({"a"})}};
  auto copy = cloneSandboxSettings(s);
  ASSERT_TRUE(copy && copy->EnabledPlatforms.has_value());
  EXPECT_TRUE(copy->EnabledPlatforms->empty());
  EXPECT_TRUE(copy->Extra.Get("k").IsStringList());
  EXPECT_FALSE(copy->Extra.SharesWith(s.Extra));

  // The Stop matcher has no hooks, and cloning keeps it all the same.
  hooks::CommandMatcherMap matchers{{"PreToolUse", {{"Bash", {jsonvalue::Object{{"type", "command"}}}, "", ""}}},
                                    {"Stop", {{"", {}, "", ""}}}};
  auto cloned = hooks::CloneCommandMatchers(matchers);
  ASSERT_TRUE(cloned);
  EXPECT_EQ(cloned->at("Stop").size(), 1u);
  // Changing a hook object in the clone shows that the copy reaches down to the objects; a shared
  // one would change the original's type to "http".
  cloned->at("PreToolUse")[0].Hooks[0].Set("type", "http");
  EXPECT_EQ(matchers["PreToolUse"][0].Hooks[0].Get("type"), jsonvalue::Value("command"));

  Config config;
  config.Workspace.Env = env::Map{{"A", "1"}};
  config.Permission.AllowedTools = {"Read"};
  auto r = NewRuntime(config);
  // Both edits come after construction and must not reach the runtime: its environment keeps one
  // entry, and Bash stays outside the allow list.
  config.Workspace.Env->emplace("B", "2");
  config.Permission.AllowedTools.push_back("Bash");
  EXPECT_EQ(r->environmentSnapshot()->size(), 1u);
  EXPECT_FALSE(r->catalog().CanUseTool("Bash"));
}

TEST(ExecutorRuntimeTest, WorkspaceOperations) {
  ScopedEnv maintain("ZADIVO_BASH_MAINTAIN_PROJECT_WORKING_DIR", "1");
  // Kept unset so that the outcome depends on the first variable alone.
  ScopedEnv prevent("QUARN_PREVENT_SHELL_CWD_CHANGES", std::nullopt);
  WorkspaceConfig w;
  // The config's environment wins over the process: "0" here beats "1" there. With an empty map
  // the process value is used again.
  w.Env = env::Map{{"ZADIVO_BASH_MAINTAIN_PROJECT_WORKING_DIR", "0"}};
  EXPECT_FALSE(preventShellCWDChanges(w));
  w.Env = env::Map{};
  EXPECT_TRUE(preventShellCWDChanges(w));

  auto failing = std::make_shared<testing::FailingWebProvider>();
  Config config;
  config.Workspace.Env = env::Map{{"K", "v"}};
  config.Adapters.Web.Provider = failing;
  auto r = NewRuntime(config);
  // An empty update succeeds without calling the provider, which would have failed.
  EXPECT_TRUE(r->UpdateEnvironment({}).has_value());
  EXPECT_EQ(failing->calls, 0);
  EXPECT_FALSE(r->UpdateEnvironment({{"N", "1"}}).has_value());
  // A provider failure leaves the environment as it was, so N is not half applied.
  EXPECT_EQ(r->environmentSnapshot(), (env::Map{{"K", "v"}}));

  auto ok = NewRuntime(Config{});
  // An empty value is stored as such and does not remove the variable.
  ASSERT_TRUE(ok->UpdateEnvironment({{"N", ""}}).has_value());
  EXPECT_EQ(ok->environmentSnapshot(), (env::Map{{"N", ""}}));

  // A null provider is accepted, and the text passed with it is trimmed.
  ok->webTools().SetWebFetchProvider(nullptr, "  small  ");
  EXPECT_EQ(ok->webTools().webFetchProviderSnapshot().second, "small");
  ok->SetContextWindow(0);
  EXPECT_EQ(ok->contextWindowSnapshot(), 0);
  // Relative paths resolve against the new directory from the next call on.
  ok->setDirectory("/tmp");
  EXPECT_EQ(ok->resolvePath("x"), "/tmp/x");

  Config preview;
  preview.Workspace.QuestionPreviewFormat = "markdown";
  auto withPreview = NewRuntime(preview);
  auto plain = NewRuntime(Config{});
  // Pairing by index relies on both runtimes listing the same built-ins in the same order. The
  // preview format may alter the description of AskUserQuestion and no other.
  for (size_t i = 0; i < plain->catalog().Builtins().size(); ++i) {
    const auto& a = plain->catalog().Builtins()[i];
    const auto& b = withPreview->catalog().Builtins()[i];
    if (a.Name == "AskUserQuestion") {
      EXPECT_NE(b.Description.find("monospace"), std::string::npos);
    } else {
      EXPECT_EQ(a.Description, b.Description) << a.Name;
    }
  }
}

TEST(ExecutorRuntimeTest, PermissionUpdates) {
  auto r = NewRuntime(Config{});
  // Behaviours are trimmed and compared without case, so "Deny" and " deny" both count, and an
  // empty behaviour means allow.
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates(
      {rules("addRules", "Deny", {"Bash"}), rules("addRules", " deny", {"Write"}), rules("addRules", "ask", {"Edit"}),
       rules("addRules", "", {"Read"})}));
  auto snap = r->permissions().permissionRulesSnapshot();
  EXPECT_EQ(*snap.DisallowedTools, (permission::NameSet{"Bash", "Write"}));
  EXPECT_EQ(*snap.AskTools, permission::NameSet{"Edit"});
  EXPECT_EQ(*snap.AllowedTools, permission::NameSet{"Read"});

  // An unknown behaviour refuses the whole list.
  auto refused = r->permissions().ApplyPermissionUpdates(
      {rules("addRules", "allow", {"Glob"}), rules("addRules", "Maybe", {"Grep"})});
  // The Glob rule before the bad one is valid, but it is not kept either: a list applies as a
  // whole or not at all.
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(*r->permissions().permissionRulesSnapshot().AllowedTools, permission::NameSet{"Read"});

  // Replacing with no rules clears the set but leaves it present, which is why it can be
  // dereferenced next.
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({rules("replaceRules", "deny", {})}));
  EXPECT_TRUE(r->permissions().permissionRulesSnapshot().DisallowedTools->empty());

  permission::Update escaped = rules("addRules", "allow", {});
  escaped.Rules.push_back({"Bash", "echo (x)"});
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({escaped}));
  // The rule's text goes in parentheses after the tool name, and its own parentheses are escaped
  // so that they cannot be taken for the enclosing pair.
  EXPECT_TRUE(r->permissions().permissionRulesSnapshot().AllowedTools->contains("Bash(echo \\(x\\))"));

  // Directories set directly are stored as given, with blanks and duplicates.
  r->permissions().SetPermissionRules({}, {}, {}, {" /a ", "/a"});
  permission::Update dirs;
  dirs.Type = "addDirectories";
  // An addDirectories update that brings no directories leaves the list untouched, not even
  // tidying it.
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({dirs}));
  EXPECT_EQ(r->permissions().permissionRulesSnapshot().AdditionalDirectories, (std::vector<std::string>{" /a ", "/a"}));
  dirs.Directories = {"/b "};
  // Adding one directory cleans the whole list: " /a ", "/a" and "/b " become "/a" and "/b".
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({dirs}));
  EXPECT_EQ(r->permissions().permissionRulesSnapshot().AdditionalDirectories, (std::vector<std::string>{"/a", "/b"}));
  dirs.Type = "removeDirectories";
  // Removal trims its input too, so " /a" matches the stored "/a".
  dirs.Directories = {" /a"};
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({dirs}));
  EXPECT_EQ(r->permissions().permissionRulesSnapshot().AdditionalDirectories, std::vector<std::string>{"/b"});

  permission::Update mode;
  mode.Type = "setMode";
  mode.Mode = "dontAsk";
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({mode}));
  PermissionContext ctx;
  ctx.Mode = "default";
  // A mode set on the runtime overrides the one in the caller's context. Once it is emptied below,
  // the caller's "default" counts again.
  EXPECT_EQ(r->catalog().effectivePermissionContext(ctx).Mode, "dontAsk");
  mode.Mode = "";
  ASSERT_TRUE(r->permissions().ApplyPermissionUpdates({mode}));
  EXPECT_EQ(r->catalog().effectivePermissionContext(ctx).Mode, "default");

  permission::Decision decision;
  // With no handler configured the decision's updates go through the runtime's own checks, so an
  // unknown behaviour comes back as a failure.
  decision.UpdatedPermissions = {rules("addRules", "Maybe", {"X"})};
  EXPECT_FALSE(r->permissions().applyPermissionDecisionUpdates(platform::Context::Background(), decision).has_value());

  // With a handler the updates go to it, called without the lock held.
  Config withHandler;
  // Declared before the handler so that it can be captured by reference, and filled after
  // construction. The handler dereferences it, so no update may run before then.
  std::shared_ptr<Runtime> self;
  withHandler.Permission.UpdateHandler = [&self](const platform::Context&,
                                                 const std::vector<permission::Update>& updates) {
    self->permissions().SetPermissionRules({"Handled"}, {}, {}, {});
    EXPECT_EQ(updates.size(), 1u);
    return platform::Result<void>{};
  };
  self = NewRuntime(withHandler);
  decision.UpdatedPermissions = {rules("addRules", "allow", {"X"})};
  ASSERT_TRUE(self->permissions().applyPermissionDecisionUpdates(platform::Context::Background(), decision));
  // The runtime does not also apply the update itself: "X" is missing and the handler's own rule
  // is in force.
  EXPECT_EQ(*self->permissions().permissionRulesSnapshot().AllowedTools, permission::NameSet{"Handled"});
  // The handler holds a reference to this pointer and not a copy, so it does not keep the runtime
  // alive.
  self.reset();
}

TEST(ExecutorRuntimeTest, PoolsAndCanUseTool) {
  // Cleared in the process, so the short pool below is caused by the runtime's own environment
  // map.
  ScopedEnv simple(std::string(kSimpleEnv), std::nullopt);
  Config simpleConfig;
  simpleConfig.Workspace.Env = env::Map{{std::string(kSimpleEnv), "1"}};
  EXPECT_EQ(names(NewRuntime(simpleConfig)->catalog().AssemblePool({})),
            (std::vector<std::string>{"Bash", "Edit", "Read", "Write"}));

  // Without agent definitions or a vision runtime, Agent and ViewImage are
  // hidden from the default pool.
  auto r = NewRuntime(Config{});
  // Names are sorted by byte value, which puts the lower-case read_result after Write.
  EXPECT_EQ(names(r->catalog().AssemblePool({})),
            (std::vector<std::string>{"AskUserQuestion", "Bash", "Edit", "EnterPlanMode", "ExitPlanMode",
                                      "Read", "Skill", "TaskCreate", "TaskGet", "TaskList", "TaskOutput",
                                      "TaskStop", "TaskUpdate", "WebFetch", "WebSearch", "Write",
                                      "read_result"}));
  // A non-empty allow list shuts out tools it does not name, yet skill mode "all" admits Skill
  // without being listed, unless a deny rule names it. Names are trimmed before the lookup, and a
  // blank one is refused.
  struct Case {
    std::vector<std::string> allow, deny;
    std::string skillMode, name;
    bool want;
  } cases[] = {
      {{}, {"Bash"}, "", "Bash", false},      {{}, {"Bash"}, "", "Read", true},
      {{"Read"}, {}, "", "Read", true},       {{"Read"}, {}, "", "Bash", false},
      {{"Read"}, {}, "", " Read ", true},     {{"Read"}, {}, "all", "Skill", true},
      {{"Read"}, {"Skill"}, "all", "Skill", false}, {{}, {}, "none", "Skill", false},
      {{"Bash"}, {"Bash"}, "", "Bash", false},  // a deny rule wins over an allow rule
      {{}, {}, "", "  ", false}};
  for (const auto& c : cases) {
    Config config;
    config.Skills.Options.Mode = c.skillMode;
    config.Permission.AllowedTools = c.allow;
    config.Permission.DisallowedTools = c.deny;
    EXPECT_EQ(NewRuntime(config)->catalog().CanUseTool(c.name), c.want) << c.name << " " << c.skillMode;
  }

  // A blank server name is ignored, and an empty tool list leaves no entry for its server.
  r->catalog().ReplaceMCPTools("  ", {tool::Definition{}});
  r->catalog().ReplaceMCPTools("s", {});
  EXPECT_TRUE(r->catalog().MCPServersWithTools().empty());

  Config coordinator;
  coordinator.Catalog.CoordinatorMode = true;
  // Agent stays hidden when there are no definitions, so one is needed for it to appear in the
  // coordinator's pool.
  coordinator.Agent.Definitions["helper"] = agent::Definition{.AgentType = "helper"};
  EXPECT_EQ(names(NewRuntime(coordinator)->catalog().AssemblePool({})),
            (std::vector<std::string>{"Agent", "SendMessage", "StructuredOutput", "SyntheticOutput",
                                      "TaskStop"}));

  Config agents;
  agents.Agent.Definitions["helper"] = agent::Definition{.AgentType = "helper", .Description = " Helps "};
  auto withAgents = NewRuntime(agents);
  // The description is trimmed, and a definition without a tool list is shown as having all tools.
  EXPECT_EQ(withAgents->catalog().AgentListingLines({}),
            std::vector<std::string>{"- helper: Helps (Tools: All tools)"});
  EXPECT_TRUE(withAgents->catalog().AgentDefinition(" helper ").has_value());
  auto asyncNames = withAgents->catalog().AsyncAgentToolNames({});
  EXPECT_NE(std::find(asyncNames.begin(), asyncNames.end(), "Read"), asyncNames.end());
  // An async agent is offered Read but not Agent, although the definition makes Agent available
  // elsewhere.
  EXPECT_EQ(std::find(asyncNames.begin(), asyncNames.end(), "Agent"), asyncNames.end());
}

TEST(ExecutorRuntimeTest, ToolSearchIndexAndBudget) {
  ScopedEnv budget(std::string(kPromotionBudgetEnv), std::nullopt);
  auto search = std::make_shared<testing::CountingToolSearch>();
  auto r = NewRuntime(Config{}, Services{search, nullptr});
  ASSERT_TRUE(r->catalog().runToolSearchToolForContext({}, {}));
  ASSERT_TRUE(r->catalog().runToolSearchToolForContext({}, {}));
  // Two searches share one index, since the tools did not change between them.
  EXPECT_EQ(search->indexes, 1);
  EXPECT_EQ(search->lastMode, "tool_reference");
  EXPECT_EQ(search->lastBudget, kDefaultPromotionBudget);
  tool::Definition mcp;
  mcp.Name = "mcp__s__t";
  // New tools for a server make the index stale, so the next search builds it again and the count
  // reaches 2.
  r->catalog().ReplaceMCPTools("s", {mcp});
  PermissionContext promote;
  promote.ToolDiscoveryMode = ToolDiscoveryMode::SchemaPromotion;
  ASSERT_TRUE(r->catalog().runToolSearchToolForContext({}, promote));
  EXPECT_EQ(search->indexes, 2);
  EXPECT_EQ(search->lastMode, "schema_promotion");

  for (const char* bad : {"0", "-3", "abc"}) {
    ScopedEnv set(std::string(kPromotionBudgetEnv), bad);
    EXPECT_EQ(r->catalog().toolSearchPromotionSchemaByteBudget(), kDefaultPromotionBudget) << bad;
  }
  // The budget is read at the time of the call: the runtime was built earlier and still sees 4096.
  ScopedEnv set(std::string(kPromotionBudgetEnv), "4096");
  EXPECT_EQ(r->catalog().toolSearchPromotionSchemaByteBudget(), 4096);
}

// The built-in search answers through the executor: the pool's deferred
// and MCP tools are indexed, and the index is kept while the catalog stays.
TEST(ExecutorRuntimeTest, TheDefaultToolSearchFindsThePoolsTools) {
  ScopedEnv budget(std::string(kPromotionBudgetEnv), std::nullopt);
  auto r = NewRuntime(Config{});
  tool::Definition mcp;
  mcp.Name = "mcp__chat__post_message";
  mcp.Description = "Posts a message to a channel";
  mcp.Source = "mcp";
  mcp.SourceServer = "chat";
  r->catalog().ReplaceMCPTools("chat", {mcp});
  // The lambda returns a value, so it cannot use ASSERT macros, which return without one. It
  // records the failure and hands back an empty result instead.
  auto search = [&](std::string_view input, ToolDiscoveryMode mode) {
    tool::Request request;
    request.Name = "ToolSearch";
    request.Input = testing::Obj(input);
    PermissionContext context;
    context.ToolDiscoveryMode = mode;
    auto result = r->catalog().runToolSearchToolForContext(request, context);
    EXPECT_TRUE(result);
    return result ? *result : tool::Result{};
  };
  tool::Result found = search(R"({"query":"+chat post message"})", ToolDiscoveryMode::NativeReferences);
  EXPECT_FALSE(found.IsError);
  EXPECT_EQ(found.AddedToolNames, std::vector<std::string>{"mcp__chat__post_message"});
  ASSERT_EQ(found.Content.size(), 1u);
  // In this mode the match comes back as a reference block; schema promotion below returns text.
  EXPECT_EQ(found.Content[0].Type, "tool_reference");
  // Copied out because found is assigned again before the comparisons.
  const std::string fingerprint = std::string(found.StructuredOutput.Get("catalog_fingerprint").AsString());

  found = search(R"({"query":"select:mcp__chat__post_message"})", ToolDiscoveryMode::SchemaPromotion);
  EXPECT_EQ(found.AddedToolNames, std::vector<std::string>{"mcp__chat__post_message"});
  EXPECT_NE(found.Content[0].Text.find("<loaded-deferred-tools>\nmcp__chat__post_message\n"), std::string::npos)
      << found.Content[0].Text;
  // Changing the query and the mode leaves the fingerprint alone, as the tools are the same.
  EXPECT_EQ(found.StructuredOutput.Get("catalog_fingerprint").AsString(), fingerprint);
  EXPECT_EQ(jsonvalue::Int64Value(found.StructuredOutput.Get("promotion_schema_byte_budget")), kDefaultPromotionBudget);

  // An empty list removes the server's tools, so the same query finds nothing and the fingerprint
  // changes.
  r->catalog().ReplaceMCPTools("chat", {});
  found = search(R"({"query":"+chat post message"})", ToolDiscoveryMode::NativeReferences);
  EXPECT_TRUE(found.AddedToolNames.empty());
  EXPECT_NE(found.StructuredOutput.Get("catalog_fingerprint").AsString(), fingerprint);
}

}  // namespace
}  // namespace quarn::executor
