/*
 * Gives turn tests a configured runtime and ways to observe it. SetUp builds one from BaseConfig;
 * a test that needs other settings, skills or a store changes them and calls Build again, which
 * replaces the runtime while the hooks, client and emitted messages carry over. Query and Prompt
 * then supply a turn's input, and emitted, the recorder and RunsOf show what came of it.
 * RuntimeTestPeer forwards to the runtime's private members.
 */
#pragma once

// A session runtime for turn tests: the real loop over a provider client
// that answers every request with one scripted text, an executor whose
// command hooks a test scripts, and the recording transcript recorder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/runtime.h"
#include "support/fake_hooks.h"
#include "support/json.h"
#include "support/query/fake_tools.h"
#include "support/session/recording_recorder.h"
#include "support/temp_dir.h"

namespace quarn::runtime {

// Reaches the runtime's own steps for the few rules no public call shows.
class RuntimeTestPeer {
 public:
  static void DropQueryLoop(Runtime& runtime) { runtime.query_.reset(); }
  static void ApplySkillResult(Runtime& runtime, const tool::Request& request, const tool::Result& result) {
    runtime.skillTurnRules().applySkillToolContextModifier(request, result);
  }
  // The listings a query surfaces before its first request.
  static void SurfaceListings(Runtime& runtime, const QueryConfig& query) {
    runtime.listings().surfaceQueryListings(query.SessionID, runtime.queryPermissionContext(query));
  }
  static void AsyncHookEnded(Runtime& runtime, const hooks::AsyncCommandEvent& event) {
    runtime.lifecycleHooks().recordAsyncRewakeCommandHookEvent(platform::Context::Background(), event);
  }
  static void ToolResultMessages(Runtime& runtime, const std::vector<jsonvalue::Object>& messages) {
    runtime.lifecycleHooks().runNestedMemoryInstructionsLoadedCommandHooks(platform::Context::Background(), messages);
  }
  static loop::MessageEmitter QueryEmitter(Runtime& runtime, const loop::MessageEmitter& emitter) {
    return runtime.queryEmitter(platform::Context::Background(), emitter);
  }
  static bool SessionSummaryEnabled(const Runtime& runtime) { return runtime.memoryJobs_->sessionSummaryExtractionEnabled(); }
  // A turn end's session-summary request over |messages|.
  static void ScheduleSessionSummary(Runtime& runtime, std::vector<protocol::ReceivedMessage> messages,
                                     std::string sessionID) {
    // Only the messages and the session ID are filled in; the other fields keep their defaults.
    AutoMemoryExtractionInput input;
    input.Messages = std::move(messages);
    input.SessionID = std::move(sessionID);
    runtime.memoryJobs_->scheduleSessionSummary(platform::Context::Background(), input);
  }
  static std::shared_ptr<summary::State> SessionSummaryState(const Runtime& runtime) {
    return runtime.memoryJobs_->summary_;
  }
  static loop::RunOptions RunOptions(Runtime& runtime, const QueryConfig& query) {
    auto fast = runtime.fastMode().queryFastModeState();
    loop::PermissionContext permissions = runtime.queryPermissionContext(query);
    // The callback holds its own copy of the query, since callers pass a temporary and the
    // returned options may keep the callback. The runtime is held by reference and must outlive
    // those options.
    return runtime.queryRunOptions(
        platform::Context::Background(), query, permissions,
        [&runtime, query] { return runtime.queryPermissionContext(query); }, fast);
  }
};

// The JSON in UserMessage and AnswerEvents spells out this session ID and the model below as
// literals, so they have to change together.
inline constexpr const char* kTurnSession = "sess";
inline constexpr const char* kTurnModel = "zadivo-mezzo-4-5";

// The stream of one model answer that ends its turn with |text|.
inline std::vector<provider::StreamEvent> AnswerEvents(std::string_view text = "done") {
  using testing::Event;
  // The text is pasted into the JSON as it stands, so quotes and backslashes in it must already be
  // escaped.
  return {
      Event(R"({"type":"message_start","message":{"id":"msg_1","model":"zadivo-mezzo-4-5",)"
            R"("usage":{"input_tokens":10,"output_tokens":1}}})"),
      Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      Event(std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
            std::string(text) + "\"}}"),
      Event(R"({"type":"content_block_stop","index":0})"),
      Event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})"),
      Event(R"({"type":"message_stop"})"),
  };
}

inline hooks::CommandResult HookResult(std::function<void(hooks::CommandResult&)> fill) {
  hooks::CommandResult r;
  // Set before fill runs, so a test can still turn the result into a failure.
  r.Succeeded = true;
  fill(r);
  return r;
}

struct TurnFixture : ::testing::Test {
  // Declared first and so destroyed last, after the fixture has let go of the runtime that works
  // inside it.
  testing::TempDir dir;
  std::shared_ptr<testing::FakeHooks> hooks = std::make_shared<testing::FakeHooks>();
  // The executor's skill discovery when set; a test's own store when set.
  std::shared_ptr<executor::SkillDiscovery> skills;
  // Read only while Build runs. SetUp has built once by then, so a test that sets this must call
  // Build again.
  std::shared_ptr<session::Store> store;
  std::shared_ptr<testing::RecordingRecorder> recorder;
  std::shared_ptr<testing::ScriptedClient> client =
      std::make_shared<testing::ScriptedClient>(AnswerEvents());
  std::shared_ptr<Runtime> runtime;
  std::vector<protocol::ReceivedMessage> emitted;
  // Copies of this function still append to the fixture's own list, because it captures the
  // fixture by pointer.
  loop::MessageEmitter emitter = [this](const protocol::ReceivedMessage& m) -> platform::Result<void> {
    emitted.push_back(m);
    return {};
  };

  // Every event gets one hook entry whose command is the event's name.
  Config BaseConfig() {
    Config config;
    config.ConfigDir = dir.Join("config").string();
    config.Project.ConfigDir = config.ConfigDir;
    config.Project.CWD = dir.Join("project").string();
    // The executor works in the temporary directory itself, while the project directory is a
    // subdirectory that is only named here, not created.
    config.Tools.Workspace.WorkingDirectory = dir.str();
    config.Model.Model = kTurnModel;
    config.Session.SessionID = kTurnSession;
    for (std::string_view event : {hook::kSetup, hook::kSessionStart, hook::kUserPromptSubmit,
                                   hook::kStop, hook::kStopFailure, hook::kNotification,
                                   hook::kPreCompact, hook::kPostCompact}) {
      config.Tools.Hooks.Session[std::string(event)] = {
          testing::CommandHook("", std::string(event))};
    }
    return config;
  }

  void Build(Config config) {
    Collaborators c;
    // The recorder pointer is replaced whenever the runtime asks for a recorder, so read it after
    // Build and not before.
    c.NewRecorder = [this](session::Config s) {
      recorder = std::make_shared<testing::RecordingRecorder>(std::move(s));
      return recorder;
    };
    c.NewToolExecutor = [this](const executor::Config& tools) {
      executor::Services services;
      services.Hooks = hooks;
      if (skills) services.Skills = skills;
      return executor::NewRuntime(tools, services);
    };
    if (store) c.NewStore = [s = store](std::string_view) { return s; };
    auto built = Runtime::New(std::move(config), std::move(c));
    // A failed ASSERT returns from Build alone: the calling test goes on with the runtime it had
    // before.
    ASSERT_TRUE(built.has_value()) << built.error().message();
    runtime = *built;
  }
  void SetUp() override { Build(BaseConfig()); }

  QueryConfig Query() const {
    QueryConfig q;
    q.Provider = client;
    q.SessionID = kTurnSession;
    return q;
  }

  // Prepares "hello" as the turn's user message.
  void Prompt(std::string_view text = "hello") {
    auto prepared = runtime->PrepareOutbound(UserMessage(text), kTurnSession);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  }

  static jsonvalue::Object UserMessage(std::string_view text, std::string_view extra = "") {
    // The extra fields are pasted in ahead of "message", so a non-empty value must end with a
    // comma.
    return testing::Obj(std::string(R"({"type":"user","session_id":"sess",)") + std::string(extra) +
                        R"("message":{"role":"user","content":")" + std::string(text) + "\"}}");
  }

  static protocol::ReceivedMessage Decode(std::string_view json) {
    auto message = protocol::DecodeMessage(testing::Obj(json));
    // A function that returns a value cannot use ASSERT, so a bad message is recorded as a failure
    // and an empty one is returned.
    EXPECT_TRUE(message.has_value()) << json;
    return message ? *message : protocol::ReceivedMessage{};
  }

  // The runs of the hooks of |event|, in order.
  std::vector<testing::FakeHooks::Run> RunsOf(std::string_view event) const {
    std::vector<testing::FakeHooks::Run> out;
    // The hooks object outlives each Build, so runs from an earlier runtime of the same test are
    // included.
    for (auto& run : hooks->Runs()) {
      if (run.Event == event) out.push_back(run);
    }
    return out;
  }
};

}  // namespace quarn::runtime
