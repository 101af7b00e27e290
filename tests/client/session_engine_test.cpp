#include "client/session_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/runtime/runtime.h"
#include "client/client_env.h"
#include "client/session_test_support.h"
#include "support/fake_diredizar.h"

namespace quarn::client {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

TEST(SessionEngineTest, StreamInputRefusals) {
  CleanClientEnv env;
  FakeDiredizar fake;
  auto session = NewSession(Context::Background(), sessionOptions(env, fake));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto [cancelled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  // No queue is refused whatever the context.
  for (const Context& ctx : {Context::Background(), cancelled}) {
    auto missing = (*session)->StreamInput(ctx, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), kErrMessageStreamRequired);
  }
  auto aborted = (*session)->StreamInput(cancelled, std::make_shared<InputQueue>(4));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().Is(ErrOperationAborted()));
  EXPECT_TRUE(aborted.error().Is(platform::Canceled()));
  EXPECT_EQ(aborted.error().message(), "client: operation aborted: context canceled");
  EXPECT_TRUE((*session)->Close(Context::Background()).has_value());
}

TEST(SessionEngineTest, AbortErrorKeepsDeadlinesAndAborts) {
  platform::Error aborted = abortError(platform::Canceled());
  struct Case {
    platform::Error in;
    std::string want;
  } cases[] = {
      {platform::Canceled(), "client: operation aborted: context canceled"},
      {platform::Error("outer", platform::Canceled()), "client: operation aborted: outer"},
      {platform::DeadlineExceeded(), "context deadline exceeded"},
      {platform::Error("plain"), "plain"},
      {aborted, "client: operation aborted: context canceled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abortError(c.in).message(), c.want);
    EXPECT_TRUE(abortError(c.in).Is(c.in));
  }
  EXPECT_FALSE(abortError(platform::DeadlineExceeded()).Is(ErrOperationAborted()));
}

TEST(SessionEngineTest, AfterCloseRecvDrainsThenEnds) {
  CleanClientEnv env;
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"one"})));
  auto session = NewSession(Context::Background(), sessionOptions(env, fake));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto input = std::make_shared<InputQueue>(4);
  auto stream = (*session)->StreamInput(Context::Background(), input);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(input->Send(Context::Background(), protocol::UserTextMessage{.Text = "hi"}).has_value());
  auto before = readUntilResult(**stream);
  ASSERT_TRUE(before.result.has_value());
  EXPECT_EQ(jsonvalue::StringValue(before.result->Raw.Get("result")), "one");
  // The session id of the result is the session's id, never the placeholder.
  EXPECT_EQ((*session)->ID(), before.result->SessionID);
  EXPECT_NE((*session)->ID(), "default");

  ASSERT_TRUE((*session)->Close(Context::Background()).has_value());
  int drained = 0;
  for (;;) {
    auto m = (*stream)->Recv(Context::Background());
    if (!m) {
      EXPECT_TRUE(m.error().Is(EndOfStream()));
      break;
    }
    ++drained;
  }
  EXPECT_LE(drained, 64);
  // Closed and drained: the end again, and a second Close does nothing.
  EXPECT_TRUE((*stream)->Recv(Context::Background()).error().Is(EndOfStream()));
  EXPECT_TRUE((*session)->Close(Context::Background()).has_value());
}

TEST(SessionEngineTest, RecvEndsWithItsContext) {
  CleanClientEnv env;
  FakeDiredizar fake;
  auto session = NewSession(Context::Background(), sessionOptions(env, fake));
  ASSERT_TRUE(session.has_value());
  auto stream = (*session)->StreamInput(Context::Background(), std::make_shared<InputQueue>(4));
  ASSERT_TRUE(stream.has_value());
  auto [cancelled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  auto aborted = (*stream)->Recv(cancelled);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().Is(ErrOperationAborted()));
  auto [late, stop] = platform::WithTimeout(Context::Background(), 1ms);
  late.Wait();
  auto timedOut = (*stream)->Recv(late);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");
  stop();
}

TEST(SessionEngineTest, ASecondMessageMidTurnWaitsAndAnInterruptEndsOnlyTheRunningTurn) {
  CleanClientEnv env;
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never"}), 2));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_after").Text({"after"}).Stop()));
  SessionEngine engine(sessionOptions(env, fake));
  ASSERT_TRUE(engine.start(Context::Background()).has_value());
  auto input = std::make_shared<InputQueue>(4);
  auto stream = engine.streamInput(Context::Background(), input);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(input->Send(Context::Background(), protocol::UserTextMessage{.Text = "first"}).has_value());
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  ASSERT_TRUE(input->Send(Context::Background(), protocol::UserTextMessage{.Text = "second"}).has_value());
  ASSERT_TRUE(interruptSession(engine, Context::Background()).has_value());
  auto first = readUntilResult(**stream);
  ASSERT_TRUE(first.result.has_value()) << first.end.message();
  EXPECT_EQ(jsonvalue::StringValue(first.result->Raw.Get("subtype")), "error_during_execution");
  // The waiting message is the next turn of the same conversation.
  auto second = readUntilResult(**stream);
  ASSERT_TRUE(second.result.has_value()) << second.end.message();
  EXPECT_EQ(jsonvalue::StringValue(second.result->Raw.Get("subtype")), "success");
  EXPECT_EQ(jsonvalue::StringValue(second.result->Raw.Get("result")), "after");
  EXPECT_TRUE(engine.isActive());
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_NE(fake.Requests()[1].http.body.find("second"), std::string::npos);
  platform::IgnoreResult(engine.close(Context::Background()));
  engine.joinTasks();
}

TEST(SessionEngineTest, TheNextMessageRightAfterAResultIsATurnOfItsOwn) {
  CleanClientEnv env;
  FakeDiredizar fake;
  fake.SetHandler([](const quarn::testing::DiredizarRequest&) {
    return quarn::testing::StreamReply(SseTurn::TextTurn({"ok"}));
  });
  SessionEngine engine(sessionOptions(env, fake));
  ASSERT_TRUE(engine.start(Context::Background()).has_value());
  auto input = std::make_shared<InputQueue>(4);
  auto stream = engine.streamInput(Context::Background(), input);
  ASSERT_TRUE(stream.has_value());
  // Each line goes in the moment the previous result is read, while that
  // turn may still be sending its closing messages.
  for (int turn = 0; turn < 100; ++turn) {
    ASSERT_TRUE(input->Send(Context::Background(), protocol::UserTextMessage{.Text = "hi"}).has_value());
    auto got = readUntilResult(**stream);
    ASSERT_TRUE(got.result.has_value()) << "turn " << turn << ": " << got.end.message();
    EXPECT_EQ(jsonvalue::StringValue(got.result->Raw.Get("subtype")), "success");
  }
  EXPECT_TRUE(engine.isActive());
  EXPECT_FALSE(engine.readError().has_value());
  input->Close();
  ASSERT_TRUE(engine.close(Context::Background()).has_value());
  engine.joinTasks();
}

TEST(SessionEngineTest, StreamInputAfterCloseRestartsWithANewRuntime) {
  CleanClientEnv env;
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"one"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"two"})));
  SessionEngine engine(sessionOptions(env, fake));
  ASSERT_TRUE(engine.start(Context::Background()).has_value());
  auto firstRuntime = engine.runtime();
  for (std::string want : {"one", "two"}) {
    auto input = std::make_shared<InputQueue>(4);
    auto stream = engine.streamInput(Context::Background(), input);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    ASSERT_TRUE(input->Send(Context::Background(), protocol::UserTextMessage{.Text = "hi"}).has_value());
    auto got = readUntilResult(**stream);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(jsonvalue::StringValue(got.result->Raw.Get("result")), want);
    input->Close();
    ASSERT_TRUE(engine.close(Context::Background()).has_value());
    EXPECT_FALSE(engine.isActive());
  }
  EXPECT_NE(engine.runtime(), firstRuntime);
  engine.joinTasks();
}

TEST(SessionEngineTest, ForkNeedsPersistenceAndAResumeID) {
  CleanClientEnv env;
  FakeDiredizar fake;
  struct Case {
    std::optional<bool> persist;
    std::string resume;
    std::string want;
  } cases[] = {
      {false, "abc", std::string(kErrForkRequiresPersistence)},
      {std::nullopt, "  ", std::string(kErrForkRequiresResumeID)},
      {std::nullopt, "0f8fa3a2-1d3b-4c8e-9a4b-0000000000a1",
       "session: session 0f8fa3a2-1d3b-4c8e-9a4b-0000000000a1 not found"},
  };
  for (const Case& c : cases) {
    Options o = sessionOptions(env, fake);
    o.Session.Fork = true;
    o.Session.Persist = c.persist;
    o.Session.ResumeID = c.resume;
    auto session = NewSession(Context::Background(), o);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), c.want);
  }
}

TEST(SessionEngineTest, AnEmitAfterCloseIsDroppedAndNeverBlocks) {
  CleanClientEnv env;
  FakeDiredizar fake;
  SessionEngine engine(sessionOptions(env, fake));
  ASSERT_TRUE(engine.start(Context::Background()).has_value());
  protocol::ReceivedMessage m;
  m.Type = "system";
  m.Subtype = "status";
  // A full queue: the next emit would wait for a reader.
  for (int i = 0; i < kMessageBufferSize; ++i) ASSERT_TRUE(engine.emitMessage(m).has_value());
  // One emitter waits on the full queue while the session closes: it is let
  // go, and a later one returns at once.
  std::optional<platform::Result<void>> waiting;
  std::thread blocked([&] { waiting = engine.emitMessage(m); });
  ASSERT_TRUE(engine.close(Context::Background()).has_value());
  blocked.join();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->has_value());
  EXPECT_TRUE(engine.emitMessage(m).has_value());
  EXPECT_FALSE(engine.readError().has_value());
  int drained = 0;
  while (engine.recv(Context::Background()).has_value()) ++drained;
  EXPECT_EQ(drained, kMessageBufferSize);
}

}  // namespace
}  // namespace quarn::client
