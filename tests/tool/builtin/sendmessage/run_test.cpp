// The SendMessage tool: input checks, the summary, local delivery and the
// host's runner.

#include <gtest/gtest.h>

#include "platform/regex/regex.h"
#include "support/json.h"
#include "tool/builtin/sendmessage/definition.h"
#include "tool/builtin/sendmessage/run.h"

namespace quarn::sendmessage {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

// The fixed ids let the runner test check that they are passed on unchanged. The input has to be
// the text of a JSON object.
tool::Request call(std::string_view input) {
  tool::Request r;
  r.Name = "SendMessage";
  r.ToolUseID = "toolu_s";
  r.AssistantUUID = "asst-1";
  r.Input = Obj(input);
  return r;
}

// Looks at the first content block only and gives an empty string when there is none.
std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Delivers to the ids of |live| that match the recipient exactly, or all of
// them for "*"; records what it was given.
struct Mailboxes {
  // Ids are returned in this order, which the expected delivered list for "*" relies on.
  std::vector<std::string> live;
  // Each entry holds recipient, message, summary and send time, in that order; the tests read them
  // by index 0 to 3.
  std::vector<std::vector<std::string>> calls;
  // The returned function keeps a pointer to this object, so the Mailboxes must stay in place and
  // outlive every Options that holds the function.
  LocalDeliverer deliver() {
    return [this](const Delivery& d) {
      // Recorded before matching, so an attempt that reaches nobody is counted too.
      calls.push_back({d.To, d.Message, d.Summary, d.SentAt});
      std::vector<std::string> out;
      for (const auto& id : live) {
        if (d.To == "*" || d.To == id) out.push_back(id);
      }
      return out;
    };
  }
};

// With no live agents, even well-formed input ends in an error. A null message is a type fault,
// not a missing field, while a string of blanks counts as missing.
TEST(SendMessageTest, InputFaults) {
  Mailboxes boxes;
  Options env{.Deliver = boxes.deliver()};
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"to":"a","message":"m","priority":"high"})", R"(unrecognized input field "priority")"},
           {R"({"message":"m"})", "missing required to"},
           {R"({"to":"a"})", "missing required message"},
           {R"({"to":5,"message":"m"})", "to must be a string"},
           {R"({"to":"a","message":null})", "message must be a string"},
           {R"({"to":"a","message":"m","summary":[]})", "summary must be a string"},
           {R"({"to":"   ","message":"m"})", "missing required to"},
           {R"({"to":"a","message":" \n "})", "missing required message"},
           {R"({"to":"nobody","message":"m"})", "No running agent found for recipient: nobody"},
       }) {
    SCOPED_TRACE(input);
    auto r = sendmessage::Run(platform::Context::Background(), call(input), env);
    // Input faults arrive as a tool result marked IsError, not as a failed call, so the outer
    // result must hold a value.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(text(*r), want);
  }
  // Only the last row gets past the input checks, and it is recorded although it finds no
  // recipient.
  EXPECT_EQ(boxes.calls.size(), 1u) << "only the valid call reached the store";
}

TEST(SendMessageTest, DeliveryAndSummary) {
  Mailboxes boxes{.live = {"agent-1", "agent-2", "agent-3"}};
  Options env{.Deliver = boxes.deliver()};
  const std::string longMessage(100, 'x');
  // The blanks around agent-2 must be trimmed before delivery, since the mailbox compares ids
  // exactly.
  auto one = sendmessage::Run(platform::Context::Background(), call(R"({"to":" agent-2 ","message":")" + longMessage + R"("})"), env);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->IsError);
  EXPECT_EQ(text(*one), "Message queued for agent-2.");
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0][0], "agent-2");
  // No summary was given, so it is derived from the message: the 100 characters are cut to 79 and
  // three dots are added, 82 in all.
  EXPECT_EQ(boxes.calls[0][2], std::string(79, 'x') + "...");
  EXPECT_TRUE(platform::Regex::MustCompile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)").Match(boxes.calls[0][3]))
      << boxes.calls[0][3];
  const jsonvalue::Object& out = one->StructuredOutput;
  EXPECT_EQ(jsonvalue::StringValue(out.Get("status")), "queued");
  EXPECT_EQ(Json(out.Get("delivered")), R"(["agent-2"])");
  EXPECT_EQ(jsonvalue::IntValue(out.Get("recipientCount")), 1);
  EXPECT_EQ(jsonvalue::StringValue(out.Get("to")), "agent-2");
  // The key is absent, not false, when no runner is configured.
  EXPECT_FALSE(out.Has("runnerAccepted"));

  // A given summary is trimmed and used in place of one taken from the message. With several
  // receivers the text gives their number instead of a name.
  auto all = sendmessage::Run(platform::Context::Background(), call(R"({"to":"*","message":"stop","summary":" halt "})"), env);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(text(*all), "Message queued for 3 agents.");
  EXPECT_EQ(boxes.calls.back()[2], "halt");
  EXPECT_EQ(Json(all->StructuredOutput.Get("delivered")), R"(["agent-1","agent-2","agent-3"])");
}

// The steps share one runner that records each request and returns the current value of answer, so
// changing answer between calls sets what the next call gets back.
TEST(SendMessageTest, HostRunner) {
  Mailboxes boxes{.live = {"agent-1"}};
  std::vector<protocol::SendMessageRequest> asked;
  protocol::SendMessageResult answer;
  // The runner holds references to asked and answer, which therefore have to outlive env. The
  // padded working directory is expected to reach the runner as /w.
  Options env{.Deliver = boxes.deliver(),
          .Runner =
              [&](const platform::Context&,
                  const protocol::SendMessageRequest& r) -> platform::Result<protocol::SendMessageResult> {
            asked.push_back(r);
            return answer;
          },
          .WorkingDirectory = " /w "};

  // No local receiver: the runner's answer makes it a success.
  auto remote = sendmessage::Run(platform::Context::Background(), call(R"({"to":"elsewhere","message":"hi"})"), env);
  ASSERT_TRUE(remote.has_value());
  EXPECT_FALSE(remote->IsError);
  // The answer is still empty here, so the standard text is used, with the recipient's name as
  // typed.
  EXPECT_EQ(text(*remote), "Message queued for elsewhere.");
  EXPECT_TRUE(remote->StructuredOutput.Get("runnerAccepted").AsBool());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].AssistantUUID, "asst-1");
  EXPECT_EQ(asked[0].WorkingDirectory, "/w");
  EXPECT_EQ(asked[0].ToolUseID, "toolu_s");

  // The runner's own ids merge after the local ones, each once.
  answer.Delivered = {"agent-1", " remote-9 ", ""};
  answer.Status = " relayed ";
  answer.Message = " Sent on. ";
  // Metadata keys become top-level keys of the structured output, with string values trimmed.
  answer.Metadata = Obj(R"({"runner":" host "})");
  auto merged = sendmessage::Run(platform::Context::Background(), call(R"({"to":"agent-1","message":"hi"})"), env);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(text(*merged), "Sent on.");
  const jsonvalue::Object& out = merged->StructuredOutput;
  // agent-1 comes from both sides and is listed once, " remote-9 " is trimmed and the empty id is
  // dropped, which leaves two recipients.
  EXPECT_EQ(Json(out.Get("delivered")), R"(["agent-1","remote-9"])");
  EXPECT_EQ(jsonvalue::IntValue(out.Get("recipientCount")), 2);
  EXPECT_EQ(jsonvalue::StringValue(out.Get("status")), "relayed");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("runner")), "host");
  // The runner's own list is kept beside the merged one exactly as it was returned, blanks and
  // empty id included.
  EXPECT_EQ(Json(out.Get("runnerDelivered")), R"(["agent-1"," remote-9 ",""])");
  // The runner is told who was already reached locally. The emptiness test avoids indexing an
  // empty list and turns that case into an ordinary mismatch.
  EXPECT_EQ(Json(asked.back().Delivered.empty() ? jsonvalue::Value() : jsonvalue::Value(asked.back().Delivered[0])),
            R"("agent-1")");

  // Clears the status, message and metadata of the previous step, so that only the repeated id is
  // under test.
  answer = {};
  answer.Delivered = {"agent-1"};
  auto same = sendmessage::Run(platform::Context::Background(), call(R"({"to":"agent-1","message":"hi"})"), env);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(jsonvalue::IntValue(same->StructuredOutput.Get("recipientCount")), 1);

  // The copy keeps the local deliverer, so agent-1 is still reached and the error can only come
  // from the runner.
  Options failing = env;
  failing.Runner = [](const platform::Context&,
                      const protocol::SendMessageRequest&) -> platform::Result<protocol::SendMessageResult> {
    return platform::Fail("host: unreachable");
  };
  auto failed = sendmessage::Run(platform::Context::Background(), call(R"({"to":"agent-1","message":"hi"})"), failing);
  // A runner failure is reported inside the tool result and overrides the local delivery; it does
  // not become a failed call.
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(text(*failed), "SendMessage runner failed: host: unreachable");
  EXPECT_EQ(jsonvalue::StringValue(failed->StructuredOutput.Get("status")), "runner_failed");
  EXPECT_EQ(jsonvalue::StringValue(failed->StructuredOutput.Get("error")), "host: unreachable");
}

TEST(SendMessageTest, Definition) {
  tool::Definition d = Definition();
  EXPECT_EQ(d.Name, "SendMessage");
  EXPECT_FALSE(d.ConcurrencySafe);
  EXPECT_FALSE(d.RequiresPermission);
  EXPECT_EQ(jsonvalue::StringValue(d.Annotations.Get("diredizar/searchHint")),
            "send a follow-up message to an existing agent");
  const std::string schema = *InputSchema().RawJSON();
  // Matches raw text, so the order of the keys and the lack of spaces matter as well as the
  // values.
  EXPECT_TRUE(schema.contains(R"("required":["to","message"],"additionalProperties":false)")) << schema;
}

}  // namespace
}  // namespace quarn::sendmessage
