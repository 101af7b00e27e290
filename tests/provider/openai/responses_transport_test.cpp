// Responses calls over HTTP against the fake Responses server on 127.0.0.1:
// the request line, headers (Azure's "api-key" included), the event stream,
// error replies, broken streams, the non-streaming call and the diagnostics.

#include "provider/openai/responses_transport.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "provider/errors.h"
#include "provider/openai/client.h"
#include "support/diagnostic_recorder.h"
#include "support/fake_openai_responses.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using quarn::testing::FakeOpenAIResponses;
using quarn::testing::HttpResponse;
using quarn::testing::ResponsesObjectReply;
using quarn::testing::ResponsesStream;
using quarn::testing::ResponsesStreamReply;
using quarn::testing::ScopedEnv;

// The request most tests here send. The golden body in StreamPostsTheBodyAndReadsTheEvents and the
// max_tokens check in the diagnostics test depend on these values, so a change here means changing
// those too.
provider::Request responsesRequest() {
  provider::Request r;
  r.Model = "gpt-4o";
  r.System = "Be brief.";
  r.MaxTokens = 100;
  r.Messages = {{.Role = "user", .Content = jsonvalue::Value("hello")}};
  return r;
}

class ResponsesTransportTest : public ::testing::Test {
 protected:
  // These settings come from the process environment, and a value set on the developer's machine
  // could change headers or bodies under test. The guards are declared before the fake server, so
  // they are built first and destroyed last.
  ScopedEnv key_{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv org_{"OPENAI_ORG_ID", std::nullopt};
  ScopedEnv project_{"OPENAI_PROJECT_ID", std::nullopt};
  ScopedEnv model_{"OPENAI_MODEL", std::nullopt};
  ScopedEnv cache_{"QUARN_OPENAI_PROMPT_CACHE", std::nullopt};
  FakeOpenAIResponses fake_;

  // Fills in only what the test left empty: the fake server's address and its key. No key is
  // filled in when the test brings its own authorization header. The protocol is always
  // overwritten, so this helper cannot make a client for another one.
  std::shared_ptr<Client> client(Options o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = fake_.baseURL();
    if (o.APIKey.empty() && !o.Headers.contains("authorization")) o.APIKey = quarn::testing::kFakeOpenAIKey;
    o.Protocol = Protocol::kResponses;
    return NewClient(std::move(o));
  }

  // Events seen before a failure are kept beside the error, which lets a test check that partial
  // output was delivered.
  struct Streamed {
    std::vector<provider::StreamEvent> events;
    std::optional<platform::Error> error;
  };
  static Streamed stream(Client& c, const provider::Request& r = responsesRequest()) {
    Streamed out;
    // The handler always reports success, so an error in the result comes from the call itself and
    // not from the consumer.
    auto got = c.Stream(platform::Context::Background(), r, [&](const provider::StreamEvent& e) {
      out.events.push_back(e);
      return platform::Result<void>{};
    });
    if (!got) out.error = got.error();
    return out;
  }
  // Joins only the text deltas. Block starts, signatures and the closing events add nothing, so
  // the result is the answer as a user would read it.
  static std::string text(const std::vector<provider::StreamEvent>& events) {
    std::string out;
    for (const provider::StreamEvent& e : events) {
      const jsonvalue::Object delta = jsonvalue::MapValue(e.Raw.Get("delta"));
      if (jsonvalue::StringValue(delta.Get("type")) == "text_delta") out += jsonvalue::StringValue(delta.Get("text"));
    }
    return out;
  }
};

TEST_F(ResponsesTransportTest, StreamPostsTheBodyAndReadsTheEvents) {
  // The reply must be queued before the call, because the call runs to its end before returning.
  fake_.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"Hel", "lo"})));
  Streamed got = stream(*client({.ProjectID = "proj-1", .Headers = {{"x-extra", "1"}}}));
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(text(got.events), "Hello");
  EXPECT_EQ(got.events.back().Type, "message_stop");
  // The text after the check is evaluated only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(fake_.Refusals().empty()) << fake_.Refusals().front();
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& http = requests[0].http;
  EXPECT_EQ(http.path, "/v1/responses");
  EXPECT_EQ(http.Header("Accept"), "text/event-stream");
  EXPECT_EQ(http.Header("OpenAI-Project"), "proj-1");
  // Given as "x-extra" and looked up as "X-Extra": header names are matched without regard to
  // case.
  EXPECT_EQ(http.Header("X-Extra"), "1");
  // Not an Azure host: no "api-key".
  EXPECT_FALSE(http.HasHeader("api-key"));
  // The body is compared as exact text with sorted keys. The system prompt becomes "instructions",
  // MaxTokens becomes "max_output_tokens", and the plain string content turns into one input_text
  // part.
  EXPECT_EQ(http.body,
            R"({"input":[{"content":[{"text":"hello","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"Be brief.","max_output_tokens":100,"model":"gpt-4o","store":false,"stream":true})");
}

TEST_F(ResponsesTransportTest, AzureGetsBothKeyHeaders) {
  fake_.RequireAPIKeyHeader(true);
  // Two replies for three calls: the last call must fail before it reaches the server.
  fake_.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"ok"})));
  fake_.Enqueue(ResponsesStreamReply(ResponsesStream::TextAnswer({"ok"})));
  // The Azure host's connections go to the fake.
  const std::string host = "myres.openai.azure.com";
  platform::http::ClientOptions http;
  // Only the connection is redirected. The URL keeps the Azure host name, which is what makes the
  // client treat it as Azure.
  http.ConnectTo = {{.Host = host, .Port = fake_.port(), .ToAddress = "127.0.0.1", .ToPort = fake_.port()}};
  http.Proxy = platform::http::ProxyConfig{};
  auto httpClient = std::make_shared<platform::http::Client>(http);
  const std::string base = "http://" + host + ":" + std::to_string(fake_.port());
  Streamed got = stream(*client({.BaseURL = base, .HTTPClient = httpClient}));
  ASSERT_FALSE(got.error) << got.error->message();
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The base URL had no path, so the client added "/openai/v1" itself.
  EXPECT_EQ(requests[0].http.path, "/openai/v1/responses");
  EXPECT_EQ(requests[0].http.Header("api-key"), quarn::testing::kFakeOpenAIKey);
  EXPECT_EQ(requests[0].http.Header("Authorization"), std::string("Bearer ") + quarn::testing::kFakeOpenAIKey);

  // A custom "api-key" is kept; the key from the process environment serves.
  ScopedEnv key("OPENAI_API_KEY", quarn::testing::kFakeOpenAIKey);
  fake_.SetAPIKey("");
  fake_.RequireAPIKeyHeader(false);
  // This client is made without the fixture's helper, which would fill in an API key and hide
  // whether the environment's key is used. The base already ends in "/openai", and the path check
  // below shows that the segment is not doubled.
  Options custom{.BaseURL = base + "/openai", .Headers = {{"API-KEY", "custom"}}, .HTTPClient = httpClient};
  custom.Protocol = Protocol::kResponses;
  Streamed second = stream(*NewClient(custom));
  ASSERT_FALSE(second.error) << second.error->message();
  ASSERT_EQ(fake_.Requests().size(), 2u);
  // The custom header was given as "API-KEY" and still stops the client from putting its own key
  // there, while Authorization carries the environment's key as usual.
  EXPECT_EQ(fake_.Requests()[1].http.Header("api-key"), "custom");
  EXPECT_EQ(fake_.Requests()[1].http.Header("Authorization"), std::string("Bearer ") + quarn::testing::kFakeOpenAIKey);
  EXPECT_EQ(fake_.Requests()[1].http.path, "/openai/v1/responses");

  // A deployments URL fails before anything is sent.
  Streamed refused = stream(*client({.BaseURL = base + "/openai/deployments/gpt", .HTTPClient = httpClient}));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->message().find("cannot use /deployments"), std::string::npos);
  // Still two, which shows the refused call sent nothing.
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

// Covers the ways a call can fail, and which of them may be retried: a stream that was cut off
// may, a failure the provider itself reported may not.
TEST_F(ResponsesTransportTest, ErrorStatusesAndBrokenStreams) {
  fake_.Enqueue(HttpResponse::Json(R"({"error":{"message":"Slow down.","type":"rate_limit_error"}})", 429)
                    .WithHeader("x-request-id", "req_429")
                    .WithHeader("retry-after", "2"));
  Streamed limited = stream(*client());
  ASSERT_TRUE(limited.error.has_value());
  const auto* api = limited.error->As<provider::APIError>();
  ASSERT_NE(api, nullptr) << limited.error->message();
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(api->RequestID, "req_429");
  EXPECT_EQ(api->Message, "Slow down.");
  // An error status is turned into an error before the handler sees an event.
  EXPECT_TRUE(limited.events.empty());

  // Events but no terminal event: the handler saw them, the call fails and
  // may be retried.
  ResponsesStream cut;
  // A stream with content but no terminal event. It is used again below for the dropped
  // connection.
  cut.Created().Message("msg_1", {"half"});
  fake_.Enqueue(ResponsesStreamReply(cut));
  Streamed broken = stream(*client());
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->message(), "provider: openai responses stream ended before terminal event");
  EXPECT_TRUE(provider::IsRetryableTransportError(*broken.error));
  EXPECT_EQ(text(broken.events), "half");

  // An empty body, and a body with only a comment and the [DONE] marker. Neither holds an event,
  // so both must give the same error, which differs from that of a stream cut off after some
  // events.
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{}, std::vector<std::string>{": keep-alive\n\n", "data: [DONE]\n\n"}}) {
    fake_.Enqueue(HttpResponse::Stream(chunks));
    Streamed none = stream(*client());
    ASSERT_TRUE(none.error.has_value());
    EXPECT_EQ(none.error->message(), "provider stream ended without events: openai Responses SSE response had no events");
  }

  ResponsesStream failed;
  // Here the stream does reach a terminal event, one that says the response failed.
  failed.Created().Failed("server_error", "The model broke.");
  fake_.Enqueue(ResponsesStreamReply(failed));
  Streamed terminal = stream(*client());
  ASSERT_TRUE(terminal.error.has_value());
  EXPECT_NE(terminal.error->message().find("The model broke."), std::string::npos) << terminal.error->message();
  // The provider gave a definite answer, so this is not a transport fault.
  EXPECT_FALSE(provider::IsRetryableTransportError(*terminal.error));

  // A connection dropped mid-stream is a retryable read failure.
  HttpResponse dropped = ResponsesStreamReply(cut);
  // The same events as before, but the server drops the connection instead of ending the body.
  // Only whether it may be retried is checked, not the wording.
  dropped.end = HttpResponse::End::kDrop;
  fake_.Enqueue(dropped);
  Streamed drop = stream(*client());
  ASSERT_TRUE(drop.error.has_value());
  EXPECT_TRUE(provider::IsRetryableTransportError(*drop.error)) << drop.error->message();
}

TEST_F(ResponsesTransportTest, CompleteReadsAWholeReply) {
  ResponsesStream items;
  items.Message("msg_1", {"Whole ", "answer"});
  fake_.Enqueue(ResponsesObjectReply(items));
  // One client serves all four calls below, so a failed call must not spoil the next.
  auto c = client();
  auto events = c->Complete(platform::Context::Background(), responsesRequest());
  ASSERT_TRUE(events.has_value()) << events.error().message();
  EXPECT_EQ(text(*events), "Whole answer");
  EXPECT_EQ(fake_.Requests()[0].http.Header("Accept"), "application/json");
  // The key is absent from a non-streaming body, not set to false.
  EXPECT_FALSE(quarn::testing::Obj(fake_.Requests()[0].http.body).Has("stream"));

  // The same finished items with another status: the status decides, even when the output looks
  // complete.
  fake_.Enqueue(ResponsesObjectReply(items, "queued"));
  auto queued = c->Complete(platform::Context::Background(), responsesRequest());
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().message(), R"(provider: unsupported openai responses status "queued")");

  // The failure is told by the status in the body and must still become a typed provider error.
  fake_.Enqueue(HttpResponse::Json(R"({"id":"resp_f","status":"failed","error":{"message":"no capacity"}})"));
  auto failed = c->Complete(platform::Context::Background(), responsesRequest());
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().As<provider::APIError>(), nullptr);
  EXPECT_EQ(failed.error().As<provider::APIError>()->Message, "no capacity");

  // Valid JSON, but an array where an object is needed. Only the start of the message is checked,
  // since the rest is the decoder's detail.
  fake_.Enqueue(HttpResponse::Json("[1]"));
  auto notObject = c->Complete(platform::Context::Background(), responsesRequest());
  ASSERT_FALSE(notObject.has_value());
  EXPECT_TRUE(notObject.error().message().starts_with("provider: decode openai responses response failed: "))
      << notObject.error().message();
}

TEST_F(ResponsesTransportTest, DiagnosticsNameTheProtocolAndTheGatewayCache) {
  quarn::testing::DiagnosticRecorder recorder;
  ResponsesStream answer = ResponsesStream::TextAnswer({"hi"});
  // The values are untidy on purpose of the check further down: spaces and capitals in the status,
  // and a negative TTL.
  fake_.Enqueue(ResponsesStreamReply(answer)
                    .WithHeader("X-OpenRouter-Cache-Status", " HIT ")
                    .WithHeader("X-OpenRouter-Cache-Age", "12")
                    .WithHeader("X-OpenRouter-Cache-TTL", "-1"));
  Streamed got = stream(*client({.Diagnostics = recorder.Handler()}));
  ASSERT_FALSE(got.error) << got.error->message();
  // Taken once and kept, because the lookups below all search this same list.
  const auto events = recorder.Take();
  // Returns the attributes of the first matching event. A missing event is recorded as a failure
  // and gives an empty object; the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  auto find = [&](std::string_view name) -> jsonvalue::Object {
    for (const auto& e : events) {
      if (e.Component == "provider.openai" && e.Event == name) return e.Attributes;
    }
    ADD_FAILURE() << "no " << name;
    return {};
  };
  const jsonvalue::Object start = find("request_start");
  EXPECT_EQ(jsonvalue::StringValue(start.Get("protocol")), "responses");
  EXPECT_FALSE(start.Get("store").AsBool());
  // Tells a recorded false from a missing attribute.
  EXPECT_TRUE(start.Has("store"));
  EXPECT_FALSE(start.Get("prompt_cache_key").AsBool());
  EXPECT_EQ(jsonvalue::IntValueLenient(start.Get("max_tokens")), 100);
  // The status is trimmed and put in lower case, the age becomes a number, and the negative TTL is
  // left out.
  EXPECT_EQ(quarn::testing::Json(find("response_headers").Get("response_cache")),
            R"({"age_seconds":12,"gateway":"openrouter","hit":true,"status":"hit"})");
  // The type names are those of the provider's own events, before translation.
  EXPECT_EQ(quarn::testing::Json(find("stream_first_event").Get("event_types")), R"({"response.created":{}})");
  const jsonvalue::Object complete = find("stream_complete");
  // Counts the events the server sent, not the translated ones passed to the handler.
  EXPECT_EQ(jsonvalue::IntValueLenient(complete.Get("event_count")), static_cast<int64_t>(answer.Events().size()));
  // One, because the answer "hi" was given as a single chunk.
  EXPECT_EQ(jsonvalue::IntValueLenient(complete.Get("event_types").AsObject().Get("response.output_text.delta")), 1);
  EXPECT_EQ(jsonvalue::StringValue(complete.Get("stop_reason")), "end_turn");
  EXPECT_TRUE(complete.Has("prompt_cache"));
}

TEST(ResponsesCacheObservationTest, GatewaysInOrder) {
  platform::http::Headers h;
  // With no cache header present the result is null, not an empty object.
  EXPECT_TRUE(responsesResponseCacheObservation(h).IsNull());
  h.Set("CF-AIG-Cache-Status", "MISS");
  h.Set("CF-AIG-Cache-TTL", " 300 ");
  h.Set("X-Portkey-Cache-Status", "hit");
  // Both gateways' headers are set and Cloudflare's win. " 300 " is trimmed and read as the number
  // 300.
  EXPECT_EQ(quarn::testing::Json(responsesResponseCacheObservation(h)),
            R"({"gateway":"cloudflare","hit":false,"status":"miss","ttl_seconds":300})");
  platform::http::Headers portkey;
  portkey.Set("X-Portkey-Cache-Status", "Stale");
  // "Stale" is neither a hit nor a miss, so the "hit" key is left out and only the lower-case
  // status is reported.
  EXPECT_EQ(quarn::testing::Json(responsesResponseCacheObservation(portkey)), R"({"gateway":"portkey","status":"stale"})");
}

}  // namespace
}  // namespace quarn::openai
