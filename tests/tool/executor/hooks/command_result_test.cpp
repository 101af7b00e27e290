#include "tool/executor/hooks/command_result.h"

#include <gtest/gtest.h>

#include "tool/executor/hooks/command_runner.h"

namespace quarn::hooks {
namespace {

TEST(HookHelpersTest, MergeCommandMessages) {
  tool::ExecutionResult r;
  r.Messages = {jsonvalue::Object{{"n", "own"}}};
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
  auto p = ToolInputPayload("PostToolUse", "/w", "Bash", jsonvalue::Object{{"is_error", false}},
                            jsonvalue::Object{{"cwd", "/override"}, {"x", 1}}, req);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(p)),
            R"({"agent_id":"helper","agent_type":"helper","cwd":"/override","hook_event_name":"PostToolUse","tool_input":{"command":"ls"},"tool_name":"Bash","tool_response":{"is_error":false},"tool_use_id":"t1","x":1})");
  EXPECT_FALSE(ToolInputPayload("PreToolUse", "/w", "Bash", {}, {}, req).Has("tool_response"));

  auto l = LifecycleInputPayload("Stop", "/w", " ", jsonvalue::Object{{"a", 1}}, " /t.jsonl ");
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(l)),
            R"({"a":1,"cwd":"/w","hook_event_name":"Stop","transcript_path":"/t.jsonl"})");

  tool::Result result;
  result.Content = {{.Text = "one", .Type = "text"}, {.Data = "x", .Type = "image"}, {.Text = "two"}};
  result.Metadata = jsonvalue::Object{{"exit_code", 0}};
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(ToolResultPayload(result))),
            R"({"content":"one\ntwo","is_error":false,"metadata":{"exit_code":0}})");
}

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
  EXPECT_FALSE(SameCommand(badArgs, badArgs));

  EXPECT_TRUE(SameCommandMatcher({" Bash ", {a}, "", ""}, {"Bash", {}, " ", ""}));
  EXPECT_FALSE(SameCommandMatcher({"Bash", {}, "skill", ""}, {"Bash", {}, "", ""}));
  EXPECT_TRUE(NoCommandRunner()->MatchCommands("Stop", "", {}, {{"", {a}, "", ""}}).empty());
}

}  // namespace
}  // namespace quarn::hooks
