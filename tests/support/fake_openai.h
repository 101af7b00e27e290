#pragma once

// A fake OpenAI Chat Completions server on 127.0.0.1: answers POST requests
// on any path ending in "/chat/completions" from a FIFO of scripted replies,
// then from a handler, and records every request. Like a real server it
// refuses, with an OpenAI error body, a request without the expected bearer
// key, a body that is no JSON object, a missing model or messages, unknown
// roles, tool messages that answer no pending tool call, an assistant tool
// call left unanswered, malformed tools and "stream_options" without
// "stream". Builds without GoogleTest, so benchmarks can use it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/http_server.h"

namespace quarn::testing {

inline constexpr const char* kChatCompletionsPathSuffix = "/chat/completions";
inline constexpr const char* kFakeOpenAIKey = "test-openai-key";

struct ChatRequest {
  HttpRequest http;       // path, raw query, headers, body bytes
  jsonvalue::Value body;  // the decoded body; absent when it is not JSON
};

using ChatHandler = std::function<HttpResponse(const ChatRequest&)>;

// The chunks of one streamed Chat Completions answer, in order, each a
// "chat.completion.chunk" object with one choice.
class ChatStream {
 public:
  ChatStream& Reasoning(const std::vector<std::string>& deltas);
  ChatStream& Text(const std::vector<std::string>& deltas);
  // A tool call at |index|: the first chunk carries the id, the name and the
  // first piece of the arguments, each later chunk one more piece.
  ChatStream& ToolCall(int index, std::string id, std::string name, const std::vector<std::string>& pieces);
  // A chunk whose choice has only this finish_reason.
  ChatStream& Finish(std::string reason = "stop");
  // A chunk with empty choices and a usage object.
  ChatStream& Usage(int promptTokens, int completionTokens, int cachedTokens = 0);
  // Any chunk object as given, or any data text.
  ChatStream& Chunk(jsonvalue::Object chunk);
  ChatStream& Raw(std::string data);

  // A whole answer: the text in pieces, then "stop".
  static ChatStream TextAnswer(const std::vector<std::string>& deltas);

  // One "data: …" event per chunk, then "data: [DONE]" when |done|.
  std::vector<std::string> Events(bool done = true) const;
  std::string Body(bool done = true) const;

 private:
  ChatStream& Add(jsonvalue::Object delta, jsonvalue::Value finishReason = {});
  std::vector<std::string> data_;
};

// A 200 "text/event-stream" reply of the stream's events.
HttpResponse ChatStreamReply(const ChatStream& stream, bool done = true);
// The stream's events, then the connection is dropped mid-body.
HttpResponse ChatStreamDrop(const ChatStream& stream);
// {"error": {"message": …, "type": …, "param": null, "code": …}}.
HttpResponse ChatErrorReply(int status, std::string type, std::string message, std::string code = "");
// A non-streaming "chat.completion" reply with one choice.
HttpResponse ChatCompletionReply(jsonvalue::Object message, std::string finishReason = "stop",
                                 jsonvalue::Object usage = {});

class FakeOpenAI {
 public:
  FakeOpenAI();
  ~FakeOpenAI();

  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // "http://127.0.0.1:<port>/v1": what OPENAI_BASE_URL names.
  std::string baseURL() const { return server_->url() + "/v1"; }
  int port() const { return server_->port(); }

  // The bearer key every request must carry (kFakeOpenAIKey unless set);
  // an empty key accepts any.
  void SetAPIKey(std::string key);

  // Served once each, in order.
  void Enqueue(HttpResponse reply);
  void Enqueue(ChatHandler handler);
  // Answers whatever the FIFO does not; without one, a 500 error reply.
  void SetHandler(ChatHandler handler);

  // The side requests for tool-batch labels stay out of the FIFO and of
  // Requests(); they are answered with a 500 error reply.
  std::vector<ChatRequest> Requests() const;
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Requests refused by the checks, with the reason given.
  std::vector<std::string> Refusals() const;

 private:
  struct State;
  HttpResponse Serve(const HttpRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quarn::testing
