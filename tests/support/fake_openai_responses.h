#pragma once

// A fake OpenAI Responses server on 127.0.0.1: answers POST requests on any
// path ending in "/responses" from a FIFO of scripted replies, then from a
// handler, and records every request. Like a real server it refuses, with
// an OpenAI error body, a request without the expected bearer key (and,
// when asked, without the same key as "api-key"), a body that is no JSON
// object, a missing model or input, input items of unknown types or roles,
// content parts that do not fit their role, a function call output that
// answers no function call of the input, a function call left unanswered
// before a later user message, a reasoning item that cannot be read back
// without stored state, tools in the nested Chat form and a
// "max_output_tokens" below 16. Builds without GoogleTest, so benchmarks
// can use it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/fake_openai.h"
#include "support/http_server.h"

namespace quarn::testing {

inline constexpr const char* kResponsesPathSuffix = "/responses";

using ResponsesRequest = ChatRequest;
using ResponsesHandler = std::function<HttpResponse(const ResponsesRequest&)>;

// The events of one streamed Responses answer, in order, numbered by
// "sequence_number". Each finished output item also goes into the output
// list of the terminal response.
class ResponsesStream {
 public:
  explicit ResponsesStream(std::string responseID = "resp_fake", std::string model = "fake-model");

  // "response.created" and "response.in_progress".
  ResponsesStream& Created();
  // A message item: added, one "response.output_text.delta" per piece, done
  // with status "completed" and |phase| (none when empty).
  ResponsesStream& Message(std::string itemID, const std::vector<std::string>& deltas,
                           std::string phase = "final_answer");
  // A reasoning item with summary deltas and, when not empty, encrypted
  // content on its done item.
  ResponsesStream& Reasoning(std::string itemID, const std::vector<std::string>& summaryDeltas,
                             std::string encryptedContent);
  // A function call item: added with its ids and name, the arguments in
  // pieces ("response.function_call_arguments.delta"), then ".done" and the
  // done item. No pieces: the arguments only on the done item.
  ResponsesStream& FunctionCall(std::string itemID, std::string callID, std::string name,
                                const std::vector<std::string>& argumentPieces, std::string wholeArguments = "");
  // "response.completed" with every finished item and a usage object.
  ResponsesStream& Completed(int inputTokens = 12, int outputTokens = 5, int cachedTokens = 0);
  // "response.incomplete" with the reason.
  ResponsesStream& Incomplete(std::string reason);
  // "response.failed" whose response holds the error object.
  ResponsesStream& Failed(std::string type, std::string message);
  // Any event object as given (its sequence number added).
  ResponsesStream& Event(jsonvalue::Object event);

  // A whole answer: created, one message in pieces, completed.
  static ResponsesStream TextAnswer(const std::vector<std::string>& deltas);

  // One "event: TYPE\ndata: JSON\n\n" per event.
  std::vector<std::string> Events() const;
  // The items finished so far, as the terminal response lists them.
  const std::vector<jsonvalue::Object>& Output() const { return output_; }

 private:
  jsonvalue::Object Response(std::string_view status) const;
  ResponsesStream& Add(std::string type, jsonvalue::Object event);

  std::string id_;
  std::string model_;
  std::vector<jsonvalue::Object> output_;
  std::vector<std::string> events_;
  int sequence_ = 0;
};

// A 200 "text/event-stream" reply of the stream's events.
HttpResponse ResponsesStreamReply(const ResponsesStream& stream);
// A non-streaming "response" object with |status| and the stream's items.
HttpResponse ResponsesObjectReply(const ResponsesStream& stream, std::string status = "completed");

class FakeOpenAIResponses {
 public:
  FakeOpenAIResponses();
  ~FakeOpenAIResponses();

  FakeOpenAIResponses(const FakeOpenAIResponses&) = delete;
  FakeOpenAIResponses& operator=(const FakeOpenAIResponses&) = delete;

  // "http://127.0.0.1:<port>/v1": what OPENAI_BASE_URL names.
  std::string baseURL() const { return server_->url() + "/v1"; }
  int port() const { return server_->port(); }

  // The bearer key every request must carry (kFakeOpenAIKey unless set);
  // an empty key accepts any.
  void SetAPIKey(std::string key);
  // Whether the key must come as "api-key" too, as an Azure resource reads it.
  void RequireAPIKeyHeader(bool require);

  // Served once each, in order.
  void Enqueue(HttpResponse reply);
  void Enqueue(ResponsesHandler handler);
  // Answers whatever the FIFO does not; without one, a 500 error reply.
  void SetHandler(ResponsesHandler handler);

  std::vector<ResponsesRequest> Requests() const;
  std::size_t RequestCount() const;
  // Requests refused by the checks, with the reason given.
  std::vector<std::string> Refusals() const;

 private:
  struct State;
  HttpResponse Serve(const HttpRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quarn::testing
