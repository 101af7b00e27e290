/*
 * Covers when fast mode is on for a Runtime, and how prompt text and stop hook messages are put
 * together and decoded. The fast mode tests build a Runtime under a temporary directory with
 * newRuntime, then read the state that results from the host's flag, the environment, the model
 * name and the settings text. The later tests need no Runtime: they call helper functions on
 * system blocks, JSON objects and a context::State built by hand.
 */
#include "agent/runtime/fast_mode.h"

#include <gtest/gtest.h>

#include "agent/context/state.h"
#include "agent/runtime/hook_messages.h"
#include "agent/runtime/runtime.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Returns null after recording a failure, so callers assert on the result before using it.
// Runtimes made from the same dir share its config and project paths.
std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir, std::string model,
                                    env::Map environment = {}, std::string toolSettings = {}) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.Model.Model = std::move(model);
  config.Env = std::move(environment);
  config.Tools.Workspace.Settings = std::move(toolSettings);
  auto runtime = Runtime::New(std::move(config));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_TRUE(runtime.has_value());
  return runtime ? *runtime : nullptr;
}

TEST(FastModeTest, HostFlagWithASupportingModelSetsTheLatchForGood) {
  testing::TempDir dir;
  // The other tests use the bare "grando-4-6"; this name adds a prefix and capitals, so support
  // has to be recognised inside a longer name and regardless of case.
  auto runtime = newRuntime(dir, "Zadivo-GRANDO-4-6");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->fastMode().FastModeState(), "off");
  EXPECT_EQ(runtime->fastMode().queryFastModeState(), (FastModeFlags{.On = false, .HeaderLatched = false}));
  runtime->HostState()->SetFastMode(true);
  EXPECT_EQ(runtime->fastMode().FastModeState(), "on");
  EXPECT_EQ(runtime->fastMode().queryFastModeState(), (FastModeFlags{.On = true, .HeaderLatched = true}));
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().FastModeHeaderLatched, true);
  // Turning the flag off clears On but not HeaderLatched: once fast mode has been on, the latch
  // stays set for this runtime.
  runtime->HostState()->SetFastMode(false);
  EXPECT_EQ(runtime->fastMode().queryFastModeState(), (FastModeFlags{.On = false, .HeaderLatched = true}));
}

TEST(FastModeTest, EnvironmentDisablesAndUnsupportedModelsStayOff) {
  testing::TempDir dir;
  // The model supports fast mode and the host flag is set below, so the environment variable is
  // the one thing that keeps the state off.
  auto disabled = newRuntime(dir, "grando-4-6", {{std::string(kDisableFastModeEnv), "1"}});
  ASSERT_TRUE(disabled);
  disabled->HostState()->SetFastMode(true);
  EXPECT_EQ(disabled->fastMode().FastModeState(), "off");
  auto other = newRuntime(dir, "other-model");
  ASSERT_TRUE(other);
  other->HostState()->SetFastMode(true);
  EXPECT_EQ(other->fastMode().FastModeState(), "off");
}

TEST(FastModeTest, SettingsTextRequestsIt) {
  testing::TempDir dir;
  // The host flag is left alone here; the request comes from the settings text, nested under
  // "flags".
  auto runtime = newRuntime(dir, "grando-4-6", {}, R"({"flags":{"fast_mode":true}})");
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->fastMode().queryFastModeRequested());
  EXPECT_EQ(runtime->fastMode().FastModeState(), "on");

  struct Case {
    std::string text;
    bool want;
  };
  // A top-level fastMode decides even when it is false and "flags" says true. An empty "effective"
  // does not stop the search, so flagSettings is still consulted. The text "true" counts as true
  // and leading blanks are accepted, while an array at the root, truncated JSON and empty text all
  // give false.
  const Case cases[] = {
      {R"({"fastMode":"true"})", true},
      {R"({"fastMode":false,"flags":{"fast_mode":true}})", false},
      {R"({"effective":{},"flagSettings":{"fastMode":true}})", true},
      {R"(  {"flag_settings":{"fast_mode":true}})", true},
      {R"([{"fastMode":true}])", false},
      {R"({"fastMode":)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtimeFastModeFromSettingsString(c.text), c.want) << c.text;
  }
}

TEST(SystemPromptTextTest, TrimmedNonBlankBlocksJoinedByABlankLine) {
  // The blank middle block has to be dropped before joining; kept, it would leave a second
  // separator between "a" and "b".
  std::vector<provider::SystemBlock> blocks(3);
  blocks[0].Text = "a";
  blocks[1].Text = "  ";
  blocks[2].Text = " b\n";
  EXPECT_EQ(systemPromptText(blocks), "a\n\nb");
  EXPECT_EQ(systemPromptText({}), "");
}

TEST(HookMessagesTest, StoppedContinuationAndDecoding) {
  // A blank reason is replaced by the default text, which is checked below in both "message" and
  // "content".
  jsonvalue::Object stopped = stopHookStoppedContinuationMessage("s", "  ");
  EXPECT_TRUE(hasStoppedContinuationHookMessage({stopped}));
  // The second argument is a fallback for the session id. The message carries "s", so "ignored" is
  // not used. The missing uuid is filled in on the decoded copy, in the usual 36-character form.
  auto decoded = decodeLifecycleCommandHookMessage(stopped, "ignored");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->SessionID, "s");
  EXPECT_EQ(decoded->UUID.size(), 36u);
  ASSERT_NE(decoded->Attachment(), nullptr);
  EXPECT_EQ(decoded->Attachment()->Message, kStopHookPreventedContinuation);
  EXPECT_EQ(decoded->Attachment()->Type, kAttachmentHookStoppedContinuation);
  EXPECT_FALSE(stopped.Has("uuid"));  // the caller's object is left alone

  jsonvalue::Object other = jsonvalue::Object::New();
  other.Set("type", "attachment");
  // A blank session id counts as missing, so decoding this message later takes "s2" from the
  // fallback.
  other.Set("session_id", " ");
  jsonvalue::Object body = jsonvalue::Object::New();
  body.Set("type", "hook_success");
  other.Set("attachment", body);
  EXPECT_FALSE(hasStoppedContinuationHookMessage({other}));
  // The type is trimmed before it is compared, so the padded name still matches.
  body.Set("type", " hook_stopped_continuation ");
  // Set again after each edit of body, so the checks hold whether or not the object keeps its own
  // copy.
  other.Set("attachment", body);
  EXPECT_TRUE(hasStoppedContinuationHookMessage({other}));
  body.Set("type", "hook_success");
  other.Set("attachment", body);
  EXPECT_EQ(stopped.Get("attachment").Get("content").AsString(), kStopHookPreventedContinuation);
  auto filled = decodeLifecycleCommandHookMessage(other, "s2");
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->SessionID, "s2");
  EXPECT_EQ(stopHookStoppedContinuationMessage("s", " why ")
                .Find("attachment")
                ->AsObject()
                .Find("message")
                ->AsString(),
            "why");
}

TEST(HookMessagesTest, LastAssistantTextJoinsTheTextBlocksOfTheLastAnswer) {
  // Goes through the JSON and protocol decoders, so the conversation holds messages of the same
  // form as received ones.
  auto decode = [](std::string_view json) {
    auto value = jsonvalue::DecodeStrict(json);
    EXPECT_TRUE(value.has_value());
    auto message = protocol::DecodeMessage(*value);
    EXPECT_TRUE(message.has_value());
    return *message;
  };
  // The expected "one\ntwo" needs three things: the later user message is passed over, the
  // tool_use block adds no text, and the older answer "old" is not mixed in.
  const std::vector<protocol::ReceivedMessage> messages = {
      decode(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"old"}]}})"),
      decode(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"one"},{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"two"}]}})"),
      decode(R"({"type":"user","message":{"role":"user","content":"later"}})"),
  };
  context::State conversation(context::Config{});
  EXPECT_EQ(lastAssistantMessageText(conversation), "");
  conversation.ReplaceMutableMessages(messages);
  EXPECT_EQ(lastAssistantMessageText(conversation), "one\ntwo");
  // Blank text blocks are left out, and an answer with nothing to say is
  // passed over for an older one.
  conversation.AppendMutableMessage(decode(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  "},{"type":"tool_use","id":"u","name":"x","input":{}}]}})"));
  EXPECT_EQ(lastAssistantMessageText(conversation), "one\ntwo");
  // " a " is trimmed and the empty block leaves no extra newline, so the result is "a\nb".
  conversation.AppendMutableMessage(decode(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" a "},{"type":"text","text":""},{"type":"text","text":"b"}]}})"));
  EXPECT_EQ(lastAssistantMessageText(conversation), "a\nb");
  // Only the ends of the last answer are trimmed; the newline inside it stays.
  hook::Input input = stopHookInput("/w", "s", "/t.jsonl", true, " one\ntwo ");
  EXPECT_EQ(input.EventName, "Stop");
  EXPECT_EQ(input.StopHookActive, true);
  EXPECT_EQ(input.LastAssistantMessage, "one\ntwo");
}

}  // namespace
}  // namespace quarn::runtime
