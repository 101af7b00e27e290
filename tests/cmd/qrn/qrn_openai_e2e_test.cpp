// Whole turns through the qrn binary answered by an OpenAI-compatible Chat
// Completions server on 127.0.0.1 (QUARN_API_PROVIDER=openai): the request
// the server sees, a streamed tool call that runs, the tool message of the
// next request, and the failures a host must see as failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/fake_diredizar.h"
#include "support/fake_openai.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using quarn::testing::ChatStream;
using quarn::testing::ChatStreamReply;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeOpenAI;
using quarn::testing::HttpResponse;

// Each test scripts the fake server first, then starts qrn against it, writes prompts to its stdin
// and reads back result messages. The queued replies are consumed in order, so the queue is a
// timetable of the requests qrn is expected to make, retries included. openAIHost points the
// process at the fake, while oaStr and toolNames pick values out of the JSON. Where turns are run,
// stdin is closed before Finish and exit code 0 is expected; the start-up failure exits with 1 by
// itself.
std::string oaStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// qrn on the OpenAI provider; the Diredizar fake must see nothing.
e2e::HostOptions openAIHost(const FakeOpenAI& openai, std::vector<std::string> extra = {}) {
  e2e::HostOptions o;
  o.withModel = false;
  o.env = {"QUARN_API_PROVIDER=openai", "OPENAI_BASE_URL=" + openai.baseURL(),
           std::string("OPENAI_API_KEY=") + quarn::testing::kFakeOpenAIKey, "OPENAI_MODEL=gpt-4o"};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

std::vector<std::string> toolNames(const jsonvalue::Object& body) {
  std::vector<std::string> names;
  // Chat Completions nests the name under "function", so each entry is opened one level deeper
  // than a flat tool definition.
  for (const jsonvalue::Value& t : body.Get("tools").AsList()) {
    names.push_back(oaStr(t.AsObject().Get("function").AsObject().Get("name")));
  }
  return names;
}

TEST(QrnOpenAITest, AStreamedToolCallRunsAndTheTurnEndsWithTheServersText) {
  FakeDiredizar diredizar;
  FakeOpenAI openai;
  ChatStream call;
  // No argument fragment is valid JSON alone; joined they give {"file_path":"notes.txt"}. Read can
  // find the file only if qrn collects all three before it parses them.
  call.Text({"Reading it."}).ToolCall(0, "call_read_1", "Read", {R"({"file_)", R"(path":"no)", R"(tes.txt"})"}).Finish("tool_calls");
  openai.Enqueue(ChatStreamReply(call));
  openai.Enqueue(ChatStreamReply(ChatStream::TextAnswer({"The word ", "is plum."})));
  e2e::HostOptions options = openAIHost(openai);
  // The prompt does not contain the secret sentence, so the server can receive it only through a
  // Read that really ran.
  options.projectFiles = {{"notes.txt", "the secret word is plum\n"}};
  e2e::QrnHost qrn(diredizar, options);
  qrn.child().WriteLine(e2e::UserLine("what is the word in notes.txt?"));
  jsonvalue::Object result = qrn.NextResult();
  ASSERT_EQ(oaStr(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // An exact match: "Reading it." from the first reply must not leak into the final result.
  EXPECT_EQ(oaStr(result.Get("result")), "The word is plum.");
  // The streamed front() is evaluated only when the expectation fails, so it is not called on an
  // empty list.
  EXPECT_TRUE(openai.Refusals().empty()) << openai.Refusals().front();
  EXPECT_EQ(diredizar.RequestCount(), 0u);

  const auto requests = openai.Requests();
  // One request for the prompt and one after the tool ran. This is an ASSERT because both entries
  // are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.http.path, "/v1/chat/completions");
  EXPECT_EQ(first.http.Header("Authorization"), std::string("Bearer ") + quarn::testing::kFakeOpenAIKey);
  const jsonvalue::Object body = first.body.AsObject();
  EXPECT_TRUE(body.Get("stream").AsBool());
  EXPECT_EQ(oaStr(body.Get("model")), "gpt-4o");
  const jsonvalue::List messages = body.Get("messages").AsList();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(oaStr(messages[0].AsObject().Get("role")), "system");
  EXPECT_FALSE(oaStr(messages[0].AsObject().Get("content")).empty());
  const std::vector<std::string> names = toolNames(body);
  for (std::string_view builtin : {"Bash", "Read", "Edit", "Write"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), builtin), names.end()) << builtin << " of " << jsonvalue::Stringify(jsonvalue::Value::StringListOf(names));
  }

  // The next request answers the call with a tool message of its id.
  std::string toolContent;
  for (const jsonvalue::Value& m : requests[1].body.AsObject().Get("messages").AsList()) {
    const jsonvalue::Object o = m.AsObject();
    if (oaStr(o.Get("role")) == "tool" && oaStr(o.Get("tool_call_id")) == "call_read_1") {
      toolContent = oaStr(o.Get("content"));
    }
  }
  // If no tool message carries call_read_1, toolContent stays empty and this fails too, so it
  // covers both a missing answer and a wrong one.
  EXPECT_NE(toolContent.find("the secret word is plum"), std::string::npos) << toolContent;
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnOpenAITest, BrokenStreamsAreFailuresOrRetries) {
  FakeDiredizar diredizar;
  FakeOpenAI openai;
  // Only "[DONE]": the turn fails with the no-events text.
  openai.Enqueue(HttpResponse::Stream({"data: [DONE]\n\n"}));
  // Cut before the finish_reason: retried, and the retry's answer counts.
  ChatStream cut;
  // There is no Finish call, so the stream carries text but no finish_reason.
  cut.Text({"half an"});
  openai.Enqueue(ChatStreamReply(cut));
  openai.Enqueue(ChatStreamReply(ChatStream::TextAnswer({"whole answer"})));
  // A 429 with an empty body, twice: the error names the status.
  openai.Enqueue(HttpResponse::Text("", 429));
  openai.Enqueue(HttpResponse::Text("", 429));
  // One retry per turn lets the two 429 replies exhaust the third prompt. The fallback is off so
  // that it cannot take queued replies meant for later turns, and the 1 ms base delay keeps the
  // waits short.
  e2e::QrnHost qrn(diredizar, openAIHost(openai, {"QUARN_DISABLE_NONSTREAMING_FALLBACK=1",
                                                  "QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1",
                                                  "QUARN_PROVIDER_MAX_RETRIES=1"}));

  qrn.child().WriteLine(e2e::UserLine("first"));
  jsonvalue::Object none = qrn.NextResult();
  // This turn must use one reply only: a retry here would take the cut stream queued for "second".
  // The process survives the failure and goes on to take the next prompt.
  EXPECT_EQ(oaStr(none.Get("subtype")), "error_during_execution") << jsonvalue::Stringify(none);
  EXPECT_NE(jsonvalue::Stringify(none).find("provider stream ended without events: openai SSE response had no events"),
            std::string::npos)
      << jsonvalue::Stringify(none);

  qrn.child().WriteLine(e2e::UserLine("second"));
  std::vector<jsonvalue::Object> before;
  jsonvalue::Object retried = qrn.NextResult(&before);
  ASSERT_EQ(oaStr(retried.Get("subtype")), "success") << jsonvalue::Stringify(retried);
  // The text of the abandoned attempt, "half an", must not be joined to the retry's answer.
  EXPECT_EQ(oaStr(retried.Get("result")), "whole answer");
  bool sawRetry = false;
  for (const jsonvalue::Object& m : before) {
    if (oaStr(m.Get("subtype")) == "api_retry") sawRetry = true;
  }
  EXPECT_TRUE(sawRetry);

  qrn.child().WriteLine(e2e::UserLine("third"));
  jsonvalue::Object limited = qrn.NextResult();
  EXPECT_TRUE(limited.Get("is_error").AsBool()) << jsonvalue::Stringify(limited);
  // The reply body is empty, so this wording can come only from the status.
  EXPECT_NE(jsonvalue::Stringify(limited).find("Too Many Requests"), std::string::npos) << jsonvalue::Stringify(limited);
  // One request for the first prompt, two for the second and two for the third.
  EXPECT_EQ(openai.RequestCount(), 5u);
  EXPECT_EQ(diredizar.RequestCount(), 0u);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnOpenAITest, AnUnknownProtocolStopsTheSessionStart) {
  FakeDiredizar diredizar;
  FakeOpenAI openai;
  e2e::QrnHost qrn(diredizar, openAIHost(openai, {"QUARN_OPENAI_PROTOCOL=responses-v2"}));
  qrn.child().WriteLine(e2e::UserLine("hi"));
  // Stdin is still open here: qrn has to exit by itself, with a failure code.
  EXPECT_EQ(qrn.Finish(), 1);
  EXPECT_NE(qrn.child().ReadAllStderr().find(
                R"(client: configure OpenAI provider protocol: provider: unsupported OpenAI protocol "responses-v2")"),
            std::string::npos);
  EXPECT_EQ(openai.RequestCount(), 0u);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
