// What the shell, file, search, todo and host adapters hand their tools,
// seen through capturing fakes in the tool entry points.

#include <gtest/gtest.h>

#include <mutex>

#include "environment/media/vision.h"
#include "platform/context/context.h"
#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"
#include "tool/schema.h"
#include "executor_harness.h"

namespace quarn::executor {
namespace {

using testing::ScopedEnv;

// Runs Read twice, first without a session override and then with "99" in the session environment,
// and expects the same limits both times. The process variables are cleared first, so 262144 and
// 25000 are the built-in fallbacks. If the adapter took its limit from the session map, the second
// pass would show 99.
TEST(FileAdapterTest, ReadThroughTheRoadGetsTheSessionLimits) {
  testing::TempDir dir;
  for (std::optional<std::string> sessionOnly : {std::optional<std::string>(), std::optional<std::string>("99")}) {
    ScopedEnv bytes(std::string(kReadMaxBytesEnv), std::nullopt);
    ScopedEnv tokens(std::string(kReadMaxTokensEnv), std::nullopt);
    Config config;
    config.Workspace.WorkingDirectory = dir.str();
    // Read from the process environment only: a session value is ignored.
    if (sessionOnly) config.Workspace.Env = env::Map{{std::string(kReadMaxBytesEnv), *sessionOnly}};
    std::vector<file::FileEnv> seen;
    ToolEntryPoints tools;
    // Keeps a copy of the FileEnv so that its fields and callbacks can be checked after the run.
    // ResolvePath is called inside the loop, where this pass's runtime still exists.
    tools.ReadRun = [&](const platform::Context&, const tool::Request&,
                        const file::FileEnv& e) -> platform::Result<tool::Result> {
      seen.push_back(e);
      return testing::TextResult("content");
    };
    Harness h(config, tools);
    h.rt->permissions().SetPermissionMode("bypassPermissions");
    auto r = h.run("Read", jsonvalue::Object{{"file_path", "a.txt"}});
    EXPECT_EQ(text(r), "content");
    ASSERT_EQ(seen.size(), 1u);
    const auto& e = seen[0];
    EXPECT_EQ(e.MediaMaxBytes, 20000000);
    EXPECT_EQ(e.ReadMaxBytes, 262144);
    EXPECT_EQ(e.ReadMaxTokens, 25000);
    EXPECT_EQ(e.DefaultLineLimit, 2000);
    // Compared with the runtime's own directory and not with dir.str(), which may be spelled
    // differently when the temporary directory lies behind a symlink.
    EXPECT_EQ(e.WorkingDirectory, h.rt->CurrentWorkingDirectory());
    EXPECT_EQ(e.ResolvePath("a.txt"), h.rt->CurrentWorkingDirectory() + "/a.txt");
    EXPECT_TRUE(e.ImageProcessor);
    // The config sets no source of git diffs and the slot stays empty, so a tool must test it
    // before use.
    EXPECT_FALSE(e.GitDiffProvider);
  }
}

// Blanks around a number are dropped, so " 1000 " gives 1000. Zero, negative numbers and words do
// not count as limits: "0", "-5" and "lots" give the default, 262144 bytes or 25000 tokens,
// instead of an error.
TEST(FileAdapterTest, ConfiguredLimitsComeFromTheProcess) {
  struct Case {
    std::optional<std::string> bytes, tokens;
    int64_t wantBytes, wantTokens;
  } cases[] = {
      {" 1000 ", "12", 1000, 12},
      {"0", "-5", 262144, 25000},
      {"lots", "", 262144, 25000},
  };
  for (const auto& c : cases) {
    // The guards live for one pass, so a case's values are gone before the next case sets its own.
    ScopedEnv bytes(std::string(kReadMaxBytesEnv), c.bytes);
    ScopedEnv tokens(std::string(kReadMaxTokensEnv), c.tokens);
    EXPECT_EQ(configuredReadMaxBytes(), c.wantBytes) << c.bytes.value_or("-");
    EXPECT_EQ(configuredReadMaxTokens(), c.wantTokens) << c.tokens.value_or("-");
  }
}

// The fake write records a range and looks it up again within the same call; after the call the
// test finds the entry in the runtime's own store. A recorder that wrote to a private copy would
// pass the first check and fail the last.
TEST(FileAdapterTest, ReadStateLookupAndRecorderReachTheSession) {
  testing::TempDir dir;
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  ToolEntryPoints tools;
  tools.WriteRun = [](const platform::Context&, const tool::Request&,
                      const file::FileEnv& e) -> platform::Result<tool::Result> {
    // Offset 3, limit 10 and the partial flag must come back unchanged. The relative name is used
    // here, in the lookup and after the run, so all three have to lead to the same entry.
    e.RecordReadRangeState("notes.txt", tool::SharedText("abc"), true, 3, 10, true);
    auto state = e.ReadStateFor("notes.txt");
    // The empty check comes first because the other conditions dereference state. A miss becomes
    // an error result, which then shows up as wrong text below.
    if (!state || state->Offset != 3 || state->Limit != 10 || !state->IsPartialView) {
      return tool::ErrorResult("lookup missed the recorded state");
    }
    return testing::TextResult("written");
  };
  Harness h(config, tools);
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  auto r = h.run("Write", jsonvalue::Object{{"file_path", "notes.txt"}, {"content", "x"}});
  EXPECT_EQ(text(r), "written");
  EXPECT_TRUE(h.rt->readFiles().readFileStateForTool("notes.txt").has_value());
}

// Calls each search tool twice: through the runtime, which adds the read-deny patterns, and then
// straight through its catalog handler, which passes no options. The entries in seen therefore
// come as Glob run, Glob handler, Grep run, Grep handler, and the indexes below depend on that
// order.
TEST(SearchAdapterTest, RoadExcludesReadDenyPatternsAndThePlainSlotDoesNot) {
  struct Seen {
    std::string tool;
    int limit;
    std::vector<std::string> excluded;
    size_t options;
  };
  std::vector<Seen> seen;
  ToolEntryPoints tools;
  tools.RunGlob = [&](const platform::Context&, const std::string&, const glob::PathFunction&,
                      const glob::PathFunction&, int limit, const tool::Request&,
                      const std::vector<glob::Option>& options) -> platform::Result<tool::Result> {
    // A direct handler call passes an empty list, so options[0] may be read only after this check.
    // The size is kept too, to tell no options apart from an option without patterns.
    seen.push_back({"Glob", limit, options.empty() ? std::vector<std::string>{} : options[0].ExcludePatterns,
                    options.size()});
    return testing::TextResult("globbed");
  };
  tools.RunGrep = [&](const platform::Context&, const std::string&, const grep::PathFunction&,
                      const grep::PathFunction&, int limit, const tool::Request&,
                      const std::vector<grep::Option>& options) -> platform::Result<tool::Result> {
    seen.push_back({"Grep", limit, options.empty() ? std::vector<std::string>{} : options[0].ExcludePatterns,
                    options.size()});
    return testing::TextResult("grepped");
  };
  Config config;
  // The two Read rules differ only in blanks inside the parentheses and must collapse into one
  // pattern. The Edit rule says nothing about reading and must not become an exclusion.
  config.Permission.DisallowedTools = {"Read(secrets/**)", "Read( secrets/** )", "Edit(x)"};
  Harness h(config, tools);
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  PermissionContext context;
  // Comes with the call instead of the config, and has to be added to the configured rules, not
  // replace them.
  context.DisallowedTools = {"Read(*.pem)"};
  for (std::string name : {"Glob", "Grep"}) {
    auto r = h.run(name, jsonvalue::Object{{"pattern", "*"}}, context);
    EXPECT_FALSE(r.Result.IsError) << text(r);
    for (const auto& d : h.rt->catalog().Builtins()) {
      if (d.Name == name) {
        // The fakes do not look at the request, so an empty one will do.
        ASSERT_TRUE(d.Handler(platform::Context::Background(), tool::Request{}));
      }
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  // Three Read rules, one of them a duplicate, leave two patterns: the configured one first, then
  // the call's own.
  const std::vector<std::string> excluded{"secrets/**", "*.pem"};
  EXPECT_EQ(seen[0].limit, 100);
  EXPECT_EQ(seen[0].excluded, excluded);
  EXPECT_EQ(seen[1].options, 0u);
  EXPECT_EQ(seen[1].limit, 100);
  EXPECT_EQ(seen[2].tool, "Grep");
  // The result limits differ by tool: Glob gets 100 on both paths, Grep gets 250 here.
  EXPECT_EQ(seen[2].limit, 250);
  EXPECT_EQ(seen[2].excluded, excluded);
  EXPECT_EQ(seen[3].options, 0u);
}

// A TodoWrite that replaces the list with the input's "todos", or fails
// when the input says so; it records the list it was handed.
ToolEntryPoints todoTools(std::vector<jsonvalue::List>& previous) {
  ToolEntryPoints tools;
  // Holds a reference to the caller's vector, so previous must outlive the returned tools and a
  // runtime built from them.
  tools.TodoWriteRun = [&previous](const jsonvalue::List& before, const tool::Request& request)
      -> platform::Result<std::pair<tool::Result, jsonvalue::List>> {
    // Recorded before the failure check, so a failing call also takes up an index in previous.
    previous.push_back(before);
    if (request.Input.Get("fail").AsBool()) return std::unexpected(platform::Error("todowrite: bad list"));
    // The second half of the pair is the list to store. A failing call returns no pair and so
    // leaves nothing to store.
    return std::pair{testing::TextResult("ok"), request.Input.Get("todos").AsList()};
  };
  return tools;
}

TEST(TodoAdapterTest, MainAndSubagentListsAreKeptApart) {
  std::vector<jsonvalue::List> previous;
  auto tools = todoTools(previous);
  Harness h(Config{}, tools);
  auto write = [&](std::string agent, jsonvalue::Object input) {
    tool::Request r = testing::ToolRequest("TodoWrite", "toolu_t", std::move(input));
    r.AgentName = std::move(agent);
    // The fake adds one entry to previous on each run, so the IDs go from msg-0 to msg-4.
    r.AssistantUUID = "msg-" + std::to_string(previous.size());  // a fresh message each call
    return h.rt->Run(platform::Context::Background(), r, PermissionContext{});
  };
  const jsonvalue::List main{jsonvalue::Object{{"content", "ship"}, {"status", "pending"}}};
  const jsonvalue::List sub{jsonvalue::Object{{"content", "probe"}, {"status", "pending"}}};

  EXPECT_FALSE(write("", jsonvalue::Object{{"todos", main}}).Result.IsError);
  EXPECT_EQ(h.rt->TodosSnapshot(), main);
  // The name has blanks around it here and none in the last write, yet previous[4] must be this
  // list, so both spellings lead to the same store.
  EXPECT_FALSE(write(" helper ", jsonvalue::Object{{"todos", sub}}).Result.IsError);
  EXPECT_EQ(h.rt->TodosSnapshot(), main);
  // A failing run stores nothing.
  EXPECT_TRUE(write("", jsonvalue::Object{{"fail", true}, {"todos", sub}}).Result.IsError);
  EXPECT_EQ(h.rt->TodosSnapshot(), main);
  // Each list is handed back to its own writer on the next call.
  write("", jsonvalue::Object{{"todos", jsonvalue::List::New()}});
  // Must be handed the list stored under " helper ". The empty list written to the main store just
  // before must not have reached it.
  write("helper", jsonvalue::Object{{"todos", jsonvalue::List::New()}});
  // previous[2] belongs to the failing call and is not checked. That previous[3] is still main
  // shows that the failed write of sub did not replace the stored list.
  ASSERT_EQ(previous.size(), 5u);
  EXPECT_TRUE(previous[0].empty());
  EXPECT_TRUE(previous[1].empty());
  EXPECT_EQ(previous[3], main);
  EXPECT_EQ(previous[4], sub);
  // An empty list is stored like another one: it replaces the old entries and is not taken as "no
  // change".
  EXPECT_TRUE(h.rt->TodosSnapshot().empty());
}

TEST(TodoAdapterTest, ResumeFillsTheListTheToolReads) {
  std::vector<jsonvalue::List> previous;
  auto tools = todoTools(previous);
  Harness h(Config{}, tools);
  const jsonvalue::List restored{jsonvalue::Object{{"content", "resume"}, {"status", "in_progress"}}};
  // Has to come before the run. It fills the store from which the tool is handed its earlier list,
  // so the first call sees the restored entry instead of an empty list.
  h.rt->RestoreTodos(restored);
  h.run("TodoWrite", jsonvalue::Object{{"todos", restored}});
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0], restored);
}

// Each fake returns its own word, so the result text shows which entry point a call reached.
// Monitor takes the longest way: its fake calls the runner it was given, and that runner must end
// in the BashRun fake.
TEST(HostAdapterTest, SleepMonitorAndWebSearchGetWhatTheyNeed) {
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<bash::BashRunEnv> bashRuns;
  int progressReports = 0;
  ToolEntryPoints tools;
  tools.SleepRun = [&](const platform::Context&, std::chrono::milliseconds d,
                       const tool::Request&) -> platform::Result<tool::Result> {
    sleeps.push_back(d);
    return testing::TextResult("slept");
  };
  tools.BashRun = [&](const platform::Context&, const std::string&, std::chrono::milliseconds,
                      const tool::Request&, const bash::BashRunEnv& options)
      -> platform::Result<tool::Result> {
    bashRuns.push_back(options);
    return testing::TextResult("started");
  };
  // Builds a Bash request itself, as the runner expects one. The text "started" can come back only
  // if the runner leads to the BashRun fake above.
  tools.MonitorRun = [](const platform::Context& ctx, const hostext::monitor::BackgroundBashRunner& runner,
                        const tool::Request&) {
    tool::Request bash = testing::ToolRequest("Bash", "toolu_m",
                                              jsonvalue::Object{{"command", "tail -f log"},
                                                                {"run_in_background", true}});
    return runner(ctx, bash);
  };
  tools.RunSearch = [&](const platform::Context&, const tool::ProgressCallback& progress,
                        const websearch::WebSearchAdapter&, const std::shared_ptr<web::Provider>& service,
                        const tool::Request&) -> platform::Result<tool::Result> {
    progress(tool::ProgressUpdate{});
    // Counted after the callback returns, so a callback that throws, as an empty std::function
    // does, would leave the count at zero.
    ++progressReports;
    if (!service) return tool::ErrorResult("no search service");
    return testing::TextResult("found");
  };
  testing::TempDir workspace("qrn-host-adapter-");
  Config config;
  config.Workspace.WorkingDirectory = workspace.str();
  Harness h(config, tools);
  h.rt->permissions().SetPermissionMode("bypassPermissions");

  // Without a duration in the input, Sleep falls back to one second.
  EXPECT_EQ(text(h.run("Sleep")), "slept");
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(1));

  EXPECT_EQ(text(h.run("Monitor", jsonvalue::Object{{"command", "tail -f log"}})), "started");
  ASSERT_EQ(bashRuns.size(), 1u);
  EXPECT_FALSE(bashRuns[0].PrepareBackground) << "a monitor is never handed to the background by timeout";
  ASSERT_TRUE(bashRuns[0].StartBackground) << "the monitor starter";
  // Calls the captured starter after the run, with the workspace as its directory. The ID prefix
  // is what counts: it shows that the task is made as a monitor although the command went through
  // a Bash runner.
  auto started = bashRuns[0].StartBackground(platform::Context::Background(), "true", workspace.str(),
                                                std::chrono::nanoseconds(0),
                                                testing::ToolRequest("Monitor", "toolu_m", {}));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->ID.starts_with("monitor-")) << "never through the Bash starter: " << started->ID;

  // The road's call has no progress callback of its own: the adapter hands
  // one that does nothing, and the default search service.
  EXPECT_EQ(text(h.run("WebSearch", jsonvalue::Object{{"query", "q"}})), "found");
  EXPECT_EQ(progressReports, 1);
}

// Uses one runtime for two Bash runs and creates the managed settings file between them. Settings
// cached at construction or at the first run would leave PolicySettings empty in runs[1].
TEST(ShellAdapterTest, EachRunReadsTheManagedSettingsAgain) {
  testing::TempDir managed;
  // Points the lookup at an empty directory before the runtime is built, so that settings
  // installed on the machine cannot fill PolicySettings in the first run.
  ScopedEnv root("QUARN_MANAGED_SETTINGS_PATH", managed.str());
  std::vector<bash::BashRunEnv> runs;
  ToolEntryPoints tools;
  // A Bash call through the runtime lands in this streaming slot, while the monitor's runner uses
  // BashRun.
  tools.BashRunStreaming = [&](const platform::Context&, const std::string&, std::chrono::milliseconds,
                               const tool::ProgressCallback&, const tool::Request&,
                               const bash::BashRunEnv& options) -> platform::Result<tool::Result> {
    runs.push_back(options);
    return testing::TextResult("ran");
  };
  Config config;
  config.Workspace.Env = env::Map{{"SESSION_ONLY", "1"}};
  Harness h(config, tools);
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  h.run("Bash", jsonvalue::Object{{"command", "true"}});
  managed.WriteFile("managed-settings.json", R"j({"permissions":{"deny":["Bash(rm:*)"]}})j");
  h.run("Bash", jsonvalue::Object{{"command", "true"}});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].SandboxOptions.PolicySettings.empty());
  EXPECT_TRUE(runs[1].SandboxOptions.PolicySettings.Has("permissions"));
  EXPECT_EQ(runs[1].SandboxOptions.Environment->at("SESSION_ONLY"), "1");
  EXPECT_EQ(runs[1].SandboxOptions.OriginalWorkingDirectory, h.rt->DefaultDirectory());
  EXPECT_TRUE(runs[1].ImageProcessor);
  EXPECT_TRUE(runs[1].StartBackground) << "the executor's background starter";
  EXPECT_TRUE(runs[1].PrepareBackground) << "the executor's hand-off preparer";
}

// Compares two runtimes that differ in whether the host offers a summary function. The first must
// hand the tool an empty summariser, the second a set one; the fake only notes what it was given.
TEST(WebAdapterTest, FetchLimitAndSummariserChoice) {
  struct Seen {
    int64_t limit;
    bool summarizer;
    bool service;
    std::string settings;
  };
  std::vector<Seen> seen;
  ToolEntryPoints tools;
  tools.RunFetchWithService = [&](const platform::Context&, int64_t limit, const webfetch::WebFetchAdapter&,
                                  const std::shared_ptr<web::Provider>& service,
                                  const webfetch::WebFetchDomainChecker&, const webfetch::WebFetchSummarizer& summarizer,
                                  const tool::Request&, const std::string&, const std::string& settings,
                                  const webfetch::FetchAddressCheck&) -> platform::Result<tool::Result> {
    // The summariser and the service are reduced to whether they are set, which is what the checks
    // compare.
    seen.push_back({limit, static_cast<bool>(summarizer), static_cast<bool>(service), settings});
    return testing::TextResult("fetched");
  };
  Config plain;
  plain.Workspace.Settings = R"({"k":1})";
  Harness withoutSummary(plain, tools);
  withoutSummary.rt->permissions().SetPermissionMode("bypassPermissions");
  withoutSummary.run("WebFetch", jsonvalue::Object{{"url", "https://example.com"}, {"prompt", "p"}});

  Config hosted;
  // An empty response is enough, because the fake does not call the summariser. Setting the
  // function is what makes seen[1].summarizer true.
  hosted.Adapters.Web.FetchSummary = [](const platform::Context&, const protocol::WebFetchSummarizeRequest&)
      -> platform::Result<protocol::WebFetchSummarizeResponse> { return protocol::WebFetchSummarizeResponse{}; };
  Harness withSummary(hosted, tools);
  withSummary.rt->permissions().SetPermissionMode("bypassPermissions");
  withSummary.run("WebFetch", jsonvalue::Object{{"url", "https://example.com"}, {"prompt", "p"}});

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].limit, 100000);
  EXPECT_FALSE(seen[0].summarizer) << "no host summariser and no provider client";
  EXPECT_TRUE(seen[0].service) << "the default search service stands in as the web provider";
  EXPECT_EQ(seen[0].settings, R"({"k":1})");
  EXPECT_TRUE(seen[1].summarizer);
}

TEST(SkillAdapterTest, SkillToolEnvironment) {
  std::vector<skilltool::SkillEnvironment> envs;
  ToolEntryPoints tools;
  tools.RunSkill = [&](const platform::Context&, const std::string&, const tool::Request&,
                       const skilltool::SkillEnvironment& e) -> platform::Result<tool::Result> {
    envs.push_back(e);
    return testing::TextResult("skilled");
  };
  Config config;
  config.Workspace.SessionIDGetter = [] { return std::string("sess-1"); };
  config.Permission.AdditionalDirectories = {"/extra"};
  Harness h(config, tools);
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  h.run("Skill", jsonvalue::Object{{"skill", "review"}});
  ASSERT_EQ(envs.size(), 1u);
  const auto& e = envs[0];
  // The generator keeps its count between calls, so two calls give two different IDs. The fake
  // takes none during the run, so the first one here is skill-1.
  EXPECT_EQ(e.NextAgentID(), "skill-1");
  EXPECT_EQ(e.NextAgentID(), "skill-2");
  EXPECT_EQ(e.SessionID(), "sess-1");
  // The extra directories are set among the permission options, but they also widen the search for
  // skills.
  EXPECT_EQ(e.DiscoverConfig.AdditionalDirectories, std::vector<std::string>{"/extra"});
  EXPECT_EQ(e.DiscoverConfig.WorkingDirectory, h.rt->CurrentWorkingDirectory());
  EXPECT_TRUE(e.Discovery);
  EXPECT_TRUE(e.RunShellCommand);
  EXPECT_FALSE(e.AgentRunner);
}

// Adds one schema source at a time to the same definition, so each step shows the new source
// winning over those already set: first the generator function, then the InputSchema object, then
// the raw JSON text. With none set the result is empty.
TEST(ToolSearchSchemaTest, SourcesInOrder) {
  tool::Definition d;
  EXPECT_FALSE(inputSchemaForToolSearch(d).has_value());
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  EXPECT_EQ(inputSchemaForToolSearch(d)->Get("type").AsString(), "object");
  d.InputSchema = jsonvalue::Object{{"type", "object"}, {"title", "map"}};
  EXPECT_EQ(inputSchemaForToolSearch(d)->Get("title").AsString(), "map");
  // Valid JSON, but an array and not an object. It is passed over, and the InputSchema titled
  // "map" is used as if there were no raw text.
  d.InputJSONSchema = R"(["not an object"])";
  EXPECT_EQ(inputSchemaForToolSearch(d)->Get("title").AsString(), "map");
  d.InputJSONSchema = R"({"type":"object","title":"raw"})";
  EXPECT_EQ(inputSchemaForToolSearch(d)->Get("title").AsString(), "raw");
}

// Calls the handlers straight from the runtime's definitions with empty requests. What the fakes
// receive therefore comes from the session config: the timeout of 4321 ms, the environment, the
// vision runtime and the directory.
TEST(ShellAdapterTest, PowerShellAndViewImageGetTheSessionState) {
  std::vector<powershell::PowerShellOptions> ps;
  std::vector<std::pair<std::shared_ptr<vision::Runtime>, std::string>> views;
  ToolEntryPoints tools;
  tools.RunPowerShell = [&](const platform::Context&, const std::string&, std::chrono::milliseconds timeout,
                            const tool::Request&, const powershell::PowerShellOptions& options)
      -> platform::Result<tool::Result> {
    EXPECT_EQ(timeout, std::chrono::milliseconds(4321));
    ps.push_back(options);
    return testing::TextResult("ps");
  };
  tools.ViewImageRun = [&](const platform::Context&, const std::shared_ptr<vision::Runtime>& vision, const std::string& cwd,
                           const tool::Request&) -> platform::Result<tool::Result> {
    views.emplace_back(vision, cwd);
    return testing::TextResult("seen");
  };
  Config config;
  config.Workspace.BashTimeout = std::chrono::milliseconds(4321);
  config.Workspace.Env = env::Map{{"A", "1"}};
  config.Vision = vision::New({});
  Services services;
  services.Tools = tools;
  auto rt = NewRuntime(config, services);
  // PowerShell is gated off on this platform; its row still has its handler.
  for (const auto& d : rt->defaultBuiltinDefinitions()) {
    if (d.Name == "PowerShell" || d.Name == "ViewImage") {
      ASSERT_TRUE(d.Handler(platform::Context::Background(), tool::Request{}));
    }
  }
  // The loop above also passes when no row matches, so this count and the one for views prove that
  // each handler ran once.
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].Environment, (env::Map{{"A", "1"}}));
  EXPECT_TRUE(ps[0].ImageProcessor);
  // The task store's starters: explicit background runs and the hand-off.
  EXPECT_TRUE(ps[0].StartBackground);
  EXPECT_TRUE(ps[0].PrepareBackground);
  ASSERT_EQ(views.size(), 1u);
  // Compares shared pointers, so the tool must get the very same vision runtime and not another
  // one built alike.
  EXPECT_EQ(views[0].first, config.Vision);
  EXPECT_EQ(views[0].second, rt->CurrentWorkingDirectory());
}

}  // namespace
}  // namespace quarn::executor
