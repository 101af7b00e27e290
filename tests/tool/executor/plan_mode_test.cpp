/*
 * Exercises plan mode at three levels: the free functions that make slugs, resolve paths and store
 * plan files, the plan runtime built directly over temporary directories, and whole tool calls run
 * through the executor harness. In each case a plan path is chosen first, a write to it is then
 * put to the permission rules and the host, and leaving plan mode restores the permission mode
 * recorded on entry. That state lives in the runtime, so the steps inside one test build on each
 * other and cannot be reordered freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/context/context.h"
#include "platform/path/path.h"
#include "support/temp_dir.h"
#include "tool/executor/executor_harness.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

using testing::TempDir;

// The tool name is fixed, yet the same request also serves path selection and plan verification.
// The id matters: with no path or slug in play, the plan file name is derived from it.
tool::Request planRequest(std::string id, std::initializer_list<std::pair<std::string_view, std::string>> kv) {
  tool::Request r;
  r.Name = "ExitPlanMode";
  r.ToolUseID = std::move(id);
  r.Input = jsonvalue::Object::New();
  for (const auto& [k, v] : kv) r.Input.Set(k, v);
  return r;
}

PermissionContext planModeContext(std::string m) {
  PermissionContext c;
  c.Mode = std::move(m);
  return c;
}

TEST(PlanModeTest, Slugs) {
  // A run of characters outside the kept set becomes one dash, and dashes at the ends are trimmed:
  // the spaces and the slash each turn into "-", while the closing "!!" vanishes.
  EXPECT_EQ(sanitizePlanSlug("Fix the login/flow!!"), "Fix-the-login-flow");
  EXPECT_EQ(sanitizePlanSlug(" /./ "), "");
  // Underscores and dashes are stripped at the ends only; the dot inside survives.
  EXPECT_EQ(sanitizePlanSlug("_a.b-"), "a.b");
  // Slugs are cut at 64 characters, which bounds the file name.
  EXPECT_EQ(sanitizePlanSlug(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(deriveSlug(" toolu_01 "), "plan-toolu_01");
  std::string stamped = deriveSlug("");
  EXPECT_TRUE(stamped.starts_with("plan-")) << stamped;
  // "plan-" takes 5 characters, so more than 15 means at least 11 generated ones follow when there
  // is no id to build on.
  EXPECT_GT(stamped.size(), 15u);
  EXPECT_EQ(resolvePlanPath("/w", "notes/p.md"), "/w/notes/p.md");
  // A blank path resolves to the base itself, cleaned of its trailing slash.
  EXPECT_EQ(resolvePlanPath("/w/", " "), "/w");
  // The "~" is expanded from HOME, so the variable is pinned to make the expected path independent
  // of the machine.
  testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(resolvePlanPath("/w", "~/p.md"), "/home/u/p.md");
}

// A runtime over its own config and working directories, with a host that records each question it
// gets. The callbacks capture this object's address, so it must not be copied or moved once built.
// The directories are declared before the runtime pointer and so outlive it on destruction.
struct Plans {
  TempDir config{"qrn-config-"};
  TempDir cwd{"qrn-cwd-"};
  std::shared_ptr<Runtime> r;
  std::vector<std::string> asked;
  std::string answer = "deny";
  std::string slugSet;

  explicit Plans(bool withHandler = true, std::optional<std::string> storedSlug = std::nullopt) {
    Config c;
    c.Workspace.ConfigDir = config.str();
    c.Workspace.WorkingDirectory = cwd.str();
    if (withHandler) {
      // Reads the answer at call time, so a test can change it after construction. The path is
      // recorded before deciding, which lets tests tell a refusal by the host from one that never
      // reached it.
      c.Permission.Handler = [this](const platform::Context&, const permission::Request& q) {
        asked.push_back(std::string(q.Input.Get("file_path").AsString()));
        permission::Decision d;
        d.Behavior = answer;
        if (answer == "deny") d.Message = "The user refused the write.";
        return platform::Result<permission::Decision>(d);
      };
    }
    // The slug is captured by value because the constructor parameter is gone by the time this
    // runs. It keeps returning the initial value: what the setter below receives is not fed back.
    c.Lifecycle.PlanSlugGetter = [storedSlug] { return storedSlug; };
    c.Lifecycle.PlanSlugSetter = [this](const std::string& s) { slugSet = s; };
    r = NewRuntime(c);
  }
  std::string plans() const { return config.Join("plans").string(); }
};

TEST(PlanModeTest, ChoosingThePath) {
  Plans p;
  auto& plan = p.r->planRuntime();
  // With neither path nor slug given, "toolu_01" yields the slug "plan-toolu_01". The file goes
  // under the config directory's plans folder, not under the base passed in.
  EXPECT_EQ(*plan.EnsureFilePath(p.cwd.str(), planRequest("toolu_01", {})), p.plans() + "/plan-toolu_01.md");
  EXPECT_EQ(p.slugSet, "plan-toolu_01");
  // The stored path wins over a later slug.
  EXPECT_EQ(*plan.EnsureFilePath(p.cwd.str(), planRequest("x", {{"slug", "other"}})), p.plans() + "/plan-toolu_01.md");
  // A path in the input is resolved against the base and not stored.
  EXPECT_EQ(*plan.EnsureFilePath("/w", planRequest("x", {{"planFilePath", "notes/../p.md"}})), "/w/p.md");
  EXPECT_EQ(plan.currentFilePathAndSlug().first, p.plans() + "/plan-toolu_01.md");

  // Each remaining case takes a new runtime, since a path already stored would win over the slug
  // being tested.
  Plans named;
  EXPECT_EQ(*named.r->planRuntime().EnsureFilePath("/w", planRequest("x", {{"slug", "Fix the login/flow!!"}})),
            named.plans() + "/Fix-the-login-flow.md");
  // A remembered slug is sanitized like one from the input, so "kept slug" becomes "kept-slug".
  Plans remembered(true, "kept slug");
  EXPECT_EQ(*remembered.r->planRuntime().EnsureFilePath("/w", planRequest("x", {})),
            remembered.plans() + "/kept-slug.md");
  Plans overridden(true, "kept slug");  // a slug in the input replaces the remembered one
  EXPECT_EQ(*overridden.r->planRuntime().EnsureFilePath("/w", planRequest("x", {{"slug", "given"}})),
            overridden.plans() + "/given.md");
  // "/./" sanitizes to nothing, and the name then falls back to plain "plan" rather than to one
  // derived from the id "x".
  Plans dots;
  EXPECT_EQ(*dots.r->planRuntime().EnsureFilePath("/w", planRequest("x", {{"slug", "/./"}})),
            dots.plans() + "/plan.md");
}

TEST(PlanModeTest, Transitions) {
  Plans p;
  auto& plan = p.r->planRuntime();
  EXPECT_EQ(p.r->planRuntime().State().PrePlanMode, "");
  plan.NoteModeEntered("acceptEdits");  // off: nothing
  EXPECT_EQ(p.r->planRuntime().State().PrePlanMode, "");
  plan.SetMode("/p.md");
  // Entering with no recorded mode assumes "default", so there is always something to return to.
  EXPECT_EQ(p.r->planRuntime().State().PrePlanMode, "default");
  // While plan mode is on, a noted mode is trimmed and replaces the assumed "default".
  p.r->planRuntime().NoteModeEntered(" acceptEdits ");
  plan.SetMode("/p.md");  // a second entry keeps the recorded mode
  // Leaving moves the recorded mode into LastRestoredPlanMode, empties PrePlanMode and takes over
  // the path given here, even though it differs from the one used on entry.
  plan.ClearMode("/q.md");
  auto s = p.r->planRuntime().State();
  EXPECT_FALSE(s.PlanMode);
  EXPECT_TRUE(s.HasExitedPlanMode);
  EXPECT_TRUE(s.NeedsPlanModeExitAttach);
  EXPECT_FALSE(s.NeedsAutoModeExitAttach);
  EXPECT_EQ(s.LastRestoredPlanMode, "acceptEdits");
  EXPECT_EQ(s.PlanFilePath, "/q.md");
  EXPECT_EQ(s.PrePlanMode, "");
  // Neither "plan" nor an empty mode is a valid place to return to, as restoring "plan" would put
  // the session straight back; both end as "default".
  for (std::string m : {"plan", ""}) {
    plan.SetMode("/p.md");
    plan.NoteModeEntered(m);
    plan.ClearMode("/p.md");
    EXPECT_EQ(p.r->planRuntime().State().LastRestoredPlanMode, "default") << m;
  }
  // A new entry wipes what the previous exit left behind, so an exit notice still pending is not
  // delivered inside plan mode.
  plan.SetMode("/p.md");
  EXPECT_EQ(p.r->planRuntime().State().LastRestoredPlanMode, "");
  EXPECT_FALSE(p.r->planRuntime().State().NeedsPlanModeExitAttach);
}

TEST(PlanModeTest, PlanFiles) {
  TempDir d;
  std::string path = d.Join("plans/sub/p.md").string();
  // A missing file reads as an empty plan, not as an error; telling it apart from an empty file
  // takes planFileExists.
  EXPECT_EQ(*readPlanFile(path), "");
  EXPECT_FALSE(planFileExists(path));
  ASSERT_TRUE(writePlanFile(path, "# Plan\n"));
  EXPECT_EQ(*readPlanFile(path), "# Plan\n");
  EXPECT_TRUE(planFileExists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(d.Join("plans/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A write that cannot land keeps the old plan.
  ASSERT_EQ(::chmod(d.Join("plans/sub").c_str(), 0555), 0);
  // Only the directory is read-only here; the file keeps its 0644 and could still be overwritten
  // in place. The expected failure therefore relies on the write needing a new directory entry.
  // The result is checked after the mode is put back, so a failing assertion cannot leave the
  // directory locked.
  auto failed = writePlanFile(path, "new");
  ::chmod(d.Join("plans/sub").c_str(), 0755);
  // Root ignores these permission bits, so the write would succeed and there is no failure to
  // check.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to write plan " + path + ": ")) << failed.error().message();
    EXPECT_EQ(*readPlanFile(path), "# Plan\n");
  }
  // A regular file stands where a directory is needed, which fails even for root.
  d.WriteFile("blocker", "x");
  auto noDir = writePlanFile(d.Join("blocker/p.md").string(), "x");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("failed to create plan directory: "));
  // Unlike a missing file, a path that exists but is a directory is an error.
  auto dirRead = readPlanFile(d.Join("plans").string());
  ASSERT_FALSE(dirRead);
  EXPECT_TRUE(dirRead.error().message().starts_with("failed to read plan " + d.Join("plans").string() + ": "));
}

TEST(PlanModeTest, ModelGivenPathsPassTheWriteDecision) {
  auto ctx = platform::Context::Background();
  Plans p;

  // "../../.bashrc" in mode "default" with a host that refuses: nothing written.
  auto bad = planRequest("t1", {{"planFilePath", "../../.bashrc"}, {"plan", "evil"}});
  auto ops = p.r->planRuntime().planExitOperations(ctx, bad, planModeContext("default"));
  std::string target = *ops.EnsureFilePath(bad);
  EXPECT_EQ(target, platform::Clean(p.cwd.str() + "/../../.bashrc"));
  // The target lies outside the temporary directory: from /tmp/qrn-cwd-1, for example, it is
  // /.bashrc. It may already exist on the machine, so the test compares before and after instead
  // of expecting absence.
  bool existed = std::filesystem::exists(target);
  auto refused = ops.WritePlan(target, "evil");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The user refused the write.");
  // The host is shown the resolved absolute path, not the relative text the model gave.
  EXPECT_EQ(p.asked, std::vector<std::string>{target});
  EXPECT_EQ(std::filesystem::exists(target), existed);

  // "notes/p.md" allowed by an Edit rule lands under the working directory, unasked.
  p.r->permissions().SetPermissionRules({"Edit(notes/**)"}, {}, {}, {});
  auto good = planRequest("t2", {{"planFilePath", "notes/p.md"}});
  auto okOps = p.r->planRuntime().planExitOperations(ctx, good, planModeContext("default"));
  std::string notes = *okOps.EnsureFilePath(good);
  EXPECT_EQ(notes, p.cwd.Join("notes/p.md").string());
  ASSERT_TRUE(okOps.WritePlan(notes, "plan"));
  EXPECT_EQ(*p.cwd.ReadFile("notes/p.md"), "plan");
  EXPECT_EQ(p.asked.size(), 1u);

  // A deny rule answers with its own text, before the host is asked.
  p.r->permissions().SetPermissionRules({}, {"Write(notes/**)"}, {}, {});
  // These operations were built before the rules changed, yet the new deny rule applies: rules are
  // consulted at each write, not captured when the operations are made.
  auto denied = okOps.WritePlan(notes, "again");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), kFilePatternDenied);
  EXPECT_EQ(p.asked.size(), 1u);

  // The runtime's own plans directory needs no question.
  auto own = planRequest("toolu_9", {});
  auto ownOps = p.r->planRuntime().planExitOperations(ctx, own, planModeContext("default"));
  // Paths given in the earlier requests were never stored, so this one still gets a name derived
  // from its own id.
  std::string chosen = *ownOps.EnsureFilePath(own);
  ASSERT_TRUE(ownOps.WritePlan(chosen, "mine"));
  EXPECT_EQ(*readPlanFile(chosen), "mine");
  EXPECT_EQ(p.asked.size(), 1u);

  // No host handler: the no-handler text; "dontAsk": its own text.
  Plans alone(false);
  // The decision concerns the path handed to WritePlan, which here differs from the one in the
  // request.
  auto aloneOps = alone.r->planRuntime().planExitOperations(ctx, bad, planModeContext("default"));
  EXPECT_EQ(aloneOps.WritePlan("/tmp/qrn-never-written.md", "x").error().message(),
            "Permission denied because no permission handler is configured for this interactive permission "
            "request.");
  // This runtime also lacks a handler, so the text shows that the mode is considered before the
  // missing handler.
  auto dontAsk = alone.r->planRuntime().planExitOperations(ctx, bad, planModeContext("dontAsk"));
  EXPECT_EQ(dontAsk.WritePlan("/tmp/qrn-never-written.md", "x").error().message(),
            "Permission denied because the runtime is in don't ask mode.");
  EXPECT_FALSE(std::filesystem::exists("/tmp/qrn-never-written.md"));
}

TEST(PlanModeTest, ExistenceOfDeniedPathsIsHidden) {
  Plans p;
  p.cwd.WriteFile("secret/plan.md", "s");
  auto ops = p.r->planRuntime().planEnterOperations(planModeContext("default"));
  std::string path = p.cwd.Join("secret/plan.md").string();
  EXPECT_TRUE(ops.PlanFileExists(path));
  p.r->permissions().SetPermissionRules({}, {"Read(secret/**)"}, {}, {});
  ops = p.r->planRuntime().planEnterOperations(planModeContext("default"));
  // The file is still on disk, so only the Read rule can turn the answer to false. A denied path
  // thus looks the same as a missing one.
  EXPECT_FALSE(ops.PlanFileExists(path));
}

// The plan tools on the road: the host allows the tools themselves and
// refuses every Write; command hooks watch the permission events.
struct PlanRoad {
  TempDir config{"qrn-config-"};
  TempDir cwd{"qrn-cwd-"};
  FakeHost host{[](const permission::Request& q) -> platform::Result<permission::Decision> {
    permission::Decision d;
    d.Behavior = q.ToolName == "Write" ? "deny" : "allow";
    if (q.ToolName == "Write") d.Message = "The user refused the write.";
    return d;
  }};
  std::unique_ptr<Harness> h;

  PlanRoad() {
    Config c;
    c.Workspace.ConfigDir = config.str();
    c.Workspace.WorkingDirectory = cwd.str();
    c.Permission.Handler = host.Handler();
    c.Hooks.Session["PermissionRequest"].push_back(testing::CommandHook("", "asked"));
    c.Hooks.Session["PermissionDenied"].push_back(testing::CommandHook("", "refused"));
    h = std::make_unique<Harness>(c);
    // The scripted result of the "refused" command carries a marker message, which a test later
    // looks for in the tool's result to prove that hook output travels that far.
    hooks::CommandResult note;
    note.Succeeded = true;
    note.Messages.push_back(jsonvalue::Object{{"type", "attachment"}, {"hook", "refused"}});
    h->hooks->Script("refused", note);
  }
  tool::ExecutionResult run(std::string name, jsonvalue::Object input, std::string m) {
    return h->run(std::move(name), std::move(input), planModeContext(std::move(m)));
  }
  // Drops the questions about the plan tools themselves, which the host also receives, and keeps
  // the Write paths in the order asked.
  std::vector<std::string> writesAsked() {
    std::vector<std::string> out;
    for (const auto& q : host.Asked()) {
      if (q.ToolName == "Write") out.push_back(std::string(q.Input.Get("file_path").AsString()));
    }
    return out;
  }
};

TEST(PlanModeTest, ToolsOnTheRoad) {
  PlanRoad p;
  auto& rt = *p.h->rt;
  auto entered = p.run("EnterPlanMode", jsonvalue::Object::New(), "acceptEdits");
  ASSERT_FALSE(entered.Result.IsError) << text(entered);
  EXPECT_TRUE(rt.planRuntime().State().PlanMode);
  // The mode recorded on entry is the one the call came in with.
  EXPECT_EQ(rt.planRuntime().State().PrePlanMode, "acceptEdits");
  std::string own = p.config.Join("plans/plan-toolu_1.md").string();
  EXPECT_EQ(entered.Result.StructuredOutput.Get("planFilePath").AsString(), own);

  // No path is given, so the plan goes to the file chosen when plan mode was entered.
  auto left = p.run("ExitPlanMode", jsonvalue::Object{{"plan", "1. step"}}, "acceptEdits");
  ASSERT_FALSE(left.Result.IsError) << text(left);
  EXPECT_EQ(rt.planRuntime().State().LastRestoredPlanMode, "acceptEdits");
  EXPECT_EQ(*readPlanFile(own), "1. step");  // the runtime's own file: no question
  EXPECT_TRUE(p.writesAsked().empty());

  // A model-given path out of the workspace: the host refuses the Write,
  // nothing is written, plan mode stays on, and the hooks saw it.
  ASSERT_FALSE(p.run("EnterPlanMode", jsonvalue::Object::New(), "default").Result.IsError);
  std::string target = platform::Clean(p.cwd.str() + "/../../.bashrc");
  bool existed = std::filesystem::exists(target);
  auto refused = p.run("ExitPlanMode", jsonvalue::Object{{"planFilePath", "../../.bashrc"}, {"plan", "evil"}},
                       "default");
  EXPECT_TRUE(refused.Result.IsError);
  EXPECT_EQ(text(refused), "The user refused the write.");
  EXPECT_EQ(std::filesystem::exists(target), existed);
  EXPECT_TRUE(rt.planRuntime().State().PlanMode);
  EXPECT_EQ(p.writesAsked(), std::vector<std::string>{target});
  std::vector<std::string> writeEvents;
  // Filters on the tool name so that events for other tools cannot disturb the check, which covers
  // order too: the question comes before the denial.
  for (const auto& run : p.h->hooks->Runs()) {
    if (run.Payload.Get("tool_name").AsString() == "Write") writeEvents.push_back(run.Event);
  }
  EXPECT_EQ(writeEvents, (std::vector<std::string>{"PermissionRequest", "PermissionDenied"}));
  bool noted = false;
  for (const auto& m : refused.Messages) noted = noted || m.Get("hook").AsString() == "refused";
  EXPECT_TRUE(noted) << "the denied hook's message reaches the ExitPlanMode result";

  // A relative path allowed by an Edit rule lands under the working directory.
  rt.permissions().SetPermissionRules({"Edit(notes/**)"}, {}, {}, {});
  // No new EnterPlanMode is needed, because the refused exit above left plan mode on.
  auto placed = p.run("ExitPlanMode", jsonvalue::Object{{"planFilePath", "notes/p.md"}, {"plan", "plan"}}, "default");
  ASSERT_FALSE(placed.Result.IsError) << text(placed);
  EXPECT_EQ(*p.cwd.ReadFile("notes/p.md"), "plan");
  EXPECT_EQ(rt.planRuntime().State().PlanFilePath, p.cwd.Join("notes/p.md").string());
  // Still the single question from the refused write; the rule settled this one without the host.
  EXPECT_EQ(p.writesAsked().size(), 1u);

  // A failed EnterPlanMode notes nothing.
  rt.planRuntime().NoteModeEntered("default");
  auto bad = p.run("EnterPlanMode", jsonvalue::Object{{"nope", 1}}, "acceptEdits");
  EXPECT_TRUE(bad.Result.IsError);
  EXPECT_FALSE(rt.planRuntime().State().PlanMode);
}

TEST(PlanModeTest, ThePermissionModePlanIsPlanMode) {
  PlanRoad p;
  auto& rt = *p.h->rt;
  // A session whose calls come in mode "plan" is in plan mode from the first
  // call on, so ExitPlanMode can end it.
  auto left = p.run("ExitPlanMode", jsonvalue::Object{{"plan", "1. step"}}, " plan ");
  ASSERT_FALSE(left.Result.IsError) << text(left);
  EXPECT_TRUE(text(left).starts_with("User has approved your plan.")) << text(left);
  EXPECT_FALSE(rt.planRuntime().State().PlanMode);
  EXPECT_EQ(rt.planRuntime().State().LastRestoredPlanMode, "default");
  // Leaving it does not bring it back while the mode stays.
  auto again = p.run("ExitPlanMode", jsonvalue::Object{{"plan", "x"}}, "plan");
  EXPECT_TRUE(again.Result.IsError);
  EXPECT_TRUE(text(again).starts_with("You are not in plan mode.")) << text(again);

  // A switch by the host enters it at once and remembers the mode it left.
  rt.permissions().SetPermissionMode("acceptEdits");
  EXPECT_FALSE(rt.planRuntime().State().PlanMode);
  rt.permissions().SetPermissionMode("plan");
  EXPECT_TRUE(rt.planRuntime().State().PlanMode);
  EXPECT_EQ(rt.planRuntime().State().PrePlanMode, "acceptEdits");
  // The call arrives in mode "default", but the exit restores the mode recorded at the switch. An
  // empty plan is accepted.
  ASSERT_FALSE(p.run("ExitPlanMode", jsonvalue::Object{{"plan", ""}}, "default").Result.IsError);
  EXPECT_EQ(rt.planRuntime().State().LastRestoredPlanMode, "acceptEdits");
  // So does a permission update that sets the mode.
  permission::Update toPlan;
  toPlan.Type = std::string(permission::kUpdateSetMode);
  // Moves off "plan" first, so that the update below is a real change of mode and not a repeat.
  rt.permissions().SetPermissionMode("default");
  toPlan.Mode = "plan";
  ASSERT_TRUE(rt.permissions().ApplyPermissionUpdates({toPlan}).has_value());
  EXPECT_TRUE(rt.planRuntime().State().PlanMode);
}

TEST(PlanModeTest, VerificationsAreInternalTaskRecords) {
  Plans p;
  auto ctx = platform::Context::Background();
  tool::Request verify = planRequest("t", {{"status", "done"}});
  auto first = p.r->planRuntime().RunPlanVerify(ctx, verify);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StructuredOutput.Get("id").AsString(), "verify-plan-1");
  EXPECT_EQ(first->StructuredOutput.Get("type").AsString(), "plan_verification");
  EXPECT_TRUE(first->StructuredOutput.Get("_internal").AsBool());
  // The same request yields a new record each time: ids come from a counter, not from the
  // request's id "t".
  EXPECT_EQ(p.r->planRuntime().RunPlanVerify(ctx, verify)->StructuredOutput.Get("id").AsString(), "verify-plan-2");
}

}  // namespace
}  // namespace quarn::executor
