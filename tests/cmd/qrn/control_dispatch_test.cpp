// The inbound control subtypes: what each one asks of the session, the reply
// it gets, and how the stored options follow (or do not follow) the session.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "cmd/qrn/control_context.h"
#include "server_harness.h"

namespace quarn::qrn::testing {
namespace {

using jsonvalue::Object;
using jsonvalue::StringValue;
using jsonvalue::Value;
using namespace std::chrono_literals;

// Doubled braces are fmt's escape for literal ones. The body is pasted in as raw JSON and the id
// is not escaped, so callers must pass a valid JSON value and an id without quotes.
std::string request(std::string_view id, std::string_view body) {
  return fmt::format(R"({{"type":"control_request","request_id":"{}","request":{}}})", id, body);
}

// A server on the fake session; every request goes through its input pipe.
struct Fixture {
  // The server is already running when the constructor returns, so the behaviour and the options
  // have to be complete before a Fixture is built.
  explicit Fixture(FakeBehaviour behaviour = {}, RuntimeCLI cli = ServerHarness::streamJSON())
      : factory(std::move(behaviour)), h(ServerHarness::With(factory, std::move(cli))) {
    h.Start();
  }
  // Sends one request and gives its reply's "response" object.
  Object Ask(std::string_view body) {
    // The counter gives each request of a fixture its own id, "r1", "r2" and so on, so the wait
    // below cannot pick up the reply to an earlier request.
    const std::string id = "r" + std::to_string(++n);
    EXPECT_TRUE(h.Write(request(id, body)));
    auto line = h.WaitReply(id);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing reply is
    // recorded as a failure here and the caller goes on with an empty object.
    EXPECT_TRUE(line.has_value()) << "no reply to " << body;
    return line ? jsonvalue::FirstMapValue(line->Get("response")) : Object();
  }
  // Reads only the error text and does not check the reply's subtype; the caller's comparison with
  // the wanted message does that work.
  std::string Error(std::string_view body) { return StringValue(Ask(body).Get("error")); }
  // Expects a success reply and returns its inner response as JSON text. "none" marks a reply with
  // no response key, which keeps it apart from one that carries null or an empty object.
  std::string Body(std::string_view body) {
    Object r = Ask(body);
    EXPECT_EQ(StringValue(r.Get("subtype")), "success") << body << ": " << StringValue(r.Get("error"));
    return r.Has("response") ? jsonvalue::Stringify(r.Get("response")) : std::string("none");
  }
  // Returns copies of the recorded calls with this op, in the order they were recorded. The result
  // is empty both when the op was not called and when no session exists yet, so tests that care
  // about the difference look at factory.created().
  std::vector<FakeSession::Call> Calls(std::string_view op) {
    std::vector<FakeSession::Call> out;
    if (auto s = factory.session()) {
      for (const FakeSession::Call& c : s->Calls()) {
        if (c.op == op) out.push_back(c);
      }
    }
    return out;
  }

  // Must stay declared before h: members are built in declaration order, and h's initialiser uses
  // the factory. Destruction runs the other way, so the harness goes first.
  FakeFactory factory;
  ServerHarness h;
  int n = 0;
};

// A request without a usable id cannot be answered, and an empty, null, missing or non-object body
// is dropped even when the id is good. The lines are written directly because Ask would wait for
// replies that do not come.
TEST(ControlDispatchTest, RequestsWithoutIdOrBodyGetNoReply) {
  Fixture f;
  for (const char* line : {
           R"({"type":"control_request","request":{"subtype":"set_model","model":"m"}})",
           R"({"type":"control_request","request_id":"  ","request":{"subtype":"set_model","model":"m"}})",
           R"({"type":"control_request","request_id":"a","request":{}})",
           R"({"type":"control_request","request_id":"b","request":"set_model"})",
           R"({"type":"control_request","request_id":"c","request":null})",
           R"({"type":"control_request","request_id":"d"})",
       }) {
    f.h.Write(line);
  }
  // Gives the server's input a known end point; counting the lines at once could pass merely
  // because nothing had been handled yet.
  f.h.Barrier();
  EXPECT_EQ(f.h.Lines().size(), 1u) << "only the barrier's reply";
  EXPECT_TRUE(f.factory.created().empty());
}

// Surrounding spaces are removed from the subtype but its case matters, and the error quotes the
// trimmed spelling. A body that has other keys but no subtype is answered with an error, unlike
// the empty body in the test above.
TEST(ControlDispatchTest, SubtypesMatchExactlyAfterTrimming) {
  Fixture f;
  EXPECT_EQ(f.Body(R"({"subtype":" set_model ","model":" m1 "})"), R"({"model":"m1"})");
  EXPECT_EQ(f.Error(R"({"subtype":"SET_MODEL","model":"m2"})"), "unsupported control request subtype: SET_MODEL");
  EXPECT_EQ(f.Error(R"({"subtype":"  Interrupt "})"), "unsupported control request subtype: Interrupt");
  EXPECT_EQ(f.Error(R"({"model":"m3"})"), "unsupported control request subtype: ");
  // Only the first request reached the session; the upper-case spelling was turned away before
  // that.
  EXPECT_EQ(f.Calls("SetModel").size(), 1u);

  // The reply carries the trimmed id.
  f.h.Write(R"({"type":"control_request","request_id":" spaced ","request":{"subtype":"cancel_async_message"}})");
  EXPECT_TRUE(f.h.WaitReply("spaced").has_value());
}

// Each row runs twice, once with a session that accepts and once with one that refuses. The first
// run checks the call, the reply and the stored value; the second checks that the session's error
// is passed on and the stored value stays put.
TEST(ControlDispatchTest, OptionChangesReachTheStoredOptionsOnlyWhenTheSessionAccepts) {
  struct Case {
    std::string name;
    std::string body;
    std::string op;  // the fake's call, and the one made to fail
    std::string wantCall;
    std::string wantReply;
    // Picks out the one option the row is about, as text, so that rows on strings, numbers and
    // maps share the same checks.
    std::function<std::string(const client::Options&)> stored;
    std::string wantStored;
  };
  auto model = [](const client::Options& o) { return o.Model; };
  auto mode = [](const client::Options& o) { return o.Runtime.PermissionMode; };
  auto thinking = [](const client::Options& o) { return std::to_string(o.Runtime.MaxThinkingTokens); };
  auto env = [](const client::Options& o) {
    std::string out;
    for (const auto& [k, v] : o.Env) out += k + "=" + v + ";";
    return out;
  };
  // Thinking tokens may come as a string, so " 2048 " becomes 2048, while null and the
  // out-of-range 1e30 become 0. In the environment row A is trimmed, 7 becomes "7", and the empty
  // string and the boolean are skipped, which gives updated 2. The stored map is merged, not
  // replaced, so KEEP survives.
  const std::vector<Case> cases = {
      {"model", R"({"subtype":"set_model","model":" model-large "})", "SetModel", "model-large", R"({"model":"model-large"})", model,
       "model-large"},
      {"empty mode stays empty", R"({"subtype":"set_permission_mode"})", "SetPermissionMode", "",
       R"({"mode":""})", mode, ""},
      {"mode", R"({"subtype":"set_permission_mode","mode":"plan"})", "SetPermissionMode", "plan",
       R"({"mode":"plan"})", mode, "plan"},
      {"thinking digits", R"({"subtype":"set_max_thinking_tokens","max_thinking_tokens":" 2048 "})",
       "SetMaxThinkingTokens", "2048", R"({"max_thinking_tokens":2048})", thinking, "2048"},
      {"thinking null", R"({"subtype":"set_max_thinking_tokens","max_thinking_tokens":null})",
       "SetMaxThinkingTokens", "0", R"({"max_thinking_tokens":0})", thinking, "0"},
      {"thinking huge", R"({"subtype":"set_max_thinking_tokens","max_thinking_tokens":1e30})",
       "SetMaxThinkingTokens", "0", R"({"max_thinking_tokens":0})", thinking, "0"},
      {"environment", R"({"subtype":"update_environment_variables","variables":{"A":" a ","B":"","C":true,"D":7}})",
       "UpdateEnvironment", "A=a;D=7;", R"({"updated":2})", env, "A=a;D=7;KEEP=1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting values differ from those the rows want, so an update that never reached the
    // options would show. The 5 tokens, for example, must turn into 2048 or 0.
    RuntimeCLI cli = ServerHarness::streamJSON();
    cli.Options.Model = "before";
    cli.Options.Runtime.PermissionMode = "default";
    cli.Options.Runtime.MaxThinkingTokens = 5;
    cli.Options.Env = {{"KEEP", "1"}};
    {
      // The Fixture takes its options by value, so the refusing run below starts again from the
      // same cli.
      Fixture f({}, cli);
      EXPECT_EQ(f.Body(c.body), c.wantReply);
      auto calls = f.Calls(c.op);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].arg, c.wantCall);
      EXPECT_EQ(c.stored(f.h.server().options()), c.wantStored);
    }
    {
      FakeBehaviour refusing;
      // The environment update has its own error field, so both are filled in and one block can
      // serve each row.
      refusing.controlErrors.emplace(c.op, platform::Error("client: refused"));
      refusing.updateEnvironmentError = platform::Error("client: refused");
      Fixture f(refusing, cli);
      const std::string before = c.stored(f.h.server().options());
      EXPECT_EQ(f.Error(c.body), "client: refused");
      EXPECT_EQ(c.stored(f.h.server().options()), before);
    }
  }
}

TEST(ControlDispatchTest, RefusedSetModelLeavesTheSettingsSnapshotAlone) {
  FakeBehaviour refusing;
  refusing.controlErrors.emplace("SetModel", platform::Error("client: unknown model"));
  RuntimeCLI cli = ServerHarness::streamJSON();
  cli.Options.Model = "model-medium";
  Fixture f(refusing, cli);
  // Keeps the whole snapshot as text, so the comparison at the end catches a change in any part of
  // it, not just in the model.
  const std::string before = f.Body(R"({"subtype":"get_settings"})");
  // Shows that the snapshot does report the model; without this the equality below could hold for
  // a reply that leaves it out.
  EXPECT_NE(before.find(R"("model":"model-medium")"), std::string::npos) << before;
  EXPECT_EQ(f.Error(R"({"subtype":"set_model","model":"model-large"})"), "client: unknown model");
  EXPECT_EQ(f.Body(R"({"subtype":"get_settings"})"), before);
}

// Merging stops at the top level. The second request replaces the whole "permissions" value, so
// the allow list is gone and only the deny list remains, while "x" from the first request is kept.
TEST(ControlDispatchTest, FlagSettingsAreRememberedKeyByKeyOnlyWhenApplied) {
  FakeBehaviour b;
  Fixture f(b);
  EXPECT_EQ(f.Body(R"({"subtype":"apply_flag_settings","settings":{"permissions":{"allow":["A"]},"x":1}})"), "none");
  EXPECT_EQ(f.Body(R"({"subtype":"apply_flag_settings","settings":{"permissions":{"deny":["B"]}}})"), "none");
  EXPECT_EQ(f.Body(R"({"subtype":"apply_flag_settings"})"), "none");
  auto calls = f.Calls("ApplyFlagSettings");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arg, R"({"permissions":{"allow":["A"]},"x":1})");
  // A request without settings still reaches the session, as null, and takes nothing away from the
  // remembered keys.
  EXPECT_EQ(calls[2].arg, "null");
  const std::string snapshot = f.Body(R"({"subtype":"get_settings"})");
  EXPECT_NE(snapshot.find(R"("sources":[{"settings":{"permissions":{"deny":["B"]},"x":1},"source":"flagSettings"}])"),
            std::string::npos)
      << snapshot;

  FakeBehaviour refusing;
  refusing.controlErrors.emplace("ApplyFlagSettings", platform::Error("client: session is closed"));
  Fixture g(refusing);
  EXPECT_EQ(g.Error(R"({"subtype":"apply_flag_settings","settings":{"x":1}})"), "client: session is closed");
  EXPECT_NE(g.Body(R"({"subtype":"get_settings"})").find(R"("sources":[])"), std::string::npos);
}

TEST(ControlDispatchTest, TaskAndMessageRequestsPassTheirReadArguments) {
  struct Case {
    std::string body;
    std::string op;
    std::string wantCall;
    std::string wantReply;
  };
  // Ids are trimmed and repeats dropped, with the single id added after the list: "u1", " u1 ",
  // "u2" plus "u3" gives u1,u2,u3. A comma-separated string works as a list, and an empty list
  // gives way to the payload. An mtime of 1e300 is out of range and becomes 0. For messages,
  // task_id beats agent_id, and the empty message_text is passed over for the top-level prompt,
  // which beats the payload's message.
  const std::vector<Case> cases = {
      {R"({"subtype":"remove_messages","message_uuids":["u1"," u1 ","u2"],"message_uuid":"u3"})", "RemoveMessages",
       "u1,u2,u3", R"({"message_uuids":["u1","u2","u3"],"removed":3})"},
      {R"({"subtype":"remove_messages","message_uuids":"a, b"})", "RemoveMessages", "a,b",
       R"({"message_uuids":["a","b"],"removed":2})"},
      {R"({"subtype":"remove_messages","message_uuids":[],"payload":{"message_uuids":["p"],"message_uuid":"p"}})",
       "RemoveMessages", "p", R"({"message_uuids":["p"],"removed":1})"},
      {R"({"subtype":"seed_read_state","path":" /a/b ","mtime":"1700000000123"})", "SeedReadState",
       "/a/b|1700000000123", "none"},
      {R"({"subtype":"seed_read_state","path":"/a","mtime":1e300})", "SeedReadState", "/a|0", "none"},
      {R"({"subtype":"stop_task","task_id":" t1 "})", "StopTask", "t1", "none"},
      {R"({"subtype":"send_task_message","agent_id":"ag","payload":{"content":" hi ","summary":"s"}})",
       "SendTaskMessage", "ag|hi|s", R"({"status":"queued","task_id":"ag"})"},
      {R"({"subtype":"send_task_message","task_id":"t","agent_id":"ag","message_text":"","prompt":"p",)"
       R"("payload":{"message":"m"},"summary":" sum "})",
       "SendTaskMessage", "t|p|sum", R"({"status":"queued","task_id":"t"})"},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The rows share one fixture and the recorded calls pile up, so each row checks that exactly
    // one call was added and then looks at the last.
    const size_t before = f.Calls(c.op).size();
    EXPECT_EQ(f.Body(c.body), c.wantReply);
    auto calls = f.Calls(c.op);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().arg, c.wantCall);
  }

  FakeBehaviour refusing;
  refusing.controlErrors.emplace("StopTask", platform::Error("client: task t9 not found"));
  Fixture g(refusing);
  EXPECT_EQ(g.Error(R"({"subtype":"stop_task","task_id":"t9"})"), "client: task t9 not found");
}

// Subagent control is refused both before any initialize and after one that named a different
// capability. It goes through only once subagent_control_v1 itself has been listed.
TEST(ControlDispatchTest, SubagentControlNeedsTheNegotiatedCapability) {
  FakeBehaviour b;
  b.subagentReply = Object{{"outcome", Value("queued")}, {"task_id", Value("x")}};
  const std::string control = R"({"subtype":"subagent_control","tool_use_id":" tu ","operation":"send",)"
                              R"("input":{"task_id":"x"}})";
  {
    Fixture f(b);
    EXPECT_EQ(f.Error(control), "subagent_control_v1 was not negotiated");
    EXPECT_TRUE(f.factory.created().empty()) << "refused before the session is made";
    f.Body(R"({"subtype":"initialize","protocol_capabilities":["auto_review_v1"]})");
    EXPECT_EQ(f.Error(control), "subagent_control_v1 was not negotiated");
  }
  // A new server is needed so that no capabilities carry over from the one above.
  Fixture f(b);
  // The capabilities are given as a bare string here, which is accepted just like the list form.
  f.Body(R"({"subtype":"initialize","protocol_capabilities":"subagent_control_v1"})");
  // The object returned by the session becomes the response as it stands, and the recorded call
  // below shows that the tool use id was trimmed.
  EXPECT_EQ(f.Body(control), R"({"outcome":"queued","task_id":"x"})");
  auto calls = f.Calls("ControlSubagent");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, R"(tu|send|{"task_id":"x"})");
}

// Each of these is answered from the server alone. An interrupt with no session succeeds with no
// response body, and the settings snapshot shows a null effort and an empty model.
TEST(ControlDispatchTest, RequestsThatNeverNeedTheSession) {
  Fixture f;
  EXPECT_EQ(f.Body(R"({"subtype":"cancel_async_message"})"), R"({"cancelled":false})");
  EXPECT_EQ(f.Body(R"({"subtype":"interrupt","reason":"x"})"), "none");
  EXPECT_EQ(f.Body(R"({"subtype":"get_settings"})"), R"({"applied":{"effort":null,"model":""},"effective":{},)"
                                                     R"("sources":[]})");
  // Checked after all three requests, so a session made by any one of them would be caught.
  EXPECT_TRUE(f.factory.created().empty());
}

TEST(ControlDispatchTest, MCPSubtypesAreRoutedWithTheirBodiesAndErrors) {
  Fixture f;
  // Server types are validated before a session is asked for, so an unsupported one costs nothing
  // but the error reply.
  EXPECT_EQ(f.Error(R"({"subtype":"mcp_set_servers","servers":{"x":{"type":"ws"}}})"),
            R"(mcp server "x" has unsupported type "ws")");
  EXPECT_TRUE(f.factory.created().empty()) << "a bad set touches no session";
  // Clearing is reported as done although the only set that named "x" was refused just above.
  EXPECT_EQ(f.Body(R"({"subtype":"mcp_clear_auth","serverName":"x"})"), R"({"cleared":true})");
  EXPECT_EQ(f.Error(R"({"subtype":"MCP_STATUS"})"), "unsupported control request subtype: MCP_STATUS");
}

TEST(ControlDispatchTest, SessionCreationFailureIsTheErrorReplyAndServingGoesOn) {
  Fixture f;
  // Setting the failure after the server has started is early enough, because the session is made
  // by the first request that needs it.
  f.factory.FailWith(platform::Error("client: resolve working directory: no such dir"));
  // Four different subtypes are sent in a row to show that one failure does not stop the server.
  // The last has no task_id, yet the creation error is still what comes back.
  for (const char* body : {R"({"subtype":"set_model","model":"m"})", R"({"subtype":"get_context_usage"})",
                           R"({"subtype":"rewind_files","user_message_id":"u"})", R"({"subtype":"stop_task"})"}) {
    EXPECT_EQ(f.Error(body), "client: resolve working directory: no such dir") << body;
  }
  // The failed set_model must not leave "m" in the stored options.
  EXPECT_EQ(f.h.server().options().Model, "");
}

// ---- Context usage and rewind ----------------------------------------------

TEST(ContextUsageTest, EncodesTheFixedShape) {
  // A default report shows which keys are written regardless of content. The optional sections are
  // left out, and a blank stored model comes out as an empty string.
  client::ContextUsageResponse empty;
  EXPECT_EQ(jsonvalue::Stringify(Value(encodeContextUsageResponse("  ", empty))),
            R"({"categories":[],"gridRows":[],"isAutoCompactEnabled":false,"maxTokens":0,"model":"",)"
            R"("percentage":0,"rawMaxTokens":0,"totalTokens":0})");

  client::ContextUsageResponse r;
  r.Categories = {{"System prompt", 1200, "blue", false}, {"Tools", 0, "", true}};
  r.TotalTokens = 5000;
  r.MaxTokens = 200000;
  r.RawMaxTokens = 210000;
  r.Percentage = 2.5;
  // A blank model in the report counts as missing, so the stored model is used in its place.
  r.Model = " ";
  r.IsAutoCompactEnabled = true;
  r.AutoCompactThreshold = 180000;
  // In these three lists empty strings are left out of the output, while isLoaded and tokens are
  // written even when false or 0. Categories differ: "Tools" keeps its empty color.
  r.MemoryFiles = {{"AGENTS.md", "/p/AGENTS.md", "Project", "", true, "", "", 40}};
  r.MCPTools = {{"tool", "", "", "srv", false, "", "", 0}};
  r.Agents = {{"only-name", "", "", "", false, "", "", 0}};
  // The second row has no squares and must still come out as [], so that the number of rows is
  // preserved.
  r.GridRows = {{{"blue", true, "System prompt", 1200, 0.6, 1}, {"", false, "", 0, 0, 0.25}}, {}};
  // A nonzero middle number alone does not bring the section into the output; the later {0, 0, 9},
  // with tokens set, does.
  r.SlashCommands = {0, 4, 0};
  // Four different numbers make a swapped field visible: 10 is input, 20 output, 30 cache creation
  // and 40 cache read.
  r.APIUsage = client::ContextUsageAPIUsage{10, 20, 30, 40};
  Object got = encodeContextUsageResponse("stored-model", r);
  EXPECT_EQ(StringValue(got.Get("model")), "stored-model");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("categories")),
            R"([{"color":"blue","isDeferred":false,"name":"System prompt","tokens":1200},)"
            R"({"color":"","isDeferred":true,"name":"Tools","tokens":0}])");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("gridRows")),
            R"([[{"categoryName":"System prompt","color":"blue","isFilled":true,"percentage":0.6,)"
            R"("squareFullness":1,"tokens":1200},{"categoryName":"","color":"","isFilled":false,"percentage":0,)"
            R"("squareFullness":0.25,"tokens":0}],[]])");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("memoryFiles")),
            R"([{"isLoaded":true,"name":"AGENTS.md","path":"/p/AGENTS.md","tokens":40,"type":"Project"}])");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("mcpTools")),
            R"([{"isLoaded":false,"name":"tool","serverName":"srv","tokens":0}])");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("agents")), R"([{"isLoaded":false,"name":"only-name","tokens":0}])");
  for (const char* absent : {"deferredBuiltinTools", "systemTools", "systemPromptSections", "slashCommands"}) {
    EXPECT_FALSE(got.Has(absent)) << absent;
  }
  EXPECT_EQ(jsonvalue::Stringify(got.Get("apiUsage")),
            R"({"cache_creation_input_tokens":30,"cache_read_input_tokens":40,"input_tokens":10,)"
            R"("output_tokens":20})");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("autoCompactThreshold")), "180000");
  EXPECT_EQ(jsonvalue::Stringify(got.Get("percentage")), "2.5");

  r.SlashCommands = {0, 0, 9};
  // A model named in the report wins over the stored one and is trimmed.
  r.Model = " report-model ";
  got = encodeContextUsageResponse("stored-model", r);
  EXPECT_EQ(jsonvalue::Stringify(got.Get("slashCommands")), R"({"includedCommands":0,"tokens":9,"totalCommands":0})");
  EXPECT_EQ(StringValue(got.Get("model")), "report-model");
}

TEST(ContextUsageTest, RequestUsesTheStoredModelAndCreatesTheSession) {
  FakeBehaviour b;
  // Only the total is set, so the model in the reply has to come from the stored options.
  b.contextUsage.TotalTokens = 7;
  RuntimeCLI cli = ServerHarness::streamJSON();
  cli.Options.Model = "cli-model";
  Fixture f(b, cli);
  const std::string body = f.Body(R"({"subtype":"get_context_usage"})");
  EXPECT_NE(body.find(R"("model":"cli-model")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("totalTokens":7)"), std::string::npos) << body;
  EXPECT_EQ(f.factory.created().size(), 1u);
}

TEST(RewindFilesTest, EncodesTheResultOverItsRawObject) {
  struct Case {
    std::string name;
    client::RewindFilesResult r;
    std::string want;
  };
  client::RewindFilesResult full;
  full.CanRewind = true;
  full.FilesChanged = {"a.txt", "b.txt"};
  full.Insertions = 3;
  full.Deletions = -1;
  // The raw object is the base and the typed fields are written over it: "stale" becomes true and
  // 99 becomes 3, while "extra" passes through untouched. The negative Deletions is written as it
  // is, whereas the rows with default counts and no files leave those keys out.
  full.Raw = Object{{"canRewind", Value("stale")}, {"extra", Value(1)}, {"insertions", Value(99)}};
  client::RewindFilesResult missing;
  missing.Error = "file history snapshot not found";
  const std::vector<Case> cases = {
      {"nothing changed", {}, R"({"canRewind":false})"},
      {"cannot rewind", missing, R"({"canRewind":false,"error":"file history snapshot not found"})"},
      {"raw keys replaced", full,
       R"({"canRewind":true,"deletions":-1,"extra":1,"filesChanged":["a.txt","b.txt"],"insertions":3})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonvalue::Stringify(Value(encodeRewindFilesResult(c.r))), c.want) << c.name;
  }
  EXPECT_FALSE(full.Raw.Has("filesChanged")) << "the session's raw object is not changed";
}

// The flag accepts true and the strings "1" and " TRUE ", trimmed and in any case, but the number
// 1 does not count and gives a real rewind. A missing message id is passed to the session as an
// empty string.
TEST(RewindFilesTest, RequestReadsTheMessageIdAndTheDryRunFlag) {
  struct Case {
    std::string body;
    std::string wantCall;
  };
  const std::vector<Case> cases = {
      {R"({"subtype":"rewind_files","user_message_id":" u1 ","dry_run":"1"})", "u1|dry"},
      {R"({"subtype":"rewind_files","user_message_id":"u2","dry_run":" TRUE "})", "u2|dry"},
      {R"({"subtype":"rewind_files","user_message_id":"u3"})", "u3|real"},
      {R"({"subtype":"rewind_files","user_message_id":"u4","dry_run":1})", "u4|real"},
      {R"({"subtype":"rewind_files","dry_run":true})", "|dry"},
  };
  FakeBehaviour b;
  // This error is part of the result, so the request itself succeeds and the text appears inside
  // the response. The refusal set up further down fails the call and gives an error reply instead.
  b.rewind.Error = "file history snapshot not found";
  Fixture f(b);
  for (const Case& c : cases) {
    EXPECT_EQ(f.Body(c.body), R"({"canRewind":false,"error":"file history snapshot not found"})");
    auto calls = f.Calls("RewindFiles");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().arg, c.wantCall) << c.body;
  }
  FakeBehaviour failing;
  failing.controlErrors.emplace("RewindFiles", platform::Error("client: session is closed"));
  Fixture g(failing);
  EXPECT_EQ(g.Error(R"({"subtype":"rewind_files","user_message_id":"u"})"), "client: session is closed");
}

}  // namespace
}  // namespace quarn::qrn::testing
