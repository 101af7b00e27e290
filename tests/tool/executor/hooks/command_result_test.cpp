/*
 * Checks the helpers that build hook payloads, merge messages and compare configured hooks,
 * without starting a process. Payloads are compared as complete JSON text, so an added, dropped or
 * renamed key fails a test; Stringify writes keys in sorted order, which keeps those strings
 * stable. Between them the cases fix which values are trimmed, which blank ones are left out and
 * which fall back to a default.
 */
#include "tool/executor/hooks/command_result.h"

#include <gtest/gtest.h>

#include "tool/executor/hooks/command_runner.h"

namespace quarn::hooks {
namespace {

TEST(HookHelpersTest, MergeCommandMessages) {
  tool::ExecutionResult r;
  r.Messages = {jsonvalue::Object{{"n", "own"}}};
  // Messages from before the tool come first, then the result's own, then those from after it.
  // Empty objects on either side are dropped, so five inputs give three messages.
  auto merged = MergeCommandMessages({jsonvalue::Object{{"n", "pre"}}, jsonvalue::Object{}},
                                     {jsonvalue::Object::New(), jsonvalue::Object{{"n", "post"}}}, r);
  std::vector<std::string> order;
  for (const auto& m : merged.Messages) order.emplace_back(m.Get("n").AsString());
  EXPECT_EQ(order, (std::vector<std::string>{"pre", "own", "post"}));
  EXPECT_EQ(MergeCommandMessages({}, {}, r).Messages.size(), 1u);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(PermissionDeniedRetryMessage())),
            R"({"is_meta":true,"message":{"content":"The PermissionDenied hook indicated this command is now approved. You may retry it if you would like.","role":"user"},"type":"user"})");
}

TEST(HookHelpersTest, Payloads) {
  tool::Request req;
  req.AgentName = "helper";
  req.Input = jsonvalue::Object{{"command", "ls"}};
  req.ToolUseID = "t1";
  // AgentName fills both agent_id and agent_type. The extra fields are applied over the standard
  // ones, which is how "/override" replaces the "/w" passed as the directory.
  auto p = ToolInputPayload("PostToolUse", "/w", "Bash", jsonvalue::Object{{"is_error", false}},
                            jsonvalue::Object{{"cwd", "/override"}, {"x", 1}}, req);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(p)),
            R"({"agent_id":"helper","agent_type":"helper","cwd":"/override","hook_event_name":"PostToolUse","tool_input":{"command":"ls"},"tool_name":"Bash","tool_response":{"is_error":false},"tool_use_id":"t1","x":1})");
  // Without a response the key is absent, not null.
  EXPECT_FALSE(ToolInputPayload("PreToolUse", "/w", "Bash", {}, {}, req).Has("tool_response"));

  // The blank argument adds no key to the payload, and the transcript path is trimmed.
  auto l = LifecycleInputPayload("Stop", "/w", " ", jsonvalue::Object{{"a", 1}}, " /t.jsonl ");
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(l)),
            R"({"a":1,"cwd":"/w","hook_event_name":"Stop","transcript_path":"/t.jsonl"})");

  tool::Result result;
  // Text items are joined with a newline and the image is skipped. The third item has no type and
  // still counts as text.
  result.Content = {{.Text = "one", .Type = "text"}, {.Data = "x", .Type = "image"}, {.Text = "two"}};
  result.Metadata = jsonvalue::Object{{"exit_code", 0}};
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(ToolResultPayload(result))),
            R"({"content":"one\ntwo","is_error":false,"metadata":{"exit_code":0}})");
}

// Optional fields that are blank are left out, while required ones get a default. Identifiers and
// paths are trimmed, but text a person or model wrote, such as the prompt " p " and the summary "
// sum ", is kept as it is.
TEST(HookPayloadsTest, LifecycleBuildersAndNormalisations) {
  auto json = [](const jsonvalue::Object& o) { return jsonvalue::Stringify(jsonvalue::Value(o)); };
  tool::Request empty;
  empty.Input = jsonvalue::Object::New();
  // An empty input object is sent as null, and the agent and tool use keys stay in place as empty
  // strings.
  EXPECT_EQ(json(ToolInputPayload("PreToolUse", "/w", "Read", {}, {}, empty)),
            R"({"agent_id":"","agent_type":"","cwd":"/w","hook_event_name":"PreToolUse","tool_input":null,"tool_name":"Read","tool_use_id":""})");
  EXPECT_EQ(json(BaseLifecyclePayload(" /w ", " s1 ", " ")), R"({"cwd":"/w","session_id":"s1"})");
  EXPECT_EQ(json(SessionStartPayload("/w", "s", "/t", " resume ", "", " planner ")),
            R"({"agent_type":"planner","cwd":"/w","session_id":"s","source":"resume","transcript_path":"/t"})");
  // Blank type and reason become "Project" and "session_start". The parent path is sent under two
  // spellings of its key, so both must change together.
  EXPECT_EQ(json(InstructionsLoadedPayload("/w", "s", "", " a.md ", "", "", {"*.c"}, " p.md ")),
            R"({"cwd":"/w","file_path":"a.md","globs":["*.c"],"load_reason":"session_start","memory_type":"Project","parentFilePath":"p.md","parent_file_path":"p.md","session_id":"s"})");
  EXPECT_EQ(json(StopFailurePayload("/w", "s", "", " ", "", "")),
            R"({"cwd":"/w","error":"unknown","session_id":"s"})");
  // The trigger is matched by exact case after trimming: "MANUAL" turns into "auto", while "
  // manual " below is accepted.
  EXPECT_EQ(json(PreCompactPayload("/w", "s", "", "MANUAL", {})),
            R"({"custom_instructions":null,"cwd":"/w","session_id":"s","trigger":"auto"})");
  EXPECT_EQ(json(PostCompactPayload("/w", "s", "", " manual ", " sum ")),
            R"({"compact_summary":" sum ","cwd":"/w","session_id":"s","trigger":"manual"})");
  EXPECT_EQ(json(NotificationPayload("/w", "s", "", "idle", " hi ", "")),
            R"({"cwd":"/w","message":"hi","notification_type":"idle","session_id":"s"})");
  EXPECT_EQ(json(UserPromptSubmitPayload("/w", "s", "", " p ", " plan ")),
            R"({"cwd":"/w","permission_mode":"plan","prompt":" p ","session_id":"s"})");
  EXPECT_EQ(json(StopPayload("/w", "s", "", true, "")),
            R"({"cwd":"/w","session_id":"s","stop_hook_active":true})");
  EXPECT_EQ(json(SessionEndPayload("/w", "s", "", "clear")), R"({"cwd":"/w","reason":"other","session_id":"s"})");
  EXPECT_EQ(NormalizeSessionEndReason(" logout "), "logout");
  // As with the compact trigger, blanks are forgiven but case is not, and an unknown word becomes
  // "init".
  EXPECT_EQ(NormalizeSetupTrigger("Maintenance"), "init");
  EXPECT_EQ(NormalizeSetupTrigger(" maintenance "), "maintenance");
  EXPECT_EQ(CompactHookTrigger(jsonvalue::Object::New()), "auto");
  EXPECT_EQ(json(SetupPayload("/w", "s", "", "x")), R"({"cwd":"/w","session_id":"s","trigger":"init"})");
}

// Type and command are compared after trimming, and a differing "once" or args list makes two
// hooks distinct.
TEST(HookHelpersTest, SameCommandAndMatcher) {
  jsonvalue::Object a{{"type", "command"}, {"command", " run "}, {"args", jsonvalue::List{"x"}}};
  jsonvalue::Object b{{"type", "command "}, {"command", "run"}, {"args", jsonvalue::List{"x"}}};
  EXPECT_TRUE(SameCommand(a, b));
  jsonvalue::Object once = b;
  once.Set("once", true);
  EXPECT_FALSE(SameCommand(a, once));
  jsonvalue::Object otherArgs = b;
  otherArgs.Set("args", jsonvalue::List{"y"});
  EXPECT_FALSE(SameCommand(a, otherArgs));
  jsonvalue::Object badArgs = a;
  badArgs.Set("args", jsonvalue::List{1});
  // Args that are not strings never match, so such a hook is not even equal to itself.
  EXPECT_FALSE(SameCommand(badArgs, badArgs));

  // Only the matcher's own strings are compared, trimmed; the hook lists differ here and it is
  // still the same matcher.
  EXPECT_TRUE(SameCommandMatcher({" Bash ", {a}, "", ""}, {"Bash", {}, " ", ""}));
  EXPECT_FALSE(SameCommandMatcher({"Bash", {}, "skill", ""}, {"Bash", {}, "", ""}));
  // The hook offered here has an empty matcher, and the runner still returns nothing.
  EXPECT_TRUE(NoCommandRunner()->MatchCommands("Stop", "", {}, {{"", {a}, "", ""}}).empty());
}

}  // namespace
}  // namespace quarn::hooks
