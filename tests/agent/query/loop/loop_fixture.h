#pragma once

// A loop over the fake conversation and tool executor, with access to its
// state for the assertions of the loop's own tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // What the host was shown, and the continuation payloads prepared.
  std::vector<protocol::ReceivedMessage> emitted;
  std::vector<jsonvalue::Object> continuations;

  // Carries |message| to the host as the agent runtime does: a tombstone is
  // applied and shown; anything else goes through incoming handling, whose
  // continuations are prepared first, then Before, the message (or its
  // replacement) when shown, then After; a tombstone among those is applied
  // and not shown.
  platform::Result<void> Dispatch(const protocol::ReceivedMessage& message) {
    if (message.Tombstone()) {
      emitted.push_back(message);
      Apply(message);
      return {};
    }
    auto decision = loop->HandleIncoming(message);
    if (!decision) return std::unexpected(decision.error());
    for (const auto& payload : decision->Continuations) {
      continuations.push_back(payload);
      const std::string session = message.SessionID.empty() ? "s1" : message.SessionID;
      if (auto prepared = loop->PrepareContinuationOutbound(payload, session); !prepared) {
        return std::unexpected(prepared.error());
      }
    }
    for (const auto& m : decision->Before) Show(m);
    if (decision->Emit) Show(decision->Replacement ? *decision->Replacement : message);
    for (const auto& m : decision->After) Show(m);
    return {};
  }

  void Show(const protocol::ReceivedMessage& message) {
    if (message.Tombstone()) {
      Apply(message);
      return;
    }
    emitted.push_back(message);
  }

  void Apply(const protocol::ReceivedMessage& tombstone) {
    platform::IgnoreResult(conversation->RemoveMessagesByUUIDs({tombstone.Tombstone()->MessageUUID}));
  }

  // The messages of |type| recorded in the conversation's transcript.
  std::vector<protocol::ReceivedMessage> Recorded(std::string_view type) const {
    std::vector<protocol::ReceivedMessage> out;
    for (const auto& m : conversation->Snapshot().Messages) {
      if (m.Type == type) out.push_back(m);
    }
    return out;
  }

  // The types (with subtypes) of what the host was shown, in order.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const auto& m : emitted) out.push_back(m.Subtype.empty() ? m.Type.str() : m.Type + ":" + m.Subtype);
    return out;
  }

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
