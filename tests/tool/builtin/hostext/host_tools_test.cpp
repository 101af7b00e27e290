// The host-extension tools that forward to a host handler or only check and
// acknowledge their input: PushNotification, RemoteTrigger, ReviewArtifact,
// Snip, Sleep and CtxInspect, each against recording handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "support/json.h"
#include "tool/builtin/hostext/ctxinspect/definition.h"
#include "tool/builtin/mcpresult/definition.h"
#include "tool/builtin/hostext/ctxinspect/run.h"
#include "tool/builtin/hostext/pushnotification/definition.h"
#include "tool/builtin/hostext/pushnotification/run.h"
#include "tool/builtin/hostext/remotetrigger/definition.h"
#include "tool/builtin/hostext/remotetrigger/run.h"
#include "tool/builtin/hostext/reviewartifact/definition.h"
#include "tool/builtin/hostext/reviewartifact/run.h"
#include "tool/builtin/hostext/sleep/definition.h"
#include "tool/builtin/hostext/sleep/run.h"
#include "tool/builtin/hostext/snip/definition.h"
#include "tool/builtin/hostext/snip/run.h"

namespace quarn::hostext {
namespace {

using testing::Json;
using testing::Obj;

// Builds the request that the tests share. The blanks around the assistant id let a test see that
// it is trimmed, and the empty agent name leaves room for the one passed to Run.
tool::Request call(std::string name, std::string_view input) {
  tool::Request r;
  r.Name = std::move(name);
  r.ToolUseID = "toolu_1";
  r.AssistantUUID = " uuid-a ";
  r.AgentName = "";
  r.Input = Obj(input);
  return r;
}

// A failed call and an empty result both read as an empty string, so a text comparison fails
// cleanly instead of reading a block that is not there.
std::string text(const platform::Result<tool::Result>& r) {
  if (!r || r->Content.empty()) return "";
  return r->Content[0].Text;
}

// Pairs a JSON input with the exact message expected for it.
struct RefusalCase {
  const char* input;
  const char* message;
};

// A refusal has a fixed shape: the call itself succeeds, and its result is marked as an error,
// with one text block and no structured output. The runner is a template parameter so that a test
// can pass a lambda that already holds its handler or facts.
template <typename RunFn>
void expectRefusals(std::string_view tool, const RunFn& run, std::initializer_list<RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    platform::Result<tool::Result> r = run(c.input);
    // A failed assertion leaves this helper only, skipping the remaining cases; the test that
    // called it goes on.
    ASSERT_TRUE(r) << tool << " " << c.input;
    EXPECT_TRUE(r->IsError) << tool << " " << c.input;
    ASSERT_EQ(r->Content.size(), 1u) << tool << " " << c.input;
    EXPECT_EQ(r->Content[0].Text, c.message) << tool << " " << c.input;
    EXPECT_TRUE(r->StructuredOutput.empty()) << tool << " " << c.input;
  }
}

TEST(PushNotificationTest, InputIsCheckedBeforeTheHandler) {
  // Counts how often the handler is reached. It must stay 0, which proves that bad input is
  // stopped before anything is sent.
  int calls = 0;
  pushnotification::PushNotificationHandler handler = [&](const platform::Context&,
                                                          const protocol::PushNotificationRequest&)
      -> platform::Result<protocol::PushNotificationResult> {
    ++calls;
    return protocol::PushNotificationResult{.Sent = true};
  };
  auto run = [&](std::string_view input) {
    return pushnotification::Run(platform::Context::Background(), "", "", handler, "/w", call("PushNotification", input));
  };
  // The priority is compared exactly: neither "High" nor " high" passes, as case is not folded and
  // blanks are not trimmed. A null title is a type error, while an absent one is reported as
  // missing.
  expectRefusals("PushNotification", run,
                 {{R"({"title":"t","body":"b","urgent":true})", R"(unrecognized input field "urgent")"},
                  {R"({"body":"b"})", "missing required title"},
                  {R"({"title":null,"body":"b"})", "title must be a string"},
                  {R"({"title":"t"})", "missing required body"},
                  {R"({"title":"t","body":3})", "body must be a string"},
                  {R"({"title":"t","body":"b","priority":"High"})", "priority must be one of normal, high"},
                  {R"({"title":"t","body":"b","priority":" high"})", "priority must be one of normal, high"}});
  EXPECT_EQ(calls, 0);
}

TEST(PushNotificationTest, TheHandlerGetsTheRequestAndItsAnswerIsShaped) {
  // Keeps copies of the requests, so they can be examined after the call has returned.
  std::vector<protocol::PushNotificationRequest> seen;
  protocol::PushNotificationResult answer{.Message = "  ", .Metadata = Obj(R"({"via":"bridge"})"), .Sent = true};
  // The handler reads this variable by reference, so assigning to it changes the answer for the
  // next call without building a new handler.
  platform::Result<protocol::PushNotificationResult> reply = answer;
  pushnotification::PushNotificationHandler handler = [&](const platform::Context&,
                                                          const protocol::PushNotificationRequest& r) {
    seen.push_back(r);
    return reply;
  };
  // An empty title and an empty body are accepted, since only absent ones or ones of the wrong
  // type are refused. The blanks around the directory are there to be trimmed.
  auto r = pushnotification::Run(platform::Context::Background(), "", "", handler, " /work ",
                                 call("PushNotification", R"({"title":"","body":""})"));
  ASSERT_EQ(seen.size(), 1u);
  // The request named no priority, so the handler sees the default.
  EXPECT_EQ(seen[0].Priority, "normal");
  EXPECT_EQ(seen[0].Title, "");
  EXPECT_EQ(seen[0].AssistantUUID, "uuid-a");
  EXPECT_EQ(seen[0].ToolUseID, "toolu_1");
  EXPECT_EQ(seen[0].WorkingDirectory, "/work");
  // The handler's message was blank, so the standard sentence takes its place and the structured
  // output carries no message field.
  EXPECT_EQ(text(r), "Notification sent.");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"sent":true})");
  EXPECT_EQ(Json(r->Metadata), R"({"via":"bridge"})");

  reply = protocol::PushNotificationResult{.Message = " ", .Sent = false};
  r = pushnotification::Run(platform::Context::Background(), "", "", handler, "",
                            call("PushNotification", R"({"title":"t","body":"b","priority":"high"})"));
  EXPECT_EQ(seen.back().Priority, "high");
  // A notification that was not sent is an ordinary outcome, told apart by the sent field and not
  // by the error mark.
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(Json(r->StructuredOutput), R"({"sent":false})");

  reply = std::unexpected(platform::Error("bridge: offline"));
  r = pushnotification::Run(platform::Context::Background(), "", "", handler, "",
                            call("PushNotification", R"({"title":"t","body":"b"})"));
  // Even an error from the handler does not fail the tool call. Its message moves into the
  // structured output, while the model reads the general sentence.
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(text(r), "Failed to send notification.");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"error":"bridge: offline","sent":false})");

  // Without a handler nothing is delivered, and that is no error.
  r = pushnotification::Run(platform::Context::Background(), "", "", nullptr, "",
                            call("PushNotification", R"({"title":"t","body":"b"})"));
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(text(r), "Failed to send notification.");
  EXPECT_EQ(Json(r->StructuredOutput),
            R"({"error":"No Remote Control bridge or notification adapter configured. Notification not delivered.","sent":false})");
}

TEST(RemoteTriggerTest, InputAndActionNeedsAreCheckedInOrder) {
  int calls = 0;
  remotetrigger::RemoteTriggerHandler handler = [&](const platform::Context&, const protocol::RemoteTriggerRequest&)
      -> platform::Result<protocol::RemoteTriggerResult> {
    // No case below may get this far; the count is compared with 0 after the table.
    ++calls;
    return protocol::RemoteTriggerResult{};
  };
  auto run = [&](std::string_view input) {
    return remotetrigger::Run(platform::Context::Background(), "", "", handler, "", call("RemoteTrigger", input));
  };
  // Unknown fields come first, then the type and form of each field, and last what the action
  // needs. Names are case-sensitive. The trigger id allows ASCII word characters and dashes only,
  // so an accented letter is refused. For update the id is asked for before the body, and an empty
  // body object counts as present.
  expectRefusals("RemoteTrigger", run,
                 {{R"({"action":"list","x":1})", R"(unrecognized input field "x")"},
                  {R"({})", "missing required action"},
                  {R"({"action":1})", "action must be a string"},
                  {R"({"action":"List"})", "action must be one of list, get, create, update, run"},
                  {R"({"action":"get","trigger_id":""})", R"(trigger_id must match ^[\w-]+$)"},
                  {R"({"action":"get","trigger_id":"a b"})", R"(trigger_id must match ^[\w-]+$)"},
                  {R"({"action":"get","trigger_id":"tr\u00e9"})", R"(trigger_id must match ^[\w-]+$)"},
                  {R"({"action":"get","trigger_id":7})", "trigger_id must be a string"},
                  {R"({"action":"create","body":null})", "body must be an object"},
                  {R"({"action":"get"})", "get requires trigger_id"},
                  {R"({"action":"run"})", "run requires trigger_id"},
                  {R"({"action":"create"})", "create requires body"},
                  {R"({"action":"update","body":{}})", "update requires trigger_id"},
                  {R"({"action":"update","trigger_id":"t-1"})", "update requires body"}});
  EXPECT_EQ(calls, 0);
  // The list action needs neither an id nor a body, so the input passes and the absent handler is
  // what remains to complain about. Unlike PushNotification, this tool treats it as an error.
  auto r = remotetrigger::Run(platform::Context::Background(), "", "", nullptr, "",
                              call("RemoteTrigger", R"({"action":"list"})"));
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(text(r), "RemoteTrigger handler is not configured");
}

TEST(RemoteTriggerTest, TheBackendsAnswerIsRelayedWithItsStatus) {
  std::vector<protocol::RemoteTriggerRequest> seen;
  // A result with no fields set stands for a plain success; it is shown below as status 200 with
  // an empty JSON object.
  platform::Result<protocol::RemoteTriggerResult> reply = protocol::RemoteTriggerResult{};
  remotetrigger::RemoteTriggerHandler handler = [&](const platform::Context&, const protocol::RemoteTriggerRequest& r) {
    seen.push_back(r);
    return reply;
  };
  auto run = [&](std::string_view input) {
    // The agent name goes in through Run, since the request built by `call` leaves it empty.
    return remotetrigger::Run(platform::Context::Background(), "agent-x", "", handler, "/w",
                              call("RemoteTrigger", input));
  };
  auto r = run(R"({"action":"update","trigger_id":"t_1-a","body":{}})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Action, "update");
  EXPECT_EQ(seen[0].TriggerID, "t_1-a");
  // An empty object is a body in its own right and reaches the handler as such, not as null.
  EXPECT_EQ(Json(seen[0].Body), "{}");
  EXPECT_EQ(seen[0].AgentName, "agent-x");
  EXPECT_EQ(text(r), "HTTP 200\n{}");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"json":"{}","status":200})");

  // Blanks around the audit id and the JSON text are there to be trimmed before they are shown.
  reply = protocol::RemoteTriggerResult{.AuditID = " a1 ", .JSON = R"( {"error":"boom"} )", .Status = 500};
  r = run(R"({"action":"list"})");
  // An action sent without a body passes null on, which the handler can tell from an empty object.
  EXPECT_TRUE(seen.back().Body.IsNull());
  // A 500 from the backend is still an answer, so it is relayed with its status and not marked as
  // a tool error.
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(text(r), "HTTP 500\n{\"error\":\"boom\"}");
  // The json field holds text, not a parsed object, which is why its quotes appear escaped.
  EXPECT_EQ(Json(r->StructuredOutput), R"({"audit_id":"a1","json":"{\"error\":\"boom\"}","status":500})");

  reply = std::unexpected(platform::Error("triggers: unauthorized"));
  r = run(R"({"action":"run","trigger_id":"x"})");
  // Here no answer came back at all, so the call is an error and the handler's message is passed
  // on without a prefix.
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(text(r), "triggers: unauthorized");
}

TEST(ReviewArtifactTest, AnnotationsAreCheckedAndCounted) {
  auto run = [](std::string_view input) { return reviewartifact::Run(call("ReviewArtifact", input)); };
  // Messages name the position of the faulty annotation, counted from 0: with two good entries
  // before it, the bad severity is reported at annotations[2]. A line must be a number of at least
  // 1, so 0 and the string "3" are both refused.
  expectRefusals(
      "ReviewArtifact", run,
      {{R"({"artifact":"a","annotations":[],"notes":1})", R"(unrecognized input field "notes")"},
       {R"({"annotations":[]})", "artifact is required"},
       {R"({"artifact":1,"annotations":[]})", "artifact must be a string"},
       {R"({"artifact":"a"})", "annotations is required"},
       {R"({"artifact":"a","annotations":{}})", "annotations must be an array"},
       {R"({"artifact":"a","annotations":[3]})", "annotations[0] must be an object"},
       {R"({"artifact":"a","annotations":[{"line":1}]})", "annotations[0].message is required"},
       {R"({"artifact":"a","annotations":[{"message":2}]})", "annotations[0].message must be a string"},
       {R"({"artifact":"a","annotations":[{"message":"m","line":0}]})", "annotations[0].line must be at least 1"},
       {R"({"artifact":"a","annotations":[{"message":"m","line":"3"}]})", "annotations[0].line must be a number"},
       {R"({"artifact":"a","annotations":[{"message":"m"},{"message":"m"},{"message":"m","severity":"fatal"}]})",
        "annotations[2].severity must be one of info, warning, error, suggestion"},
       {R"({"artifact":"a","annotations":[{"message":"m","severity":" "}]})",
        "annotations[0].severity must be one of info, warning, error, suggestion"},
       {R"({"artifact":"a","annotations":[],"title":5})", "title must be a string"}});

  // The annotations are read more loosely than the top level: a fractional line, blanks around the
  // severity and the unknown field x are accepted here, while an unknown field beside the artifact
  // is refused.
  auto r = run(R"({"artifact":"code","annotations":[{"message":"m","line":2.5,"severity":" warning ","x":1}],"summary":""})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(text(r), "Review delivered with 1 annotation(s).");
  // The empty summary was given, so it stays in the structured output although the text leaves it
  // out.
  EXPECT_EQ(Json(r->StructuredOutput), R"({"annotationCount":1,"artifact":"code","summary":""})");
  // The title was not given and still appears in the metadata, as an empty string.
  EXPECT_EQ(Json(r->Metadata), R"({"annotationCount":1,"title":""})");
  // The artifact must be present but may be empty, and a review without annotations is accepted.
  r = run(R"({"artifact":"","annotations":[],"title":"T","summary":"looks fine"})");
  EXPECT_EQ(text(r), "Review delivered with 0 annotation(s). Summary: looks fine");
  EXPECT_EQ(Json(r->Metadata), R"({"annotationCount":0,"title":"T"})");
}

TEST(SnipTest, IdsAreCheckedAndTheSummaryChosen) {
  auto run = [](std::string_view input) { return snip::Run(call("Snip", input)); };
  // The array is checked down to its elements: a single number among the ids refuses the whole
  // list.
  expectRefusals("Snip", run,
                 {{R"({"message_ids":[],"why":1})", R"(unrecognized input field "why")"},
                  {R"({})", "missing required message_ids"},
                  {R"({"message_ids":null})", "message_ids must be an array of strings"},
                  {R"({"message_ids":["a",1]})", "message_ids must be an array of strings"},
                  {R"({"message_ids":["a"],"reason":1})", "reason must be a string"}});
  // An empty list is valid input and reports 0 messages.
  auto r = run(R"({"message_ids":[]})");
  EXPECT_EQ(text(r), "Snipped 0 messages. Summary: Snipped 0 messages");
  // A reason of blanks counts as none, so the summary is made from the count.
  r = run(R"({"message_ids":["u1","u2"],"reason":"  "})");
  EXPECT_EQ(text(r), "Snipped 2 messages. Summary: Snipped 2 messages");
  // A real reason is trimmed and becomes the summary. The word "messages" stays plural even for
  // one.
  r = run(R"({"message_ids":["u1"],"reason":" old logs "})");
  EXPECT_EQ(text(r), "Snipped 1 messages. Summary: old logs");
  EXPECT_EQ(Json(r->StructuredOutput), R"({"snipped_count":1,"summary":"old logs"})");
  // Snip must not run beside other calls; it is the one tool in the table of definitions below
  // with that setting.
  EXPECT_FALSE(snip::Definition().ConcurrencySafe);
}

TEST(SleepTest, DurationsAreCheckedCutAndWrittenCompactly) {
  auto run = [](std::string_view input) {
    // The 1 ms is the duration used when the request names none, which keeps the empty request
    // below quick.
    return sleep::Run(platform::Context::Background(), std::chrono::milliseconds(1), call("Sleep", input));
  };
  // A value has to be a whole number: 1.5 is refused both as a number and as a string, and true
  // does not count as 1. A negative value passes the type check and fails on its range, hence the
  // other message.
  expectRefusals("Sleep", run,
                 {{R"({"seconds":1})", R"(unrecognized input field "seconds")"},
                  {R"({"duration_ms":null})", "duration_ms must be an integer"},
                  {R"({"duration_ms":1.5})", "duration_ms must be an integer"},
                  {R"({"duration_ms":"1.5"})", "duration_ms must be an integer"},
                  {R"({"duration_ms":true})", "duration_ms must be an integer"},
                  {R"({"duration_ms":-1})", "duration must be non-negative"}});
  struct Case {
    // A string with blanks around it and the number 30.0 are accepted, because both stand for
    // whole numbers. A duration of 0 is valid and differs from leaving the field out.
    const char* input;
    const char* text;
    const char* structured;
  } cases[] = {
      {"{}", "Slept for 1ms", R"({"duration_ms":1})"},
      {R"({"duration_ms":0})", "Slept for 0s", R"({"duration_ms":0})"},
      {R"({"duration_ms":" 25 "})", "Slept for 25ms", R"({"duration_ms":25})"},
      {R"({"duration_ms":30.0})", "Slept for 30ms", R"({"duration_ms":30})"},
  };
  for (const Case& c : cases) {
    auto r = run(c.input);
    EXPECT_FALSE(r->IsError) << c.input;
    EXPECT_EQ(text(r), c.text) << c.input;
    EXPECT_EQ(Json(r->StructuredOutput), c.structured) << c.input;
  }
  struct Format {
    // Minutes are split off first: 90000 ms is 60000 + 30000, so "1m30s", and 300000 ms keeps its
    // zero seconds as "5m0s". Fractions lose trailing zeros, so 1250 ms reads "1.25s" and 61001 ms
    // "1m1.001s". Values below one second stay in milliseconds, except zero, which is "0s".
    int64_t ms;
    const char* text;
  } formats[] = {{0, "0s"},      {250, "250ms"},   {1000, "1s"},     {1500, "1.5s"},
                 {1250, "1.25s"}, {90000, "1m30s"}, {300000, "5m0s"}, {61001, "1m1.001s"}};
  for (const Format& f : formats) EXPECT_EQ(sleep::FormatDuration(std::chrono::milliseconds(f.ms)), f.text);
}

TEST(SleepTest, ACancelledCallEndsAtOnce) {
  // Declared before the thread, so the thread has been joined by the time these two are destroyed.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before or during the wait, whichever comes first.
  std::jthread canceller([cancel = cancel] { cancel(); });
  // The request asks for 900000 ms, fifteen minutes. The expected text shows that the cancellation
  // ended the call and not the passing of time.
  auto r = sleep::Run(ctx, std::chrono::seconds(1), call("Sleep", R"({"duration_ms":900000})"));
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(text(r), "Sleep interrupted: context canceled");
}

TEST(CtxInspectTest, TheFactsBecomeFiveOrSixLines) {
  // Facts left at their defaults describe an empty session: no tokens, no messages, session memory
  // and collapse off.
  ctxinspect::Facts facts;
  // The blanks are there to show that the model name is trimmed before it is printed.
  facts.Model = " zadivo-mezzo ";
  auto r = ctxinspect::Run(call("CtxInspect", "{}"), facts);
  EXPECT_EQ(text(r),
            "Context: 0 tokens, 0 messages\nOverall context summary\nModel context: zadivo-mezzo\nPrompt caching: "
            "enabled\nSession memory: disabled\nContext collapse: disabled");

  facts.Model = "OpenAI/gpt";
  // One short message is enough to make the token estimate greater than zero.
  facts.Messages = {testing::Parse(R"({"type":"user","message":{"role":"user","content":"hello there, model"}})")};
  facts.ContextCollapseEnabled = true;
  facts.SessionMemoryEnabled = true;
  facts.CommittedSpans = 2;
  // The number of staged spans is left unset and so appears as 0 in the last line.
  facts.CollapsedMessages = 7;
  // The trimmed query takes the place of the general summary line as "Focus: tools".
  r = ctxinspect::Run(call("CtxInspect", R"({"query":"  tools "})"), facts);
  const std::string t = text(r);
  EXPECT_TRUE(t.starts_with("Context: ")) << t;
  // The first line holds the token estimate, whose exact value is not fixed here, so the
  // comparison begins after it.
  EXPECT_EQ(t.substr(t.find('\n') + 1),
            "Focus: tools\nModel context: OpenAI/gpt\nPrompt caching: disabled\nSession memory: enabled\nContext "
            "collapse: enabled\nCollapse spans: 2 committed, 0 staged, 7 messages summarized");
  EXPECT_GT(jsonvalue::Int64Value(r->StructuredOutput.Get("total_tokens")).value_or(0), 0);
  EXPECT_EQ(jsonvalue::Int64Value(r->StructuredOutput.Get("message_count")), 1);
  // The test does not set prompt caching in either set of facts; the tool works it out, and the
  // answer differs between the two runs.
  EXPECT_FALSE(r->StructuredOutput.Get("prompt_caching_enabled").AsBool());

  // Clears the values set above, so the model name is empty and is reported as "unknown".
  facts = {};
  r = ctxinspect::Run(call("CtxInspect", "{}"), facts);
  EXPECT_EQ(r->StructuredOutput.Get("context_window_model").AsString(), "unknown");
  expectRefusals("CtxInspect", [&](std::string_view input) { return ctxinspect::Run(call("CtxInspect", input), facts); },
                 {{R"({"query":3})", "query must be a string"}, {R"({"focus":"x"})", R"(unrecognized input field "focus")"}});
}

TEST(HostToolDefinitionsTest, TheSharedTemplate) {
  // Holds the expected traits of one definition; the null hint and the 0 limit stand for
  // annotations that must be absent.
  struct Row {
    tool::Definition d;
    bool concurrent;
    bool permission;
    bool readOnly;
    const char* hint;  // null: none
    int64_t limit;     // 0: none
  } rows[] = {
      {ctxinspect::Definition(), true, false, true, "context inspect tokens usage messages window collapse", 50000},
      {pushnotification::Definition(), true, false, true, "push notification mobile alert notify user", 1000},
      {remotetrigger::Definition(), true, true, false, "manage scheduled remote agent triggers", 100000},
      {reviewartifact::Definition(), true, false, true, "review code or documents with inline annotations", 100000},
      {sleep::Definition(), true, false, true, nullptr, 0},
      {snip::Definition(), false, false, false, "snip trim history remove old messages compact context", 5000},
  };
  for (const Row& row : rows) {
    const tool::Definition& d = row.d;
    // Adds the tool's name to a failure inside the loop, which would otherwise not say which row
    // it came from.
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(d.Source, "builtin");
    EXPECT_EQ(d.ConcurrencySafe, row.concurrent);
    EXPECT_EQ(d.RequiresPermission, row.permission);
    EXPECT_FALSE(d.Deferred);
    EXPECT_FALSE(d.Hidden);
    EXPECT_EQ(d.Annotations.Get("readOnlyHint").AsBool(), row.readOnly);
    // The hint is present exactly when it is true. A tool that changes something leaves it out
    // instead of setting it to false.
    EXPECT_EQ(d.Annotations.Has("readOnlyHint"), row.readOnly);
    if (row.hint) {
      EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), row.hint);
    } else {
      EXPECT_FALSE(d.Annotations.Has("diredizar/searchHint"));
    }
    // An absent limit reads as 0 and so matches the 0 in the row for Sleep.
    EXPECT_EQ(jsonvalue::Int64Value(d.Annotations.Get("diredizar/maxResultSizeChars")).value_or(0), row.limit);
    // The schema is a function that may be empty, so it is tested before the next line calls it.
    ASSERT_TRUE(d.ModelInputSchema);
    EXPECT_EQ(d.ModelInputSchema().Map().Get("additionalProperties"), jsonvalue::Value(false));
  }
  // This goes with ACancelledCallEndsAtOnce: an interrupt may cancel a sleep that is under way.
  EXPECT_EQ(sleep::Definition().InterruptBehavior, "cancel");
}

TEST(HostToolDefinitionsTest, ReadResultBoundsItsInput) {
  const tool::Definition d = mcpresult::Definition();
  EXPECT_EQ(d.Name, "read_result");
  EXPECT_TRUE(d.IsRead);
  // The complete annotations are compared, so an added or missing one fails the test.
  EXPECT_EQ(Json(d.Annotations),
            R"({"diredizar/alwaysLoad":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})");
  const jsonvalue::Object schema = d.ModelInputSchema().Map();
  EXPECT_EQ(Json(schema.Get("required")), R"(["result_ref"])");
  EXPECT_EQ(schema.Get("additionalProperties"), jsonvalue::Value(false));
  const jsonvalue::Object props = schema.Get("properties").AsObject();
  EXPECT_EQ(props.Get("result_ref").AsObject().Get("description").AsString(),
            "Opaque result reference returned by a large MCP tool result.");
  // With a minimum length of 1, the schema itself rules out an empty reference.
  EXPECT_EQ(jsonvalue::Int64Value(props.Get("result_ref").AsObject().Get("minLength")), 1);
  // The schema bounds a read from both sides: a limit of 0 or of 12001 does not fit.
  EXPECT_EQ(jsonvalue::Int64Value(props.Get("limit").AsObject().Get("minimum")), 1);
  EXPECT_EQ(jsonvalue::Int64Value(props.Get("limit").AsObject().Get("maximum")), 12000);
  EXPECT_EQ(props.Get("limit").AsObject().Get("type").AsString(), "integer");
}

}  // namespace
}  // namespace quarn::hostext
