// Whole turns through the qrn binary answered by an OpenAI Responses server
// on 127.0.0.1 (QUARN_API_PROVIDER=openai, QUARN_OPENAI_PROTOCOL=responses):
// the request the server sees, a tool call whose ids and reasoning come back
// unchanged in the next request, and the broken and failed streams a host
// must see as retries and failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/fake_diredizar.h"
#include "support/fake_openai_responses.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using quarn::testing::FakeDiredizar;
using quarn::testing::FakeOpenAIResponses;
using quarn::testing::ResponsesStream;
using quarn::testing::ResponsesStreamReply;

// The tests queue Responses streams on a fake server, drive qrn over stdin and stdout, and then
// inspect both the results and the recorded requests. responsesHost selects the protocol through
// the environment, and itemsOfType sorts the mixed "input" list by item type so that messages,
// calls, outputs and reasoning can be checked apart. Replies are used in the order they were
// queued, so the request counts show whether a turn was retried. Each test closes stdin before
// Finish and expects exit code 0, even after a failed turn.
std::string rsStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// qrn on the Responses protocol; the Diredizar fake must see nothing.
e2e::HostOptions responsesHost(const FakeOpenAIResponses& openai, std::vector<std::string> extra = {}) {
  e2e::HostOptions o;
  o.withModel = false;
  o.env = {"QUARN_API_PROVIDER=openai", "QUARN_OPENAI_PROTOCOL=responses", "OPENAI_BASE_URL=" + openai.baseURL(),
           std::string("OPENAI_API_KEY=") + quarn::testing::kFakeOpenAIKey, "OPENAI_MODEL=gpt-4o"};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

// The input items of |body| whose "type" is |type|.
std::vector<jsonvalue::Object> itemsOfType(const jsonvalue::Object& body, std::string_view type) {
  // Matches keep their order in the input, which lets a caller take back() as the latest item of a
  // type.
  std::vector<jsonvalue::Object> out;
  for (const jsonvalue::Value& item : body.Get("input").AsList()) {
    if (rsStr(item.AsObject().Get("type")) == type) out.push_back(item.AsObject());
  }
  return out;
}

TEST(QrnOpenAIResponsesTest, ATextTurnPostsTheConversationAndReturnsTheStreamedText) {
  FakeDiredizar diredizar;
  FakeOpenAIResponses openai;
  // The three deltas must be joined without added separators, giving "Hello from Responses."
  openai.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"Hello ", "from ", "Responses."})));
  e2e::QrnHost qrn(diredizar, responsesHost(openai));
  qrn.child().WriteLine(e2e::UserLine("say hello"));
  jsonvalue::Object result = qrn.NextResult();
  ASSERT_EQ(rsStr(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(rsStr(result.Get("result")), "Hello from Responses.");
  EXPECT_TRUE(openai.Refusals().empty()) << openai.Refusals().front();
  EXPECT_EQ(diredizar.RequestCount(), 0u);

  const auto requests = openai.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].http.path, "/v1/responses");
  EXPECT_EQ(requests[0].http.Header("Authorization"), std::string("Bearer ") + quarn::testing::kFakeOpenAIKey);
  const jsonvalue::Object body = requests[0].body.AsObject();
  EXPECT_EQ(rsStr(body.Get("model")), "gpt-4o");
  // Presence is checked apart from the value because the Responses API stores a response when
  // "store" is left out; qrn has to send an explicit false.
  EXPECT_TRUE(body.Has("store"));
  EXPECT_FALSE(body.Get("store").AsBool());
  EXPECT_TRUE(body.Get("stream").AsBool());
  // The system prompt travels in "instructions" here, not as a first message with the system role.
  EXPECT_FALSE(rsStr(body.Get("instructions")).empty());
  const std::vector<jsonvalue::Object> messages = itemsOfType(body, "message");
  ASSERT_FALSE(messages.empty());
  // The prompt is looked for in the last message, so other context may come before it without
  // breaking the test.
  EXPECT_NE(jsonvalue::Stringify(messages.back()).find("say hello"), std::string::npos);
  // Tools are flat functions.
  bool sawBash = false;
  for (const jsonvalue::Value& t : body.Get("tools").AsList()) {
    EXPECT_EQ(rsStr(t.AsObject().Get("type")), "function");
    if (rsStr(t.AsObject().Get("name")) == "Bash") sawBash = true;
  }
  EXPECT_TRUE(sawBash);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnOpenAIResponsesTest, AToolTurnReplaysIDsAndReasoningUnchanged) {
  FakeDiredizar diredizar;
  FakeOpenAIResponses openai;
  ResponsesStream first("resp_1");
  // The order of these calls sets the order of the output: reasoning is item 0, which the
  // comparison with Output()[0] below relies on, then the commentary message, then the call. The
  // argument pieces join to {"file_path":"notes.txt"}.
  first.Created()
      .Reasoning("rs_1", {"Read ", "the file."}, "gAAAA-opaque-reasoning==")
      .Message("msg_1", {"Reading it."}, "commentary")
      .FunctionCall("fc_1", "call_1", "Read", {R"({"file_)", R"(path":"notes.txt"})"})
      .Completed();
  openai.Enqueue(ResponsesStreamReply(first));
  openai.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"The word ", "is plum."})));
  e2e::HostOptions options = responsesHost(openai);
  options.projectFiles = {{"notes.txt", "the secret word is plum\n"}};
  e2e::QrnHost qrn(diredizar, options);
  qrn.child().WriteLine(e2e::UserLine("what is the word in notes.txt?"));
  jsonvalue::Object result = qrn.NextResult();
  ASSERT_EQ(rsStr(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // The commentary "Reading it." belongs to the first response and must stay out of the result.
  EXPECT_EQ(rsStr(result.Get("result")), "The word is plum.");
  EXPECT_TRUE(openai.Refusals().empty()) << openai.Refusals().front();

  const auto requests = openai.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const jsonvalue::Object second = requests[1].body.AsObject();
  const auto calls = itemsOfType(second, "function_call");
  // Exactly one call, so the replay neither loses nor doubles it. The ASSERT also guards the index
  // below.
  ASSERT_EQ(calls.size(), 1u) << jsonvalue::Stringify(second.Get("input"));
  EXPECT_EQ(rsStr(calls[0].Get("call_id")), "call_1");
  // The item has two identifiers: "id" names the item itself, while "call_id" ties it to its
  // output. Both must survive, and neither may stand in for the other.
  EXPECT_EQ(rsStr(calls[0].Get("id")), "fc_1");
  EXPECT_EQ(rsStr(calls[0].Get("name")), "Read");
  const auto outputs = itemsOfType(second, "function_call_output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(rsStr(outputs[0].Get("call_id")), "call_1");
  // The sentence exists only in notes.txt, so finding it here proves that the tool ran and its
  // output was sent back.
  EXPECT_NE(rsStr(outputs[0].Get("output")).find("the secret word is plum"), std::string::npos)
      << jsonvalue::Stringify(outputs[0]);
  // The reasoning item comes back as the server sent it.
  const auto reasoning = itemsOfType(second, "reasoning");
  ASSERT_EQ(reasoning.size(), 1u);
  // Comparing the whole serialised item catches a dropped, added or altered field, the opaque
  // reasoning string included.
  EXPECT_EQ(jsonvalue::Stringify(reasoning[0]), jsonvalue::Stringify(first.Output()[0]));
  // So does the commentary message, with its id and phase.
  bool sawCommentary = false;
  for (const jsonvalue::Object& m : itemsOfType(second, "message")) {
    // The input also holds messages such as the user's prompt; only the replayed one has this id.
    // sawCommentary keeps the loop from passing when nothing matched.
    if (rsStr(m.Get("id")) != "msg_1") continue;
    sawCommentary = true;
    EXPECT_EQ(rsStr(m.Get("role")), "assistant");
    EXPECT_EQ(rsStr(m.Get("phase")), "commentary");
    EXPECT_EQ(rsStr(m.Get("status")), "completed");
  }
  EXPECT_TRUE(sawCommentary) << jsonvalue::Stringify(second.Get("input"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnOpenAIResponsesTest, AStreamWithoutItsEndIsRetriedAndAFailedResponseFailsTheTurn) {
  FakeDiredizar diredizar;
  FakeOpenAIResponses openai;
  ResponsesStream cut;
  // The message is there but Completed() is not called, so the stream stops without a terminal
  // event and its text must not count as an answer.
  cut.Created().Message("msg_1", {"half an"});
  openai.Enqueue(ResponsesStreamReply(cut));
  openai.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"whole answer"})));
  ResponsesStream failed;
  // Unlike the cut stream, this one does end with a terminal event, one that reports failure.
  failed.Created().Failed("server_error", "The model broke down.");
  openai.Enqueue(ResponsesStreamReply(failed));
  // One retry is allowed per turn. The first prompt needs it; the second has it available, so the
  // final count can show that it was not spent.
  e2e::QrnHost qrn(diredizar, responsesHost(openai, {"QUARN_DISABLE_NONSTREAMING_FALLBACK=1",
                                                     "QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1",
                                                     "QUARN_PROVIDER_MAX_RETRIES=1"}));

  qrn.child().WriteLine(e2e::UserLine("first"));
  std::vector<jsonvalue::Object> before;
  jsonvalue::Object retried = qrn.NextResult(&before);
  ASSERT_EQ(rsStr(retried.Get("subtype")), "success") << jsonvalue::Stringify(retried);
  // Only the retry's text counts; "half an" must be gone.
  EXPECT_EQ(rsStr(retried.Get("result")), "whole answer");
  bool sawRetry = false;
  for (const jsonvalue::Object& m : before) {
    if (rsStr(m.Get("subtype")) != "api_retry") continue;
    sawRetry = true;
    // The retry notice must name the cause, so a retry made for some other reason fails the test.
    EXPECT_NE(rsStr(m.Get("error_details")).find("provider: openai responses stream ended before terminal event"),
              std::string::npos)
        << jsonvalue::Stringify(m);
  }
  EXPECT_TRUE(sawRetry);

  qrn.child().WriteLine(e2e::UserLine("second"));
  jsonvalue::Object failure = qrn.NextResult();
  EXPECT_TRUE(failure.Get("is_error").AsBool()) << jsonvalue::Stringify(failure);
  // The server's own message has to reach the host, not just a general error.
  EXPECT_NE(jsonvalue::Stringify(failure).find("The model broke down."), std::string::npos)
      << jsonvalue::Stringify(failure);
  // A failed response is no transport fault: it is not asked again.
  EXPECT_EQ(openai.RequestCount(), 3u);
  // The three requests on the other fake were the cut stream, its retry and the failed response;
  // none may come here.
  EXPECT_EQ(diredizar.RequestCount(), 0u);
  qrn.child().CloseStdin();
  // A failed turn does not fail the process: once stdin closes, qrn still exits with 0.
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
