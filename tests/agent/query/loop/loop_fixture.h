#pragma once

// A loop over the fake conversation and tool executor, with access to its
// state for the assertions of the loop's own tests.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "agent/query/loop/loop.h"
#include "platform/task/task_pool.h"
#include "support/json.h"
#include "support/query/fake_conversation.h"
#include "support/query/fake_tools.h"

namespace quarn::loop {

class LoopTestPeer {
 public:
  static LoopState& State(Loop& loop) { return loop.state_; }
  static LoopContext& Context(Loop& loop) { return loop.ctx_; }
  static std::mutex& Mu(Loop& loop) { return loop.mu_; }
  static platform::TaskPool& BackgroundTasks(Loop& loop) { return loop.backgroundTasks(); }
};

using quarn::testing::Obj;

inline protocol::ReceivedMessage Msg(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

struct LoopFixture : ::testing::Test {
  std::shared_ptr<testing::FakeConversation> conversation =
      std::make_shared<testing::FakeConversation>();
  std::shared_ptr<testing::FakeToolRuntime> tools = std::make_shared<testing::FakeToolRuntime>();
  std::unique_ptr<Loop> loop;

  void SetUp() override { Build({}); }

  void Build(Config config) {
    if (!config.Tools) config.Tools = tools;
    loop = Loop::New(conversation, std::move(config));
  }

  LoopState& state() { return LoopTestPeer::State(*loop); }

  // Records |message| as incoming handling does.
  void Record(const protocol::ReceivedMessage& message) { loop->recordStatefulMessage(message); }

  std::vector<protocol::ReceivedMessage> Mutable() { return conversation->Snapshot().MutableMessages; }
};

}  // namespace quarn::loop
