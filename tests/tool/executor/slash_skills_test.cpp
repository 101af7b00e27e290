// Skills as slash commands and the shell commands that skills embed.

#include <gtest/gtest.h>

#include "executor_harness.h"
#include "platform/context/context.h"
#include "support/executor_fakes.h"
#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/executor/internal.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// The description is padded with spaces so that a test can see it trimmed, and the model is a
// short alias so that a test can see it resolved to a full name.
skill::LocalSkill localSkill(std::string name, bool invocable = true) {
  skill::LocalSkill s;
  s.Name = std::move(name);
  s.Description = " Does " + s.Name + " ";
  s.UserInvocable = invocable;
  s.Model = "small";
  s.BaseDir = "/skills/" + s.Name;
  return s;
}

// A runtime whose skill runs are answered by a fake and recorded in |runs|. The callback holds
// this object's address, so a session must stay where it was built for as long as its runtime can
// run skills.
struct SkillSession {
  std::shared_ptr<testing::ListedSkills> skills = std::make_shared<testing::ListedSkills>();
  std::vector<skilltool::ResolvedRun> runs;
  std::shared_ptr<Runtime> rt;

  // Each skill's run reports |status| and |content| as the skill module does.
  SkillSession(std::string status, Config config = {}) {
    Services services;
    services.Skills = skills;
    services.Hooks = std::make_shared<testing::FakeHooks>();
    services.Tools.RunResolvedSkill = [this, status](const platform::Context&, const std::string&,
                                                     std::string_view source,
                                                     const skilltool::ResolvedRun& run) -> platform::Result<tool::Result> {
      // Runs started by a slash command must name themselves as such; a different source fails the
      // test from within the callback.
      EXPECT_EQ(source, "user-slash");
      runs.push_back(run);
      tool::Result r;
      // The content is padded so that callers have to trim it: " rendered review " is expected
      // later as "rendered review".
      r.StructuredOutput = jsonvalue::Object{{"status", status}, {"content", " rendered " + run.Resolved.Skill.Name + " "}};
      // The status decides the shape: a forked run adds an answer of its own beside the content,
      // and a failed one is marked as an error but keeps its content, which then serves as the
      // error message.
      if (status == "forked") r.StructuredOutput.Set("result", "forked answer");
      if (status == "failed") r.IsError = true;
      return r;
    };
    rt = NewRuntime(config, services);
  }
};

TEST(SlashSkillsTest, ListingKeepsTheFirstOfANameInAnyCase) {
  SkillSession s("inline");
  // Four skills give two entries: "review" repeats "Review" when case is ignored, and the blank
  // name is dropped. "deploy" stays listed although users may not invoke it, with its flag saying
  // so.
  s.skills->Skills = {localSkill("Review"), localSkill("review"), localSkill("  "), localSkill("deploy", false)};
  auto listed = s.rt->skills().SlashSkills();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "Review");
  EXPECT_EQ(listed[0].Description, "Does Review");
  // Listing renders nothing, so the content stays empty until a skill is resolved.
  EXPECT_TRUE(listed[0].Content.empty());
  EXPECT_EQ(listed[1].Name, "deploy");
  EXPECT_FALSE(listed[1].UserInvocable);
  // The raw entries are not filtered: the repeat and the blank name still count here.
  EXPECT_EQ(s.rt->skills().SkillListingEntries().size(), 4u);
}

TEST(SlashSkillsTest, ResolveAndRun) {
  // Unsets the override for the duration of the test, so the alias "small" resolves to the
  // built-in default and not to a value from the developer's environment.
  testing::ScopedEnv small("QUARN_DEFAULT_SMALL_MODEL", std::nullopt);
  SkillSession inlineRun("inline");
  inlineRun.skills->Skills = {localSkill("review"), localSkill("deploy", false)};
  const auto ctx = platform::Context::Background();
  // A leading slash, outer spaces and letter case do not matter in a name; all three forms reach
  // the same skill and trigger one run each.
  for (std::string name : {"review", "/review", " /REVIEW "}) {
    auto [skill, found, ok] = inlineRun.rt->skills().ResolveSlashSkill(ctx, name, " src/ ", "");
    ASSERT_TRUE(found) << name;
    ASSERT_TRUE(ok) << name;
    EXPECT_EQ(skill.Name, "review");
    EXPECT_EQ(skill.Content, "rendered review");
    EXPECT_EQ(skill.Model, "zadivo-brevo-4-5-20251001");
  }
  ASSERT_EQ(inlineRun.runs.size(), 3u);
  // The run receives the skill's own name, not the typed form, and the arguments trimmed from "
  // src/ " to "src/".
  EXPECT_EQ(inlineRun.runs[0].Request.Input, (jsonvalue::Object{{"args", "src/"}, {"skill", "review"}}));

  auto [missing, foundMissing, okMissing] = inlineRun.rt->skills().ResolveSlashSkill(ctx, "nope", "", "");
  EXPECT_FALSE(foundMissing);
  // An unknown name is not an error: |found| is false while the third value stays good. Callers
  // have to look at both.
  EXPECT_TRUE(okMissing);
  // Not user-invocable: found, nothing runs.
  auto [run, foundDeploy, okDeploy] = inlineRun.rt->skills().RunSlashSkill(ctx, "deploy", "", "");
  EXPECT_TRUE(foundDeploy);
  EXPECT_TRUE(okDeploy);
  EXPECT_EQ(run.Skill.Name, "deploy");
  // Still the three runs from the loop, so neither the unknown name nor the skill closed to users
  // reached the callback.
  EXPECT_EQ(inlineRun.runs.size(), 3u);

  SkillSession forked("forked");
  forked.skills->Skills = {localSkill("review")};
  auto [none, foundForked, failed] = forked.rt->skills().ResolveSlashSkill(ctx, "review", "", "sess-9");
  EXPECT_TRUE(foundForked);
  // A forked skill cannot be resolved into content for the conversation. It counts as found, but
  // the third value carries an error and the returned skill is empty.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "forked Skill requires local Slash execution");
  EXPECT_TRUE(none.Name.empty());
  // The run took place before the failure, since the forked status is known only from its result.
  ASSERT_EQ(forked.runs.size(), 1u);
  // The session id is handed over as a function, so it is checked for being set before it is
  // called.
  ASSERT_TRUE(forked.runs[0].Environment.SessionID);
  EXPECT_EQ(forked.runs[0].Environment.SessionID(), "sess-9");
  auto [forkedRun, f2, ok2] = forked.rt->skills().RunSlashSkill(ctx, "review", "", "");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(forkedRun.Status, "forked");
  EXPECT_EQ(forkedRun.Text, "forked answer");

  SkillSession broken("failed");
  broken.skills->Skills = {localSkill("review")};
  auto [b, fb, okb] = broken.rt->skills().RunSlashSkill(ctx, "review", "", "");
  ASSERT_FALSE(okb);
  // The error text is taken from the result's trimmed content.
  EXPECT_EQ(okb.error().message(), "rendered review");
}

TEST(SlashSkillsTest, ResultText) {
  auto result = [](jsonvalue::Object structured, std::vector<std::string> blocks) {
    tool::Result r;
    r.StructuredOutput = std::move(structured);
    for (auto& b : blocks) r.Content.push_back(testing::TextResult(b).Content.at(0));
    return r;
  };
  // The order of preference is the structured result, then the structured content, then the text
  // blocks. A blank result falls through to "body"; the number 3 is no text and is passed over, so
  // the blocks are used, trimmed, with blank ones dropped and an empty line between the rest.
  // Nothing at all gives an empty string.
  struct Case {
    tool::Result r;
    std::string want;
  } cases[] = {
      {result(jsonvalue::Object{{"result", " answer "}, {"content", "body"}}, {"block"}), "answer"},
      {result(jsonvalue::Object{{"result", "  "}, {"content", " body "}}, {"block"}), "body"},
      {result(jsonvalue::Object{{"result", 3}}, {" one ", "  ", "two"}), "one\n\ntwo"},
      {result({}, {}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slashSkillResultText(c.r), c.want);
  EXPECT_EQ(permissionMessage("  "), "Permission denied");
  EXPECT_EQ(permissionMessage(" no "), "no");
}

TEST(SlashSkillsTest, SkillModes) {
  struct Case {
    std::string mode;
    bool disabled, explicitOn;
    size_t allowed;
  } cases[] = {{"none", true, false, 0}, {"all", false, true, 0}, {"only", false, true, 1}, {"", false, false, 0}};
  for (const auto& c : cases) {
    Config config;
    config.Skills.Options.Mode = c.mode;
    if (c.mode == "only") config.Skills.Options.Names = {"review"};
    auto rt = NewRuntime(config);
    EXPECT_EQ(rt->skills().skillsDisabled(), c.disabled) << c.mode;
    EXPECT_EQ(rt->skills().skillToolsExplicitlyEnabled(), c.explicitOn) << c.mode;
    EXPECT_EQ(rt->skills().allowedSkillNameList().size(), c.allowed) << c.mode;
  }
}

TEST(SlashSkillsTest, HooksJoinTheSessionTableAndPathsReachDiscovery) {
  SkillSession s("inline");
  skill::LocalSkill withHooks = localSkill("guard");
  // The padded matcher " Bash " still has to match the tool name "Bash". The two entries below it
  // are a blank event name and a matcher without commands; the latter must yield no hook for
  // "Stop".
  withHooks.Hooks["PreToolUse"] = {
      skill::SkillHookMatcher{" Bash ", {jsonvalue::Object{{"type", "command"}, {"command", "check"}}}}};
  withHooks.Hooks["  "] = {skill::SkillHookMatcher{"", {jsonvalue::Object{{"type", "command"}}}}};
  withHooks.Hooks["Stop"] = {skill::SkillHookMatcher{"x", {}}};
  skilltool::Invocation invocation;
  invocation.Resolved.Skill = withHooks;
  s.rt->skills().registerSkillHooks(platform::Context::Background(), invocation);
  s.rt->skills().registerSkillHooks(platform::Context::Background(), invocation);
  // Registered twice, added twice: the hook selection drops repeats when an
  // event fires.
  auto matched = s.rt->commandHooks().matchingCommandHooks("PreToolUse", "Bash", jsonvalue::Object::New());
  ASSERT_EQ(matched.size(), 2u);
  // Each hook remembers the skill it came from and that skill's base directory.
  EXPECT_EQ(matched[0].SourceName, "guard");
  EXPECT_EQ(matched[0].SourceRoot, "/skills/guard");
  EXPECT_TRUE(s.rt->commandHooks().matchingCommandHooks("Stop", "x", jsonvalue::Object::New()).empty());

  s.rt->skills().recordFileSkillPath("src/a.cpp");
  EXPECT_EQ(s.skills->RecordedPaths, std::vector<std::string>{"src/a.cpp"});
}

// ---- shell commands embedded in skills

struct ShellSession {
  // The requests that reached the shell; empty means the command was stopped before it ran.
  std::vector<tool::Request> ran;
  std::unique_ptr<FakeHost> host;
  std::shared_ptr<Runtime> rt;

  explicit ShellSession(Config config, bool withHost = false) {
    // Switches the PowerShell tool off explicitly, so the first case below does not depend on the
    // environment of the machine.
    config.Workspace.Env = env::Map{{"QUARN_USE_POWERSHELL_TOOL", "0"}};
    if (withHost) {
      host = std::make_unique<FakeHost>();
      config.Permission.Handler = host->Handler();
    }
    Services services;
    services.Tools.BashRun = [this](const platform::Context&, const std::string&, std::chrono::milliseconds,
                                    const tool::Request& request,
                                    const bash::BashRunEnv&) -> platform::Result<tool::Result> {
      ran.push_back(request);
      tool::Result r;
      r.StructuredOutput = jsonvalue::Object{{"stdout", "out"}, {"stderr", "err"}, {"interrupted", false}};
      return r;
    };
    rt = NewRuntime(config, services);
  }

  platform::Result<skill::ShellCommandResult> run(std::vector<std::string> allowed, std::string shell = "",
                                                      std::string command = "echo hi") {
    // The last argument is the prefix of the tool-use id: "skill" is seen later as "skill-shell".
    return rt->skills().runSkillCommand(platform::Context::Background(), allowed, command, shell, "skill");
  }
};

TEST(SkillCommandTest, PermissionOfEmbeddedCommands) {
  {
    ShellSession s(Config{});
    // " pwsh " is trimmed and taken as PowerShell. The allowed command does not help, because the
    // shell's availability is decided first, and the refusal comes back as a denied outcome, not
    // as an error.
    auto o = s.run({"Bash(echo hi)"}, " pwsh ");
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->PermissionDenied);
    EXPECT_EQ(o->PermissionMessage,
              "PowerShell is unavailable or disabled for this runtime; enable the PowerShell tool before "
              "using shell: powershell in a skill.");
    EXPECT_TRUE(s.ran.empty());
  }
  {
    // The skill's allowed tools allow the command: it runs without asking.
    ShellSession s(Config{});
    auto o = s.run({"Bash(echo hi)"});
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->PermissionDenied) << o->PermissionMessage;
    EXPECT_EQ(o->Stdout, "out");
    EXPECT_EQ(o->Stderr, "err");
    ASSERT_EQ(s.ran.size(), 1u);
    EXPECT_EQ(s.ran[0].ToolUseID, "skill-shell");
    EXPECT_EQ(s.ran[0].Name, "Bash");
  }
  {
    // An ask rule sends it to the host as a question for a human.
    Config config;
    // The same command is both allowed by the skill and named by the ask rule; the ask rule wins,
    // so the host is consulted.
    config.Permission.AskTools = {"Bash(echo hi)"};
    ShellSession s(config, true);
    auto o = s.run({"Bash(echo hi)"});
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->PermissionDenied);
    ASSERT_EQ(s.host->Asked().size(), 1u);
    EXPECT_TRUE(s.host->Asked()[0].RequiresHuman);
    EXPECT_EQ(s.host->Asked()[0].ToolUseID, "skill-shell");
    EXPECT_EQ(s.host->Asked()[0].Input.Get("command").AsString(), "echo hi");
  }
  {
    // A command that writes (a read-only one would be allowed unasked).
    ShellSession s(Config{});
    auto o = s.run({}, "", "touch f");
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->PermissionDenied);
    // With no rule and no host to ask, the command is denied with the general message.
    EXPECT_EQ(o->PermissionMessage, "Permission denied");
    EXPECT_TRUE(s.ran.empty());
  }
  {
    ShellSession s(Config{});
    // The auto mode also denies here, but with a message of its own in place of the general one.
    s.rt->permissions().SetPermissionMode("auto");
    auto o = s.run({}, "", "touch f");
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->PermissionDenied);
    EXPECT_EQ(o->PermissionMessage, "自动审核未配置，需要人工批准");
  }
}

}  // namespace
}  // namespace quarn::executor
