#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests: fake model APIs, MCP
// servers and anything else the runtime talks to over HTTP or HTTPS. It does
// not depend on GoogleTest, so benchmarks can use it too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw text after '?', empty when there is none
  HttpHeaders headers;
  std::string body;
  int remote_port = 0;              // the client's port: one value per connection
  std::string client_cert_subject;  // HTTPS: the verified client certificate's subject, or ""

  // First value of header |name| (any letter case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One server-sent event. An empty |event| omits the "event:" line; every line
// of |data| becomes its own "data:" line.
struct SseEvent {
  std::string event;
  std::string data;

  std::string Encode() const;
};

struct HttpResponse {
  enum class End {
    kComplete,  // finish the body normally
    kStall,     // hold the connection until ReleaseStalls() or server stop
    kDrop,      // abort the connection without finishing the body
  };

  int status = 200;
  std::string content_type = "application/json";
  HttpHeaders headers;
  std::string body;  // a plain body with Content-Length, unless |streamed|

  // A streamed body goes out with chunked encoding, one write per chunk, so
  // the client sees each chunk as soon as it is sent.
  bool streamed = false;
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay{0};  // pause before every chunk but the first
  End end = End::kComplete;
  std::vector<std::string> after_release;  // kStall: chunks sent once released
  // After |chunks|, before the end: writes further chunks through |write|
  // (false once the client is gone) and may wait between them, to answer
  // in the middle of a body what the client sends meanwhile.
  std::function<void(const std::function<bool(std::string_view chunk)>& write)> producer;

  static HttpResponse Json(std::string body, int status = 200);
  static HttpResponse Text(std::string body, int status = 200);
  // Raw chunks as given, for malformed or unusual streams.
  static HttpResponse Stream(std::vector<std::string> chunks,
                             std::chrono::milliseconds delay = {},
                             std::string content_type = "text/event-stream");
  static HttpResponse Sse(const std::vector<SseEvent>& events,
                          std::chrono::milliseconds delay = {});
  // Sends |before|, then waits; sends |after| once released.
  static HttpResponse SseStall(const std::vector<SseEvent>& before,
                               const std::vector<SseEvent>& after = {});
  // Sends |before|, then drops the connection mid-body.
  static HttpResponse SseDrop(const std::vector<SseEvent>& before,
                              std::chrono::milliseconds delay = {});

  HttpResponse& WithHeader(std::string name, std::string value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// HTTPS when |cert| and |key| (PEM files) are set. With |client_ca| the
// server asks for a client certificate and verifies one that is sent
// against it; a client that sends none is still served.
struct HttpServerOptions {
  std::string cert;
  std::string key;
  std::string client_ca;
  // False: requests are counted, not kept (Requests() stays empty), so a long
  // benchmark session does not grow the server's own memory and time.
  bool keep_requests = true;
};

// Serves on its own threads from construction until destruction. Routes match
// the method and the exact path; a path ending in '*' matches by prefix. For
// each request the route's queue is served first (FIFO), then its handler;
// anything unscripted gets 404. Every request is recorded before it is served.
// All members are safe to call from any thread.
class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(HttpServerOptions options);
  // Releases stalled responses, closes every connection and joins.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>" ("https://..."), no trailing '/'

  // Serves every matching request once its queue is empty; replaces an
  // earlier route for the same method and path.
  void Route(std::string method, std::string path, HttpHandler handler);
  void Route(std::string method, std::string path, HttpResponse response);
  // Serves exactly one matching request, in the order queued.
  void Enqueue(std::string method, std::string path, HttpResponse response);
  void Enqueue(std::string method, std::string path, HttpHandler handler);

  std::vector<HttpRequest> Requests() const;
  std::size_t RequestCount() const;
  // True once at least |count| requests have arrived, false at |limit|.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  // Lets every response now stalled go on; later stalls wait again.
  void ReleaseStalls();
  // True once |count| responses in total have reached their stall point.
  bool WaitForStalls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::testing
