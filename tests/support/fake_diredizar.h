#pragma once

// A fake Diredizar Messages server on 127.0.0.1: answers POST requests on any
// path ending in "/v1/messages" from a FIFO of scripted replies, then from a
// handler, and records every request. Builders make the streamed turns, wire
// variants, non-streaming replies and error replies that the client must
// handle. Builds without GoogleTest, so benchmarks can use it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/http_server.h"

namespace quarn::testing {

inline constexpr const char* kMessagesPathSuffix = "/v1/messages";

struct DiredizarRequest {
  HttpRequest http;       // path, raw query, headers, body bytes
  jsonvalue::Value body;  // the decoded body; absent when it is not JSON
};

using DiredizarHandler = std::function<HttpResponse(const DiredizarRequest&)>;

// How the events of a turn are written on the wire.
enum class SseWire {
  kPlain,             // "event: t\ndata: {...}\n\n"
  kComments,          // a ": comment" line before every event
  kCrlf,              // every line ends in "\r\n"
  kNoSpace,           // "data:{...}" without the blank after the colon
  kMultiLineData,     // the JSON spread over several data lines
  kDataFirst,         // the "event:" line after the data lines
  kNoFinalBlankLine,  // the body ends right after the last data line
};

// The events of one streamed answer, in order. Usage numbers are fixed
// (input 10, output 5) unless given.
class SseTurn {
 public:
  // message_start; an empty |id| leaves the id out.
  SseTurn& Start(std::string id = "msg_test", std::string model = "test-model",
                 int inputTokens = 10);
  // A text block with one text_delta per piece.
  SseTurn& Text(const std::vector<std::string>& deltas);
  // A tool_use block whose input arrives as input_json_delta pieces (valid
  // JSON together or not); an empty |id| leaves the id out.
  SseTurn& ToolUse(std::string id, std::string name, const std::vector<std::string>& pieces);
  SseTurn& Thinking(const std::vector<std::string>& deltas, std::string signature);
  SseTurn& ServerToolUse(std::string id, std::string name, std::string inputJSON);
  SseTurn& RedactedThinking(std::string data);
  // message_delta with |stopReason| and the output usage, then message_stop.
  SseTurn& Stop(std::string stopReason = "end_turn", int outputTokens = 5);
  SseTurn& Ping();
  // An "error" event; an empty |message| leaves the message out.
  SseTurn& Error(std::string type, std::string message);
  // Any data (JSON or not) with an optional SSE event name.
  SseTurn& Raw(std::string data, std::string event = "");

  // A whole turn: start, one text block of |deltas|, stop.
  static SseTurn TextTurn(const std::vector<std::string>& deltas,
                          std::string stopReason = "end_turn");

  const std::vector<SseEvent>& events() const { return events_; }
  std::size_t size() const { return events_.size(); }
  // One chunk per event.
  std::vector<std::string> Chunks(SseWire wire = SseWire::kPlain) const;
  std::string Body(SseWire wire = SseWire::kPlain) const;

 private:
  SseTurn& Add(std::string event, const jsonvalue::Object& data);
  std::size_t nextIndex_ = 0;
  std::vector<SseEvent> events_;
};

// Replies.
HttpResponse StreamReply(const SseTurn& turn, SseWire wire = SseWire::kPlain,
                         std::chrono::milliseconds delay = {});
// The first |events| events, then the connection stays silent until
// released (or the server stops).
HttpResponse StallAfter(const SseTurn& turn, std::size_t events);
// The first |events| events, then the connection is dropped mid-body.
HttpResponse DropAfter(const SseTurn& turn, std::size_t events);
// A 200 "text/event-stream" body as given.
HttpResponse RawStream(std::string body);

// The JSON object of a non-streaming reply with |blocks| text blocks.
jsonvalue::Object CompletionObject(std::size_t blocks, std::string stopReason = "end_turn");
HttpResponse CompletionReply(std::size_t blocks, std::string stopReason = "end_turn");
// {"type": "error", "error": {"type": type, "message": message}}; an empty
// |message| leaves it out.
HttpResponse ErrorReply(int status, std::string type, std::string message);
HttpResponse PromptTooLongReply();  // 400 "prompt is too long: 215000 tokens > 200000 maximum"
HttpResponse ImageTooLargeReply();  // 400 "image exceeds 5 MB maximum"
// 429 rate_limit_error "slow down" with "retry-after".
HttpResponse RateLimitReply(std::string retryAfter);
HttpResponse OverloadedReply();  // 529 overloaded_error
// 500 or 503 with "x-should-retry" true or false.
HttpResponse ServerErrorReply(int status, bool shouldRetry);
HttpResponse EmptyReply(int status);
HttpResponse TextReply(int status, std::string text);

class FakeDiredizar {
 public:
  FakeDiredizar();
  explicit FakeDiredizar(HttpServerOptions options);
  ~FakeDiredizar();  // releases held heads and stalls, then stops the server

  FakeDiredizar(const FakeDiredizar&) = delete;
  FakeDiredizar& operator=(const FakeDiredizar&) = delete;

  std::string url() const { return server_->url(); }
  int port() const { return server_->port(); }

  // Served once each, in order.
  void Enqueue(HttpResponse reply);
  void Enqueue(DiredizarHandler handler);
  // The head of |reply| waits for |hold| (forever when nullopt) or until
  // ReleaseHeads().
  void EnqueueHeld(HttpResponse reply, std::optional<std::chrono::milliseconds> hold = {});
  // Answers whatever the FIFO does not; without one, a 500 error reply.
  void SetHandler(DiredizarHandler handler);

  // The side requests for tool-batch labels stay out of the FIFO and of
  // Requests(): they go to this handler (an error reply without one, so no
  // label is made) and are kept in SummaryRequests().
  void SetSummaryHandler(DiredizarHandler handler);
  std::vector<DiredizarRequest> SummaryRequests() const;
  // The permission reviews of mode "auto" stay out of the FIFO and of
  // Requests() as well: they go to this handler (an error reply without
  // one) and are kept in ReviewRequests().
  void SetReviewHandler(DiredizarHandler handler);
  std::vector<DiredizarRequest> ReviewRequests() const;
  // The side requests that choose relevant memories for a query, likewise:
  // this handler (an error reply without one), kept in MemorySelectRequests().
  void SetMemorySelectHandler(DiredizarHandler handler);
  std::vector<DiredizarRequest> MemorySelectRequests() const;
  bool WaitForMemorySelectRequests(std::size_t count, std::chrono::milliseconds limit) const;

  // Empty when the server was made with keep_requests false; the count and
  // the waits still see every request.
  std::vector<DiredizarRequest> Requests() const;
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  void ReleaseHeads();
  bool WaitForHeldHeads(std::size_t count, std::chrono::milliseconds limit) const;
  void ReleaseStalls() { server_->ReleaseStalls(); }
  bool WaitForStalls(std::size_t count, std::chrono::milliseconds limit) const {
    return server_->WaitForStalls(count, limit);
  }

 private:
  struct State;
  HttpResponse Serve(const HttpRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quarn::testing
