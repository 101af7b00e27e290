/*
 * Checks how the host's hook callbacks get ids and how a runner later finds them by id.
 * NewHookRegistrar turns a HookConfig into three views that share the same ids: the Callbacks
 * themselves, CommandHooks grouped by event, and the Initialization payload in JSON. A request
 * carrying one of those ids then goes through Runner() to the matching callback. The tests also
 * pin what leaves no trace, such as null callbacks and matchers without hooks.
 */
#include "agent/runtime/hook_registrar.h"

#include <gtest/gtest.h>

#include <chrono>

#include "protocol/jsonvalue/value.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// Logs each call as tag:event:toolUseID. The vector is held by pointer, so it must outlive every
// callback made here.
hook::Callback recording(std::vector<std::string>* seen, std::string tag) {
  return [seen, tag](const platform::Context&, const hook::Input& input,
                     const std::string& toolUseID) -> platform::Result<hook::Output> {
    seen->push_back(tag + ":" + input.EventName + ":" + toolUseID);
    return hook::Output{};
  };
}

TEST(HookRegistrarTest, IdsFollowEventByteOrderAndTimeoutsAreSeconds) {
  std::vector<std::string> seen;
  HookConfig hooks;
  hooks["PreToolUse"] = {hook::Matcher{.Pattern = "Bash", .Hooks = {recording(&seen, "pre")}}};
  // Assigned after PreToolUse but numbered before it: "PostToolUse" sorts first because 'o' comes
  // before 'r'. Its two callbacks get hook_1 and hook_2, and PreToolUse gets hook_3.
  hooks["PostToolUse"] = {
      hook::Matcher{.Pattern = "", .Hooks = {nullptr}},  // no callback: no trace, no id
      hook::Matcher{.Pattern = " Write ",
                    .Hooks = {recording(&seen, "post1"), recording(&seen, "post2")},
                    .Timeout = platform::Duration(std::chrono::nanoseconds(1500ms))},
  };
  // A matcher without hooks leaves its event out of both CommandHooks and Initialization.
  hooks["Stop"] = {hook::Matcher{.Pattern = "x"}};

  HookRegistrar registrar = NewHookRegistrar(hooks);
  ASSERT_EQ(registrar.Callbacks.size(), 3u);
  EXPECT_TRUE(registrar.Callbacks.contains("hook_1"));
  EXPECT_FALSE(registrar.CommandHooks.contains("Stop"));
  EXPECT_FALSE(registrar.Initialization.Has("Stop"));

  // The local variable hooks does not hide the namespace here, because lookup of a name before ::
  // skips variables.
  const std::vector<hooks::CommandMatcher>& post = registrar.CommandHooks.at("PostToolUse");
  ASSERT_EQ(post.size(), 1u);
  // The pattern is passed on with its blanks, not trimmed.
  EXPECT_EQ(post[0].Matcher, " Write ");
  ASSERT_EQ(post[0].Hooks.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(post[0].Hooks[0].Get("type")), "callback");
  EXPECT_EQ(jsonvalue::StringValue(post[0].Hooks[0].Get("callback_id")), "hook_1");
  // 1500 ms becomes 1.5 seconds, and the matcher's timeout reaches its second callback too.
  EXPECT_DOUBLE_EQ(post[0].Hooks[1].Get("timeout").AsDouble(), 1.5);
  const std::vector<hooks::CommandMatcher>& pre = registrar.CommandHooks.at("PreToolUse");
  EXPECT_EQ(jsonvalue::StringValue(pre[0].Hooks[0].Get("callback_id")), "hook_3");
  // Without a timeout the key is left out altogether rather than written as zero.
  EXPECT_FALSE(pre[0].Hooks[0].Has("timeout"));

  jsonvalue::List postInit = registrar.Initialization.Get("PostToolUse").AsList();
  ASSERT_EQ(postInit.size(), 1u);
  EXPECT_EQ(jsonvalue::StringSliceValue(postInit[0].Get("hookCallbackIds")),
            (std::vector<std::string>{"hook_1", "hook_2"}));
  EXPECT_EQ(jsonvalue::StringValue(postInit[0].Get("matcher")), " Write ");
  EXPECT_DOUBLE_EQ(postInit[0].Get("timeout").AsDouble(), 1.5);
}

TEST(HookRegistrarTest, RunnerCallsByIdAndReportsUnknownIds) {
  std::vector<std::string> seen;
  HookConfig hooks;
  hooks["PreToolUse"] = {hook::Matcher{.Hooks = {recording(&seen, "pre")}}};
  // Notification sorts before PreToolUse, so the refusing callback is hook_1 and the recording one
  // hook_2.
  hooks["Notification"] = {hook::Matcher{
      .Hooks = {[](const platform::Context&, const hook::Input&,
                   const std::string&) -> platform::Result<hook::Output> {
        return platform::Fail("host: refused");
      }}}};
  // The registrar is a temporary that is gone after this statement, so the runner has to keep the
  // callbacks alive itself.
  hooks::CallbackRunner runner = NewHookRegistrar(hooks).Runner();
  ASSERT_TRUE(runner);

  jsonvalue::Object input = jsonvalue::Object::New();
  // The event name the callback sees is taken from this JSON key, as the recorded text below
  // shows.
  input.Set("hook_event_name", "PreToolUse");
  auto ok = runner(platform::Context::Background(),
                   hooks::CallbackRequest{.CallbackID = "hook_2", .Input = input, .ToolUseID = "toolu_1"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"pre:PreToolUse:toolu_1"});

  // The callback's own error comes back with its message unchanged.
  auto failed = runner(platform::Context::Background(), hooks::CallbackRequest{.CallbackID = "hook_1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "host: refused");

  auto missing = runner(platform::Context::Background(), hooks::CallbackRequest{.CallbackID = "hook_9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "hook callback not found: hook_9");
}

TEST(HookRegistrarTest, NoCallbacksGiveNoRunnerAndNoPayload) {
  HookConfig hooks;
  hooks["Stop"] = {hook::Matcher{.Pattern = "x", .Hooks = {nullptr}}};
  HookRegistrar registrar = NewHookRegistrar(hooks);
  // With no callback left, the runner is empty and callers must test it before calling.
  // Initialization is still a present object, and it is the clone that turns it into null.
  EXPECT_FALSE(registrar.Runner());
  EXPECT_TRUE(registrar.Initialization.IsPresent());
  EXPECT_TRUE(CloneHookInitialization(registrar.Initialization).IsNull());
}

TEST(HookRegistrarTest, InitializationCloneIsIndependent) {
  HookConfig hooks;
  hooks["Stop"] = {hook::Matcher{.Hooks = {[](const platform::Context&, const hook::Input&,
                                              const std::string&) -> platform::Result<hook::Output> {
    return hook::Output{};
  }}}};
  HookRegistrar registrar = NewHookRegistrar(hooks);
  jsonvalue::Object copy = CloneHookInitialization(registrar.Initialization);
  ASSERT_TRUE(copy.IsPresent());
  // One write replaces an existing key and the other adds a new one; neither may show in the
  // registrar's payload.
  copy.Set("Stop", "changed");
  copy.Set("Other", true);
  EXPECT_TRUE(registrar.Initialization.Get("Stop").IsList());
  EXPECT_FALSE(registrar.Initialization.Has("Other"));
}

}  // namespace
}  // namespace quarn::runtime
