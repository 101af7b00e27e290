#include <gtest/gtest.h>

#include <set>

#include "agent/runtime/runtime.h"
#include "agent/runtime/turn.h"
#include "client/client_env.h"
#include "client/session_engine.h"
#include "client/session_test_support.h"
#include "provider/errors.h"
#include "support/fake_diredizar.h"
#include "support/json.h"

namespace quarn::client {

// Reaches the engine's short-circuit completion, which only a prepared
// slash command would otherwise start.
class SessionEngineTestPeer {
 public:
  static platform::Result<void> completeShortCircuit(SessionEngine& engine, const runtime::ShortCircuitPlan& plan) {
    return engine.completeShortCircuit(platform::Context::Background(), plan);
  }
};

namespace {

using namespace std::chrono_literals;
using platform::Context;
using quarn::testing::FakeDiredizar;
using quarn::testing::Obj;
using quarn::testing::SseTurn;

std::set<std::string> keysOf(const jsonvalue::Object& o) {
  std::set<std::string> keys;
  for (const auto& m : o.Members()) keys.insert(std::string(m.key));
  return keys;
}

// An engine started against |fake|, with its input bound.
struct Started {
  explicit Started(FakeDiredizar& fake, std::function<void(Options&)> change = {}) : engine(make(fake, change)) {
    EXPECT_TRUE(engine.start(Context::Background()).has_value());
    auto bound = engine.streamInput(Context::Background(), input);
    EXPECT_TRUE(bound.has_value());
    if (bound) stream = *bound;
  }
  ~Started() {
    input->Close();
    platform::IgnoreResult(engine.close(Context::Background()));
    engine.joinTasks();
  }
  SessionEngine make(FakeDiredizar& fake, const std::function<void(Options&)>& change) {
    Options o = sessionOptions(env, fake);
    if (change) change(o);
    return SessionEngine(o);
  }

  CleanClientEnv env;
  std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>(4);
  SessionEngine engine;
  std::shared_ptr<Stream> stream;
};

TEST(TurnRunnerTest, RecallQueryOfAPayload) {
  struct Case {
    const char* payload;
    std::string want;
  } cases[] = {
      {R"({"message":{"content":"  plain text  "}})", "plain text"},
      {R"({"recall_query":" asked ","is_meta":true,"message":{"content":"other"}})", "asked"},
      {R"({"is_meta":true,"message":{"content":"hidden"}})", ""},
      {R"({"is_synthetic":true,"message":{"content":"x"}})", ""},
      {R"({"hidden_from_user":true,"message":{"content":"x"}})", ""},
      {R"({"purpose":"compact","message":{"content":"x"}})", ""},
      {R"({"is_meta":"true","message":{"content":"strings are not true"}})", "strings are not true"},
      {R"({"message":{"content":[{"type":"TEXT","text":" a "},{"type":"text","text":"  "},)"
       R"({"type":"image","text":"no"},{"type":" text ","text":"b"}]}})",
       "a\nb"},
      {R"({"message":{"content":42}})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recallQueryFromAgentLoopPayload(Obj(c.payload)), c.want) << c.payload;
  }
}

TEST(TurnRunnerTest, TerminalReasonOfAFailure) {
  platform::Error auth = provider::NewAPIError({.Provider = "diredizar", .StatusCode = 401,
                                                .Type = "authentication_error", .Message = "bad key"});
  platform::Error unknown = provider::NewAPIError({.Provider = "diredizar", .StatusCode = 418, .Type = "teapot"});
  struct Case {
    platform::Error err;
    std::string want;
  } cases[] = {
      {auth, "authentication_failed"},
      {platform::Error("query: failed", auth), "authentication_failed"},
      {abortError(platform::Error("wrapped", auth)), "authentication_failed"},
      {unknown, ""},
      {platform::Error("plain"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalReasonFromError(c.err), c.want) << c.err.message();
}

TEST(TurnRunnerTest, ErrorResultsHaveTheirKeysAndOneTurn) {
  struct Case {
    bool withModel;
    std::string terminalReason;  // "" for none
  } cases[] = {{true, "authentication_failed"}, {false, ""}};
  for (const Case& c : cases) {
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::ErrorReply(401, "authentication_error", "invalid x-api-key"));
    Started s(fake, [&](Options& o) {
      if (!c.withModel) o.Model.clear();
    });
    ASSERT_TRUE(s.input->Send(Context::Background(), protocol::UserTextMessage{.Text = "hi"}).has_value());
    auto got = readUntilResult(*s.stream);
    ASSERT_TRUE(got.result.has_value());
    const jsonvalue::Object& r = got.result->Raw;
    std::set<std::string> want{"type",   "subtype", "session_id", "uuid",   "duration_ms", "duration_api_ms",
                               "is_error", "num_turns", "errors", "result"};
    if (!c.terminalReason.empty()) want.insert("terminal_reason");
    EXPECT_EQ(keysOf(r), want) << jsonvalue::Stringify(r);
    EXPECT_EQ(jsonvalue::StringValue(r.Get("subtype")), "error_during_execution");
    EXPECT_EQ(jsonvalue::IntValue(r.Get("num_turns")), 1);
    EXPECT_EQ(jsonvalue::StringValue(r.Get("result")), "");
    EXPECT_EQ(jsonvalue::StringValue(r.Get("terminal_reason")), c.terminalReason);
    if (!c.withModel) {
      EXPECT_NE(jsonvalue::Stringify(r.Get("errors")).find("query: provider model is required"), std::string::npos);
    }
    // The turn opens with the init message.
    ASSERT_FALSE(got.before.empty());
    EXPECT_EQ(got.before.front().Type, "system");
    EXPECT_EQ(got.before.front().Subtype, "init");
    // The failure is the session's first background error.
    ASSERT_TRUE(s.engine.readError().has_value());
  }
}

TEST(TurnRunnerTest, ToolAccessNoneTurnsToolsOff) {
  struct Case {
    std::string access;
    bool toolsSent;
  } cases[] = {{" none ", false}, {"None", true}, {"", true}};
  for (const Case& c : cases) {
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
    Started s(fake);
    jsonvalue::Object payload = Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})");
    if (!c.access.empty()) payload.Set("tool_access", c.access);
    ASSERT_TRUE(s.engine.sendRawMessage(Context::Background(), payload, "").has_value());
    auto got = readUntilResult(*s.stream);
    ASSERT_TRUE(got.result.has_value());
    ASSERT_EQ(fake.RequestCount(), 1u);
    const jsonvalue::Value& tools = fake.Requests()[0].body.AsObject().Get("tools");
    EXPECT_EQ(tools.IsList() && tools.AsList().size() > 0, c.toolsSent) << "tool_access " << c.access;
  }
}

TEST(TurnRunnerTest, ShortCircuitPermissionModeGoesThroughTheGuard) {
  struct Case {
    bool allowBypass;
    std::string mode;
    std::string stored;  // "" when refused
  } cases[] = {
      {false, " bypassPermissions", ""},
      {false, "BYPASSPERMISSIONS", ""},
      {true, " BypassPermissions ", "bypassPermissions"},
      {false, "", "default"},
      {false, " plan ", "plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeDiredizar fake;
    Started s(fake, [&](Options& o) { o.Runtime.AllowDangerouslySkipPermissions = c.allowBypass; });
    std::string before = s.engine.options().Runtime.PermissionMode;
    runtime::ShortCircuitPlan plan;
    plan.Kind = "set_permission_mode";
    plan.Control = protocol::ControlRequest{};
    plan.Control->Subtype = "set_permission_mode";
    plan.Control->Mode = c.mode;
    // A refusal is reported in the answer, never fatal to the session.
    auto done = SessionEngineTestPeer::completeShortCircuit(s.engine, plan);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    if (c.stored.empty()) {
      EXPECT_EQ(s.engine.options().Runtime.PermissionMode, before);
      auto answer = s.engine.recv(Context::Background());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->Type, "result");
      EXPECT_NE(jsonvalue::Stringify(answer->Raw).find(
                    "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch"),
                std::string::npos)
          << jsonvalue::Stringify(answer->Raw);
      continue;
    }
    EXPECT_EQ(s.engine.options().Runtime.PermissionMode, c.stored);
    auto status = s.engine.recv(Context::Background());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Type, "system");
    // A kind the runtime gives no local answer for still ends the turn.
    auto answer = s.engine.recv(Context::Background());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Type, "result");
    EXPECT_EQ(jsonvalue::StringValue(answer->Raw.Get("subtype")), "error_during_execution");
    EXPECT_NE(jsonvalue::Stringify(answer->Raw).find("client: complete short circuit failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn::client
