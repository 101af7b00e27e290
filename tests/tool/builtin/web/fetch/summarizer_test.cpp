/*
 * Checks how a fetched page is handed to a model and how the reply is read, either through a
 * provider client or through an HTTP endpoint named by an environment variable. Each test builds a
 * summarizer with NewRuntimeSummarizer and calls it with the same sample request. The fake clients
 * record what they are sent and answer from scripted events. The fixture unsets the endpoint
 * variables, so the provider is used unless a test sets them for its own scope. The endpoint test
 * queues its replies, so the order of its calls has to match the queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {
namespace {

using quarn::testing::HttpResponse;
using quarn::testing::HttpServer;
using quarn::testing::ScopedEnv;

// Text that does not decode to an object becomes an event with an empty object. The type is read
// from that same object, so the two fields cannot disagree.
provider::StreamEvent event(std::string json) {
  auto v = jsonvalue::DecodeStrict(json);
  jsonvalue::Object raw = v && v->IsObject() ? v->AsObject() : jsonvalue::Object::New();
  return provider::StreamEvent{jsonvalue::StringValue(raw.Get("type")), raw};
}

// Only text counts: " A" from the block start, then "B" and "C " from the deltas, which join to "
// ABC " and trim to "ABC". The input_json_delta and the delta that is a plain string must add
// nothing and must not stop the reading.
std::vector<provider::StreamEvent> textEvents() {
  return {
      event(R"({"type":"message_start","message":{"id":"m"}})"),
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":" A"}})"),
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"B"}})"),
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"x"}})"),
      event(R"({"type":"content_block_delta","index":0,"delta":"not an object"})"),
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"C "}})"),
      event(R"({"type":"message_stop"})"),
  };
}

// A streaming-only model client that records its requests.
class StreamingClient : public provider::Client {
 public:
  explicit StreamingClient(std::vector<provider::StreamEvent> events) : events_(std::move(events)) {}
  platform::Result<void> Stream(const platform::Context&, const provider::Request& request,
                                const provider::EventHandler& handler) override {
    requests.push_back(request);
    for (const auto& e : events_) {
      // An error from the handler ends the stream at once and becomes the result of the call.
      if (auto ok = handler(e); !ok) return ok;
    }
    return {};
  }
  std::vector<provider::Request> requests;

 private:
  std::vector<provider::StreamEvent> events_;
};

// A client that also completes without streaming; Stream must not be used.
class CompletingClient : public StreamingClient, public provider::NonStreamingClient {
 public:
  using StreamingClient::StreamingClient;
  platform::Result<void> Stream(const platform::Context&, const provider::Request&,
                                const provider::EventHandler&) override {
    // Fails instead of replaying events, so choosing the streaming road shows up as an error in
    // the answer.
    return platform::Fail("stream called");
  }
  platform::Result<std::vector<provider::StreamEvent>> Complete(const platform::Context&,
                                                                const provider::Request& request) override {
    // Kept apart from the inherited requests list, which counts streamed calls.
    completed.push_back(request);
    return textEvents();
  }
  std::vector<provider::Request> completed;
};

// The content holds angle brackets so that the endpoint test can see them sent unescaped. The
// designated initializers have to follow the order in which the struct declares its fields.
protocol::WebFetchSummarizeRequest sampleRequest() {
  return protocol::WebFetchSummarizeRequest{.Bytes = 12,
                                            .Code = 200,
                                            .CodeText = "OK",
                                            .Content = "# Page <b>",
                                            .ContentType = "text/html",
                                            .IsPreapproved = false,
                                            .ModelPrompt = "the model prompt",
                                            .Prompt = "what?",
                                            .Truncated = true,
                                            .URL = "https://example.com/"};
}

class SummarizerTest : public ::testing::Test {
 protected:
  ScopedEnv noEndpoint_{"QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", std::nullopt};
  ScopedEnv noKey_{"QUARN_WEBFETCH_SUMMARIZER_API_KEY", std::nullopt};
  platform::Context ctx_ = platform::Context::Background();
};

TEST_F(SummarizerTest, ProviderSummarizerStreamsOneUserMessage) {
  auto client = std::make_shared<StreamingClient>(textEvents());
  // The spaces around the model name are trimmed before it goes into the request, as the check on
  // Model shows.
  WebFetchSummarizer summarize = NewRuntimeSummarizer(client, "  zadivo-brevo  ");
  ASSERT_TRUE(summarize);
  auto answer = summarize(ctx_, sampleRequest());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Result, "ABC") << "start text and deltas in order, trimmed";
  EXPECT_TRUE(answer->Metadata.IsNull() || answer->Metadata.empty());
  ASSERT_EQ(client->requests.size(), 1u);
  const provider::Request& r = client->requests[0];
  EXPECT_EQ(r.Model, "zadivo-brevo");
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Role, "user");
  // The message is the ModelPrompt field as it stands. The separate Content and Prompt fields are
  // not added to it.
  EXPECT_EQ(jsonvalue::StringValue(r.Messages[0].Content), "the model prompt");
  EXPECT_EQ(r.MaxTokens, 4096);
  EXPECT_EQ(jsonvalue::Stringify(r.Metadata), R"({"client":"quarn-agent-sdk-core","source":"web_fetch_apply"})");
  EXPECT_TRUE(r.System.empty());
  EXPECT_TRUE(r.Tools.empty());
  EXPECT_FALSE(r.Thinking);

  // The block has a text field but its type is tool_use, so the text is ignored. With nothing
  // collected, the answer is a fixed sentence and not an error.
  auto silent = std::make_shared<StreamingClient>(std::vector<provider::StreamEvent>{
      event(R"({"type":"content_block_start","content_block":{"type":"tool_use","text":"x"}})")});
  EXPECT_EQ(NewRuntimeSummarizer(silent, "m")(ctx_, sampleRequest())->Result, "No response from model");
  EXPECT_FALSE(NewRuntimeSummarizer(nullptr, "m")) << "no client, no summarizer";
}

TEST_F(SummarizerTest, CompleteIsPreferredWhenOffered) {
  // The event list is empty and Stream fails, so "ABC" can only have come from Complete.
  auto client = std::make_shared<CompletingClient>(std::vector<provider::StreamEvent>{});
  auto answer = NewRuntimeSummarizer(client, "m")(ctx_, sampleRequest());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Result, "ABC");
  EXPECT_EQ(client->completed.size(), 1u);
}

TEST_F(SummarizerTest, EndpointSummarizer) {
  HttpServer server;
  ScopedEnv endpoint("QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", server.url() + "/sum");
  ScopedEnv key("QUARN_WEBFETCH_SUMMARIZER_API_KEY", "k1");
  // Six replies, used up in this order by the six calls below: a result with metadata, metadata
  // alone, plain text, JSON with neither key, a server error, and a reply that is too long.
  server.Enqueue("POST", "/sum", HttpResponse::Json(R"({"result":"short","metadata":{"model":"x"}})"));
  server.Enqueue("POST", "/sum", HttpResponse::Json(R"({"metadata":{"url":"u"}})"));
  server.Enqueue("POST", "/sum", HttpResponse::Text("plain answer"));
  server.Enqueue("POST", "/sum", HttpResponse::Json(R"({"other":1})"));
  server.Enqueue("POST", "/sum", HttpResponse::Json(R"({"result":"x"})", 500));
  // With its JSON wrapping, the body is 1000014 bytes. Cut to 1000000, it loses the closing quote
  // and brace, no longer parses, and is returned as plain text of exactly that length.
  server.Enqueue("POST", "/sum", HttpResponse::Json("{\"result\":\"" + std::string(1000001, 'r') + "\"}"));

  auto client = std::make_shared<StreamingClient>(textEvents());
  WebFetchSummarizer summarize = NewRuntimeSummarizer(client, "m");
  auto first = summarize(ctx_, sampleRequest());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Result, "short");
  EXPECT_EQ(jsonvalue::Stringify(first->Metadata), R"({"model":"x"})");
  EXPECT_TRUE(client->requests.empty()) << "the endpoint wins over the provider";
  const auto sent = server.Requests()[0];
  EXPECT_EQ(sent.body,
            R"({"bytes":12,"code":200,"code_text":"OK","content":"# Page <b>","content_type":"text/html",)"
            R"("is_preapproved":false,"model_prompt":"the model prompt","prompt":"what?","truncated":true,)"
            R"("url":"https://example.com/"})");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer k1");
  EXPECT_EQ(sent.Header("Accept"), "application/json, text/plain");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  // Metadata alone makes the reply a recognised one with an empty result. The later {"other":1}
  // has neither key, so its raw text becomes the answer.
  auto onlyMetadata = summarize(ctx_, sampleRequest());
  EXPECT_EQ(onlyMetadata->Result, "");
  EXPECT_EQ(jsonvalue::Stringify(onlyMetadata->Metadata), R"({"url":"u"})");
  EXPECT_EQ(summarize(ctx_, sampleRequest())->Result, "plain answer");
  EXPECT_EQ(summarize(ctx_, sampleRequest())->Result, R"({"other":1})");
  auto failed = summarize(ctx_, sampleRequest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "summarizer returned 500 Internal Server Error");
  auto cut = summarize(ctx_, sampleRequest());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Result.size(), 1000000u) << "a long reply is cut before it is read";

  // Without the variable the next summarizer is the provider's.
  ScopedEnv gone("QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", std::nullopt);
  EXPECT_EQ(NewRuntimeSummarizer(client, "m")(ctx_, sampleRequest())->Result, "ABC");
  EXPECT_EQ(client->requests.size(), 1u);
}

}  // namespace
}  // namespace quarn::webfetch
