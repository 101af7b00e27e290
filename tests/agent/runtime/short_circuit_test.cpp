// Slash commands answered locally: the plan each message gets, the messages
// its completion shows and records; and the hooks outside a turn's road
// (SessionEnd, the background re-wake, nested instruction files).

#include <gtest/gtest.h>

#include <limits>

#include "agent/runtime/session_hooks.h"
#include "agent/runtime/short_circuit.h"
#include "agent/runtime/turn_fixture.h"

namespace quarn::runtime {
namespace {

using ShortCircuitTest = TurnFixture;

// "kind|name|args|display|warning" of the plan PrepareOutbound gives, or
// "none".
std::string planOf(Runtime& runtime, std::string_view text) {
  // Wraps the text in a user message and hands it to PrepareOutbound, then flattens the plan to
  // one string, so a table of cases can compare every visible field at once.
  jsonvalue::Object message = jsonvalue::Object::New();
  message.Set("type", "user");
  message.Set("session_id", kTurnSession);
  jsonvalue::Object inner = jsonvalue::Object::New();
  inner.Set("role", "user");
  inner.Set("content", text);
  message.Set("message", inner);
  auto prepared = runtime.PrepareOutbound(message, kTurnSession);
  // An error gets its own prefix and so cannot be mistaken for "none", which means the message
  // goes on to the model.
  if (!prepared) return "error: " + prepared.error().message();
  if (!prepared->Plan) return "none";
  const ShortCircuitPlan& p = *prepared->Plan;
  std::string out = p.Kind + "|" + p.CommandName + "|" + p.CommandArgs + "|" + p.DisplayText + "|" + p.WarningText;
  // The two optional parts appear only when they matter: a control request if there is one, and
  // the session if it differs from the expected one. A wrong session therefore breaks the
  // comparison without cluttering the usual strings.
  if (p.Control) out += "|control:" + p.Control->Subtype + "=" + p.Control->Model;
  if (p.SessionID != kTurnSession) out += "|session:" + p.SessionID;
  return out;
}

// One message as "<shape>:<text>": user, meta, output, warning, assistant,
// result or error.
std::string describe(const protocol::ReceivedMessage& m) {
  const jsonvalue::Object& raw = m.Raw;
  auto s = [&](std::string_view key) { return jsonvalue::StringValue(raw.Get(key)); };
  if (m.Type == "user") {
    // Meta and ordinary user messages have the same type, so the flag is read to tell the caveat
    // from the command lines.
    bool meta = raw.Get("is_meta").AsBool();
    return std::string(meta ? "meta:" : "user:") + jsonvalue::StringValue(raw.Get("message").Get("content"));
  }
  if (m.Type == "assistant") return "assistant:" + jsonvalue::StringValue(raw.Get("message").Get("content"));
  if (m.Type == "result") {
    // Only the first error is shown, and the result text is left out for a failed result.
    if (raw.Get("is_error").AsBool()) return "error:" + jsonvalue::StringValue(raw.Get("errors").At(0));
    return "result:" + s("result");
  }
  // What is left at this point is treated as a system message: "informational" becomes a warning,
  // and any other subtype falls through to output.
  if (s("subtype") == "informational") return "warning:" + s("content");
  return "output:" + s("content");
}

std::vector<std::string> describeAll(const std::vector<protocol::ReceivedMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(describe(m));
  return out;
}

// The first record of most completed commands; kept as one string because it recurs throughout the
// table.
const std::string kCaveat = "meta:<local-command-caveat>" + std::string(kLocalCommandCaveat) + "</local-command-caveat>";

TEST_F(ShortCircuitTest, PlansOfSlashCommands) {
  // The four files give four kinds of command: one whose type cannot be shown without a terminal
  // interface, two inline prompts, and a skill closed to users. They are written before Build so
  // that the runtime can find them.
  dir.WriteFile("project/.quarn/commands/panel.md", "---\ntype: local-jsx\n---\nA panel.\n");
  // A workspace file named like a command that is unavailable here: "/review" still gets the
  // unavailable plan, so the file does not override it, while "/deploy" from the same folder goes
  // on as a prompt.
  dir.WriteFile("project/.quarn/commands/review.md", "Review it.\n");
  dir.WriteFile("project/.quarn/commands/deploy.md", "Deploy it.\n");
  dir.WriteFile("project/.agents/skills/hidden/SKILL.md", "---\nuser-invocable: false\n---\nOnly the model.\n");
  Build(BaseConfig());
  // The longest model name accepted: 256 characters make a set_model plan, and the same string
  // with one more "m" is refused.
  const std::string long256(256, 'm');
  // The cases form a ladder. Text that is only a slash is malformed; "model" and "compact" have
  // plans of their own; then come known but unavailable names, the closed skill and unknown names.
  // Text whose first word is not shaped like a command name, such as "/a.b" or "/café", gets no
  // plan and is sent as ordinary text.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"/", "malformed_slash|||Commands are in the form `/command [args]`|"},
      {"/   ", "malformed_slash|||Commands are in the form `/command [args]`|"},
      {"/ model  x ", "set_model|model|x|||control:set_model=x"},
      {"/model " + long256, "set_model|model|" + long256 + "|||control:set_model=" + long256},
      {"/model " + long256 + "m", "model_command_invalid|model||/model 参数无效，未修改模型。|"},
      {"/model a<b", "model_command_invalid|model||/model 参数无效，未修改模型。|"},
      {"/model   ", "model_command_help|model||用法：/model <model>|"},
      {"/compact  keep names ", "manual_compact|compact|keep names||"},
      {"/compact", "manual_compact|compact|||"},
      // Names are case-sensitive: /Model is looked up, and is no command.
      {"/Model x", "unknown_command|Model|x|Unknown skill: Model|Args from unknown skill: x"},
      {"/review", "headless_builtin_unavailable|review||/review 在 headless SDK 中不可用。|"},
      {"/cost now", "headless_builtin_unavailable|cost|now|/cost 在 headless SDK 中不可用。|"},
      {"/panel", "headless_builtin_unavailable|panel||/panel 在 headless SDK 中不可用。|"},
      {"/hidden go",
       "model_only_skill|hidden|go|This skill can only be invoked by Quarn, not directly by users. Ask Quarn to "
       "use the \"hidden\" skill for you.|"},
      {"/nosuch", "unknown_command|nosuch||Unknown skill: nosuch|"},
      {"/no-such:x_1 a b", "unknown_command|no-such:x_1|a b|Unknown skill: no-such:x_1|Args from unknown skill: a b"},
      {"/deploy now", "none"},  // an inline prompt command goes on
      {"/tmp x", "none"},
      {"/a.b", "none"},
      {"/café", "none"},
      {"just text", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(planOf(*runtime, c.text), c.want) << c.text;
  // A slash command never fires UserPromptSubmit.
  size_t submitted = RunsOf(hook::kUserPromptSubmit).size();
  // The five are "/deploy now", "/tmp x", "/a.b", "/café" and "just text". The check depends on
  // the table above, so a new case without a plan raises the number.
  EXPECT_EQ(submitted, 5u) << "one per message without a plan";
}

// Two lists come out of each completion: what is recorded in the conversation and what is emitted
// to the client. They differ on purpose, so both are compared in full and in order.
TEST_F(ShortCircuitTest, CompletionShowsTheOutputAndRecordsTheCommand) {
  auto plan = [](std::string kind, std::string name, std::string args, std::string display,
                 std::string warning = "") {
    ShortCircuitPlan p;
    p.Kind = std::move(kind);
    p.CommandName = std::move(name);
    p.CommandArgs = std::move(args);
    p.DisplayText = std::move(display);
    p.WarningText = std::move(warning);
    p.SessionID = "s1";
    return p;
  };
  ShortCircuitPlan setModel = plan("set_model", "model", "other", "");
  // The padding checks trimming: the text reads "Set model to other", with the display name
  // stripped.
  setModel.ModelDisplay = " other ";
  const std::string input = "user:<command-name>/model</command-name>\n<command-message>model</command-message>\n"
                            "<command-args>other</command-args>";
  // stepErr is the outcome of the work the plan asked for. A failed set_model drops the caveat and
  // the command input from the record and emits an assistant message with the trimmed error. A
  // failed compaction keeps both and reports the error as ordinary output, its trailing blank
  // included.
  struct Case {
    ShortCircuitPlan plan;
    std::optional<platform::Error> stepErr;
    // A refused or unknown command emits just its result, while the record also keeps the refusal
    // and any warning about arguments. Kinds this function does not complete, a forked skill among
    // them, leave both lists empty and still succeed.
    std::vector<std::string> recorded, emitted;
  } cases[] = {
      {setModel,
       std::nullopt,
       {kCaveat, input, "output:<local-command-stdout>Set model to other</local-command-stdout>",
        "result:Set model to other"},
       {"output:<local-command-stdout>Set model to other</local-command-stdout>", "result:Set model to other"}},
      {setModel,
       platform::Error(" client: no such model "),
       {"output:<local-command-stderr>client: no such model</local-command-stderr>", "result:"},
       {"assistant:client: no such model", "result:"}},
      {plan("model_command_help", "model", "", "help"),
       std::nullopt,
       {kCaveat,
        "user:<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args></command-args>",
        "output:<local-command-stdout>help</local-command-stdout>", "result:help"},
       {"output:<local-command-stdout>help</local-command-stdout>", "result:help"}},
      {plan("manual_compact", "compact", "", ""),
       platform::Error("runtime: boom "),
       {kCaveat,
        "user:<command-name>/compact</command-name>\n<command-message>compact</command-message>\n"
        "<command-args></command-args>",
        "output:<local-command-stdout>Failed to compact conversation: runtime: boom </local-command-stdout>",
        "result:Failed to compact conversation: runtime: boom "},
       {"output:<local-command-stdout>Failed to compact conversation: runtime: boom </local-command-stdout>",
        "result:Failed to compact conversation: runtime: boom "}},
      {plan("model_only_skill", "/hidden", "x", "refused"),
       std::nullopt,
       {kCaveat,
        "user:<command-message>hidden</command-message>\n<command-name>hidden</command-name>\n"
        "<skill-format>true</skill-format>",
        "user:refused", "result:"},
       {"result:"}},
      {plan("malformed_slash", "", "", "form"), std::nullopt, {kCaveat, "user:form", "result:form"}, {"result:form"}},
      {plan("unknown_command", "nosuch", "x", "Unknown skill: nosuch", "Args from unknown skill: x"),
       std::nullopt,
       {kCaveat,
        "user:<command-name>/nosuch</command-name>\n<command-message>nosuch</command-message>\n"
        "<command-args>x</command-args>",
        "user:Unknown skill: nosuch", "warning:Args from unknown skill: x", "result:Unknown skill: nosuch"},
       {"result:Unknown skill: nosuch"}},
      {plan("unknown_command", "nosuch", "", "Unknown skill: nosuch"),
       std::nullopt,
       {kCaveat,
        "user:<command-name>/nosuch</command-name>\n<command-message>nosuch</command-message>\n"
        "<command-args></command-args>",
        "user:Unknown skill: nosuch", "result:Unknown skill: nosuch"},
       {"result:Unknown skill: nosuch"}},
      {plan("user_prompt_submit_blocked", "", "", "blocked"),
       std::nullopt,
       {"warning:blocked", "result:blocked"},
       {"warning:blocked", "result:blocked"}},
      {plan("fork_skill", "f", "", ""), std::nullopt, {}, {}},
      {plan("no_such_kind", "", "", "x"), std::nullopt, {}, {}},
  };
  // Not const, because CompleteShortCircuit takes the plan through a pointer to a non-const
  // object.
  for (Case& c : cases) {
    // Adds the plan kind to any failure below; kinds such as "unknown_command" appear twice and
    // are told apart by their lists.
    SCOPED_TRACE(c.plan.Kind);
    auto done = runtime->slashCommandTurns().CompleteShortCircuit(&c.plan, c.stepErr);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(describeAll(done->Recorded), c.recorded);
    EXPECT_EQ(describeAll(done->Emitted), c.emitted);
    for (const auto& m : done->Recorded) {
      // The session comes from the plan, "s1", and not from the session the fixture was built
      // with.
      EXPECT_EQ(m.SessionID, "s1");
      EXPECT_FALSE(m.UUID.empty());
      // A timestamp is checked just for user and system messages; nothing is claimed about results
      // and assistant messages.
      if (m.Type == "user" || m.Type == "system") {
        EXPECT_TRUE(m.Raw.Get("timestamp").IsString());
      }
    }
  }
  // A null plan is no error: it gives a completion with two empty lists.
  auto none = runtime->slashCommandTurns().CompleteShortCircuit(nullptr, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Emitted.empty() && none->Recorded.empty());
}

TEST_F(ShortCircuitTest, ForkedSkillWithoutASkillIsAFailedForkedResult) {
  ShortCircuitPlan plan;
  plan.Kind = "fork_skill";
  plan.CommandName = "nosuch";
  plan.SessionID = "s1";
  // Forked skills are completed by a call of their own, which needs a context; the general one
  // above returned nothing for the same kind.
  auto done = runtime->slashCommandTurns().CompleteForkedSlashSkill(platform::Context::Background(), &plan);
  // The skill does not exist, yet the call succeeds. The failure travels inside the messages, as
  // stderr output and an error result.
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Four records: caveat, command input, output, result. The client sees only the last two.
  ASSERT_EQ(done->Recorded.size(), 4u);
  EXPECT_EQ(describe(done->Recorded[0]), kCaveat);
  EXPECT_EQ(describe(done->Recorded[2]), "output:<local-command-stderr>Unknown skill: nosuch</local-command-stderr>");
  EXPECT_EQ(describeAll(done->Emitted),
            (std::vector<std::string>{"output:<local-command-stderr>Unknown skill: nosuch</local-command-stderr>",
                                      "error:Unknown skill: nosuch"}));
}

TEST(ShortCircuitTextTest, TagsAndCommandInput) {
  // The tag name is trimmed but the text keeps its blanks, which may be part of a command's
  // output.
  EXPECT_EQ(wrapLocalCommandTag(" b ", " x "), "<b> x </b>");
  // A blank tag returns the text alone, and "<" is not escaped.
  EXPECT_EQ(wrapLocalCommandTag("  ", "x<y"), "x<y");
  // Both arguments are trimmed and a slash is put before the name, in the name element only; the
  // message element shows it bare.
  EXPECT_EQ(formatCommandInput(" m ", " a b "),
            "<command-name>/m</command-name>\n<command-message>m</command-message>\n<command-args>a b</command-args>");
  // The slash is removed only when it is the very first character, before trimming: " /s" keeps
  // it, "/s " loses it.
  EXPECT_EQ(formatSkillLoadingMetadata(" /s"), "<command-message>/s</command-message>\n<command-name>/s</command-name>\n"
                                              "<skill-format>true</skill-format>");
  EXPECT_EQ(formatSkillLoadingMetadata("/s "), "<command-message>s</command-message>\n<command-name>s</command-name>\n"
                                               "<skill-format>true</skill-format>");
  // A quote in the skill name is escaped, so it cannot end the quoted name early.
  EXPECT_EQ(modelOnlySkillText("a\"b"), "This skill can only be invoked by Quarn, not directly by users. Ask Quarn to "
                                        "use the \"a\\\"b\" skill for you.");
}

TEST(SessionHooksTest, SessionEndTimeLimit) {
  using std::chrono::milliseconds;
  struct Case {
    // Unset is distinct from a value: nullopt is the case where the variable does not exist.
    std::optional<std::string_view> value;
    platform::Clock::duration want;
  } cases[] = {
      {std::nullopt, milliseconds(1500)},
      {"0", milliseconds(1500)},
      {"-5", milliseconds(1500)},
      {"abc", milliseconds(1500)},
      {"1.5", milliseconds(1500)},
      {" 250 ", milliseconds(250)},
      // Too large for 64 bits: does not parse.
      {"99999999999999999999", milliseconds(1500)},
      // Fits 64 bits, but not as nanoseconds: saturates.
      {"9223372036854775807", platform::Clock::duration::max()},
      {"9300000000000000", platform::Clock::duration::max()},
  };
  // Values are whole milliseconds, and blanks around them are allowed. Zero, negative, fractional
  // and unreadable ones fall back to 1500. For the saturating cases, 9300000000000000 ms times
  // 1000000 is about 9.3e21 ns, far above the 64-bit limit of about 9.2e18, so the result is the
  // largest duration instead of a wrapped one.
  for (const Case& c : cases) {
    // Raw tick counts are compared so that a failure prints plain numbers.
    EXPECT_EQ(sessionEndCommandHookTimeout(c.value).count(), c.want.count()) << c.value.value_or("(unset)");
  }
}

TEST(SessionHooksTest, NestedMemoryAttachments) {
  // The load reason follows from the other fields in a fixed order: globs with entries give
  // path_glob_match even when a parent is present, a parent alone gives include, and neither gives
  // nested_traversal.
  struct Case {
    std::string json;
    // Values inside "content" outrank those on the attachment, so type "User" beats memoryType
    // "Local"; the attachment fills the gaps, as "/q" does for the parent. With no type in either
    // place, it is "Project".
    std::string want;  // "path|reason|type|parent|globs", or "none"
  } cases[] = {
      {R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"path":"/p/AGENTS.md","content":"x","globs":null,"parent":"","type":"Project"}}})",
       "/p/AGENTS.md|nested_traversal|Project||"},
      {R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"path":"/r.md","content":"x","globs":["a/*","", "b"],"parent":"/p"}}})",
       "/r.md|path_glob_match|Project|/p|a/*,b"},
      {R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"path":"/r.md","content":"x","globs":[],"parent_file_path":" /p "}}})",
       "/r.md|include|Project|/p|"},
      {R"({"type":"attachment","attachment":{"type":"nested_memory","parentFilePath":"/q","memoryType":"Local","content":{"path":"/r.md","content":"x","type":"User"}}})",
       "/r.md|include|User|/q|"},
      {R"({"type":"attachment","attachment":{"type":"nested_memory","memoryType":"Local","path":"/a.md","content":"x"}})",
       "/a.md|nested_traversal|Local||"},
      {R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"path":"/r.md","content":"  "}}})", "none"},
      {R"({"type":" attachment","attachment":{"type":"nested_memory","content":{"path":"/r.md","content":"x"}}})", "none"},
      {R"({"type":"attachment","attachment":{"type":"hook_success","content":{"path":"/r.md","content":"x"}}})", "none"},
  };
  for (const Case& c : cases) {
    auto file = nestedMemoryInstructionFromMessage(testing::Obj(c.json));
    // Stays "none" when nothing is extracted: for blank content, for another attachment type, and
    // for a message type that does not match exactly, the leading blank in " attachment" included.
    std::string got = "none";
    if (file) {
      std::string globs;
      for (const auto& g : file->Globs) globs += (globs.empty() ? "" : ",") + g;
      got = file->Path + "|" + file->LoadReason + "|" + file->MemoryType + "|" + file->ParentPath + "|" + globs;
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST_F(ShortCircuitTest, SessionEndRunsOnceAndEndsTheSessionsHooks) {
  Config config = BaseConfig();
  config.Tools.Hooks.Session[std::string(hook::kSessionEnd)] = {testing::CommandHook("", "SessionEnd")};
  Build(std::move(config));
  ASSERT_TRUE(runtime->lifecycleHooks().RunSessionEndCommandHooks(platform::Context::Background(), " clear ").has_value());
  // The second call also reports success, but the single run counted below is the first one's:
  // ending a session twice fires its hooks once.
  ASSERT_TRUE(runtime->lifecycleHooks().RunSessionEndCommandHooks(platform::Context::Background(), "user_exit").has_value());
  auto runs = RunsOf(hook::kSessionEnd);
  ASSERT_EQ(runs.size(), 1u);
  // The reason given was " clear ", and both the payload and the matcher see "other", so a hook
  // matching on the reason has to expect the mapped value.
  EXPECT_EQ(runs[0].Payload.Get("reason").AsString(), "other");
  EXPECT_EQ(runs[0].Match, "other");
  EXPECT_EQ(runs[0].Payload.Get("session_id").AsString(), kTurnSession);
  // No command hook of the session runs any more.
  runtime->lifecycleHooks().RunPreCompactCommandHooks(platform::Context::Background(), "manual", jsonvalue::Value());
  // PreCompact is used as the probe: called after the session's end, it must leave no trace of a
  // run.
  EXPECT_TRUE(RunsOf(hook::kPreCompact).empty());
}

TEST_F(ShortCircuitTest, BlockingBackgroundHookBecomesAQueuedCommand) {
  // Describes a finished background hook. BlockingError and Stderr hold similar text in different
  // forms, so the prompt below shows which of them was used.
  hooks::AsyncCommandEvent event;
  event.AsyncRewake = true;
  event.BlockingError = "[make]: fix the build";
  event.Command = "make";
  event.Event = "PostToolUse";
  event.ExitCode = 2;
  event.Stderr = " fix \"the\" build \n";
  event.DurationMS = 12;
  event.ToolName = "Bash";
  event.ToolUseID = "toolu_1";

  // The same event without the re-wake flag. It is sent first and must queue nothing, so the
  // single message found later can come only from the second one.
  hooks::AsyncCommandEvent quiet = event;
  quiet.AsyncRewake = false;
  RuntimeTestPeer::AsyncHookEnded(*runtime, quiet);
  RuntimeTestPeer::AsyncHookEnded(*runtime, event);

  std::vector<protocol::ReceivedMessage> queued;
  for (const auto& m : runtime->ConversationState()->Snapshot().Messages) {
    // Attachment() can be null for other messages and is tested before its type is read.
    if (m.Attachment() != nullptr && m.Attachment()->Type == "queued_command") queued.push_back(m);
  }
  ASSERT_EQ(queued.size(), 1u);
  const jsonvalue::Object& raw = queued[0].Raw;
  EXPECT_TRUE(raw.Get("uuid").AsString().starts_with("async-rewake-"));
  EXPECT_EQ(raw.Get("session_id").AsString(), kTurnSession);
  const jsonvalue::Value& a = raw.Get("attachment");
  // The detail comes from Stderr, trimmed, and is preferred to the blocking error. The name in
  // quotes is the event's Event field, "PostToolUse", and not the command "make".
  EXPECT_EQ(a.Get("prompt").AsString(),
            "<system-reminder>\nStop hook blocking error from command \"PostToolUse\": fix \"the\" build\n"
            "</system-reminder>");
  // The attachment points back to its own message, so the two ids have to stay equal.
  EXPECT_EQ(a.Get("source_uuid").AsString(), raw.Get("uuid").AsString());
  EXPECT_EQ(jsonvalue::Stringify(a.Get("origin")), R"({"kind":"task-notification"})");
  EXPECT_EQ(a.Get("command_mode").AsString(), "task-notification");
  EXPECT_EQ(jsonvalue::IntValue(a.Get("exit_code")), 2);
  EXPECT_EQ(jsonvalue::IntValue(a.Get("duration_ms")), 12);
  EXPECT_TRUE(a.Get("asyncRewake").AsBool());
  // The blocking error is still carried here word for word, though the prompt does not use it.
  EXPECT_EQ(a.Get("blocking_msg").AsString(), "[make]: fix the build");
  EXPECT_EQ(a.Get("hook_name").AsString(), "");
  EXPECT_EQ(a.Get("tool_use_id").AsString(), "toolu_1");

  // Without any output the blocking error is the detail.
  hooks::AsyncCommandEvent bare;
  bare.AsyncRewake = true;
  bare.BlockingError = " blocked ";
  // Called directly with the session and uuid, so no runtime is involved. With Event empty too,
  // "asyncRewake" takes the place of the name, and " blocked " is trimmed.
  jsonvalue::Object message = asyncRewakeAttachmentMessage("s", "u", bare);
  EXPECT_EQ(message.Get("attachment").Get("prompt").AsString(),
            "<system-reminder>\nStop hook blocking error from command \"asyncRewake\": blocked\n</system-reminder>");
}

TEST_F(ShortCircuitTest, NestedInstructionFilesAndTheOnceFiringWithoutFiles) {
  Config config = BaseConfig();
  // An empty matcher is paired with the hook, and the recorded Match further down shows the value
  // each firing offered.
  config.Tools.Hooks.Session[std::string(hook::kInstructionsLoaded)] = {
      testing::CommandHook("", "InstructionsLoaded")};
  Build(std::move(config));
  // No start-up instruction files: no firing, however many messages.
  Prompt("one");
  Prompt("two");
  // Checked before the nested file arrives, so that the one run counted later is known to belong
  // to it.
  EXPECT_TRUE(RunsOf(hook::kInstructionsLoaded).empty());

  // Tool results are the way nested instruction files reach the hook. The second message is an
  // attachment of another type and must not fire it.
  RuntimeTestPeer::ToolResultMessages(
      *runtime,
      {testing::Obj(R"({"type":"attachment","attachment":{"type":"nested_memory","content":{"path":"/p/AGENTS.md","content":"rules","parent":"/AGENTS.md"}}})"),
       testing::Obj(R"({"type":"attachment","attachment":{"type":"hook_success"}})")});
  auto runs = RunsOf(hook::kInstructionsLoaded);
  ASSERT_EQ(runs.size(), 1u);
  // The file names a parent and has no globs, so its reason is "include", and that reason is also
  // what matchers are compared with.
  EXPECT_EQ(runs[0].Match, "include");
  EXPECT_EQ(runs[0].Payload.Get("load_reason").AsString(), "include");
  EXPECT_EQ(runs[0].Payload.Get("file_path").AsString(), "/p/AGENTS.md");
  EXPECT_EQ(runs[0].Payload.Get("parent_file_path").AsString(), "/AGENTS.md");
  // The parent is sent under both spellings, and hooks may read either, so they have to agree.
  EXPECT_EQ(runs[0].Payload.Get("parentFilePath").AsString(), "/AGENTS.md");
  // The message names no memory type; this is the default seen in the extraction cases above.
  EXPECT_EQ(runs[0].Payload.Get("memory_type").AsString(), "Project");
}

}  // namespace
}  // namespace quarn::runtime
