// The summarizers that apply the model's prompt to a fetched page: an
// operator's endpoint named by the process environment, else the session's
// model provider with the small model.

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/request.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {

namespace {

constexpr std::string_view kSummarizerEndpointEnv = "QUARN_WEBFETCH_SUMMARIZER_ENDPOINT";
constexpr std::string_view kSummarizerAPIKeyEnv = "QUARN_WEBFETCH_SUMMARIZER_API_KEY";
// Caps how much of the endpoint's reply callSummarizerEndpoint reads; the cap applies to the raw
// body, before any JSON is decoded.
constexpr size_t kSummarizerReplyLimit = 1000000;
constexpr int64_t kSummarizerMaxTokens = 4096;

// An unset variable and one holding only spaces both come back as the empty string, so callers
// need a single empty() test.
std::string summarizerEnv(std::string_view name) { return platform::TrimSpace(platform::GetenvOr(name, "")); }

// Posts the whole summarize request as one JSON object and turns the reply into a response.
// Transport, read and status failures are returned as errors. A reply in an unexpected shape is
// not an error: its text becomes the result.
platform::Result<protocol::WebFetchSummarizeResponse> callSummarizerEndpoint(
    const platform::Context& ctx, const std::string& endpoint, const protocol::WebFetchSummarizeRequest& r) {
  auto body = jsonvalue::Object::New();
  body.Set("bytes", r.Bytes);
  body.Set("code", r.Code);
  body.Set("code_text", r.CodeText);
  body.Set("content", r.Content);
  body.Set("content_type", r.ContentType);
  body.Set("is_preapproved", r.IsPreapproved);
  body.Set("model_prompt", r.ModelPrompt);
  body.Set("prompt", r.Prompt);
  body.Set("truncated", r.Truncated);
  body.Set("url", r.URL);
  platform::http::Request request;
  request.Method = "POST";
  request.URL = endpoint;
  request.Body = jsonvalue::Stringify(body);  // keys in the order above
  request.Header.Set("Accept", "application/json, text/plain");
  request.Header.Set("Content-Type", "application/json");
  // The key is read from the environment on each call, while the endpoint was fixed when the
  // summarizer was built. Without a key the request goes out with no Authorization header.
  if (std::string key = summarizerEnv(kSummarizerAPIKeyEnv); !key.empty()) {
    request.Header.Set("Authorization", "Bearer " + key);
  }
  platform::http::Client client;
  auto response = client.Do(ctx, request);
  if (!response) return platform::Fail(response.error());
  auto reply = platform::ReadAtMost(*response->Body, kSummarizerReplyLimit);
  if (!reply) return platform::Fail(reply.error());
  // The status is judged before the body is interpreted, so the text of an error page is never
  // taken for a summary.
  if (response->StatusCode >= 400) return platform::Fail(fmt::format("summarizer returned {}", response->Status));
  auto parsed = jsonvalue::DecodeStrict(*reply);
  if (parsed && parsed->IsObject()) {
    const jsonvalue::Object o = parsed->AsObject();
    const jsonvalue::Value& result = o.Get("result");
    const jsonvalue::Value& metadata = o.Get("metadata");
    // Both fields may be missing, but a present one must have its expected type. {"result": 5}
    // therefore fails the test, and the whole reply is passed on as text.
    const bool shaped = (result.IsAbsent() || result.IsString()) && (metadata.IsAbsent() || metadata.IsObject());
    // At least one field must carry something. {"result": ""} alone falls through to the raw text,
    // while {"result": "", "metadata": {}} is accepted with an empty result.
    if (shaped && ((result.IsString() && !result.AsString().empty()) || metadata.IsObject())) {
      return protocol::WebFetchSummarizeResponse{
          .Metadata = metadata.IsObject() ? jsonvalue::CloneMap(metadata.AsObject()) : jsonvalue::Object(),
          .Result = jsonvalue::StringValue(result)};
    }
  }
  // Plain text, JSON that is not an object and objects of another shape end here, and the model
  // gets the reply exactly as received.
  return protocol::WebFetchSummarizeResponse{.Metadata = {}, .Result = *reply};
}

// Gathers the raw events of one model call in order, whichever way the client delivers them, so
// that providerTextFromEvents needs to know only one form. On failure the events gathered so far
// are dropped and only the error is returned.
platform::Result<std::vector<jsonvalue::Object>> completeProviderRequest(const platform::Context& ctx,
                                                                         provider::Client& client,
                                                                         const provider::Request& request) {
  std::vector<jsonvalue::Object> raws;
  // A client that can answer in one piece is asked for that; the others are streamed and their
  // events collected.
  if (auto* whole = dynamic_cast<provider::NonStreamingClient*>(&client)) {
    auto events = whole->Complete(ctx, request);
    if (!events) return platform::Fail(events.error());
    for (const auto& e : *events) raws.push_back(e.Raw);
    return raws;
  }
  auto streamed = client.Stream(ctx, request, [&](const provider::StreamEvent& e) -> platform::Result<void> {
    raws.push_back(e.Raw);
    return {};
  });
  if (!streamed) return platform::Fail(streamed.error());
  return raws;
}

}  // namespace

// Joins the text found in block starts and in text deltas. Other events and block types add
// nothing. For example, a text block starting with "" and followed by the deltas "Hel" and "lo"
// gives "Hello".
std::string providerTextFromEvents(const std::vector<jsonvalue::Object>& raws) {
  std::string text;
  for (const jsonvalue::Object& raw : raws) {
    const std::string type = jsonvalue::StringValue(raw.Get("type"));
    if (type == provider::kEventContentBlockStart) {
      const jsonvalue::Value& block = raw.Get("content_block");
      if (block.IsObject() && jsonvalue::StringValue(block.AsObject().Get("type")) == "text") {
        text += jsonvalue::StringValue(block.AsObject().Get("text"));
      }
    } else if (type == provider::kEventContentBlockDelta) {
      const jsonvalue::Value& delta = raw.Get("delta");
      if (delta.IsObject() && jsonvalue::StringValue(delta.AsObject().Get("type")) == "text_delta") {
        text += jsonvalue::StringValue(delta.AsObject().Get("text"));
      }
    }
  }
  return text;
}

// Returns an empty function when no endpoint is set, which NewRuntimeSummarizer tests as false
// before it turns to the client.
WebFetchSummarizer envWebFetchSummarizer() {
  std::string endpoint = summarizerEnv(kSummarizerEndpointEnv);
  if (endpoint.empty()) return {};
  return [endpoint = std::move(endpoint)](const platform::Context& ctx, const protocol::WebFetchSummarizeRequest& r) {
    return callSummarizerEndpoint(ctx, endpoint, r);
  };
}

// The endpoint wins even when a client is given, and it works without one.
WebFetchSummarizer NewRuntimeSummarizer(std::shared_ptr<provider::Client> client, std::string_view modelName) {
  if (WebFetchSummarizer endpoint = envWebFetchSummarizer()) return endpoint;
  if (!client) return {};
  // The closure shares ownership of the client and keeps its own trimmed model name, so neither
  // argument has to outlive this call.
  return [client = std::move(client), model = platform::TrimSpace(modelName)](
             const platform::Context& ctx,
             const protocol::WebFetchSummarizeRequest& r) -> platform::Result<protocol::WebFetchSummarizeResponse> {
    provider::Request request;
    request.Model = model;
    // Only ModelPrompt reaches the provider, so it must already contain the page content; the
    // endpoint, in contrast, gets content and prompt as separate fields too.
    request.Messages.push_back(provider::Message{.Role = "user", .Content = jsonvalue::Value(r.ModelPrompt)});
    request.MaxTokens = kSummarizerMaxTokens;
    request.Metadata = jsonvalue::Object{{"client", "quarn-agent-sdk-core"}, {"source", "web_fetch_apply"}};
    auto raws = completeProviderRequest(ctx, *client, request);
    if (!raws) return platform::Fail(raws.error());
    std::string text = platform::TrimSpace(providerTextFromEvents(*raws));
    // An answer that is empty after trimming is replaced by a fixed sentence, so a successful call
    // here has a non-empty result.
    if (text.empty()) text = "No response from model";
    return protocol::WebFetchSummarizeResponse{.Metadata = {}, .Result = std::move(text)};
  };
}

}  // namespace quarn::webfetch
