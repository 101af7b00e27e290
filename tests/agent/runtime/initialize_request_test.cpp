/*
 * Builds runtimes from small configurations and checks the initialize request each one produces:
 * trimmed and joined append prompts, the coordinator's prompt and worker tools, the skills filter,
 * agent definitions, schema and flags. A shared helper puts the config and project directories
 * under the test's temporary directory. The last test covers the joining of prompt parts on its
 * own.
 */
#include <gtest/gtest.h>

#include "agent/runtime/runtime.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Takes the config by value, so a test can alter its copy and build again. A failed build is
// recorded without stopping the test and yields null, which is why callers assert the pointer
// before using it.
std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir, Config config) {
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  auto runtime = Runtime::New(std::move(config));
  EXPECT_TRUE(runtime.has_value());
  return runtime ? *runtime : nullptr;
}

TEST(InitializeRequestTest, AppendedPartsFollowTheTable) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string append, staticPart, dynamicPart;
    std::string wantAppend, wantStatic, wantDynamic;
  };
  // An append text that is not blank wins; otherwise the static and dynamic parts are joined into
  // the combined field, so " ", "s", "d" gives "s\n\nd". The two separate fields are filled with
  // their trimmed parts in either case.
  std::vector<Case> cases = {
      {"append only", "  extra  ", "", "", "extra", "", ""},
      {"append and split", "extra", " s ", "d", "extra", "s", "d"},
      {"nothing", "", "", "   ", "", "", ""},
      {"dynamic only", "", "", "  dyn  ", "dyn", "", "dyn"},
      {"static and dynamic", " ", "s", "d", "s\n\nd", "s", "d"},
  };
  for (const Case& c : cases) {
    Config config;
    config.AppendSystemPrompt = c.append;
    config.AppendSystemPromptStatic = c.staticPart;
    config.AppendSystemPromptDynamic = c.dynamicPart;
    auto runtime = newRuntime(dir, std::move(config));
    ASSERT_TRUE(runtime);
    protocol::ControlRequest request = runtime->BuildInitializeRequest();
    EXPECT_EQ(request.Subtype, "initialize");
    EXPECT_EQ(request.AppendSystemPrompt, c.wantAppend) << c.name;
    EXPECT_EQ(request.AppendSystemPromptStatic, c.wantStatic) << c.name;
    EXPECT_EQ(request.AppendSystemPromptDynamic, c.wantDynamic) << c.name;
    EXPECT_EQ(request.SystemPrompt, "") << c.name;
  }
}

TEST(InitializeRequestTest, CoordinatorModeKeepsAConfiguredPromptAndAppendsWorkers) {
  testing::TempDir dir;
  Config config;
  config.Tools.Catalog.CoordinatorMode = true;
  auto runtime = newRuntime(dir, config);
  ASSERT_TRUE(runtime);
  std::vector<std::string> workers = runtime->coordinator().coordinatorWorkerTools();
  // An empty list would pass the exclusion and sorting checks below without proving anything.
  ASSERT_FALSE(workers.empty());
  for (std::string_view excluded :
       {"SendMessage", "TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "SyntheticOutput"}) {
    EXPECT_EQ(std::find(workers.begin(), workers.end(), excluded), workers.end()) << excluded;
  }
  EXPECT_TRUE(std::is_sorted(workers.begin(), workers.end()));
  protocol::ControlRequest request = runtime->BuildInitializeRequest();
  EXPECT_EQ(request.SystemPrompt, kCoordinatorSystemPrompt);
  EXPECT_TRUE(request.AppendSystemPrompt.starts_with(
      "workerToolsContext: Workers spawned via the Agent tool have access to these tools: "));

  // Three blanks count as a configured prompt: they are passed on untrimmed, and the coordinator's
  // own prompt does not replace them. The appended worker text is the same as before.
  config.SystemPrompt = "   ";
  auto configured = newRuntime(dir, config);
  ASSERT_TRUE(configured);
  protocol::ControlRequest withPrompt = configured->BuildInitializeRequest();
  EXPECT_EQ(withPrompt.SystemPrompt, "   ");
  EXPECT_EQ(withPrompt.AppendSystemPrompt, request.AppendSystemPrompt);

  // Without coordinator mode there is no user context, and so nothing to append.
  auto normal = newRuntime(dir, Config{});
  ASSERT_TRUE(normal);
  EXPECT_FALSE(normal->coordinator().coordinatorUserContext().has_value());
  EXPECT_EQ(normal->BuildInitializeRequest().AppendSystemPrompt, "");
}

TEST(InitializeRequestTest, SkillsAgentsSchemaAndFlags) {
  testing::TempDir dir;
  struct Case {
    std::string mode;
    std::vector<std::string> names;
    // An empty optional and an empty list are different answers: "none" sends an empty list, while
    // "all" leaves the field out even though a name is configured.
    std::optional<std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {"none", {}, std::vector<std::string>{}},
      {"all", {"a"}, std::nullopt},
      {"only", {"a", "b"}, std::vector<std::string>{"a", "b"}},
  };
  for (const Case& c : cases) {
    Config config;
    config.Tools.Skills.Options.Mode = c.mode;
    config.Tools.Skills.Options.Names = c.names;
    auto runtime = newRuntime(dir, std::move(config));
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->BuildInitializeRequest().Skills, c.want) << c.mode;
  }
  Config config;
  config.AgentDefinitions["helper"] = agent::Definition{.Description = "d", .Prompt = "p"};
  config.JSONSchema = jsonvalue::Object::New();
  config.JSONSchema.Set("type", "object");
  config.ExcludeDynamicSections = true;
  auto runtime = newRuntime(dir, std::move(config));
  ASSERT_TRUE(runtime);
  protocol::ControlRequest request = runtime->BuildInitializeRequest();
  EXPECT_TRUE(request.Agents.Get("helper").IsObject());
  EXPECT_EQ(jsonvalue::StringValue(request.JSONSchema.Get("type")), "object");
  EXPECT_EQ(request.ExcludeDynamicSections, std::optional<bool>(true));
  // Options the config leaves alone stay absent from the request; this flag is unset rather than
  // false.
  EXPECT_FALSE(request.AgentProgressSummaries.has_value());
  EXPECT_TRUE(request.Hooks.IsNull());
  EXPECT_TRUE(request.SDKMCPServers.empty());
}

TEST(InitializeRequestTest, JoinPromptParts) {
  // Parts are trimmed and blank ones skipped before separators are placed, so a blank part in the
  // middle adds no second gap.
  EXPECT_EQ(JoinPromptParts({"  ", "  second  "}), "second");
  EXPECT_EQ(JoinPromptParts({"a", "", " b"}), "a\n\nb");
  EXPECT_EQ(JoinPromptParts({}), "");
}

}  // namespace
}  // namespace quarn::runtime
