// The "initialize" handshake: capability negotiation, the merge of its keys
// into the stored options, host hook matchers, the reply, and its once-only
// rule.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/core.h>

#include "cmd/qrn/initialize.h"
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


// Tests the functions behind the handshake directly on JSON values, then whole handshakes against
// a running server. In the whole exchanges initializeLine builds the request, and FakeFactory
// records the options each session was created with, so a test can compare those with the options
// the server stores. Server state is read after the reply has arrived, because the reply shows
// that the request was handled. The two joinedInit overloads turn lists and sets into one
// comma-separated string, so that an expectation can be written as plain text.
std::string joinedInit(const std::vector<std::string>& items) {
  std::string out;
  // The comma depends on out being non-empty, not on the position, so a leading empty item
  // vanishes: "" and "a" give "a", while "a" and "" give "a,".
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// A std::set iterates in sorted order, so expected strings must be sorted too, whatever order the
// request used.
std::string joinedInit(const std::set<std::string>& items) {
  return joinedInit(std::vector<std::string>(items.begin(), items.end()));
}

// The keys are pasted unquoted after the subtype, so they must be empty or begin with a comma, as
// in ,"skills":[].
std::string initializeLine(std::string_view id, std::string_view keys) {
  return fmt::format(R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"initialize"{}}}}})", id,
                     keys);
}

TEST(InitializeTest, NegotiatesOnlyKnownNamesExactly) {
  struct Case {
    std::string value;  // JSON
    std::string want;   // sorted, comma-joined
  };
  // A list or a comma-separated text is accepted. Names are trimmed and duplicates collapse, but
  // case must match exactly. Unknown names, numbers and null items are dropped without an error,
  // and an object gives nothing even when its key is a known name.
  const std::vector<Case> cases = {
      {R"(["hook_response_ack_v1","subagent_control_v1","future_v9"])", "hook_response_ack_v1,subagent_control_v1"},
      {R"("subagent_control_v1, auto_review_v1")", "auto_review_v1,subagent_control_v1"},
      {R"([" message_execution_policy_v1 ","message_execution_policy_v1"])", "message_execution_policy_v1"},
      {R"(["Subagent_Control_V1", 7, null])", ""},
      {R"(null)", ""},
      {R"({"subagent_control_v1":true})", ""},
  };
  for (const Case& c : cases) {
    // Obj returns an object, so the value is wrapped under "v" and taken out again; that lets a
    // case be a list, a text or null.
    const Object holder = Obj(R"({"v":)" + c.value + "}");
    EXPECT_EQ(joinedInit(negotiatedProtocolCapabilities(holder.Get("v"))), c.want) << c.value;
  }
}

TEST(InitializeTest, TimeoutsBecomeNanosecondsWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double seconds;
    int64_t want;
  };
  // Fractions of a nanosecond are cut off: 0.0000000019 s is 1.9 ns and gives 1. At 9.3e9 s the
  // product is 9.3e18, above the int64_t limit of about 9.22e18, so it is capped at kMax;
  // converting such a double directly would be undefined behaviour. Infinity gives 0, not the cap,
  // as do NaN and anything not above zero.
  const std::vector<Case> cases = {
      {2.5, 2'500'000'000},
      {0.0000000019, 1},
      {0, 0},
      {-3, 0},
      {-0.0, 0},
      {1e30, kMax},
      {9.3e9, kMax},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(timeoutSecondsToNanos(c.seconds), c.want) << c.seconds;
}

TEST(InitializeTest, HookMatchersNeedCallbackIdsAndReadTimeoutsLeniently) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  const Object hooks = Obj(R"({
    "PreToolUse": [
      {"matcher": " Bash ", "hookCallbackIds": ["cb1", " cb2 "], "timeout": "2.5"},
      {"matcher": "Write"},
      {"matcher": "Edit", "hookCallbackIds": "cb3", "timeout": 1e30},
      {"hookCallbackIds": ["cb4"], "timeout": "NaN"},
      {"hookCallbackIds": ["cb5"], "timeout": -1},
      {},
      "not an object"
    ],
    "PostToolUse": [{"matcher": "x", "hookCallbackIds": []}],
    "Stop": "not a list",
    "CustomEvent": [{"hookCallbackIds": ["cb6"]}]
  })");
  const client::HookMatchers got = decodeHookMatchers(hooks, h.server());
  std::vector<std::string> events;
  for (const auto& [event, matchers] : got) events.push_back(event);
  // An event appears only if at least one of its matchers was kept: PostToolUse has an empty id
  // list and Stop is not a list. CustomEvent shows that event names are not checked against a
  // fixed set.
  EXPECT_EQ(joinedInit(events), "CustomEvent,PreToolUse");

  struct Want {
    std::string pattern;
    size_t hooks;
    int64_t timeoutNanos;
  };
  // Four of the seven PreToolUse entries survive, in their order. "Write", the empty object and
  // the plain text have no callback ids. The id of "Edit" is a single text instead of a list, and
  // counts as one hook. Timeouts may be text: "2.5" is read as 2.5 s, 1e30 is capped, and "NaN"
  // and -1 become 0.
  const std::vector<Want> want = {
      {"Bash", 2, 2'500'000'000}, {"Edit", 1, std::numeric_limits<int64_t>::max()}, {"", 1, 0}, {"", 1, 0}};
  const auto& pre = got.at("PreToolUse");
  // Stops the test on a wrong size, since the loop below indexes pre by the positions in want.
  ASSERT_EQ(pre.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pre[i].Pattern, want[i].pattern);
    EXPECT_EQ(pre[i].Hooks.size(), want[i].hooks);
    EXPECT_EQ(pre[i].Timeout.Nanoseconds(), want[i].timeoutNanos);
  }
  EXPECT_EQ(got.at("CustomEvent")[0].Timeout.Nanoseconds(), 0);

  // Each callback asks the host with its own id.
  platform::Result<hook::Output> out;
  // The callback blocks until the host answers, and this thread plays the host, so the call needs
  // a thread of its own. Hooks[1] belongs to the second id, written as " cb2 " and expected
  // trimmed.
  std::thread call([&] { out = pre[0].Hooks[1](Context::Background(), hook::Input{}, "tu-1"); });
  auto sent = h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "control_request"; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(StringValue(sent->Get("request").Get("subtype")), "hook_callback");
  EXPECT_EQ(StringValue(sent->Get("request").Get("callback_id")), "cb2");
  EXPECT_EQ(StringValue(sent->Get("request").Get("tool_use_id")), "tu-1");
  h.Write(fmt::format(R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}",)"
                      R"("response":{{"decision":"block"}}}}}})",
                      StringValue(sent->Get("request_id"))));
  // The other thread writes out, so it may be read only after the join.
  call.join();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->Decision, "block");
}

TEST(InitializeTest, MergesItsKeysIntoACopyOfTheOptions) {
  struct Case {
    std::string name;
    std::string request;
    // May be null, in which case the options start from their defaults.
    std::function<void(client::Options&)> cli;  // the options before
    std::function<void(const client::Options&)> check;
  };
  const std::vector<Case> cases = {
      {"null system prompt clears the command line's", R"({"systemPrompt":null})",
       [](client::Options& o) { o.System.Text = "from cli"; },
       [](const client::Options& o) { EXPECT_EQ(o.System.Text, ""); }},
      {"system prompt text", R"({"systemPrompt":"  be brief "})", nullptr,
       [](const client::Options& o) { EXPECT_EQ(o.System.Text, "be brief"); }},
      {"parts win over the single append", R"({"appendSystemPrompt":"whole","appendSystemPromptDynamic":"dyn"})",
       [](client::Options& o) { o.System.Append = "cli"; },
       [](const client::Options& o) {
         // One dynamic part is enough to discard both the "whole" of the same request and the
         // "cli" value from before; the static part, which was not sent, stays empty.
         EXPECT_EQ(o.System.Append, "");
         EXPECT_EQ(o.System.AppendStatic, "");
         EXPECT_EQ(o.System.AppendDynamic, "dyn");
       }},
      {"single append clears the parts", R"({"appendSystemPrompt":"whole"})",
       [](client::Options& o) { o.System.AppendStatic = "s"; },
       [](const client::Options& o) {
         EXPECT_EQ(o.System.Append, "whole");
         // The reverse of the case above: a single append replaces the parts, so the earlier "s"
         // must not linger beside it.
         EXPECT_EQ(o.System.AppendStatic, "");
       }},
      {"flags: text TRUE and a number", R"({"excludeDynamicSections":" TRUE ","agentProgressSummaries":1})",
       nullptr,
       [](const client::Options& o) {
         // Text is trimmed and compared without regard to case, so " TRUE " is true. The number 1
         // is not taken as a flag and leaves the option unset.
         EXPECT_EQ(o.System.ExcludeDynamicSections, std::optional<bool>(true));
         EXPECT_EQ(o.System.AgentProgressSummaries, std::nullopt);
       }},
      {"flags: false and yes", R"({"excludeDynamicSections":false,"agentProgressSummaries":"yes"})", nullptr,
       [](const client::Options& o) {
         EXPECT_EQ(o.System.ExcludeDynamicSections, std::optional<bool>(false));
         // Text other than true sets the flag to false, unlike the number above, which leaves it
         // unset.
         EXPECT_EQ(o.System.AgentProgressSummaries, std::optional<bool>(false));
       }},
      {"empty schema is no schema", R"({"jsonSchema":{}})", nullptr,
       [](const client::Options& o) { EXPECT_FALSE(o.OutputFormat.has_value()); }},
      {"schema", R"({"jsonSchema":{"type":"object"}})", nullptr,
       [](const client::Options& o) {
         ASSERT_TRUE(o.OutputFormat.has_value());
         EXPECT_EQ(jsonvalue::Stringify(Value(o.OutputFormat->Schema)), R"({"type":"object"})");
       }},
      {"empty skills turn every skill off", R"({"skills":[]})", nullptr,
       [](const client::Options& o) {
         // An empty list and null both mean "none". A missing key is different and leaves the mode
         // empty, as a later case checks.
         EXPECT_EQ(o.Skills.Mode, "none");
         EXPECT_TRUE(o.Skills.Names.empty());
       }},
      {"null skills turn every skill off", R"({"skills":null})", nullptr,
       [](const client::Options& o) { EXPECT_EQ(o.Skills.Mode, "none"); }},
      {"skills normalised", R"({"skills":["Review","review ","lint"],"disabledSkills":"a, b,A"})", nullptr,
       [](const client::Options& o) {
         // Names are compared trimmed and without regard to case, and the first spelling is kept:
         // "Review" and "review " become one entry, and "a, b,A" becomes a and b.
         EXPECT_EQ(o.Skills.Mode, "only");
         EXPECT_EQ(joinedInit(o.Skills.Names), "Review,lint");
         EXPECT_EQ(joinedInit(o.Skills.DisabledNames), "a,b");
       }},
      {"no skills key keeps every skill", R"({"model":"ignored","permissionMode":"plan"})",
       [](client::Options& o) { o.Model = "cli"; },
       [](const client::Options& o) {
         EXPECT_EQ(o.Skills.Mode, "");
         // The model and permission mode sent in the request are not merged: the model keeps its
         // earlier value and the permission mode stays empty.
         EXPECT_EQ(o.Model, "cli");
         EXPECT_EQ(o.Runtime.PermissionMode, "");
       }},
      {"agents", R"({"agents":{"rev":{"description":"d","maxTurns":"7"},"bad":"text","empty":{}}})", nullptr,
       [](const client::Options& o) {
         // "bad" is not an object and "empty" has no fields, so both are dropped. The text "7" is
         // read as the number 7.
         ASSERT_EQ(o.Agents.size(), 1u);
         EXPECT_EQ(o.Agents.at("rev").Description, "d");
         EXPECT_EQ(o.Agents.at("rev").MaxTurns, 7);
       }},
      {"hooks that all drop leave no matchers", R"({"hooks":{"Stop":[{"matcher":"x"}]}})", nullptr,
       [](const client::Options& o) { EXPECT_TRUE(o.Hooks.Matchers.empty()); }},
      {"host MCP servers by distinct name", R"({"sdkMcpServers":["one","one"," two "]})", nullptr,
       [](const client::Options& o) {
         std::vector<std::string> names;
         for (const auto& [name, server] : o.MCP.SDKServers) {
           names.push_back(name);
           EXPECT_NE(server, nullptr);
         }
         // The repeated "one" gives a single server and " two " is trimmed; each name must map to
         // a non-null server.
         EXPECT_EQ(joinedInit(names), "one,two");
       }},
      {"permission prompt only for stdio", "{}",
       [](client::Options& o) { o.Runtime.PermissionPromptToolName = "mcp__x__y"; },
       [](const client::Options& o) {
         // The permission handler stays unset when another tool is named, while the three other
         // handlers are installed even for an empty request.
         EXPECT_FALSE(o.Callbacks.PermissionHandler);
         EXPECT_TRUE(o.Callbacks.ElicitationHandler);
         EXPECT_TRUE(o.Callbacks.UserDialogHandler);
         EXPECT_TRUE(o.Callbacks.OAuthTokenHandler);
       }},
      {"permission prompt on stdio", "{}",
       [](client::Options& o) { o.Runtime.PermissionPromptToolName = "stdio"; },
       [](const client::Options& o) { EXPECT_TRUE(o.Callbacks.PermissionHandler); }},
  };
  // One harness serves all the cases, because each builds its own options. It is not started, as
  // only the returned options are examined.
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::Options before;
    if (c.cli) c.cli(before);
    const client::Options after = applyInitializeOptions(before, Obj(c.request), h.server());
    c.check(after);
  }
}

TEST(InitializeTest, EncodesTheSessionDescription) {
  client::InitializationResult r;
  r.SessionID = "s-1";
  r.CWD = "/w";
  r.Model = "m";
  r.PermissionMode = "plan";
  r.Commands = {{"review", "Review code", "[file]", Object{{"raw", Value(1)}}}};
  // The prompt must not reach the host: "secret prompt" is missing from the expected text. An
  // empty model leaves its key out, so only "fast" has one.
  r.Agents = {{"helper", "Helps", "secret prompt", "", {}}, {"fast", "Quick", "", "model-small", {}}};
  // Empty fields fall back on others: with just a name, the value, display name and description
  // all become "only-name". In the second entry the id is trimmed and "vendor" serves as the
  // description. The entirely empty entry is kept, with empty texts.
  r.Models = {{"", "only-name", "", ""}, {" id ", "name", "Display", "vendor"}, {}};
  r.Account = client::AccountInfo{"diredizar", "", "org", ""};
  r.OutputStyle = "default";
  r.AvailableOutputStyles = {"default"};
  r.FastModeState = "off";
  Object got = encodeInitializationResult(r);
  EXPECT_EQ(jsonvalue::IntValue(got.Get("pid")), static_cast<int64_t>(::getpid()));
  // The process id changes from run to run, so it is checked separately and removed before the
  // text is compared.
  got.Erase("pid");
  EXPECT_EQ(jsonvalue::Stringify(Value(got)),
            R"({"account":{"apiProvider":"diredizar","organization":"org"},)"
            R"("agents":[{"description":"Helps","name":"helper"},{"description":"Quick","model":"model-small","name":"fast"}],)"
            R"("available_output_styles":["default"],)"
            R"("commands":[{"argumentHint":"[file]","description":"Review code","name":"review"}],)"
            R"("current_permission_mode":"plan","cwd":"/w","fast_mode_state":"off","model":"m",)"
            R"("models":[{"description":"only-name","displayName":"only-name","value":"only-name"},)"
            R"({"description":"vendor","displayName":"Display","value":"id"},)"
            R"({"description":"","displayName":"","value":""}],)"
            R"("output_style":"default","session_id":"s-1"})");

  Object bare = encodeInitializationResult(client::InitializationResult{});
  bare.Erase("pid");
  // Empty optional parts are left out altogether, while cwd, model and session_id stay as empty
  // texts.
  EXPECT_EQ(jsonvalue::Stringify(Value(bare)), R"({"cwd":"","model":"","session_id":""})");
}

TEST(InitializeTest, HandshakeIsAcceptedOnceAndShapesTheSession) {
  FakeBehaviour b;
  b.initialization.Model = "fake-model";
  FakeFactory factory(b);
  RuntimeCLI cli = ServerHarness::streamJSON();
  // Gives the stored options a prompt of their own, so the check below shows that the host's
  // prompt replaced it before the session was made.
  cli.Options.System.Text = "cli prompt";
  ServerHarness h(ServerHarness::With(factory, cli));
  h.Start();

  h.Write(initializeLine("i1", R"(,"protocol_capabilities":["auto_review_v1","hook_response_ack_v1","bogus",)"
                               R"("subagent_control_v1"],"systemPrompt":"host prompt","skills":[])"));
  auto first = h.WaitReply("i1");
  ASSERT_TRUE(first.has_value());
  const Object body = jsonvalue::FirstMapValue(first->Get("response").Get("response"));
  // The reply has an order of its own, neither the request's nor alphabetical, and "bogus" is left
  // out.
  EXPECT_EQ(jsonvalue::Stringify(body.Get("protocol_capabilities")),
            R"(["subagent_control_v1","hook_response_ack_v1","auto_review_v1"])");
  EXPECT_EQ(StringValue(body.Get("model")), "fake-model");
  // No user line has been sent, so the handshake itself created the session.
  ASSERT_EQ(factory.created().size(), 1u);
  EXPECT_EQ(factory.created()[0].System.Text, "host prompt");
  EXPECT_EQ(factory.created()[0].Skills.Mode, "none");

  // Sends a different capability and prompt, so that anything taken from the refused request would
  // show in the checks below.
  h.Write(initializeLine("i2", R"(,"protocol_capabilities":["message_execution_policy_v1"],"systemPrompt":"x")"));
  auto second = h.WaitReply("i2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(StringValue(second->Get("response").Get("subtype")), "error");
  EXPECT_EQ(StringValue(second->Get("response").Get("error")), "Already initialized");
  EXPECT_TRUE(h.server().supportsProtocolCapability("subagent_control_v1"));
  EXPECT_FALSE(h.server().supportsProtocolCapability("message_execution_policy_v1"));
  EXPECT_EQ(h.server().options().System.Text, "host prompt");
  EXPECT_EQ(factory.created().size(), 1u);
}

TEST(InitializeTest, WithoutKnownCapabilitiesTheReplyNamesNone) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(initializeLine("i", R"(,"protocol_capabilities":"bogus")"));
  auto reply = h.WaitReply("i");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(StringValue(reply->Get("response").Get("subtype")), "success");
  // The key is missing altogether, not present with an empty list.
  EXPECT_FALSE(reply->Get("response").Get("response").Has("protocol_capabilities"));
}

TEST(InitializeTest, AfterTheSessionExistsTheOptionsAreStoredButTheSessionStays) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(R"({"type":"user","session_id":"s","message":{"role":"user","content":"hi"}})");
  // The session must exist before the handshake is sent, or the handshake would create it and the
  // late prompt would reach it.
  ASSERT_TRUE(factory.WaitForSession());
  h.Write(initializeLine("i", R"(,"systemPrompt":"late","protocol_capabilities":["hook_response_ack_v1"])"));
  auto reply = h.WaitReply("i");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(StringValue(reply->Get("response").Get("subtype")), "success");
  EXPECT_EQ(factory.created().size(), 1u);
  // The session was made with the earlier options, and the handshake neither changes nor replaces
  // it; the new prompt lives only in the server's stored options.
  EXPECT_EQ(factory.created()[0].System.Text, "");
  EXPECT_EQ(h.server().options().System.Text, "late");
  EXPECT_TRUE(h.server().supportsProtocolCapability("hook_response_ack_v1"));
}

TEST(InitializeTest, FailedSessionCreationStillCountsAsInitialized) {
  FakeFactory factory;
  // Makes session creation fail, so the handshake gets an error reply with this text unchanged.
  factory.FailWith(platform::Error("client: unsupported thinking mode \"x\""));
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  h.Write(initializeLine("i1", R"(,"protocol_capabilities":["subagent_control_v1"])"));
  auto first = h.WaitReply("i1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(StringValue(first->Get("response").Get("error")), "client: unsupported thinking mode \"x\"");
  h.Write(initializeLine("i2", ""));
  auto second = h.WaitReply("i2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(StringValue(second->Get("response").Get("error")), "Already initialized");
  // The capabilities were stored although the first reply was an error. A host therefore cannot
  // renegotiate after a failed start on the same connection.
  EXPECT_TRUE(h.server().supportsProtocolCapability("subagent_control_v1"));
}

}  // namespace
}  // namespace quarn::qrn::testing
