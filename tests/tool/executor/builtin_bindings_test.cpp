/*
 * Checks that the built-in tools are joined to the right handlers and that a session's
 * configuration changes the definitions its catalog shows. The tests build a runtime from a
 * Config, and where a call must be observed they put recording fakes into the tool slots of
 * Services before the runtime is made. Some read the whole table before any filtering, others look
 * a tool up by name in the catalog and call its handler as a session would. What a fake records
 * lives in the test and is declared before the runtime that calls it. Tools without a slot are run
 * for real and judged by their answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "environment/media/vision.h"
#include "platform/context/context.h"
#include "support/executor_fakes.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/file/read/definition.h"
#include "tool/defaults/defaults.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// A name that is not in the catalog records a failure and returns an empty static definition, so
// the reference stays valid and the test can report more.
const tool::Definition& builtin(const Runtime& rt, std::string_view name) {
  for (const auto& d : rt.catalog().Builtins()) {
    if (d.Name == name) return d;
  }
  static const tool::Definition none;
  ADD_FAILURE() << "no built-in " << name;
  return none;
}

// Images the vision runtime needs the ViewImage tool for.
class VisionNeedsTool final : public ImageReferences {
 public:
  bool Registered(std::string_view) override { return false; }
  // Only this one model name needs the tool, which lets a test switch between both outcomes by the
  // model alone.
  bool NeedsTool(std::string_view model) override { return model == "text-only"; }
};

TEST(BuiltinBindingsTest, EveryRowHasItsSlots) {
  // The whole table, before the shell gates drop PowerShell off Windows.
  auto rt = NewRuntime(Config{});
  auto all = rt->defaultBuiltinDefinitions();
  // A fixed count, so that adding or dropping a tool makes someone look at the slot rules below.
  ASSERT_EQ(all.size(), 40u);
  for (const auto& d : all) {
    if (d.Name == "read_result") {
      // Neither slot may be filled at this point.
      EXPECT_FALSE(d.Handler || d.StreamingHandler) << "installed later by the agent runtime";
    } else if (d.Name == "WebSearch") {
      // The one tool in the table that has a streaming handler and no plain one.
      EXPECT_FALSE(d.Handler);
      EXPECT_TRUE(d.StreamingHandler);
    } else {
      EXPECT_TRUE(d.Handler) << d.Name;
      const bool streams = d.Name == "Agent" || d.Name == "Bash" || d.Name == "PowerShell";
      // Compared for equality, so a tool that gains a streaming handler fails here just as one
      // that loses it.
      EXPECT_EQ(static_cast<bool>(d.StreamingHandler), streams) << d.Name;
    }
  }
}

TEST(BuiltinBindingsTest, EveryBuiltinHasExactlyOneBindingRow) {
  // A tool added to the built-in table without its binding row, or a row
  // left for a tool that is gone, fails here rather than in a session.
  std::vector<std::string> builtins;
  for (const auto& d : defaults::DefaultBuiltinDefinitions()) builtins.push_back(d.Name);
  std::map<std::string, int, std::less<>> rows;
  std::vector<std::string> rowOrder;
  for (const BuiltinBinding& row : builtinBindings()) {
    ++rows[std::string(row.Name)];
    rowOrder.emplace_back(row.Name);
  }
  for (const std::string& name : builtins) {
    // The index adds a zero count for a built-in without a row, which then fails the comparison.
    // The entry does no harm in the loop below, as its name is that of a built-in.
    EXPECT_EQ(rows[name], 1) << "binding rows of the built-in " << name;
  }
  // The opposite direction: the loop above cannot see a row whose name matches no built-in.
  for (const auto& [name, count] : rows) {
    EXPECT_NE(std::find(builtins.begin(), builtins.end(), name), builtins.end()) << "row of no built-in: " << name;
  }
  EXPECT_EQ(rowOrder, builtins) << "rows in the built-in table's order";
}

// Every slot a row's handler may reach, faked to record its own name.
struct ReachedSlots {
  // In the order of the calls, with one entry for each call, so a slot reached twice shows up as
  // well.
  std::vector<std::string> names;

  // The result and argument types are deduced from the slot, so one template fits slots of
  // different signatures.
  template <class R, class... Args>
  void fake(std::function<R(Args...)>& slot, std::string name) {
    // Captures this, so the object must stay where it is while a runtime may call the slots. The
    // name is copied into the function.
    slot = [this, name](Args...) -> R {
      names.push_back(name);
      return R{};
    };
  }

  // A slot not named here stays unset, so a new row with a slot of its own needs a line here and a
  // case in the test below.
  ToolEntryPoints tools() {
    ToolEntryPoints t;
    fake(t.ReadRun, "ReadRun");
    fake(t.WriteRun, "WriteRun");
    fake(t.EditRun, "EditRun");
    fake(t.RunGlob, "RunGlob");
    fake(t.RunGrep, "RunGrep");
    fake(t.ViewImageRun, "ViewImageRun");
    fake(t.BashRun, "BashRun");
    fake(t.BashRunStreaming, "BashRunStreaming");
    fake(t.RunPowerShell, "RunPowerShell");
    fake(t.RunPowerShellStreaming, "RunPowerShellStreaming");
    fake(t.RunFetchWithService, "RunFetchWithService");
    fake(t.RunSearch, "RunSearch");
    fake(t.MonitorRun, "MonitorRun");
    fake(t.SleepRun, "SleepRun");
    fake(t.TodoWriteRun, "TodoWriteRun");
    fake(t.RunSkill, "RunSkill");
    fake(t.SyntheticOutputRun, "SyntheticOutputRun");
    return t;
  }
};

TEST(BuiltinBindingsTest, EachRowReachesItsOwnTool) {
  // Rows wired to a neighbour's handler (Edit to Write, Grep to Glob, the
  // shell's plain slot to its streaming run) would still bind every slot.
  ReachedSlots reached;
  Services services;
  services.Tools = reached.tools();
  auto rt = NewRuntime(Config{}, services);
  std::map<std::string, tool::Definition, std::less<>> byName;
  // Taken from the unfiltered table, so the PowerShell rows are checked on every platform. The
  // definitions are moved into the map, and the key is built before its definition is moved from.
  for (auto& d : rt->defaultBuiltinDefinitions()) byName.emplace(d.Name, std::move(d));
  // Both shells appear twice, once for each of their slots, and the two structured output names
  // lead to the same slot.
  struct Case {
    std::string tool;
    bool streaming;
    jsonvalue::Object input;
    std::string slot;
  } cases[] = {
      {"Read", false, jsonvalue::Object{{"file_path", "/tmp/a"}}, "ReadRun"},
      {"Write", false, jsonvalue::Object{{"file_path", "/tmp/a"}, {"content", "x"}}, "WriteRun"},
      {"Edit", false, jsonvalue::Object{{"file_path", "/tmp/a"}}, "EditRun"},
      {"Glob", false, jsonvalue::Object{{"pattern", "*"}}, "RunGlob"},
      {"Grep", false, jsonvalue::Object{{"pattern", "x"}}, "RunGrep"},
      {"ViewImage", false, {}, "ViewImageRun"},
      {"Bash", false, jsonvalue::Object{{"command", "true"}}, "BashRun"},
      {"Bash", true, jsonvalue::Object{{"command", "true"}}, "BashRunStreaming"},
      {"PowerShell", false, jsonvalue::Object{{"command", "1"}}, "RunPowerShell"},
      {"PowerShell", true, jsonvalue::Object{{"command", "1"}}, "RunPowerShellStreaming"},
      {"WebFetch", false, jsonvalue::Object{{"url", "https://example.com"}, {"prompt", "p"}}, "RunFetchWithService"},
      {"WebSearch", true, jsonvalue::Object{{"query", "q"}}, "RunSearch"},
      {"Monitor", false, jsonvalue::Object{{"command", "true"}}, "MonitorRun"},
      {"Sleep", false, {}, "SleepRun"},
      {"TodoWrite", false, {}, "TodoWriteRun"},
      {"Skill", false, jsonvalue::Object{{"skill", "s"}}, "RunSkill"},
      {"StructuredOutput", false, {}, "SyntheticOutputRun"},
      {"SyntheticOutput", false, {}, "SyntheticOutputRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.streaming ? " streaming" : " plain"));
    // at() throws for a name missing from the table, which ends the test instead of checking an
    // empty definition.
    const tool::Definition& d = byName.at(c.tool);
    const tool::Request request{.Input = c.input, .Name = c.tool};
    // Cleared for each case, so a name recorded by an earlier one cannot satisfy this check.
    reached.names.clear();
    if (c.streaming) {
      ASSERT_TRUE(d.StreamingHandler);
      (void)d.StreamingHandler(platform::Context::Background(), request, [](const tool::ProgressUpdate&) {});
    } else {
      ASSERT_TRUE(d.Handler);
      (void)d.Handler(platform::Context::Background(), request);
    }
    // Compares the whole list: the expected slot was reached exactly once and no other slot with
    // it.
    EXPECT_EQ(reached.names, std::vector<std::string>{c.slot});
  }
}

TEST(BuiltinBindingsTest, TaskAndPlanRowsReachTheirTools) {
  // These rows have no slot to fake: each call is checked by what the
  // real tool does with the session's tasks and plan state.
  const testing::TempDir dir("qrn-bindings-tasks-");
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  config.Workspace.ConfigDir = dir.str();
  auto rt = NewRuntime(config);
  // Parses the input from JSON text and runs the plain handler on the one shared runtime, so each
  // call sees what the calls before it left behind.
  auto call = [&](std::string_view name, std::string_view input) {
    auto ran = builtin(*rt, name).Handler(platform::Context::Background(),
                                         tool::Request{.Input = testing::Parse(input).AsObject()});
    EXPECT_TRUE(ran) << name;
    return ran ? *ran : tool::Result{};
  };
  auto text = [](const tool::Result& r) { return r.Content.empty() ? std::string() : r.Content[0].Text; };
  // The order counts. The first step creates the task that the next two address as 1, and the list
  // can say completed only after the update.
  struct Step {
    std::string tool;
    std::string input;
    std::string says;  // a piece of the text the tool answers
  } steps[] = {
      {"TaskCreate", R"({"subject":"write the notes","description":"d"})", "write the notes"},
      {"TaskGet", R"({"taskId":"1"})", "write the notes"},
      {"TaskUpdate", R"({"taskId":"1","status":"completed"})", "Updated task #1"},
      {"TaskList", R"({})", "completed"},
  };
  for (const auto& step : steps) {
    const tool::Result r = call(step.tool, step.input);
    EXPECT_NE(text(r).find(step.says), std::string::npos) << step.tool << ": " << text(r);
  }
  // Checked before the call as well; otherwise a plan mode that is active from the start would
  // pass.
  EXPECT_FALSE(rt->planRuntime().IsActive());
  EXPECT_FALSE(call("EnterPlanMode", "{}").IsError);
  EXPECT_TRUE(rt->planRuntime().IsActive());
}

TEST(BuiltinBindingsTest, AgentVisibility) {
  // Without a value the session map is left unset, which is not the same case as a variable with
  // some other value.
  auto withDefinitions = [](std::optional<std::string> control) {
    Config c;
    c.Agent.Definitions["helper"] = agent::Definition{.AgentType = "helper", .Description = "Helps"};
    if (control) c.Workspace.Env = env::Map{{"QUARN_HOST_SUBAGENT_CONTROL", *control}};
    return c;
  };
  // Only the session map counts, not the process environment.
  testing::ScopedEnv processControl("QUARN_HOST_SUBAGENT_CONTROL", "1");
  // The process variable is 1 throughout, so the last two cases would come out hidden if it were
  // consulted. The value true shows that only the exact text 1 hides the tool.
  struct Case {
    std::string name;
    Config config;
    bool hidden;
  } cases[] = {
      {"no definitions", Config{}, true},
      {"host controls subagents", withDefinitions("1"), true},
      {"only exactly 1 counts", withDefinitions("true"), false},
      {"no session variable", withDefinitions(std::nullopt), false},
  };
  for (auto& c : cases) {
    auto rt = NewRuntime(c.config);
    const auto& agent = builtin(*rt, "Agent");
    EXPECT_EQ(agent.Hidden, c.hidden) << c.name;
    // A visible Agent tool must also list the configured agents in its description, one line with
    // type and description for each.
    if (!c.hidden) {
      EXPECT_NE(agent.Description.find("- helper: Helps"), std::string::npos) << agent.Description;
    }
  }
}

TEST(BuiltinBindingsTest, VisionDecidesViewImageAndTheReadDescription) {
  const std::string standard = fileread::ReadDefinition().Description;
  auto rt = NewRuntime(Config{});
  // Without a vision runtime the tool is hidden and Read keeps its standard description.
  EXPECT_TRUE(builtin(*rt, "ViewImage").Hidden);
  EXPECT_EQ(builtin(*rt, "Read").Description, standard);

  // Both models get a vision runtime, so any difference comes from the model's need for the tool
  // and not from vision being present.
  for (std::string model : {"text-only", "sees-images"}) {
    Config c;
    c.Workspace.CurrentModel = model;
    c.Vision = vision::New({});
    Services services;
    services.Images = std::make_shared<VisionNeedsTool>();
    auto vision = NewRuntime(c, services);
    const bool needs = model == "text-only";
    const auto& view = builtin(*vision, "ViewImage");
    EXPECT_EQ(view.Hidden, !needs) << model;
    if (needs) {
      // A model that needs the tool must have it at hand from the start, not deferred.
      EXPECT_FALSE(view.Deferred);
    }
    const auto& read = builtin(*vision, "Read").Description;
    EXPECT_EQ(read.find("ViewImage") != std::string::npos, needs) << read;
    // The mention of ViewImage is added after the standard text, which stays complete for both
    // models.
    EXPECT_TRUE(read.starts_with(standard));
  }
}

TEST(BuiltinBindingsTest, BashDescriptionFollowsSandboxSettings) {
  const std::string standard = bash::Definition().Description;
  // Two things switch the description: the quoted key in the raw settings text, or a sandbox
  // object in the permission settings. The word sandbox without quotes does neither.
  struct Case {
    std::string name;
    std::string settings;
    bool sandboxObject;
    bool changed;
  } cases[] = {
      {"none", R"({"model":"x"})", false, false},
      {"quoted key in the settings text", R"({"sandbox":{"enabled":true}})", false, true},
      {"word without quotes", "sandbox", false, false},
      {"settings object", "", true, true},
  };
  for (const auto& c : cases) {
    Config config;
    config.Workspace.Settings = c.settings;
    if (c.sandboxObject) config.Permission.Sandbox = sandbox::Settings{};
    // Records the options of each request, so the test sees that the prompt was asked for and with
    // what.
    std::vector<SandboxOptions> asked;
    Services services;
    services.Tools.BashPromptWithSandbox = [&](std::string_view, const sandboxexec::Options& o) {
      asked.push_back(o);
      return std::string("sandboxed description");
    };
    auto rt = NewRuntime(config, services);
    EXPECT_EQ(builtin(*rt, "Bash").Description, c.changed ? "sandboxed description" : standard) << c.name;
    // Also pins the number of requests: none when nothing changes and a single one otherwise.
    ASSERT_EQ(asked.size(), c.changed ? 1u : 0u) << c.name;
    if (c.changed) {
      // The settings text is handed on as it stands; in the case of the settings object it is
      // empty.
      EXPECT_EQ(asked[0].Settings, c.settings);
    }
  }
}

TEST(BuiltinBindingsTest, StructuredOutputTakesTheSessionSchema) {
  auto plain = NewRuntime(Config{});
  // A copy and not a reference, so the comparison at the end is against the schema as it was
  // before the second runtime existed.
  const auto own = builtin(*plain, "StructuredOutput").InputSchema;

  Config c;
  c.Catalog.JSONSchema = jsonvalue::Object{{"type", "object"}, {"required", jsonvalue::List{"answer"}}};
  std::vector<jsonvalue::Object> schemas;
  Services services;
  // Keeps the schema passed along with the call, since the definition could show the right one
  // while the handler gets another.
  services.Tools.SyntheticOutputRun = [&](const platform::Context&, const syntheticoutput::SessionSchema& schema,
                                          const tool::Request&) -> platform::Result<tool::Result> {
    schemas.push_back(schema.Object());
    return tool::Result{};
  };
  auto rt = NewRuntime(c, services);
  // Both names must show the session's schema and also pass it to the handler, hence the two
  // entries expected below.
  for (std::string name : {"StructuredOutput", "SyntheticOutput"}) {
    const auto& d = builtin(*rt, name);
    EXPECT_EQ(d.InputSchema, c.Catalog.JSONSchema) << name;
    ASSERT_TRUE(d.Handler(platform::Context::Background(), tool::Request{}));
  }
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0], c.Catalog.JSONSchema);
  EXPECT_EQ(schemas[1], c.Catalog.JSONSchema);
  // The first runtime keeps its own schema, so the session's schema does not leak into definitions
  // that runtimes share.
  EXPECT_EQ(builtin(*plain, "StructuredOutput").InputSchema, own);
}

TEST(BuiltinBindingsTest, SetBuiltinHandlerReplacesThePlainSlotOnly) {
  auto rt = NewRuntime(Config{});
  auto answer = [](std::string text) {
    return [text](const platform::Context&, const tool::Request&) -> platform::Result<tool::Result> {
      return testing::TextResult(text);
    };
  };
  rt->catalog().SetBuiltinHandler("CtxInspect", answer("inspected"));
  rt->catalog().SetBuiltinHandler("Bash", answer("plain"));
  // An unknown name is ignored: it adds no tool and raises no error.
  rt->catalog().SetBuiltinHandler("NoSuchTool", answer("never"));
  auto ran = builtin(*rt, "CtxInspect").Handler(platform::Context::Background(), tool::Request{});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->Content.at(0).Text, "inspected");
  // Replacing the plain handler of Bash must leave its streaming handler in place.
  EXPECT_TRUE(builtin(*rt, "Bash").StreamingHandler);
}

TEST(BuiltinBindingsTest, ToolsAnswerThroughTheirHandlers) {
  auto rt = NewRuntime(Config{});
  auto ran = builtin(*rt, "Read").Handler(platform::Context::Background(),
                                          tool::Request{.Input = jsonvalue::Object{{"file_path", "/nonexistent/x"}}});
  // A missing file is an answer of the tool, so the outer result holds a value and the error is
  // marked inside it.
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->IsError);
  EXPECT_TRUE(ran->Content.at(0).Text.starts_with("File does not exist.")) << ran->Content.at(0).Text;
  // A background Bash run reaches the executor's starter, TaskOutput finds
  // it running and TaskStop ends it.
  const testing::TempDir dir("qrn-bindings-bg-");
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  auto shell = NewRuntime(config);
  auto bg = builtin(*shell, "Bash").Handler(
      platform::Context::Background(),
      tool::Request{.Input = jsonvalue::Object{{"command", "sleep 30"}, {"run_in_background", true}}});
  ASSERT_TRUE(bg);
  EXPECT_FALSE(bg->IsError) << bg->Content.at(0).Text;
  const std::string id = jsonvalue::StringValue(bg->StructuredOutput.Get("backgroundTaskId"));
  EXPECT_TRUE(id.starts_with("bash-")) << id;
  // With block set to false the call returns at once; the command sleeps for 30 s, so the task
  // cannot be ready yet.
  auto output = builtin(*shell, "TaskOutput").Handler(
      platform::Context::Background(), tool::Request{.Input = jsonvalue::Object{{"task_id", id}, {"block", false}}});
  ASSERT_TRUE(output);
  EXPECT_NE(output->Content.at(0).Text.find("<retrieval_status>not_ready"), std::string::npos)
      << output->Content.at(0).Text;
  // Shows that the id from the Bash call is the one TaskStop knows, and also keeps the sleep from
  // running on after the test.
  auto stopped = builtin(*shell, "TaskStop").Handler(
      platform::Context::Background(), tool::Request{.Input = jsonvalue::Object{{"task_id", id}}});
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->IsError) << stopped->Content.at(0).Text;
  EXPECT_NE(stopped->Content.at(0).Text.find("Successfully stopped task"), std::string::npos);
}

}  // namespace
}  // namespace quarn::executor
