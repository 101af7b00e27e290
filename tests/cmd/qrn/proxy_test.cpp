// The host callbacks against the real outbound-request path: each callback
// writes its control request, the test answers as the host would (a line on
// the server's input), and the answer is decoded into the callback's result.

#include "cmd/qrn/proxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include <fmt/core.h>

#include "server_harness.h"
#include "support/json.h"

namespace quarn::qrn::testing {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Stringify;
using jsonvalue::StringValue;
using jsonvalue::Value;
using platform::Context;
using namespace std::chrono_literals;

// One callback call on a task of its own, and the request it wrote.
template <class T>
struct Exchange {
  // A future from std::async blocks in its destructor until the task ends, so an exchange that is
  // never answered holds up the test when it goes out of scope.
  std::future<T> result;
  Object request;  // the "request" payload
  std::string id;
};

// Starts the callback on its own thread, since it blocks until the host answers, then waits for
// the request it writes. On return the request has been written and the callback is pending, so
// the caller must answer, cancel or fail it before calling get().
template <class F>
auto ask(ServerHarness& h, std::string_view subtype, F call) {
  using T = decltype(call());
  // Taken before the callback starts, so the search skips requests left by earlier exchanges and
  // cannot miss the new one.
  const size_t from = h.Lines().size();
  Exchange<T> e;
  e.result = std::async(std::launch::async, std::move(call));
  auto line = h.WaitFor(
      [&](const Object& o) {
        return StringValue(o.Get("type")) == "control_request" &&
               StringValue(o.Get("request").Get("subtype")) == subtype;
      },
      10s, from);
  EXPECT_TRUE(line.has_value()) << "no " << subtype << " request";
  if (line) {
    e.request = line->Get("request").AsObject();
    e.id = StringValue(line->Get("request_id"));
    // The id is the fixed prefix followed by 32 more characters. Answers must repeat it exactly,
    // as it is how concurrent calls find their own reply.
    EXPECT_TRUE(e.id.starts_with("core-runtime-")) << e.id;
    EXPECT_EQ(e.id.size(), std::string_view("core-runtime-").size() + 32);
  }
  return e;
}

// The host's success answer; |response| is JSON text, or empty for none.
void answer(ServerHarness& h, const std::string& id, std::string_view response) {
  // Leaves the "response" key out altogether, which the tables use to tell a bare success from one
  // carrying an empty object.
  if (response.empty()) {
    h.Write(fmt::format(R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}"}}}})", id));
    return;
  }
  // The text is spliced in unquoted, so it must be valid JSON by itself; "{}" yields an empty
  // response object.
  h.Write(fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}","response":{}}}}})", id,
      response));
}

void answerError(ServerHarness& h, const std::string& id, std::string_view text) {
  // The text goes between quotes without escaping, so callers must pass no quotes or backslashes.
  h.Write(fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"error","request_id":"{}","error":"{}"}}}})", id, text));
}

// Tables write a host error as "!text" and a success body as itself.
void answerCase(ServerHarness& h, const std::string& id, const std::string& scripted) {
  if (scripted.starts_with("!")) {
    answerError(h, id, scripted.substr(1));
  } else {
    answer(h, id, scripted);
  }
}

template <class T>
T get(Exchange<T>& e) {
  // Running out of time only records a failure; the next line then waits for the callback
  // regardless. It also empties the future, so an exchange can be read once.
  EXPECT_EQ(e.result.wait_for(10s), std::future_status::ready);
  return e.result.get();
}


// ---------------------------------------------------------------------------
// Tool permission

TEST(PermissionCallbackTest, PayloadCarriesTheElevenKeys) {
  // Declared before the harness, and therefore destroyed after it. The other tests keep the same
  // order.
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto handler = makePermissionHandler(h.server());

  permission::Request full;
  // This flag and the warning below are set on purpose although neither appears in the expected
  // payload: the host is sent eleven keys, and these two are not among them.
  full.RequiresHuman = true;
  full.DestructiveWarning = "careful";
  full.ToolName = "Bash";
  // The trailing zero in 1.50 shows that numbers are passed on with their original text, not
  // through a double, which would print 1.5.
  full.Input = Obj(R"({"command":"rm -rf build","n":1.50})");
  permission::Update u;
  u.Type = "addRules";
  u.Rules = {{"Bash", "rm:*"}};
  u.Behavior = "allow";
  u.Destination = "session";
  full.PermissionSuggestions = {u};
  full.BlockedPath = "/etc";
  full.DecisionReason = "rule";
  full.Title = "Run";
  full.DisplayName = "Shell";
  full.Description = "runs";
  full.ToolUseID = "toolu_1";
  full.AgentID = "agent-1";

  struct Case {
    permission::Request request;
    std::string want;
  };
  // Expected text has its keys in sorted order. The empty request shows that all eleven keys are
  // sent even when unset: text fields as "", and the input and suggestions as null rather than {}
  // or [].
  const Case cases[] = {
      {full,
       R"({"agent_id":"agent-1","blocked_path":"/etc","decision_reason":"rule","description":"runs",)"
       R"("display_name":"Shell","input":{"command":"rm -rf build","n":1.50},)"
       R"("permission_suggestions":[{"behavior":"allow","destination":"session","rules":[{"ruleContent":"rm:*","toolName":"Bash"}],"type":"addRules"}],)"
       R"("subtype":"can_use_tool","title":"Run","tool_name":"Bash","tool_use_id":"toolu_1"})"},
      {permission::Request{},
       R"({"agent_id":"","blocked_path":"","decision_reason":"","description":"","display_name":"",)"
       R"("input":null,"permission_suggestions":null,"subtype":"can_use_tool","title":"","tool_name":"",)"
       R"("tool_use_id":""})"},
  };
  for (const Case& c : cases) {
    // Capturing by reference is fine here because get() below finishes the task before the loop
    // moves to the next case.
    auto e = ask(h, "can_use_tool", [&] { return handler(Context::Background(), c.request); });
    EXPECT_EQ(Stringify(Value(e.request)), c.want);
    // The content of the answer does not matter for this test, but without one the callback would
    // never return.
    answer(h, e.id, R"({"behavior":"deny"})");
    EXPECT_TRUE(get(e).has_value());
  }
}

// Anything other than a recognised behavior ends in a deny, so a garbled answer can never run a
// tool. Surrounding blanks are trimmed first, but case is significant: " allow " grants, while
// "Allow " becomes "Allow" and is refused.
TEST(PermissionCallbackTest, AnswersDecodeAndOnlyExactAllowGrants) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto handler = makePermissionHandler(h.server());
  permission::Request request;
  request.ToolName = "Bash";
  request.Input = Obj(R"({"command":"ls"})");

  struct Case {
    std::string answer;  // JSON text; empty: a success without a response object
    std::string behavior;
    std::string message;
    std::string input;  // Stringify of UpdatedInput
    bool interrupt = false;
  };
  // Prefix of the message for unknown behaviors; the trimmed value follows in quotes, so a numeric
  // 1 ends up as "1".
  const std::string unsupported = "tool permission request failed: unsupported permission behavior ";
  // A missing or blank behavior is a plain deny without the unsupported text. For an allow, an
  // absent, empty or non-object updatedInput falls back to the input of the request,
  // {"command":"ls"}; a deny keeps an empty object as {}. The interrupt flag accepts the strings
  // "TRUE" and " 1 " but neither the number 1 nor "yes".
  const Case cases[] = {
      {"", "deny", "", "null"},
      {R"({})", "deny", "", "null"},
      {R"({"behavior":"  ","message":"m"})", "deny", "m", "null"},
      {R"({"behavior":"allow","updatedInput":{}})", "allow", "", R"({"command":"ls"})"},
      {R"({"behavior":"allow"})", "allow", "", R"({"command":"ls"})"},
      {R"({"behavior":"allow","updatedInput":"ls"})", "allow", "", R"({"command":"ls"})"},
      {R"({"behavior":" allow ","updatedInput":{"command":"pwd"}})", "allow", "", R"({"command":"pwd"})"},
      {R"({"behavior":"ask","message":" why "})", "ask", "why", "null"},
      {R"({"behavior":"deny","message":" no ","updatedInput":{}})", "deny", "no", "{}"},
      // Misspelt grants deny and keep nothing of the answer but interrupt.
      {R"({"behavior":"Allow ","updatedInput":{"command":"rm"},"message":"ok"})", "deny", unsupported + "\"Allow\"",
       "null"},
      {R"({"behavior":"yes"})", "deny", unsupported + "\"yes\"", "null"},
      {R"({"behavior":"ALLOW","interrupt":true})", "deny", unsupported + "\"ALLOW\"", "null", true},
      {R"({"behavior":"Deny","message":"x"})", "deny", unsupported + "\"Deny\"", "null"},
      {R"({"behavior":1})", "deny", unsupported + "\"1\"", "null"},
      {R"({"behavior":"deny","interrupt":"TRUE"})", "deny", "", "null", true},
      {R"({"behavior":"deny","interrupt":" 1 "})", "deny", "", "null", true},
      {R"({"behavior":"deny","interrupt":1})", "deny", "", "null", false},
      {R"({"behavior":"deny","interrupt":"yes"})", "deny", "", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto e = ask(h, "can_use_tool", [&] { return handler(Context::Background(), request); });
    answer(h, e.id, c.answer);
    auto d = get(e);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Behavior, c.behavior);
    EXPECT_EQ(d->Message, c.message);
    EXPECT_EQ(Stringify(Value(d->UpdatedInput)), c.input);
    EXPECT_EQ(d->Interrupt, c.interrupt);
    if (d->Behavior != "allow") {
      EXPECT_TRUE(d->UpdatedPermissions.empty());
    }
  }
}

TEST(PermissionCallbackTest, UpdatedPermissionsAndTextFields) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto handler = makePermissionHandler(h.server());

  struct Case {
    std::string updates;  // the "updatedPermissions" JSON
    std::vector<std::string> want;  // one "type|behavior|mode|dest|rules|dirs" per update
  };
  // A value that is not an array gives no updates, and entries that are not objects, or are empty,
  // are dropped. Of the four rules in the long case, {} and "x" vanish while the one with only
  // ruleContent survives as ":c". Directories may be one string, split on commas and blanks so
  // that "a, b\tc" gives a, b and c, or an array, where " d " is trimmed, "" is dropped and 1
  // becomes "1".
  const Case cases[] = {
      {R"("addRules")", {}},
      {R"(["x", 1, {}, null])", {}},
      {R"([{"type":"addRules","rules":[{"toolName":"Bash"}]}])", {"addRules||||Bash:|"}},
      {R"([{"type":" addRules ","behavior":" deny ","destination":"localSettings",)"
       R"("rules":[{"toolName":" Read ","ruleContent":" /tmp/** "},{},"x",{"ruleContent":"c"}]},)"
       R"({"type":"setMode","mode":"acceptEdits"},)"
       R"({"type":"addDirectories","directories":"a, b\tc"},{"type":"removeDirectories","directories":[" d ","",1]}])",
       {"addRules|deny||localSettings|Read:/tmp/**,:c|", "setMode||acceptEdits|||", "addDirectories|||||a,b,c",
        "removeDirectories|||||d,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates);
    auto e = ask(h, "can_use_tool", [&] { return handler(Context::Background(), permission::Request{}); });
    // The updates are spliced in as raw JSON, and the padded text fields check that trimming
    // applies to them too.
    answer(h, e.id,
           R"({"behavior":"allow","errorCode":" E1 ","acceptFeedback":" thanks ","updatedPermissions":)" +
               c.updates + "}");
    auto d = get(e);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ErrorCode, "E1");
    EXPECT_EQ(d->AcceptFeedback, "thanks");
    EXPECT_TRUE(d->ContentBlocks.empty());
    std::vector<std::string> got;
    for (const permission::Update& u : d->UpdatedPermissions) {
      std::string rules, dirs;
      for (const auto& r : u.Rules) rules += (rules.empty() ? "" : ",") + r.ToolName + ":" + r.RuleContent;
      for (const auto& dir : u.Directories) dirs += (dirs.empty() ? "" : ",") + dir;
      // Flattens an update into one string so a mismatch prints readably. For example, a lone Bash
      // rule without content gives "addRules||||Bash:|": three empty fields, then the rule, then
      // no directories.
      got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", u.Type, u.Behavior, u.Mode, u.Destination, rules, dirs));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A permission request that fails still returns a value, a deny with the cause in its message,
// instead of an error. The three blocks cover an error from the host, a failed write and a
// cancelled context.
TEST(PermissionCallbackTest, FailedExchangesDenyWithTheErrorText) {
  {
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    auto handler = makePermissionHandler(h.server());
    auto e = ask(h, "can_use_tool", [&] { return handler(Context::Background(), permission::Request{}); });
    answerError(h, e.id, "denied by policy");
    auto d = get(e);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Behavior, "deny");
    EXPECT_EQ(d->Message, "tool permission request failed: denied by policy");
    EXPECT_FALSE(d->Interrupt);
  }
  {
    // The host is gone: the request cannot be written.
    FakeFactory factory;
    ServerHarness::Settings s = ServerHarness::With(factory);
    // Makes writes fail from the very first one, so the request itself never gets out.
    s.failWritesFrom = 0;
    ServerHarness h(std::move(s));
    h.Start();
    // Called directly on the test thread, without ask(), because no request will appear to wait
    // for and the callback has to return on the write failure alone.
    auto d = makePermissionHandler(h.server())(Context::Background(), permission::Request{});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Behavior, "deny");
    EXPECT_EQ(d->Message, "tool permission request failed: write stdout: broken pipe");
  }
  {
    // The caller gives up: the host is told, and the tool is denied.
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    auto handler = makePermissionHandler(h.server());
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // The init capture gives the task its own copy of the context, which is a structured binding
    // here; the request id is still needed after the call ends.
    auto e = ask(h, "can_use_tool", [&, ctx = ctx] { return handler(ctx, permission::Request{}); });
    // ask() has already seen the request, so this cancels a call that is waiting for its answer,
    // not one that has yet to start.
    cancel();
    auto d = get(e);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Behavior, "deny");
    EXPECT_TRUE(d->Message.starts_with("tool permission request failed: ")) << d->Message;
    // The notice must carry the id of the abandoned request, so the host knows which one to drop.
    EXPECT_TRUE(h.WaitFor([&](const Object& o) {
      return StringValue(o.Get("type")) == "control_cancel_request" && StringValue(o.Get("request_id")) == e.id;
    }));
  }
}

// ---------------------------------------------------------------------------
// Hooks

TEST(HookCallbackTest, PayloadSendsTheInputObject) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto callback = makeHookCallback(h.server(), "cb-7");

  hook::Input withData;
  withData.EventName = "PreToolUse";
  withData.Data = Obj(R"({"hook_event_name":"PreToolUse","custom":{"n":1.50}})");
  hook::Input record;
  record.EventName = "PreToolUse";
  record.ToolName = "Bash";
  record.ToolInput = Value(Obj(R"({"command":"ls"})"));
  record.ToolUseID = "toolu_1";

  struct Case {
    hook::Input input;
    std::string toolUseID;
    std::string want;
  };
  // When Data is set it is sent as the input as it stands, including the unknown "custom" key;
  // otherwise the input is built from the filled-in fields. The outer tool_use_id comes from the
  // call argument alone: the second case sends "" there even though the record inside holds
  // "toolu_1".
  const Case cases[] = {
      {withData, "toolu_9",
       R"({"callback_id":"cb-7","input":{"custom":{"n":1.50},"hook_event_name":"PreToolUse"},"subtype":"hook_callback","tool_use_id":"toolu_9"})"},
      {record, "",
       R"({"callback_id":"cb-7","input":{"hook_event_name":"PreToolUse","tool_input":{"command":"ls"},"tool_name":"Bash","tool_use_id":"toolu_1"},"subtype":"hook_callback","tool_use_id":""})"},
  };
  for (const Case& c : cases) {
    auto e = ask(h, "hook_callback", [&] { return callback(Context::Background(), c.input, c.toolUseID); });
    EXPECT_EQ(Stringify(Value(e.request)), c.want);
    answer(h, e.id, "{}");
    EXPECT_TRUE(get(e).has_value());
  }
}

TEST(HookCallbackTest, AnswersDecode) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto callback = makeHookCallback(h.server(), "cb");

  struct Case {
    std::string answer;
    // Compared after the timeout has been cleared, so each row states the timeout separately
    // below.
    std::string want;  // the output's own JSON form
    platform::Duration asyncTimeout{};
  };
  // Flags may be booleans or strings such as "TRUE" and "1", but a numeric "continue":1 is
  // ignored. Timeouts are whole positive milliseconds, given as a number or as text with optional
  // blanks: " 1500 " gives 1500 ms. Zero, negative, fractional, boolean and out-of-range values
  // leave the timeout unset, without failing the hook.
  const Case cases[] = {
      {"", "{}"},
      {R"({"continue":false,"suppressOutput":"TRUE","async":"1","stopReason":" s ","decision":" block ",)"
       R"("systemMessage":" m ","reason":" r ","hookSpecificOutput":{}})",
       R"({"async":true,"continue":false,"decision":"block","reason":"r","stopReason":"s","suppressOutput":true,"systemMessage":"m"})"},
      {R"({"continue":1,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})"},
      {R"({"asyncTimeout":"1500"})", "{}", 1500 * platform::Millisecond},
      {R"({"asyncTimeout":" 1500 "})", "{}", 1500 * platform::Millisecond},
      {R"({"asyncTimeout":1500})", "{}", 1500 * platform::Millisecond},
      {R"({"asyncTimeout":0})", "{}"},
      {R"({"asyncTimeout":-5})", "{}"},
      {R"({"asyncTimeout":"1.5"})", "{}"},
      {R"({"asyncTimeout":1500.5})", "{}"},
      {R"({"asyncTimeout":1e30})", "{}"},
      {R"({"asyncTimeout":"99999999999999999999"})", "{}"},
      {R"({"asyncTimeout":true})", "{}"},
      // Milliseconds beyond the range of a duration saturate.
      {R"({"asyncTimeout":9223372036854775807})", "{}", platform::Duration::Max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto e = ask(h, "hook_callback", [&] { return callback(Context::Background(), hook::Input{}, ""); });
    answer(h, e.id, c.answer);
    auto out = get(e);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->AsyncTimeout, c.asyncTimeout);
    // Stays unset even in the row whose answer has a hookSpecificOutput; that object is kept in
    // raw form and still shows up in the JSON text.
    EXPECT_FALSE(out->SpecificOutput.has_value());
    // Empty because this server has not been given the acknowledgement capability; the next test
    // turns it on and expects the request id.
    EXPECT_EQ(out->AppliedControlRequestID, "");
    hook::Output copy = *out;
    copy.AsyncTimeout = {};
    EXPECT_EQ(Stringify(Value(hook::ToMap(copy))), c.want);
  }
  // An empty specific output stays a present empty object.
  auto e = ask(h, "hook_callback", [&] { return callback(Context::Background(), hook::Input{}, ""); });
  answer(h, e.id, R"({"hookSpecificOutput":{}})");
  auto out = get(e);
  ASSERT_TRUE(out.has_value());
  // Checked on the field itself, since the JSON form leaves an empty specific output out and so
  // could not tell present from absent.
  EXPECT_TRUE(out->RawSpecificOutput.IsPresent());
}

TEST(HookCallbackTest, AckCapabilityCarriesTheRequestIDAndErrorsReturn) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto callback = makeHookCallback(h.server(), "cb");

  // Set before the hook runs; with it, the output names the control request that produced it.
  h.server().setProtocolCapabilities({std::string(kCapabilityHookResponseAck)});
  auto e = ask(h, "hook_callback", [&] { return callback(Context::Background(), hook::Input{}, "t"); });
  answer(h, e.id, R"({"continue":true})");
  auto out = get(e);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->AppliedControlRequestID, e.id);

  // Unlike a permission request, a failed hook comes back as an error, with the host's text
  // unchanged and no prefix added.
  auto failed = ask(h, "hook_callback", [&] { return callback(Context::Background(), hook::Input{}, "t"); });
  answerError(h, failed.id, "hook exploded");
  auto err = get(failed);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "hook exploded");
}

// ---------------------------------------------------------------------------
// Elicitation, dialog, OAuth token

TEST(ElicitationCallbackTest, PayloadAnswersAndFailures) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto handler = makeElicitationHandler(h.server());
  protocol::ElicitationRequest r;
  r.ServerName = "db";
  r.Message = "Pick";
  r.ElicitationID = "el-1";
  r.RequestedSchema = Obj(R"({"type":"object"})");

  auto e = ask(h, "elicitation", [&] { return handler(Context::Background(), r); });
  // Fields left unset, such as mode and url, are still sent as empty strings.
  EXPECT_EQ(Stringify(Value(e.request)),
            R"({"description":"","display_name":"","elicitation_id":"el-1","mcp_server_name":"db","message":"Pick",)"
            R"("mode":"","requested_schema":{"type":"object"},"subtype":"elicitation","title":"","url":""})");
  answer(h, e.id, "{}");
  EXPECT_TRUE(get(e).has_value());

  struct Case {
    std::string answer;  // "!text" answers with an error
    std::string action;
    std::string content;
  };
  // The action is trimmed but otherwise passed through, and a success without a response leaves it
  // empty. Content that is not an object reads as null. A host error does not surface as an error:
  // it becomes the "cancel" action.
  const Case cases[] = {
      {R"({"action":" accept ","content":{"a":1}})", "accept", R"({"a":1})"},
      {R"({"action":"decline","content":"x"})", "decline", "null"},
      {"", "", "null"},
      {"!no host", "cancel", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto x = ask(h, "elicitation", [&] { return handler(Context::Background(), protocol::ElicitationRequest{}); });
    answerCase(h, x.id, c.answer);
    auto got = get(x);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Action, c.action);
    EXPECT_EQ(Stringify(Value(got->Content)), c.content);
  }

  // The host is gone: cancel, no error.
  ServerHarness::Settings s = ServerHarness::With(factory);
  s.failWritesFrom = 0;
  ServerHarness gone(std::move(s));
  gone.Start();
  auto got = makeElicitationHandler(gone.server())(Context::Background(), r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Action, "cancel");
  EXPECT_TRUE(got->Content.IsNull());
}

// Both callbacks hand host errors back to the caller, in contrast to elicitation, which turns them
// into a cancel.
TEST(DialogAndTokenCallbackTest, AnswersAndErrors) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto dialog = makeUserDialogHandler(h.server());
  auto token = makeOAuthTokenHandler(h.server());

  protocol::UserDialogRequest r;
  r.DialogKind = "confirm";
  r.ToolUseID = "toolu_1";
  auto e = ask(h, "request_user_dialog", [&] { return dialog(Context::Background(), r); });
  EXPECT_EQ(Stringify(Value(e.request)),
            R"({"dialog_kind":"confirm","payload":null,"subtype":"request_user_dialog","tool_use_id":"toolu_1"})");
  answer(h, e.id, R"({"choice":" yes ","n":2})");
  auto answered = get(e);
  ASSERT_TRUE(answered.has_value());
  // The dialog answer is relayed as it came: " yes " keeps its blanks, where the other callbacks
  // trim their text fields.
  EXPECT_EQ(Stringify(Value(*answered)), R"({"choice":" yes ","n":2})");

  auto none = ask(h, "request_user_dialog", [&] { return dialog(Context::Background(), r); });
  answer(h, none.id, "");
  auto empty = get(none);
  ASSERT_TRUE(empty.has_value());
  // A success without a response object is a null object, not an error, so callers can tell "no
  // answer" from a failure.
  EXPECT_TRUE(empty->IsNull());

  auto bad = ask(h, "request_user_dialog", [&] { return dialog(Context::Background(), r); });
  answerError(h, bad.id, "closed");
  auto err = get(bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "closed");

  struct Case {
    std::string answer;  // "!text" answers with an error
    std::string token;   // "!text" expects that error
  };
  // Tokens are trimmed, and a number is taken as its text, so 7 gives "7". A missing token yields
  // an empty string with no error, which the caller has to check for itself.
  const Case cases[] = {
      {R"({"accessToken":"  tok-1 "})", "tok-1"},
      {R"({"accessToken":7})", "7"},
      {R"({})", ""},
      {"", ""},
      {"!refresh failed", "!refresh failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto x = ask(h, "oauth_token_refresh", [&] { return token(Context::Background()); });
    EXPECT_EQ(Stringify(Value(x.request)), R"({"subtype":"oauth_token_refresh"})");
    answerCase(h, x.id, c.answer);
    auto got = get(x);
    if (c.token.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.token.substr(1));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.token);
    }
  }
}

// ---------------------------------------------------------------------------
// Host-side MCP servers

TEST(SDKMCPProxyTest, RelaysMessagesAndReadsTheAnswer) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto proxy = newSDKMCPProxy(h.server(), "calc");
  const Object message = Obj(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"n":1.50}})");

  struct Case {
    std::string answer;  // "!text" answers with an error
    std::string want;    // "!text" expects that error
  };
  // The reply is unwrapped only when mcp_response is a non-empty object. If it is empty or not an
  // object, the whole response is returned, including the mcp_response key and any neighbours such
  // as "other".
  const Case cases[] = {
      {R"({"mcp_response":{"jsonrpc":"2.0","id":1,"result":{}}})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"mcp_response":{},"other":1})", R"({"mcp_response":{},"other":1})"},
      {R"({"mcp_response":"x"})", R"({"mcp_response":"x"})"},
      {"", "null"},
      {"!server gone", "!server gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto e = ask(h, "mcp_message", [&] { return proxy->HandleMessage(Context::Background(), message); });
    // The message travels nested and unchanged, its 1.50 included, next to the name given when the
    // proxy was made.
    EXPECT_EQ(Stringify(Value(e.request)),
              R"({"message":{"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"n":1.50}},)"
              R"("server_name":"calc","subtype":"mcp_message"})");
    answerCase(h, e.id, c.answer);
    auto got = get(e);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Stringify(Value(*got)), c.want);
    }
  }
}

// Checks that replies are matched by request id and not by order. All calls are started before the
// first answer is written, and each message carries its own index so that a mixed-up reply shows.
TEST(SDKMCPProxyTest, ManyCallsAtOnceEachGetTheirOwnAnswer) {
  FakeFactory factory;
  ServerHarness h(ServerHarness::With(factory));
  h.Start();
  auto proxy = newSDKMCPProxy(h.server(), "calc");
  constexpr int kCalls = 8;
  std::vector<std::future<platform::Result<Object>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The index is copied because the loop changes it while the tasks run; the rest is captured by
    // reference and outlives them.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return proxy->HandleMessage(Context::Background(), Object{{"id", Value(i)}});
    }));
  }
  // Answer each request with the id of its own message.
  int answered = 0;
  // Index of the first output line not yet examined. It only moves forward, so no request is
  // answered twice, and the wait below ignores the ones already handled.
  size_t from = 0;
  while (answered < kCalls) {
    auto line = h.WaitFor([](const Object& o) { return StringValue(o.Get("type")) == "control_request"; }, 10s,
                          from);
    ASSERT_TRUE(line.has_value());
    // One wait may find several requests, so every line written so far is handled. The count is
    // read again on each pass, which also picks up lines that arrive while answers are being sent.
    for (; from < h.Lines().size(); ++from) {
      Object o = Obj(h.Lines()[from]);
      if (StringValue(o.Get("type")) != "control_request") continue;
      // The reply goes to the envelope's request_id, while the echoed value is the id inside the
      // relayed message; the two are unrelated, which is what makes the check below meaningful.
      answer(h, StringValue(o.Get("request_id")),
             fmt::format(R"({{"mcp_response":{{"echo":{}}}}})",
                         jsonvalue::IntValue(o.Get("request").Get("message").Get("id"))));
      ++answered;
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got.has_value());
    // Holds whatever order the tasks ran in, since call i sent i and must get i back.
    EXPECT_EQ(jsonvalue::IntValue(got->Get("echo")), i);
  }
}

// Converting a double outside the range of int64_t is undefined in C++, so hostInteger has to test
// the range first. Everything it cannot represent exactly becomes 0, which a caller cannot
// distinguish from a real 0.
TEST(HostIntegerTest, NoConversionIsUndefined) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    int64_t want;
  };
  // Numbers held as text must be plain integers: "8e3" gives 0 although it equals 8000, whereas
  // the double 3.0 is accepted as 3. The last two rows mark the edges: -2^63 is exactly INT64_MIN
  // and converts, while 2^63 is one more than INT64_MAX and gives 0.
  const Case cases[] = {
      {Value::Number("8080"), 8080},
      {Value("8080"), 8080},
      {Value(" 8080 "), 8080},
      {Value::Number("-3"), -3},
      {Value::Number("80.5"), 0},
      {Value::Number("8e3"), 0},
      {Value::Number("1e30"), 0},
      {Value::Number("99999999999999999999"), 0},
      {Value("12abc"), 0},
      {Value(""), 0},
      {Value(true), 0},
      {Value(), 0},
      {Value(3.0), 3},
      {Value(2.5), 0},
      {Value(1e30), 0},
      {Value(-inf), 0},
      {Value(inf), 0},
      {Value(std::nan("")), 0},
      {Value(static_cast<unsigned long long>(UINT64_MAX)), 0},
      {Value(static_cast<long long>(INT64_MIN)), INT64_MIN},
      {Value(-0x1p63), INT64_MIN},
      {Value(0x1p63), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(jsonvalue::DefaultText(c.value));
    EXPECT_EQ(hostInteger(c.value), c.want);
  }
}

}  // namespace
}  // namespace quarn::qrn::testing
