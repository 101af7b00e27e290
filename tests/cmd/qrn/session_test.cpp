// The session as the server drives it: creation on first need, forwarding,
// the pending turn and its synthetic result, environment updates, shutdown.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "platform/regex/regex.h"
#include "server_harness.h"
#include "support/json.h"

// Declared at global scope because it names the C library's own variable; inside the namespace it
// would be a different one.
extern char** environ;

namespace quarn::qrn::testing {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::StringValue;
using jsonvalue::Value;
using namespace std::chrono_literals;

// The text must match as a whole. The group keeps an alternation inside the anchors: "a|b" becomes
// ^(?:a|b)$ and not ^a or b$. A pattern that does not compile counts as no match.
bool matches(std::string_view pattern, std::string_view text) {
  auto re = platform::Regex::Compile("^(?:" + std::string(pattern) + ")$");
  return re && re->Match(text);
}

TEST(SessionTest, StreamEndingWithAPendingTurnWritesOneSyntheticResult) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // The blanks around the id are there to be trimmed: the synthetic result below carries "s-1".
  h.Write(R"({"type":"user","session_id":" s-1 ","message":{"role":"user","content":"hi"}})");
  ASSERT_TRUE(factory.WaitForSession());
  // Makes sure the turn has reached the session before the input ends, so that there is a pending
  // turn to answer.
  ASSERT_TRUE(factory.session()->WaitForCalls("input", 1));
  // With the harness's default settings the end of input also shuts the server down. That closes
  // the session, whose stream then ends without a result.
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());

  const auto results = h.OfType("result");
  ASSERT_EQ(results.size(), 1u);
  const std::vector<std::string> lines = h.Lines();
  // The synthetic result is the last thing written, after all that the session said.
  const std::string& line = lines.back();
  // The whole line is matched, which also fixes the sorted key order. Durations and the uuid
  // change from run to run, so they are matched by shape.
  EXPECT_TRUE(matches(
      R"(\{"duration_api_ms":(\d+),"duration_ms":\d+,"errors":\["client: stream closed before result message"\],)"
      R"("is_error":true,"num_turns":1,"result":"","session_id":"s-1","subtype":"error_during_execution",)"
      R"("type":"result","uuid":"query-error-[0-9a-f]{32}"\})",
      line))
      << line;
  EXPECT_EQ(results[0].Get("duration_ms"), results[0].Get("duration_api_ms"));
  EXPECT_EQ(factory.session()->CountCalls("Close"), 1u);
}

// A session can end by itself (it closes on a second user message
// mid-turn): its pending turn is answered and the next line gets a new
// session instead of waiting on a queue nobody reads.
TEST(SessionTest, ASessionThatEndsByItselfIsReplacedForTheNextLine) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"user","session_id":"s-1","message":{"role":"user","content":"one"}})");
  ASSERT_TRUE(factory.WaitForSession());
  // Kept in a variable because factory.session() gives the newest session, which is another one
  // further down.
  auto first = factory.session();
  ASSERT_TRUE(first->WaitForCalls("input", 1));
  // Ends the stream without an error while the turn is open, so the line awaited next is the
  // synthetic result for s-1.
  first->EndStream();
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("session_id")) == "s-1"; }));
  // Let go: the server closes the ended session.
  ASSERT_TRUE(first->WaitForCalls("Close", 1));

  h.Write(R"({"type":"user","session_id":"s-2","message":{"role":"user","content":"two"}})");
  ASSERT_TRUE(factory.WaitForSessions(2));
  auto second = factory.session();
  ASSERT_NE(second, first);
  ASSERT_TRUE(second->WaitForCalls("input", 1));
  // Still one: the second line went to the new session and was not queued on the ended one.
  EXPECT_EQ(first->InputsReceived(), 1u);
  // Answers the second turn, so closing the input adds no further synthetic result and the total
  // stays at two.
  second->Emit(Obj(R"({"type":"result","subtype":"success","session_id":"s-2","result":"ok"})"));
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("result")) == "ok"; }));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());

  const auto results = h.OfType("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(StringValue(results[0].Get("subtype")), "error_during_execution");
  EXPECT_EQ(StringValue(results[1].Get("subtype")), "success");
  // The ended session may be closed more than once, so this is a lower bound.
  EXPECT_GE(first->CountCalls("Close"), 1u);
}

// Every user line ends up with exactly one result, real or synthetic, so wantResults equals the
// number of lines in each case.
TEST(SessionTest, AResultClearsThePendingTurn) {
  struct Case {
    std::string name;
    FakeBehaviour behaviour;
    int userLines;
    size_t wantResults;
    bool wantSynthetic;
  };
  const Case cases[] = {
      {"answered", {.replyToUser = true}, 1, 1, false},
      {"unanswered", {}, 1, 1, true},
      // Pending turns are counted: the first result answers the first line,
      // and the second still gets its own synthetic result when the stream
      // ends.
      {"two lines, one result", {}, 2, 2, true},
      {"three lines, no result", {}, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory(c.behaviour);
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    for (int i = 0; i < c.userLines; ++i) h.Write(R"({"type":"user","session_id":"s"})");
    ASSERT_TRUE(factory.WaitForSession());
    // All the lines must have arrived before a result is emitted or the input closed, or the
    // number of pending turns would depend on timing.
    ASSERT_TRUE(factory.session()->WaitForCalls("input", c.userLines));
    if (c.userLines == 2) {
      // The odd subtype shows that the type alone makes a message count as a result. It settles
      // one of the two turns, leaving 2 - 1 = 1 for a synthetic result.
      factory.session()->Emit(Object{{"type", Value("result")}, {"subtype", Value("whatever")}});
      ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("subtype")) == "whatever"; }));
    }
    // The fake answers on its own. Closing the input before that answer is out could turn it into
    // a synthetic result.
    if (c.behaviour.replyToUser) {
      ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "result"; }));
    }
    h.CloseInput();
    ASSERT_TRUE(h.Finish().has_value());
    const auto results = h.OfType("result");
    ASSERT_EQ(results.size(), c.wantResults);
    // Looking at the last result is enough to tell the kinds apart, since synthetic ones are
    // written when the stream ends, after the real ones.
    EXPECT_EQ(StringValue(results.back().Get("uuid")).starts_with("query-error-"), c.wantSynthetic);
    for (const Object& r : results) {
      if (StringValue(r.Get("uuid")).starts_with("query-error-")) {
        EXPECT_EQ(StringValue(r.Get("session_id")), "s");
      }
    }
  }
}

// The same failure is reported in two ways: as the result of the open turn if there is one,
// otherwise as a runtime_error system message.
TEST(SessionTest, StreamFailureEndsWithSyntheticResultOrRuntimeError) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "pending" : "idle");
    FakeFactory factory(FakeBehaviour{.replyToUser = !pending});
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    // Carries no session_id, so the synthetic result has to take the id that SetID gives the
    // session below.
    h.Write(R"({"type":"user"})");
    ASSERT_TRUE(factory.WaitForSession());
    ASSERT_TRUE(factory.session()->WaitForCalls("input", 1));
    // Must come before EndStream, because the id is needed when the synthetic result is built.
    factory.session()->SetID("sess-9");
    // In the idle case the turn has to be answered first, or the failure would still find it
    // pending.
    if (!pending) {
      ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "result"; }));
    }
    factory.session()->EndStream(platform::Error("provider exploded"));
    if (pending) {
      auto r = h.WaitFor([](const Object& o) { return StringValue(o.Get("uuid")).starts_with("query-error-"); });
      ASSERT_TRUE(r);
      // The stream's error is appended to the fixed text. A stream that ends without an error
      // gives the fixed text alone, as in the first test.
      EXPECT_EQ(StringValue(r->Get("errors").At(0)), "client: stream closed before result message: provider exploded");
      EXPECT_EQ(StringValue(r->Get("session_id")), "sess-9") << "the session's id when the line had none";
    } else {
      auto r = h.WaitFor([](const Object& o) { return StringValue(o.Get("subtype")) == "runtime_error"; });
      ASSERT_TRUE(r);
      // Compares a rebuilt object that leaves out the uuid, which differs on each run and is
      // matched by pattern below.
      EXPECT_EQ(jsonvalue::Stringify(Value(Object{{"content", r->Get("content")},
                                                  {"error", r->Get("error")},
                                                  {"is_error", r->Get("is_error")},
                                                  {"level", r->Get("level")},
                                                  {"type", r->Get("type")}})),
                R"({"content":"provider exploded","error":"provider exploded","is_error":true,"level":"error","type":"system"})");
      EXPECT_TRUE(matches("runtime-error-[0-9a-f]{32}", StringValue(r->Get("uuid"))));
    }
    h.CloseInput();
    ASSERT_TRUE(h.Finish().has_value());
    // Holds both ways: pending has its synthetic result, idle has the fake's reply, and
    // runtime_error is of type system and does not count.
    EXPECT_EQ(h.OfType("result").size(), 1u);
  }
}

TEST(SessionTest, MessagesAreWrittenAsTheirRawObjects) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // A system line also makes the session but opens no turn, so no result mixes with the messages
  // under test.
  h.Write(R"({"type":"system","subtype":"init"})");
  ASSERT_TRUE(factory.WaitForSession());
  factory.session()->Emit(Obj(R"({"type":"assistant","z":1.50,"a":"<b>&</b>","message":{"role":"assistant"}})"));
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "assistant"; }));
  const auto lines = h.Lines();
  // Keys come out sorted, 1.50 keeps its trailing zero, and < > & are not escaped.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"a":"<b>&</b>","message":{"role":"assistant"},"type":"assistant","z":1.50})"),
            lines.end());

  // A message that cannot be written as JSON is reported and skipped; the
  // ones after it still go out.
  factory.session()->Emit(Object{{"type", Value("assistant")}, {"bad", Value(std::nan(""))}});
  factory.session()->Emit(Object{{"type", Value("system")}, {"subtype", Value("after")}});
  // Messages go out in the order they were emitted, so once this one is seen the bad one has been
  // dealt with and its report is in Stderr.
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("subtype")) == "after"; }));
  EXPECT_NE(h.Stderr().find("qrn message not written: "), std::string::npos) << h.Stderr();
}

// The session's hook_response_ack message is turned into a control_ack line for the host, or
// dropped. It is not passed on as it is in any of the cases.
TEST(SessionTest, HookAcknowledgementsNeedTheCapabilityAndAnID) {
  struct Case {
    std::string name;
    bool negotiated;
    std::string id;
    std::string want;  // the ack line; empty: nothing written
  };
  const Case cases[] = {
      {"negotiated", true, " hk-1 ",
       R"({"type":"control_ack","request_id":"hk-1","request_subtype":"hook_callback","stage":"applied",)"
       R"("hook_event_name":"PreToolUse","session_id":"s-2"})"},
      {"not negotiated", false, "hk-1", ""},
      {"blank id", true, "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    // Set before Start, so the server has the capability when its thread begins to run.
    if (c.negotiated) h.server().setProtocolCapabilities({"hook_response_ack_v1"});
    h.Start();
    h.Write(R"({"type":"system"})");
    ASSERT_TRUE(factory.WaitForSession());
    factory.session()->Emit(Object{{"type", Value("system")},
                                   {"subtype", Value("hook_response_ack")},
                                   {"control_request_id", Value(c.id)},
                                   {"hook_event_name", Value("PreToolUse")},
                                   {"session_id", Value("s-2")}});
    // Proves an absence: it follows the acknowledgement on the same stream, so when it appears,
    // any ack line would already have been written before it.
    factory.session()->Emit(Object{{"type", Value("system")}, {"subtype", Value("marker")}});
    ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("subtype")) == "marker"; }));
    std::vector<std::string> lines = h.Lines();
    // One line is the marker alone, two are the ack and then the marker.
    ASSERT_EQ(lines.size(), c.want.empty() ? 1u : 2u);
    if (!c.want.empty()) {
      EXPECT_EQ(lines[0], c.want);
    }
  }
}

// An update that arrives before any session exists is applied to the options and the process
// environment at once, and also held to be given to the session when it is made.
TEST(SessionTest, EnvironmentUpdatesReachOptionsProcessAndSession) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // Covers the ways a value becomes a string: text is trimmed, a number keeps its source digits
  // (12.50), and a boolean turns into an empty string. The name with an equals sign is refused by
  // the process environment only; the options and the session still receive it.
  h.Write(R"({"type":"update_environment_variables","variables":{"QRN_T_PAD":"  padded  ","QRN_T_EMPTY":"",)"
          R"("QRN_T_NUM":12.50,"QRN_T_BOOL":true,"QRN_T=BAD":"x","QUARN_MODEL":"model-from-env"}})");
  // An empty update must not add an update of its own: the list compared below has a single entry.
  h.Write(R"({"type":"update_environment_variables","variables":{}})");
  h.Write(R"({"type":"user"})");
  ASSERT_TRUE(factory.WaitForSession());
  ASSERT_TRUE(factory.session()->WaitForCalls("UpdateEnvironment", 1));

  const jsonvalue::StringMap want = {{"QRN_T_PAD", "padded"}, {"QRN_T_EMPTY", ""}, {"QRN_T_NUM", "12.50"},
                                     {"QRN_T_BOOL", ""},       {"QRN_T=BAD", "x"},  {"QUARN_MODEL", "model-from-env"}};
  // The session is made with the new options, then gets the entries once more.
  ASSERT_EQ(factory.created().size(), 1u);
  const client::Options made = factory.created()[0];
  for (const auto& [k, v] : want) {
    auto it = made.Env.find(k);
    ASSERT_NE(it, made.Env.end()) << k;
    EXPECT_EQ(it->second, v) << k;
  }
  // QUARN_MODEL does more than pass through the environment: it also changes the model the session
  // is created with.
  EXPECT_EQ(made.Model, "model-from-env");
  EXPECT_EQ(factory.session()->EnvironmentUpdates(), std::vector<jsonvalue::StringMap>{want});

  EXPECT_EQ(platform::Getenv("QRN_T_PAD"), "padded");
  EXPECT_EQ(platform::Getenv("QRN_T_EMPTY"), "");
  EXPECT_EQ(platform::Getenv("QRN_T_NUM"), "12.50");
  // If the refused name were split at its first equals sign, it would have defined QRN_T as
  // "BAD=x".
  EXPECT_EQ(platform::Getenv("QRN_T"), std::nullopt) << "a refused name is not set";

  // Once the session lives, an update goes straight to it.
  h.Write(R"({"type":"update_environment_variables","variables":{"QRN_T_PAD":"second"}})");
  ASSERT_TRUE(factory.session()->WaitForCalls("UpdateEnvironment", 2));
  // The live session gets just the entry that changed, not the merged set.
  EXPECT_EQ(factory.session()->EnvironmentUpdates().back(), (jsonvalue::StringMap{{"QRN_T_PAD", "second"}}));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  // The process environment outlives this test, so leftovers such as QUARN_MODEL could change what
  // later tests see.
  for (const char* name : {"QRN_T_PAD", "QRN_T_EMPTY", "QRN_T_NUM", "QRN_T_BOOL", "QUARN_MODEL"}) {
    (void)platform::Unsetenv(name);
  }
}

// A host's update reaches children through the in-process environment;
// the C library's environment, read by other libraries on their own
// threads, is never written while they run.
TEST(SessionTest, HostEnvironmentUpdateReachesChildrenNotTheProcessEnviron) {
  // Taken before the server starts, so that anything it does to the C environment shows up in the
  // comparison at the end.
  std::vector<std::string> before;
  for (char** e = environ; *e != nullptr; ++e) before.emplace_back(*e);
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"update_environment_variables","variables":{"QRN_T_CHILD":"seen by the child"}})");
  // Lines are handled in order, so the reply to this request shows that the update before it has
  // been applied. No session is needed for it.
  h.Write(R"({"type":"control_request","request_id":"sync","request":{"subtype":"get_settings"}})");
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("response").Get("request_id")) == "sync"; }));

  // The shell prints the variable from its own environment, which shows what platform::Run hands
  // to a child.
  auto out = platform::Run(platform::Context::Background(),
                           platform::Command{.args = {"/bin/sh", "-c", "printf %s \"$QRN_T_CHILD\""}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->std_out, "seen by the child");
  // Reads the C library's environment directly, where platform::Getenv would have found the new
  // value.
  EXPECT_EQ(::getenv("QRN_T_CHILD"), nullptr);
  std::vector<std::string> after;
  for (char** e = environ; *e != nullptr; ++e) after.emplace_back(*e);
  // Compares the entries in order, so an added, changed, removed or moved one fails the test.
  EXPECT_EQ(after, before);
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  platform::IgnoreResult(platform::Unsetenv("QRN_T_CHILD"));
}

TEST(SessionTest, FailedCreationEndsTheRunWithTheClientError) {
  FakeFactory factory;
  // Set before Start, so the first attempt to create a session already fails.
  factory.FailWith(platform::Error("client: resolve working directory: gone"));
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"user"})");
  // The input is still open here: the error alone must end the run.
  auto r = h.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "client: resolve working directory: gone");
  // The host is never left waiting: the line that needed the session is
  // answered with the error.
  const auto results = h.OfType("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(jsonvalue::Stringify(results[0]).find("client: resolve working directory: gone"), std::string::npos)
      << jsonvalue::Stringify(results[0]);
}

// One step later than a failed creation: the session exists, but attaching its input fails. The
// server then owns a session that it never put to use and has to close it.
TEST(SessionTest, FailedStreamBindingClosesTheHalfMadeSession) {
  FakeFactory factory(FakeBehaviour{.streamInputError = platform::Error("client: bind failed")});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // Not a user line, so the binding is attempted for other forwarded types as well.
  h.Write(R"({"type":"assistant"})");
  auto r = h.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "client: bind failed");
  ASSERT_TRUE(factory.session());
  EXPECT_EQ(factory.session()->CountCalls("Close"), 1u);
}

// A session that refuses new variables is fatal while it is being made, but merely reported once
// it is live. In both cases the process environment keeps the value.
TEST(SessionTest, RefusedEnvironmentHandOvers) {
  const std::string update = R"({"type":"update_environment_variables","variables":{"QRN_T_REFUSED":"v"}})";
  struct Case {
    std::string name;
    bool updateFirst;       // the update arrives before any session exists
    std::string wantError;  // how the run ends; empty: cleanly
    std::string wantStderr;
  };
  const Case cases[] = {
      // Held for the new session, whose creation then fails and ends the run.
      {"pending", true, "client: refused", ""},
      // A live session: reported, and serving goes on.
      {"live", false, "", "qrn environment update failed: client: refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory(FakeBehaviour{.updateEnvironmentError = platform::Error("client: refused")});
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    if (c.updateFirst) h.Write(update);
    h.Write(R"({"type":"system"})");
    // Passes in the pending case too, because the session is made before it is offered the held
    // update and refuses it.
    ASSERT_TRUE(factory.WaitForSession());
    if (!c.updateFirst) {
      h.Write(update);
      ASSERT_TRUE(factory.session()->WaitForCalls("UpdateEnvironment", 1));
      // The call is recorded before its failure has been reported. The barrier's reply shows that
      // the server is done with the update line, so the options and Stderr can be read.
      h.Barrier();
      EXPECT_EQ(h.server().options().Env.at("QRN_T_REFUSED"), "v") << "the options keep the new value";
    }
    h.CloseInput();
    auto r = h.Finish();
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
      EXPECT_EQ(factory.session()->CountCalls("Close"), 1u) << "the half-made session is closed";
    }
    // Compared as a whole: in the pending case the error travels through run()'s result and
    // nothing is printed.
    EXPECT_EQ(h.Stderr(), c.wantStderr);
    EXPECT_EQ(platform::Getenv("QRN_T_REFUSED"), "v");
    (void)platform::Unsetenv("QRN_T_REFUSED");
  }
}

TEST(SessionTest, FailedReplyWritesAreReportedAndServingGoesOn) {
  FakeFactory factory;
  ServerHarness::Settings s = ServerHarness::With(factory);
  // Every write fails, so no reply ever shows up in Lines() and WaitReply would time out. Finish
  // is what the test waits on instead.
  s.failWritesFrom = 0;
  ServerHarness h(std::move(s));
  h.Start();
  h.Write(R"({"type":"control_request","request_id":"w1","request":{"subtype":"interrupt"}})");
  h.Write(R"({"type":"control_request","request_id":"w2","request":{"subtype":"interrupt"}})");
  h.CloseInput();
  auto r = h.Finish();
  EXPECT_TRUE(r.has_value()) << "a failed reply does not end the run";
  // The second report is the proof that serving went on after the first failed reply.
  EXPECT_EQ(h.Stderr(),
            "qrn control request failed: write stdout: broken pipe\n"
            "qrn control request failed: write stdout: broken pipe\n");
}

// With text input the prompt and the written line both reach the session, making 2 inputs. With
// stream-json the prompt is not sent and the line alone makes 1.
TEST(SessionTest, CommandLinePromptIsTheFirstUserMessageUnlessInputIsStreamJSON) {
  for (const std::string format : {"text", "stream-json"}) {
    SCOPED_TRACE(format);
    FakeFactory factory;
    RuntimeCLI cli;
    cli.InputFormat = format;
    cli.Prompt = "do the thing";
    ServerHarness h(ServerHarness::With(factory, cli));
    h.Start();
    h.Write(R"({"type":"user","session_id":"later"})");
    const size_t want = format == "text" ? 2 : 1;
    ASSERT_TRUE(factory.WaitForSession());
    ASSERT_TRUE(factory.session()->WaitForCalls("input", want));
    // Gives the server the chance to handle all it has read, so the exact count below would catch
    // a surplus input.
    h.Barrier();
    EXPECT_EQ(factory.session()->InputsReceived(), want);
    h.CloseInput();
    ASSERT_TRUE(h.Finish().has_value());
  }
}

// Failed session output ends the run with the write error, unlike a failed control reply. The
// session must still be drained, or it would block on a full queue and could not be closed.
TEST(SessionTest, ForwarderKeepsDrainingAfterOutputFails) {
  FakeFactory factory;
  ServerHarness::Settings s = ServerHarness::With(factory);
  s.failWritesFrom = 0;
  ServerHarness h(std::move(s));
  h.Start();
  h.Write(R"({"type":"user"})");
  ASSERT_TRUE(factory.WaitForSession());
  // Far more than the session's queue holds: every Emit returns only because
  // the forwarder keeps receiving after the first failed write.
  std::thread emitter([&] {
    for (int i = 0; i < 300; ++i) factory.session()->Emit(Object{{"type", Value("assistant")}});
  });
  // The input is never closed here, so the failed write is what makes run() return.
  auto r = h.Finish();
  // Joined after Finish, while the factory is still alive. An Emit that stayed blocked would hang
  // the test at this point.
  emitter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write stdout: broken pipe");
  EXPECT_EQ(factory.session()->CountCalls("Close"), 1u);
}

TEST(SessionTest, EndOfInputWaitsForAnEndSessionShutdown) {
  // The delay leaves a window in which the input ends while the session is still closing.
  FakeFactory factory(FakeBehaviour{.closeDelay = 150ms});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"user","session_id":"s"})");
  ASSERT_TRUE(factory.WaitForSession());
  ASSERT_TRUE(factory.session()->WaitForCalls("input", 1));
  h.Write(R"({"type":"control_request","request_id":"end","request":{"subtype":"end_session"}})");
  // The reply to end_session comes without waiting for the session to close, so the input can be
  // closed during the delay.
  ASSERT_TRUE(h.WaitReply("end"));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  // Everything the closing session said is out before run() returns.
  const auto lines = h.Objects();
  // At least the reply to end_session, the session's closing message and the synthetic result for
  // the user line that was never answered.
  ASSERT_GE(lines.size(), 3u);
  // The order matters: the session's last message goes out first, and the synthetic result follows
  // when its stream has ended.
  EXPECT_EQ(StringValue(lines[lines.size() - 2].Get("subtype")), "closed");
  EXPECT_EQ(StringValue(lines.back().Get("subtype")), "error_during_execution");
}

// Once shutdown is complete, the error that ends the run depends on what the line meets: no
// session and no new one allowed, the closed input of an existing session, or the closed control
// queue.
TEST(SessionTest, LinesAfterShutdownBeganEndTheRun) {
  struct Case {
    std::string name;
    bool makeSession;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"user without session", false, R"({"type":"user"})", "runtime server is closing"},
      {"user with session", true, R"({"type":"user"})", "runtime input stream is closed"},
      {"control request", false, R"({"type":"control_request","request_id":"x","request":{"subtype":"q"}})",
       "runtime control queue is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    if (c.makeSession) {
      // A system line makes the session without opening a turn, so the shutdown has no pending
      // turn to answer.
      h.Write(R"({"type":"system"})");
      ASSERT_TRUE(factory.WaitForSession());
    }
    h.Write(R"({"type":"control_request","request_id":"end","request":{"subtype":"end_session"}})");
    ASSERT_TRUE(h.WaitReply("end"));
    // Waits for the shutdown to be complete. A line written while it was still going on could meet
    // a queue that is not closed yet.
    ASSERT_TRUE(h.WaitShutdown());
    // A long request is refused with a reply and does not end the run.
    h.Write(R"({"type":"control_request","request_id":"d","request":{"subtype":"run_auto_dream"}})");
    auto reply = h.WaitReply("d");
    ASSERT_TRUE(reply);
    EXPECT_EQ(StringValue(reply->Get("response").Get("error")), "runtime server is closing");
    h.Write(c.line);
    // The input stays open, so the refused line itself must end the run.
    auto r = h.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(SessionTest, UserLinesWaitInTheQueueWhileAControlRequestMakesTheSession) {
  FakeFactory factory(FakeBehaviour{.replyToUser = true});
  // Creation blocks until ReleaseCreation, which keeps the server in the state under test for as
  // long as needed.
  factory.HoldCreation();
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"control_request","request_id":"dream","request":{"subtype":"run_auto_dream"}})");
  // Without this the user line might arrive before the control request had begun to create a
  // session, and would then start the creation itself.
  ASSERT_TRUE(factory.WaitForCreation());
  // Handed over at once, not refused and not waiting for the session.
  h.Write(R"({"type":"user","session_id":"u"})");
  // Answered while creation is still held, which shows that reading the input does not wait for
  // the session.
  h.Barrier();
  factory.ReleaseCreation();
  auto reply = h.WaitReply("dream");
  ASSERT_TRUE(reply);
  // The values come from the fake session. A missing list of paths is written as null rather than
  // as an empty list or left out.
  EXPECT_EQ(jsonvalue::Stringify(reply->Get("response").Get("response")),
            R"({"next_check_at_ms":1700000000000,"reason":"fake","sessions_reviewed":2,"status":"skipped",)"
            R"("summary":"","written_paths":null})");
  // The session outlives the request that made it.
  auto result = h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "result"; });
  ASSERT_TRUE(result);
  EXPECT_EQ(StringValue(result->Get("session_id")), "u");
  // Sent after the control request is over: the same session has to answer this line too.
  h.Write(R"({"type":"user","session_id":"v"})");
  ASSERT_TRUE(h.WaitFor([](const Object& o) { return StringValue(o.Get("session_id")) == "v"; }));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  // The control request and both user lines shared a single session.
  EXPECT_EQ(factory.created().size(), 1u);
  // One reply from the fake for each user line. A turn still counted as pending would have added a
  // synthetic third.
  EXPECT_EQ(h.OfType("result").size(), 2u);
}

}  // namespace
}  // namespace quarn::qrn::testing
