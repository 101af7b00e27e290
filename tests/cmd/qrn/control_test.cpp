// Control requests in both directions, the input loop's routing, and the
// mends that keep answers flowing while a queue is full.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "platform/regex/regex.h"
#include "server_harness.h"
#include "support/json.h"

namespace quarn::qrn::testing {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::StringValue;
using jsonvalue::Value;
using platform::Context;
using namespace std::chrono_literals;

// Plays the host against a running server: JSON lines go in through Write, and the server's output
// is read back with Lines, WaitFor and WaitReply. For requests the server makes, OutboundCall
// blocks on a thread of its own while the test picks the id off the output and writes an answer
// carrying it. A check that something was not written comes after Barrier, whose own reply adds
// one known line. The queue tests hold the fake session still while 40 lines pile up, then release
// it before waiting for the run to finish.
std::string request(std::string_view id, std::string_view subtype, std::string_view extra = "") {
  // Doubled braces come out of fmt as single ones. The extra text is pasted as it stands inside
  // the inner object, so it must be empty or begin with a comma.
  return fmt::format(R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"{}"{}}}}})", id, subtype,
                     extra);
}

// Runs sendControlRequestWithID on a thread of its own.
struct OutboundCall {
  // The thread starts in the body, not in an initialiser list, because thread is declared before
  // mu, cv and result, and the lambda uses all three. The lambda also keeps this and a reference
  // to the server, so the object must stay where it is and the server must outlive it.
  OutboundCall(RuntimeServer& server, Context ctx) {
    thread = std::thread([&server, ctx, this] {
      auto r = server.sendControlRequestWithID(ctx, Object{{"subtype", Value("can_use_tool")},
                                                            {"tool_name", Value("Bash")}});
      // The lock is taken after the blocking call has returned, and only to publish the result.
      // Holding it during the call would keep Get from timing out.
      std::lock_guard lock(mu);
      result = std::move(r);
      cv.notify_all();
    });
  }
  // Blocks until the call has returned, since destroying a joinable std::thread ends the process.
  // The tests declare their calls after the harness, so the join happens while the server still
  // exists.
  ~OutboundCall() {
    if (thread.joinable()) thread.join();
  }
  // Waits at most 10 seconds, so a call that hangs becomes a "no result" failure. The predicate is
  // checked before sleeping, so a result published before Get is found at once. Returns a copy
  // under the lock.
  platform::Result<std::pair<Object, std::string>> Get() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return result.has_value(); });
    if (!result) return platform::Fail("no result");
    return *result;
  }
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Empty means the call is still running; once set, it holds either an error or
  // the pair of the host's answer body and the request id.
  std::optional<platform::Result<std::pair<Object, std::string>>> result;
};

// The id of the next request the server sends to the host, written at or
// after line |from|.
std::string waitOutboundID(ServerHarness& h, size_t from = 0) {
  // The id prefix marks requests generated by the server. A test that makes a second call must
  // pass the line count taken before it as from, or the search would find the first call's id
  // again.
  auto line = h.WaitFor(
      [](const Object& o) {
        return StringValue(o.Get("type")) == "control_request" &&
               StringValue(o.Get("request_id")).starts_with("core-runtime-");
      },
      10s, from);
  // On a timeout the id is empty, and an answer built from it matches no waiting call.
  return line ? StringValue(line->Get("request_id")) : std::string();
}

// Looks at the top-level request_id, so it suits requests and cancel lines. A control_response
// keeps its id inside "response" and would not be counted.
size_t countLines(ServerHarness& h, std::string_view type, std::string_view id) {
  size_t n = 0;
  for (const Object& o : h.Objects()) {
    n += StringValue(o.Get("type")) == type && StringValue(o.Get("request_id")) == id;
  }
  return n;
}

TEST(OutboundRequestTest, AnswerCompletesTheCallOnceAndLaterAnswersWriteNothing) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  OutboundCall call(h.server(), Context::Background());
  const std::string id = waitOutboundID(h);
  ASSERT_TRUE(platform::Regex::MustCompile("^core-runtime-[0-9a-f]{32}$").Match(id)) << id;
  // Compares the text itself, so this fixes the key order on the wire as well as the content.
  EXPECT_EQ(h.Lines()[0], R"({"request":{"subtype":"can_use_tool","tool_name":"Bash"},"request_id":")" + id +
                              R"(","type":"control_request"})");

  // The id is written with a space on each side. The call still completes and returns the plain
  // id, so the server must trim the id before looking it up.
  const std::string answer =
      R"({"type":"control_response","response":{"subtype":"success","request_id":" )" + id +
      R"( ","response":{"behavior":"allow"}}})";
  h.Write(answer);
  auto r = call.Get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(jsonvalue::Stringify(Value(r->first)), R"({"behavior":"allow"})");
  EXPECT_EQ(r->second, id);

  // The first answer used up the waiting entry, so repeating it must neither fail the run nor
  // produce output.
  const size_t before = h.Lines().size();
  h.Write(answer);
  h.Barrier();
  EXPECT_EQ(h.Lines().size(), before + 1) << "only the barrier's reply";
}

TEST(OutboundRequestTest, ErrorAnswerFailsTheCallWithTheHostText) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // The host's text is trimmed, " denied " becoming "denied". An empty text is still a failure,
  // with an empty message.
  for (const auto& [error, want] : std::vector<std::pair<std::string, std::string>>{{" denied ", "denied"},
                                                                                    {"", ""}}) {
    const size_t from = h.Lines().size();
    OutboundCall call(h.server(), Context::Background());
    const std::string id = waitOutboundID(h, from);
    h.Write(R"({"type":"control_response","response":{"subtype":"error","request_id":")" + id +
            R"(","error":")" + error + R"("}})");
    auto r = call.Get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    h.Barrier();
  }
}

TEST(OutboundRequestTest, CancellationPaths) {
  struct Case {
    std::string name;
    // What ends the wait, given the call's cancel function.
    std::function<void(ServerHarness&, platform::CancelFunc&, const std::string& id)> end;
    // Cancel lines the server writes to the host: one when the caller gives up, as the host has to
    // be told, and none when the host itself cancelled.
    size_t wantCancelLines;
  };
  const Case cases[] = {
      {"caller gives up", [](ServerHarness&, platform::CancelFunc& cancel, const std::string&) { cancel(); }, 1},
      {"host cancels",
       [](ServerHarness& h, platform::CancelFunc&, const std::string& id) {
         h.Write(R"({"type":"control_cancel_request","request_id":")" + id + R"("})");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    OutboundCall call(h.server(), ctx);
    const std::string id = waitOutboundID(h);
    // Runs after the id has been seen, so the request is already written and waiting when the
    // cancellation arrives.
    c.end(h, cancel, id);
    auto r = call.Get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(platform::Canceled())) << r.error().message();

    // A late answer is dropped without a line.
    h.Write(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id + R"("}})");
    h.Barrier();
    EXPECT_EQ(countLines(h, "control_cancel_request", id), c.wantCancelLines);
    // Both paths must remove the waiting entry, or cancelled calls would pile up for the life of
    // the server.
    EXPECT_EQ(h.server().requests().pendingCount(), 0u);
  }
}

TEST(OutboundRequestTest, TheEndOfInputFailsEveryWaitingCallAndEveryLaterOne) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  OutboundCall first(h.server(), Context::Background());
  OutboundCall second(h.server(), Context::Background());
  // The predicate ignores the line and looks at the server's count. Both calls have to be waiting
  // before the input closes; otherwise one could be refused as a late request, and the path for
  // waiting calls would go untested.
  ASSERT_TRUE(h.WaitFor([&](const Object&) { return h.server().requests().pendingCount() == 2; }));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  for (OutboundCall* call : {&first, &second}) {
    auto r = call->Get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kErrInputStreamClosed);
  }
  // No host is left to answer: a later request fails at once, unwritten.
  const size_t lines = h.Lines().size();
  auto late = h.server().sendControlRequest(Context::Background(), Object{{"subtype", Value("can_use_tool")}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), kErrInputStreamClosed);
  EXPECT_EQ(h.Lines().size(), lines);
}

TEST(QueueFullTest, AnswersGetThroughWhileTheInputQueueIsFull) {
  FakeFactory factory(FakeBehaviour{.ignoreInput = true});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  OutboundCall call(h.server(), Context::Background());
  const std::string id = waitOutboundID(h);
  // More user lines than the session's input queue holds: the loop must not
  // stop reading behind them.
  for (int i = 0; i < 40; ++i) h.Write(R"({"type":"user"})");
  // This answer stands behind 40 user lines that the session is not taking, so it arrives only if
  // the loop keeps reading past them.
  h.Write(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
          R"(","response":{"ok":true}}})");
  auto r = call.Get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(factory.WaitForSession());
  // Reading resumes before the input is closed, and the count of 40 then shows that no user line
  // was lost while the queue was full.
  factory.session()->ResumeInput();
  ASSERT_TRUE(factory.session()->WaitForCalls("input", 40));
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
}

TEST(QueueFullTest, AnswersAndCancellationsGetThroughWhileTheControlQueueIsFull) {
  FakeFactory factory(FakeBehaviour{.blockInterrupt = true});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // Creates the session first, because an interrupt without a session does not make one, and then
  // nothing would block.
  h.Write(R"({"type":"system"})");
  ASSERT_TRUE(factory.WaitForSession());
  OutboundCall answered(h.server(), Context::Background());
  const std::string answeredID = waitOutboundID(h);
  // The worker blocks on the first interrupt; the rest fill its queue.
  for (int i = 0; i < 40; ++i) h.Write(request("int-" + std::to_string(i), "interrupt"));
  // Once the first interrupt has reached the session the worker is known to be stuck, so the
  // answer below cannot have gone through it.
  ASSERT_TRUE(factory.session()->WaitForCalls("Interrupt", 1));
  h.Write(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + answeredID + R"("}})");
  ASSERT_TRUE(answered.Get().has_value());

  const size_t from = h.Lines().size();
  OutboundCall cancelled(h.server(), Context::Background());
  const std::string cancelledID = waitOutboundID(h, from);
  h.Write(R"({"type":"control_cancel_request","request_id":")" + cancelledID + R"("})");
  EXPECT_FALSE(cancelled.Get().has_value());

  // Without this the worker would stay inside the first interrupt, and the 40 replies counted
  // below could not be written.
  factory.session()->ReleaseInterrupts();
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  // Requests still queued at the end of input are all answered.
  size_t replies = 0;
  for (const Object& o : h.OfType("control_response")) {
    replies += StringValue(o.Get("response").Get("request_id")).starts_with("int-");
  }
  EXPECT_EQ(replies, 40u);
}

TEST(ControlRequestTest, RepliesAndSilentDrops) {
  struct Case {
    std::string line;
    std::string want;  // the reply line; empty: none
  };
  // Ids and subtypes are trimmed, but case matters, so "Interrupt" is refused while "interrupt"
  // succeeds. A request with a blank id, no subtype or a non-object body gets no reply, and
  // neither does an answer or a cancellation for an unknown id.
  const Case cases[] = {
      {request(" r1 ", " nope "),
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"unsupported control request subtype: nope"}})"},
      {request("r2", "Interrupt"),
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r2","error":"unsupported control request subtype: Interrupt"}})"},
      {request("r3", "interrupt"), R"({"type":"control_response","response":{"subtype":"success","request_id":"r3"}})"},
      {R"({"type":"control_request","request_id":"  ","request":{"subtype":"interrupt"}})", ""},
      {R"({"type":"control_request","request_id":"r4","request":{}})", ""},
      {R"({"type":"control_request","request_id":"r5","request":"interrupt"})", ""},
      {R"({"type":"control_cancel_request","request_id":"unknown"})", ""},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"unknown"}})", ""},
      {R"({"type":"keep_alive"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    h.Write(c.line);
    h.Barrier();
    auto lines = h.Lines();
    // One line is the barrier's reply alone; two are the reply under test followed by the
    // barrier's. The new harness for each case keeps that reply at index 0.
    ASSERT_EQ(lines.size(), c.want.empty() ? 1u : 2u);
    if (!c.want.empty()) {
      EXPECT_EQ(lines[0], c.want);
    }
    EXPECT_EQ(factory.created().size(), 0u) << "interrupt without a session makes none";
  }
}

TEST(LongControlRequestTest, DuplicateIDsCancellationAndShutdown) {
  FakeFactory factory(FakeBehaviour{.dreamUntilCancelled = true});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(request("d1", "run_auto_dream"));
  ASSERT_TRUE(factory.WaitForSession());
  ASSERT_TRUE(factory.session()->WaitForCalls("TryAutoDream", 1));
  // Reuses the id while the first request is still running. The refusal carries the same id, so
  // the wait below finds it first, as the original has not answered yet.
  h.Write(request("d1", "run_auto_dream"));
  auto dup = h.WaitReply("d1");
  ASSERT_TRUE(dup);
  EXPECT_EQ(StringValue(dup->Get("response").Get("error")), "control request is already running");

  h.Write(request("d2", "run_auto_dream"));
  ASSERT_TRUE(factory.session()->WaitForCalls("TryAutoDream", 2));
  h.Write(R"({"type":"control_cancel_request","request_id":"d1"})");
  // The error text must be part of the match, since the refused duplicate has already left a reply
  // for d1 in the output.
  auto cancelled = h.WaitFor([](const Object& o) {
    return StringValue(o.Get("response").Get("request_id")) == "d1" &&
           StringValue(o.Get("response").Get("error")) == "context canceled";
  });
  EXPECT_TRUE(cancelled);

  // The end of input cancels what still runs and waits for its reply.
  h.CloseInput();
  ASSERT_TRUE(h.Finish().has_value());
  // Finish has returned, so the reply must already be there; the 1ms wait only looks it up.
  auto last = h.WaitReply("d2", 1ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(StringValue(last->Get("response").Get("error")), "context canceled");
}

TEST(LongControlRequestTest, MissingIDEndsTheRun) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  // An interrupt with a blank id is dropped, but this subtype without an id stops the server with
  // an error. The input is left open to show that the run ends by itself.
  h.Write(R"({"type":"control_request","request":{"subtype":"subagent_control"}})");
  auto r = h.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "long-running control request id is missing");
}

TEST(InputLoopTest, LinesThatAreHarmlessAndLinesThatEndTheRun) {
  struct Case {
    std::string input;
    std::string wantError;  // empty: run ends cleanly at the end of input
    size_t wantSessions;
  };
  // Blank and null lines are skipped, as are types that are unknown, not text or in the wrong
  // case. Only the first JSON value on a line counts: what follows keep_alive or system on the
  // same line is ignored, even an array. A first value that is neither an object nor null ends the
  // run.
  const Case cases[] = {
      {"\n   \n\t\r\nnull\n  null  \r\n", "", 0},
      {"{\"type\":\"User\"}\n{\"type\":5}\n{}\n", "", 0},
      {"{\"type\":\" user \"}\r\n", "", 1},
      {"{\"type\":\"keep_alive\"} [1,2]\n", "", 0},
      {"{\"type\":\"system\"}{\"type\":\"bogus\"}", "", 1},
      {"[1]\n", "decode stdin json: jsonvalue: cannot read array as an object", 0},
      {"\"user\"\n", "decode stdin json: jsonvalue: cannot read string as an object", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    std::string_view rest = c.input;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        // A last line without a line feed.
        h.Write(rest.substr(0, rest.size()));
        break;
      }
      // Drops the line feed but keeps a carriage return, so the cases ending in "\r\n" test that
      // it is tolerated.
      h.Write(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    h.CloseInput();
    auto r = h.Finish();
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
    }
    EXPECT_EQ(factory.created().size(), c.wantSessions);
  }
}

TEST(InputLoopTest, ErrorsComeAfterEveryEarlierLineIsHandled) {
  FakeFactory factory(FakeBehaviour{.blockInterrupt = true});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"system"})");
  ASSERT_TRUE(factory.WaitForSession());
  // More than the control queue holds, then a bad line.
  for (int i = 0; i < 40; ++i) h.Write(request("int-" + std::to_string(i), "interrupt"));
  h.Write("not json");
  ASSERT_TRUE(factory.session()->WaitForCalls("Interrupt", 1));
  // The bad line has been sent, but the run must not end while interrupts are still queued ahead
  // of it.
  EXPECT_FALSE(h.Finished());
  factory.session()->ReleaseInterrupts();
  auto r = h.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("decode stdin json: ")) << r.error().message();
  EXPECT_EQ(h.OfType("control_response").size(), 40u);
  EXPECT_EQ(factory.session()->CountCalls("Interrupt"), 40u);
}

TEST(LenientReadersTest, StringSlice) {
  using Strings = std::optional<std::vector<std::string>>;
  // Of these items " a " is trimmed, 3 becomes "3", and the empty text and the object are dropped,
  // which leaves a, 3, b.
  const Value list = Obj(R"({"v":[" a ","",3,{"x":1},"b"]})").Get("v");
  const Value blanks = Obj(R"({"v":["", "  "]})").Get("v");
  const Value typedEmpty = Value::StringListOf({});
  const Value words("one, two\tthree\nfour");
  const Value separators(" , ");
  EXPECT_EQ(stringSlice({&list}), Strings({"a", "3", "b"}));
  // A list with nothing but blanks counts as absent, so the next value is tried; text is split at
  // commas and white space.
  EXPECT_EQ(stringSlice({&blanks, &words}), Strings({"one", "two", "three", "four"}));
  // A typed empty list is a real answer: it gives an empty list and stops the search before words.
  // With no usable value at all the result is nullopt, so callers can tell the two apart.
  EXPECT_EQ(stringSlice({&typedEmpty, &words}), Strings(std::vector<std::string>{}));
  EXPECT_EQ(stringSlice({&separators}), std::nullopt);
  const Value absent;
  EXPECT_EQ(stringSlice({&absent}), std::nullopt);
}

}  // namespace
}  // namespace quarn::qrn::testing
