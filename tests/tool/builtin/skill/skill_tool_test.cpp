// The Skill tool over a scripted list of skills: the refusals in their
// order, the inline result, the events and the hooks.

#include <gtest/gtest.h>

#include "tool/builtin/skill/definition.h"
#include "tool/builtin/skill/internal.h"
#include "tool/builtin/skill/run.h"

namespace quarn::skilltool {
namespace {

// Unlike a plain list, this fake goes empty when the config is disabled. The Refusals test uses
// that to tell a disabled session from an unknown name.
class OfferedSkills final : public skill::Discovery {
 public:
  std::vector<skill::LocalSkill> Offered;
  std::vector<skill::LocalSkill> Skills(const skill::DiscoverConfig& config) override {
    return config.Disabled ? std::vector<skill::LocalSkill>{} : Offered;
  }
};

std::string textOf(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Holds an environment whose callbacks record into the vectors beside it, so a test can check
// which steps a run reached. The callbacks capture this, so a session must stay where it was
// built: a copy or a move would leave them writing into the old object.
struct ToolSession {
  std::shared_ptr<OfferedSkills> discovery = std::make_shared<OfferedSkills>();
  std::vector<skill::UsageEvent> usage;
  std::vector<skill::InvokedEvent> invoked;
  std::vector<std::string> hooked;
  std::vector<std::string> commands;
  SkillEnvironment env;

  ToolSession() {
    env.Discovery = discovery;
    env.UsageHandler = [this](const platform::Context&, const skill::UsageEvent& e) { usage.push_back(e); };
    env.InvokedHandler = [this](const platform::Context&, const skill::InvokedEvent& e) { invoked.push_back(e); };
    env.RegisterHooks = [this](const platform::Context&, const Invocation& i) { hooked.push_back(i.Resolved.Name); };
    // The spaces around this ID, and around the tool use and assistant IDs in call, are there to
    // be trimmed. Expected values such as "(sess-1)" and "tu_1" fail if the padding survives.
    env.SessionID = [] { return std::string(" sess-1 "); };
    // Only the exact spelling "Large" resolves; any other word gives an empty string.
    env.ResolveModel = [](std::string_view m) { return m == "Large" ? std::string("big-model-1") : std::string(); };
    env.RunShellCommand = [this](const platform::Context&, const std::vector<std::string>&, const std::string& command,
                                 const std::string&, const std::string&) -> platform::Result<skill::ShellCommandResult> {
      // The command is logged before the verdict, so a denied command still shows up in commands.
      // That lets a test prove which snippet was the last one tried.
      commands.push_back(command);
      skill::ShellCommandResult r;
      if (command == "deny") {
        r.PermissionDenied = true;
        r.PermissionMessage = "no";
      } else {
        r.Stdout = "ran " + command;
      }
      return r;
    };
  }
  // Reads env afresh on each call, so a test may change a handler or the config between calls. The
  // result is dereferenced unchecked, which means refusals have to arrive as error results and not
  // as a failed RunSkill.
  tool::Result call(jsonvalue::Object input, std::string toolUseID = " tu_1 ") {
    tool::Request r;
    r.Input = std::move(input);
    r.ToolUseID = std::move(toolUseID);
    r.AssistantUUID = " asst-1 ";
    return *RunSkill(platform::Context::Background(), "/work", r, env);
  }
};

skill::LocalSkill skillNamed(std::string name, std::string content) {
  skill::LocalSkill s;
  s.Name = std::move(name);
  s.Content = std::move(content);
  s.Description = "d";
  s.Source = "user";
  s.LoadedFrom = "skills";
  s.Path = "/skills/" + s.Name + "/SKILL.md";
  // BaseDir feeds the "Base directory for this skill:" line put before the content, and a forked
  // run also uses it as its working directory. Tests that clear it see both effects disappear.
  s.BaseDir = "/skills/" + s.Name;
  return s;
}

TEST(SkillToolTest, Refusals) {
  ToolSession t;
  skill::LocalSkill quiet = skillNamed("quiet", "x");
  quiet.DisableModelInvocation = true;
  t.discovery->Offered = {quiet};
  // The rows also fix the order of the checks. Bad args on "quiet" are reported before its disable
  // flag, so argument types come first. The blank name is echoed untrimmed, which accounts for the
  // three spaces after the colon, and "/nope" loses its slash before lookup. "Quiet" finds "quiet"
  // regardless of case, but the message keeps the caller's spelling.
  struct Case {
    jsonvalue::Object input;
    std::string want;
  } cases[] = {
      {jsonvalue::Object::New(), "Invalid skill format: "},
      {jsonvalue::Object{{"skill", 3}}, "skill must be a string"},
      {jsonvalue::Object{{"skill", "quiet"}, {"args", 1}}, "args must be a string"},
      {jsonvalue::Object{{"skill", "  "}}, "Invalid skill format:   "},
      {jsonvalue::Object{{"skill", "/nope"}}, "Unknown skill: nope"},
      {jsonvalue::Object{{"skill", "Quiet"}}, "Skill Quiet cannot be used with Skill tool due to disable-model-invocation"},
  };
  for (const auto& c : cases) {
    tool::Result r = t.call(c.input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(textOf(r), c.want);
  }
  // Usage is recorded after these checks, so a refused call leaves no event behind.
  EXPECT_TRUE(t.usage.empty());
  // The fake now offers an empty list, so a lookup would say "Unknown skill: nope". Getting the
  // disabled message instead shows that the flag decides before the lookup result does.
  t.env.DiscoverConfig.Disabled = true;
  EXPECT_EQ(textOf(t.call(jsonvalue::Object{{"skill", "nope"}})), "Skills are disabled for this session.");
  t.env.DiscoverConfig.Disabled = false;
  t.env.Discovery = nullptr;
  EXPECT_EQ(textOf(t.call(jsonvalue::Object{{"skill", "quiet"}})), "Skill discovery is not initialized.");
}

TEST(SkillToolTest, InlineRun) {
  ToolSession t;
  // Three substitutions meet in one body: the arguments, the session ID and a shell snippet whose
  // output replaces it.
  skill::LocalSkill greet = skillNamed("greet", "Hi $ARGUMENTS (${QUARN_SESSION_ID}) !`date`");
  greet.Model = "Large";
  greet.AllowedTools = {"Bash(date)"};
  // An empty matcher with one command is enough for the skill to count as having hooks, so
  // RegisterHooks is called.
  greet.Hooks["Stop"] = {skill::SkillHookMatcher{"", {jsonvalue::Object{{"type", "command"}}}}};
  t.discovery->Offered = {greet};
  // The slash and the capital do not stop the lookup from finding "greet". The launch text uses
  // the skill's own name, while commandName, canonicalName and the name given to the hooks keep
  // the caller's "Greet" without its slash.
  tool::Result r = t.call(jsonvalue::Object{{"skill", "/Greet"}, {"args", " Bob "}});
  ASSERT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "Launching skill: greet");
  // Arguments go in untrimmed: "Hi " followed by " Bob " and then " (" gives two spaces on each
  // side of the name. The snippet turns into "ran date", the fake shell's output. The same string
  // must reach the message, the structured output and the invoked event.
  const std::string content = "Base directory for this skill: /skills/greet\n\nHi  Bob  (sess-1) ran date";
  ASSERT_EQ(r.AdditionalMessages.size(), 1u);
  const jsonvalue::Object& m = r.AdditionalMessages[0];
  EXPECT_TRUE(m.Get("is_meta").AsBool());
  EXPECT_EQ(m.Get("source_tool_use_id").AsString(), "tu_1");
  EXPECT_EQ(m.Get("message").Get("content").AsString(), content);
  const jsonvalue::Object& out = r.StructuredOutput;
  EXPECT_EQ(out.Get("status").AsString(), "inline");
  EXPECT_EQ(out.Get("content").AsString(), content);
  EXPECT_EQ(out.Get("commandName").AsString(), "Greet");
  EXPECT_EQ(out.Get("canonicalName").AsString(), "Greet");
  EXPECT_EQ(out.Get("originalName").AsString(), "/Greet");
  EXPECT_EQ(out.Get("invocationTrigger").AsString(), "quarn-proactive");
  EXPECT_EQ(out.Get("executionContext").AsString(), "inline");
  EXPECT_EQ(out.Get("model").AsString(), "big-model-1");
  // The size is the skill's model word in lower case, reported beside the resolved model id.
  EXPECT_EQ(out.Get("modelSize").AsString(), "large");
  EXPECT_EQ(out.Get("allowedTools").AsList().size(), 1u);
  EXPECT_FALSE(out.Has("agent"));
  ASSERT_EQ(t.usage.size(), 1u);
  // The usage event takes its AgentID from the request's AssistantUUID, trimmed.
  EXPECT_EQ(t.usage[0].AgentID, "asst-1");
  EXPECT_EQ(t.usage[0].ExecutionContext, "inline");
  ASSERT_EQ(t.invoked.size(), 1u);
  EXPECT_EQ(t.invoked[0].Content, content);
  EXPECT_EQ(t.invoked[0].SkillPath, "/skills/greet/SKILL.md");
  EXPECT_EQ(t.hooked, std::vector<std::string>{"Greet"});

  // A full model id is reported as it is, with no size word.
  EXPECT_EQ(resolveSkillModel(" zadivo-x-1 ", nullptr), (std::pair<std::string, std::string>{"zadivo-x-1", ""}));
}

// Usage is recorded before snippets are expanded; the invoked event and the hooks come after. A
// denial in between therefore leaves one usage event and neither of the others.
TEST(SkillToolTest, ARefusedSnippetCountsAsAUseButRunsNothingElse) {
  ToolSession t;
  skill::LocalSkill s = skillNamed("guard", "!`deny` then !`never`");
  s.Hooks["Stop"] = {skill::SkillHookMatcher{"", {jsonvalue::Object{{"type", "command"}}}}};
  t.discovery->Offered = {s};
  tool::Result r = t.call(jsonvalue::Object{{"skill", "guard"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(textOf(r), "Shell command permission check failed for pattern \"!`deny`\": no");
  EXPECT_EQ(t.usage.size(), 1u);
  EXPECT_TRUE(t.invoked.empty());
  EXPECT_TRUE(t.hooked.empty());
  // Expansion stops at the first denial, so the second snippet never reaches the shell.
  EXPECT_EQ(t.commands, std::vector<std::string>{"deny"});
}

TEST(SkillToolTest, PromptsOfServersKeepTheirSnippetsAndRunsNeedNoHandlers) {
  ToolSession t;
  skill::LocalSkill mcp = skillNamed("srv-prompt", "keep !`id` as text");
  // With both origin fields set to "mcp", the snippet stays literal text and no command runs.
  mcp.LoadedFrom = mcp.Source = "mcp";
  mcp.BaseDir.clear();
  t.discovery->Offered = {mcp};
  // Handlers are optional: a null one is skipped and the run still succeeds.
  t.env.InvokedHandler = nullptr;
  t.env.UsageHandler = nullptr;
  tool::Result r = t.call(jsonvalue::Object{{"skill", "srv-prompt"}}, "");
  ASSERT_FALSE(r.IsError);
  EXPECT_EQ(r.StructuredOutput.Get("content").AsString(), "keep !`id` as text");
  // A blank tool use ID leaves the key out instead of storing an empty string.
  EXPECT_FALSE(r.AdditionalMessages[0].Has("source_tool_use_id"));
  EXPECT_TRUE(t.commands.empty());
  EXPECT_EQ(ToolDefinition().Name, "Skill");
  EXPECT_TRUE(ToolDefinition().RequiresPermission);
}

}  // namespace
}  // namespace quarn::skilltool

namespace quarn::skilltool {
namespace {

// A skill whose Context is "fork" goes to AgentRunner as a request, and the agent's answer becomes
// the tool result. The first half checks how the request is filled in, the second the fallbacks
// and the failures.
TEST(ForkedSkillTest, RunsAChildAgent) {
  ToolSession t;
  skill::LocalSkill s = skillNamed("Release Notes!", "Write notes for $ARGUMENTS");
  s.Context = "fork";
  s.Effort = " high ";
  s.Model = "Large";
  t.discovery->Offered = {s};
  std::vector<protocol::AgentRunRequest> requests;
  protocol::AgentRunResult answer;
  answer.Output = "done";
  // A Result of only spaces counts as missing, so the text falls back to Output, "done".
  answer.Result = "  ";
  answer.Content = {protocol::ResultContentBlock{.Data = "AAA", .MIMEType = "image/png", .Type = "image"},
                    protocol::ResultContentBlock{.Type = "text"}};
  answer.Metadata = jsonvalue::Object::New();
  // The runner returns reply, which holds its own copy of answer. After editing answer, assign it
  // to reply again or the next call will still see the old one.
  platform::Result<protocol::AgentRunResult> reply = answer;
  t.env.AgentRunner = [&](const platform::Context&, const protocol::AgentRunRequest& r) {
    requests.push_back(r);
    return reply;
  };
  tool::Result r = t.call(jsonvalue::Object{{"skill", "release notes!"}, {"args", "v2"}});
  ASSERT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "Skill \"Release Notes!\" completed (forked execution).\n\nResult:\ndone");
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  // Without NextAgentID the ID is built from the skill name: "Release Notes!" is lowercased, loses
  // its space and exclamation mark, and gets the prefix "skill-".
  EXPECT_EQ(q.AgentID, "skill-releasenotes");
  EXPECT_EQ(q.AgentType, "fork");
  EXPECT_EQ(q.CWD, "/skills/Release Notes!");
  EXPECT_EQ(q.Description, "Skill: Release Notes!");
  EXPECT_EQ(q.Effort, "high");
  EXPECT_EQ(q.Model, "big-model-1");
  EXPECT_EQ(q.QuerySource, "agent:custom");
  EXPECT_EQ(q.Prompt, "Base directory for this skill: /skills/Release Notes!\n\nWrite notes for v2");
  EXPECT_FALSE(q.RunInBackground);
  const jsonvalue::Object& out = r.StructuredOutput;
  EXPECT_EQ(out.Get("status").AsString(), "forked");
  EXPECT_EQ(out.Get("executionContext").AsString(), "fork");
  EXPECT_EQ(out.Get("result").AsString(), "done");
  // Empty metadata is left out of the structured output.
  EXPECT_FALSE(out.Has("metadata"));
  ASSERT_EQ(out.Get("content").AsList().size(), 2u);
  jsonvalue::Object image = out.Get("content").AsList()[0].AsObject();
  EXPECT_EQ(image.Get("mime_type").AsString(), "image/png");
  // An image block has no "text" key, whereas a text block keeps the key even when its text is
  // empty.
  EXPECT_FALSE(image.Has("text"));
  EXPECT_TRUE(out.Get("content").AsList()[1].AsObject().Has("text"));
  // A forked run adds no message to the conversation and raises no invoked event, since its
  // content went to the child agent. It still counts as one use.
  EXPECT_TRUE(r.AdditionalMessages.empty());
  EXPECT_TRUE(t.invoked.empty());
  ASSERT_EQ(t.usage.size(), 1u);
  EXPECT_EQ(t.usage[0].ExecutionContext, "fork");

  // From here the explicit settings win: the supplied ID replaces the derived one and the skill's
  // Agent replaces the default "fork", both trimmed. With BaseDir cleared, the working directory
  // falls back to the session's "/work".
  t.env.NextAgentID = [] { return std::string(" skill-7 "); };
  s.Agent = " reviewer ";
  s.BaseDir.clear();
  t.discovery->Offered = {s};
  // With Result and Output both empty, the stock sentence "Skill execution completed" fills the
  // result.
  answer = protocol::AgentRunResult{};
  reply = answer;
  EXPECT_EQ(textOf(t.call(jsonvalue::Object{{"skill", "Release Notes!"}})),
            "Skill \"Release Notes!\" completed (forked execution).\n\nResult:\nSkill execution completed");
  EXPECT_EQ(requests.back().AgentID, "skill-7");
  EXPECT_EQ(requests.back().AgentType, "reviewer");
  EXPECT_EQ(requests.back().CWD, "/work");

  reply = platform::Fail("boom");
  tool::Result failed = t.call(jsonvalue::Object{{"skill", "Release Notes!"}});
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(textOf(failed), "Skill Release Notes! failed: boom");
  // A run may return normally and still have failed: the status "stopped" makes it an error, with
  // the status as the reason. The empty status of the earlier answers passes.
  answer.Status = "stopped";
  reply = answer;
  EXPECT_EQ(textOf(t.call(jsonvalue::Object{{"skill", "Release Notes!"}})), "Skill Release Notes! failed: stopped");

  t.env.AgentRunner = nullptr;
  EXPECT_EQ(textOf(t.call(jsonvalue::Object{{"skill", "Release Notes!"}})),
            "Skill Release Notes! requires forked execution, but no Skill AgentRunner is configured");
  // A name with no usable characters would leave an empty ID, so a fixed word takes its place.
  EXPECT_EQ(sanitizeSkillID(" !!! "), "agent");
}

}  // namespace
}  // namespace quarn::skilltool
