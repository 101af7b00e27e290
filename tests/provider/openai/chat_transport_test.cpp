// Chat Completions calls over HTTP against the fake server on 127.0.0.1:
// headers, the event stream, error replies, broken streams, the
// non-streaming call and the diagnostics.

#include "provider/openai/chat_transport.h"

#include <gtest/gtest.h>

#include "provider/errors.h"
#include "provider/httpclient/httpclient.h"
#include "provider/sse.h"
#include "provider/openai/client.h"
#include "support/diagnostic_recorder.h"
#include "support/fake_openai.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using jsonvalue::Object;
using quarn::testing::ChatStream;
using quarn::testing::ChatStreamReply;
using quarn::testing::FakeOpenAI;
using quarn::testing::HttpResponse;
using quarn::testing::ScopedEnv;

// The smallest request that fills both a system and a user message. Its model is one that gets
// "stream_options", which the body check below relies on.
provider::Request chatRequest() {
  provider::Request r;
  r.Model = "gpt-4o";
  r.System = "Be brief.";
  r.Messages = {{.Role = "user", .Content = jsonvalue::Value("hello")}};
  return r;
}

class ChatTransportTest : public ::testing::Test {
 protected:
  // Unset so that a key, organisation, project or model from the host can't reach the requests.
  // The test without a project header depends on this.
  ScopedEnv key_{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv org_{"OPENAI_ORG_ID", std::nullopt};
  ScopedEnv project_{"OPENAI_PROJECT_ID", std::nullopt};
  ScopedEnv model_{"OPENAI_MODEL", std::nullopt};
  FakeOpenAI fake_;

  // Fills in only what a test leaves out. The fake's key is not added when the test brings an
  // "authorization" header, so that such a header can be tested alone.
  std::shared_ptr<Client> client(Options o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = fake_.baseURL();
    if (o.APIKey.empty() && !o.Headers.contains("authorization")) o.APIKey = quarn::testing::kFakeOpenAIKey;
    return NewClient(std::move(o));
  }

  // The events' types, or the error.
  static platform::Result<std::vector<std::string>> stream(Client& c, const provider::Request& r = chatRequest()) {
    std::vector<std::string> types;
    // The callback returns success each time so that the stream runs on to its end.
    auto got = c.Stream(platform::Context::Background(), r, [&](const provider::StreamEvent& e) {
      types.push_back(e.Type);
      return platform::Result<void>{};
    });
    // The types gathered before a failure are dropped, so a test sees either a whole list or an
    // error.
    if (!got) return platform::Fail(got.error());
    return types;
  }
};

// Two deltas stand between the block's start and stop, one for each piece of text, so this list
// fits only answers sent in two pieces.
const std::vector<std::string> kTextTurn = {"message_start", "content_block_start", "content_block_delta",
                                            "content_block_delta", "content_block_stop", "message_delta",
                                            "message_stop"};

TEST_F(ChatTransportTest, StreamSendsTheBodyAndHeaders) {
  // Replies are queued before the call, because the fake answers as soon as the request arrives.
  fake_.Enqueue(ChatStreamReply(ChatStream::TextAnswer({"Hel", "lo"})));
  // The padded header name must be trimmed before it is compared, or "custom" would not give way
  // to the configured organisation.
  auto got = stream(*client({.OrgID = "org-1", .Headers = {{" openai-organization ", "custom"}, {"x-extra", "1"}}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kTextTurn);
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& http = requests[0].http;
  EXPECT_EQ(http.path, "/v1/chat/completions");
  EXPECT_EQ(http.Header("Accept"), "text/event-stream");
  EXPECT_EQ(http.Header("Authorization"), std::string("Bearer ") + quarn::testing::kFakeOpenAIKey);
  // The configured organisation replaces a custom header of that name.
  EXPECT_EQ(http.Header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(http.Header("X-Extra"), "1");
  // No project is configured and the variable is unset, so the header is left out rather than sent
  // empty.
  EXPECT_FALSE(http.HasHeader("OpenAI-Project"));
  EXPECT_EQ(quarn::testing::Json(requests[0].body),
            R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(ChatTransportTest, CustomAuthorizationIsKept) {
  // The fake now accepts only this token. The call would be refused if the configured key
  // "ignored" replaced the custom header.
  fake_.SetAPIKey("custom-token");
  fake_.Enqueue(ChatStreamReply(ChatStream::TextAnswer({"a", "b"})));
  auto got = stream(*client({.APIKey = "ignored", .Headers = {{"authorization", "Bearer custom-token"}}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(fake_.Requests()[0].http.Header("Authorization"), "Bearer custom-token");
}

TEST_F(ChatTransportTest, KeyFromTheProcessEnvironment) {
  // The spaces around the key must be trimmed: the fake refuses a wrong key, so a successful
  // stream proves it.
  ScopedEnv key("OPENAI_API_KEY", std::string(" ") + quarn::testing::kFakeOpenAIKey + " ");
  fake_.Enqueue(ChatStreamReply(ChatStream::TextAnswer({"a", "b"})));
  // Built with NewClient directly, since the client() helper would fill in the key and hide the
  // variable.
  auto c = NewClient({.BaseURL = fake_.baseURL()});
  ASSERT_TRUE(stream(*c).has_value());
}

TEST_F(ChatTransportTest, WireVariants) {
  const std::string finish = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
  // The pieces of the reply body in the order they are written. One event may be spread over
  // several of them.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"multi-line data", {": keep-alive\n", "event: chunk\ndata: {\"choices\":[{\"delta\":\n",
                           "data: {\"content\":\"x\"}}]}\n\n", "data:" + finish + "\r\n\r\n"}},
      {"no final empty line", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", "data: " + finish}},
      {"usage after the finish", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", "data: " + finish + "\n\n",
                                  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\ndata: [DONE]\n\n"}},
  };
  // The first case splits one JSON value over two data lines, puts a comment line before it, and
  // ends the last event with CRLF and no space after "data:". The second ends without the empty
  // line that normally closes an event, and its finish must still count.
  for (const Case& c : cases) {
    fake_.Enqueue(HttpResponse::Stream(c.chunks));
    auto got = stream(*client());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Index 2 follows message_start and content_block_start, so the text must have been read.
    EXPECT_EQ(got->at(2), "content_block_delta") << c.name;
    // Usage that arrives after the finish adds one more event behind message_stop, which is then
    // second from the end.
    EXPECT_EQ(got->at(got->size() - (c.name == "usage after the finish" ? 2 : 1)), "message_stop") << c.name;
  }
}

TEST_F(ChatTransportTest, BrokenStreams) {
  // Gives a null pointer when the error is of another kind, so the tests check it before reading
  // Phase.
  auto transport = [](const platform::Error& e) { return e.As<provider::TransportError>(); };
  // Only "[DONE]": no events at all.
  fake_.Enqueue(HttpResponse::Stream({"data: [DONE]\n\n"}));
  // "[DONE]" alone is not an answer: without a single event the call fails instead of returning an
  // empty turn.
  auto none = stream(*client());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "provider stream ended without events: openai SSE response had no events");

  // Cut before the finish_reason, cleanly or by "[DONE]": retryable, never
  // a finished turn.
  for (bool done : {false, true}) {
    ChatStream s;
    // Text without a finish, so the reply stops in the middle of the answer. The loop then ends it
    // both with and without "[DONE]", and the error must be the same.
    s.Text({"half an ans"});
    fake_.Enqueue(ChatStreamReply(s, done));
    auto cut = stream(*client());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "provider: read openai stream failed: stream ended before finish_reason");
    ASSERT_NE(transport(cut.error()), nullptr);
    EXPECT_TRUE(provider::IsRetryableTransportError(cut.error()));
    EXPECT_EQ(transport(cut.error())->Phase, "response");
  }

  // The connection dropped mid-body.
  ChatStream dropped;
  dropped.Text({"x"});
  fake_.Enqueue(quarn::testing::ChatStreamDrop(dropped));
  auto drop = stream(*client());
  ASSERT_FALSE(drop.has_value());
  EXPECT_TRUE(provider::IsRetryableTransportError(drop.error())) << drop.error().message();

  // Data that is no JSON, and an error event.
  fake_.Enqueue(HttpResponse::Stream({"data: {not json\n\n"}));
  auto bad = stream(*client());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("provider: decode openai stream event failed: ")) << bad.error().message();

  // The HTTP exchange itself succeeded, so the API error taken from the event carries status 0
  // instead of an HTTP code.
  fake_.Enqueue(HttpResponse::Stream({R"(data: {"error":{"message":"overloaded","type":"server_error"}})" "\n\n"}));
  auto err = stream(*client());
  ASSERT_FALSE(err.has_value());
  const auto* api = err.error().As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 0);
  EXPECT_EQ(api->Type, "server_error");
  EXPECT_EQ(api->Message, "overloaded");
  // The "error" member may also be a plain string, which then becomes the message.
  fake_.Enqueue(HttpResponse::Stream({R"(data: {"error":"bare text"})" "\n\n"}));
  auto bare = stream(*client());
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().As<provider::APIError>()->Message, "bare text");
}

TEST_F(ChatTransportTest, LineOverSixteenMiBIsARetryableReadError) {
  // The x's alone exceed kMaxSSELine by 16, before the prefix and quotes are counted. The value is
  // valid JSON, so the failure must come from reading the line and not from decoding it.
  fake_.Enqueue(HttpResponse::Stream({"data: \"" + std::string(provider::kMaxSSELine + 16, 'x') + "\"\n\n"}));
  auto got = stream(*client());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(provider::IsRetryableTransportError(got.error())) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("provider: read openai stream failed: ")) << got.error().message();
}

TEST_F(ChatTransportTest, ErrorReplies) {
  // With an empty body the message comes from the status: 429 gives "Too Many Requests".
  fake_.Enqueue(HttpResponse::Text("", 429));
  auto limited = stream(*client());
  ASSERT_FALSE(limited.has_value());
  const auto* api = limited.error().As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(api->Message, "Too Many Requests");
  EXPECT_EQ(api->Category(), "rate_limit");

  // The code is appended to the message and also serves as the type, since the reply names none.
  // The param is not repeated, as "temperature" already stands in the message.
  fake_.Enqueue(HttpResponse::Json(
      R"({"error":{"message":"Unsupported value: 'temperature'","param":"temperature","code":"unsupported_value"}})", 400)
                    .WithHeader("x-request-id", "req_9")
                    .WithHeader("retry-after", " 2 "));
  auto invalid = stream(*client());
  ASSERT_FALSE(invalid.has_value());
  api = invalid.error().As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Message, "Unsupported value: 'temperature'; code=unsupported_value");
  EXPECT_EQ(api->Type, "unsupported_value");
  EXPECT_EQ(api->RequestID, "req_9");
  EXPECT_EQ(api->Header("Retry-After"), "2");

  // A body that is not JSON becomes the message as it is.
  fake_.Enqueue(HttpResponse::Text("upstream gone", 502));
  auto text = stream(*client());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().As<provider::APIError>()->Message, "upstream gone");

  // The fake refuses a wrong key as the service does.
  auto wrongKey = stream(*client({.APIKey = "wrong"}));
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error().As<provider::APIError>()->StatusCode, 401);
  EXPECT_EQ(wrongKey.error().As<provider::APIError>()->Type, "invalid_request_error");
}

TEST_F(ChatTransportTest, RequestFailuresAreRetryable) {
  // Nothing is expected to listen on port 1, so the request fails before any reply. That has its
  // own retry check, apart from the one for streams that break later.
  auto unreachable = NewClient({.APIKey = "k", .BaseURL = "http://127.0.0.1:1/v1"});
  auto got = stream(*unreachable);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(provider::IsRetryableRequestTransportError(got.error())) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("provider: openai request failed: ")) << got.error().message();

  // The builder's model error comes back without the "openai request failed" prefix. The fixture
  // has unset OPENAI_MODEL, which could otherwise supply a name.
  auto noModel = stream(*client(), provider::Request{});
  ASSERT_FALSE(noModel.has_value());
  EXPECT_EQ(noModel.error().message(), "provider: model is required");
}

TEST_F(ChatTransportTest, Complete) {
  // The message holds text, one full tool call and one empty object. The empty call must give no
  // block, so the events below show two blocks and not three.
  fake_.Enqueue(quarn::testing::ChatCompletionReply(
      quarn::testing::Obj(R"({"content":"Done.","tool_calls":[{"id":"call_1","type":"function",
          "function":{"name":"Read","arguments":"{\"path\":\"a\"}"}},{}]})"),
      "tool_calls",
      quarn::testing::Obj(R"({"prompt_tokens":1000,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":800}})")));
  auto events = client()->Complete(platform::Context::Background(), chatRequest());
  ASSERT_TRUE(events.has_value()) << events.error().message();
  EXPECT_EQ(fake_.Requests()[0].http.Header("Accept"), "application/json");
  // The non-streaming body leaves the "stream" key out altogether instead of setting it to false.
  EXPECT_FALSE(fake_.Requests()[0].body.AsObject().Has("stream"));
  std::vector<std::string> types;
  for (const auto& e : *events) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_stop", "content_block_start", "content_block_delta",
                                             "content_block_stop", "message_delta", "message_stop"}));
  // The first event already carries the input side of the usage: 1000 prompt tokens less 800
  // cached give 200 input tokens. The output count is still 0 there, although the reply reports 5.
  const Object start = (*events)[0].Raw.Get("message").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(start.Get("model")), "fake-model");
  EXPECT_EQ(quarn::testing::Json(start.Get("usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":800,"input_tokens":200,"output_tokens":0,"reasoning_tokens":0,"total_tokens":0})");
  // Index 7 is the message_delta in the list above. The service's "tool_calls" is reported as
  // "tool_use".
  EXPECT_EQ(jsonvalue::StringValue((*events)[7].Raw.Get("delta").AsObject().Get("stop_reason")), "tool_use");

  // An object without choices is a success with no events, so callers must expect an empty list.
  fake_.Enqueue(HttpResponse::Json(R"({"id":"x","object":"chat.completion"})"));
  auto empty = client()->Complete(platform::Context::Background(), chatRequest());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Valid JSON, but a list where an object is needed, so decoding fails.
  fake_.Enqueue(HttpResponse::Json("[1]"));
  auto list = client()->Complete(platform::Context::Background(), chatRequest());
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with("provider: decode openai non-streaming response failed: "));
}

TEST_F(ChatTransportTest, Diagnostics) {
  quarn::testing::DiagnosticRecorder recorder;
  // Three chunks: text, finish and usage. The last has neither text nor a finish and is counted as
  // plain "chunk", which gives the three event types checked below.
  fake_.Enqueue(ChatStreamReply(ChatStream().Text({"a"}).Finish().Usage(1000, 5, 800)));
  // The debug switch is passed in the client's own map. It puts the body into the diagnostics,
  // which makes the search for the key below a stricter test.
  auto c = client({.Env = {{"QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "1"}}, .Diagnostics = recorder.Handler()});
  ASSERT_TRUE(stream(*c).has_value());
  // Taken after the stream has ended, so that stream_complete is among the events.
  auto events = recorder.Take();
  std::vector<std::string> names;
  for (const auto& e : events) {
    names.push_back(e.Event);
    EXPECT_EQ(e.Component, "provider.openai");
    // The key never reaches a diagnostic.
    EXPECT_EQ(quarn::testing::Json(e.Attributes).find(quarn::testing::kFakeOpenAIKey), std::string::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"request_start", "response_headers", "stream_first_event", "stream_complete"}));
  const Object done = events.back().Attributes;
  EXPECT_EQ(jsonvalue::IntValue(done.Get("event_count")), 3);
  EXPECT_EQ(quarn::testing::Json(done.Get("event_types")), R"({"chunk":1,"finish":1,"text":1})");
  EXPECT_EQ(quarn::testing::Json(done.Get("response_sections")), R"(["result"])");
  EXPECT_EQ(jsonvalue::StringValue(done.Get("stop_reason")), "end_turn");
  // 800 cached of 1000 prompt tokens give 0.8.
  EXPECT_EQ(jsonvalue::FloatValue(done.Get("prompt_cache").AsObject().Get("cache_read_ratio")), 0.8);
  EXPECT_NE(jsonvalue::StringValue(done.Get("body")).find("chat.completion.chunk"), std::string::npos);
  EXPECT_EQ(jsonvalue::StringValue(events[0].Attributes.Get("endpoint")), fake_.baseURL() + "/chat/completions");
}

TEST(ChatErrorTextTest, MessagesAndLogLines) {
  // Message, detail and param are joined with "; " in that order, the param with its name in
  // front.
  EXPECT_EQ(openAIErrorMessage(quarn::testing::Obj(R"({"error":{"message":"bad","detail":"more","param":"x"}})")),
            "bad; more; param=x");
  // Without an "error" member the top-level detail is used, and the numeric code is not appended.
  EXPECT_EQ(openAIErrorMessage(quarn::testing::Obj(R"({"detail":"only detail","code":7})")), "only detail");
  // The code 42 is a number and can't serve as the type, so the top-level "error_type" is taken.
  EXPECT_EQ(openAIErrorType(quarn::testing::Obj(R"({"error":{"code":42},"error_type":"rate"})")), "rate");
  // Each run of spaces, tabs and line breaks shrinks to one space and the ends are trimmed. Text
  // that is blank throughout becomes a visible marker.
  EXPECT_EQ(trimDiagnosticBodyForLog("  a \n\t b  "), "a b");
  EXPECT_EQ(trimDiagnosticBodyForLog(" \n "), "<empty>");
  // One chunk can count under two types at once, here a finish and a tool call. The lambda keeps
  // the result in a local so that both iterators come from the same object.
  EXPECT_EQ(quarn::testing::Json(jsonvalue::Value::StringListOf(
                [] { auto s = openAIEventTypes(quarn::testing::Obj(R"({"choices":[{"delta":{"tool_calls":[{}]},"finish_reason":"tool_calls"}]})"));
                     return std::vector<std::string>(s.begin(), s.end()); }())),
            R"(["finish","tool_calls"])");
}

}  // namespace
}  // namespace quarn::openai
