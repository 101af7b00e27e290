/*
 * Drives the scripted server through real httplib clients over loopback and checks both what the
 * client receives and what the server recorded. Each test builds its own server on its own port,
 * so no scripts or counts carry over between tests. Streamed bodies are gathered in Received,
 * which a test may read while a client thread is still filling it. Where a test needs a stream
 * held open, it runs the client on another thread and uses WaitForStalls to learn that the server
 * has reached the stall.
 */
#include "support/http_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The read timeout turns a response that never comes into a failed result after 10 seconds instead
// of a hung test.
httplib::Client ClientFor(const HttpServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  return client;
}

// Collects a streamed body chunk by chunk.
struct Received {
  // Guards the body and the count, since the receiver may run on a client thread while the test
  // polls.
  std::mutex mu;
  std::string body;
  std::size_t chunks = 0;

  // The returned function holds |this|, so the object must outlive the request. Returning true
  // tells httplib to go on reading.
  httplib::ContentReceiver Receiver() {
    return [this](const char* data, std::size_t size) {
      std::lock_guard lock(mu);
      body.append(data, size);
      ++chunks;
      return true;
    };
  }
  std::string Body() {
    std::lock_guard lock(mu);
    return body;
  }
};

// One client sends its requests one after another, so the recorded order is known: two from the
// queue, two from the route, one by prefix and one unscripted, six in all.
TEST(HttpServerTest, ServesQueueBeforeRouteAndRecordsRequests) {
  HttpServer server;
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));

  server.Route("POST", "/v1/messages", HttpResponse::Json(R"({"fallback":true})"));
  server.Enqueue("POST", "/v1/messages", HttpResponse::Json(R"({"n":1})"));
  server.Enqueue("POST", "/v1/messages",
                 HttpResponse::Text("slow down", 429).WithHeader("Retry-After", "2"));
  server.Route("GET", "/files/*", [](const HttpRequest& req) {
    return HttpResponse::Text("file " + req.path + " " + req.query);
  });

  httplib::Client client = ClientFor(server);
  // Sent in mixed case and looked up below in lower case, to show that header names are matched
  // without regard to case.
  httplib::Headers headers{{"X-Api-Key", "k-1"}};
  auto first = client.Post("/v1/messages?beta=true&x=%20y", headers, R"({"q":1})",
                           "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"n":1})");
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");

  auto second = client.Post("/v1/messages", R"({"q":2})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->body, "slow down");
  EXPECT_EQ(second->get_header_value("Retry-After"), "2");

  for (int i = 0; i < 2; ++i) {  // the route serves once the queue is empty
    auto later = client.Post("/v1/messages", "{}", "application/json");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, R"({"fallback":true})");
  }

  auto prefixed = client.Get("/files/a/b.txt?rev=3");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->body, "file /files/a/b.txt rev=3");

  // The path is scripted, but only for POST, so this also shows that the method has to match.
  auto unscripted = client.Delete("/v1/messages");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);
  EXPECT_NE(unscripted->body.find("DELETE /v1/messages"), std::string::npos);

  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(server.RequestCount(), 6u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].query, "beta=true&x=%20y");  // raw, as sent
  EXPECT_EQ(requests[0].body, R"({"q":1})");
  EXPECT_EQ(requests[0].Header("x-api-key"), "k-1");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  // httplib adds this one on the server side; Serve must have filtered it out.
  EXPECT_FALSE(requests[0].HasHeader("REMOTE_ADDR"));
  EXPECT_FALSE(requests[0].HasHeader("X-Missing"));
  EXPECT_EQ(requests[1].body, R"({"q":2})");
  EXPECT_EQ(requests[1].query, "");
  EXPECT_EQ(requests[5].method, "DELETE");
}

TEST(HttpServerTest, HandlerSeesRequestAndThrowingHandlerGives500) {
  HttpServer server;
  server.Route("POST", "/echo", [](const HttpRequest& req) {
    // Json has already set a content type; the header must replace it, and the count below checks
    // that it is not sent twice.
    return HttpResponse::Json(req.body, 201).WithHeader("Content-Type", "text/x-echo");
  });
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit HttpHandler. Being queued, this one runs before the route.
  server.Enqueue("POST", "/echo", [](const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("scripted failure");
  });
  httplib::Client client = ClientFor(server);
  auto failed = client.Post("/echo", "a", "text/plain");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_NE(failed->body.find("scripted failure"), std::string::npos);
  auto echoed = client.Post("/echo", "body text", "text/plain");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, "body text");
  EXPECT_EQ(echoed->get_header_value("Content-Type"), "text/x-echo");
  EXPECT_EQ(echoed->get_header_value_count("Content-Type"), 1u);
}

TEST(HttpServerTest, SseEventsAreEncodedAndStreamedWithDelays) {
  EXPECT_EQ((SseEvent{"message_start", R"({"a":1})"}.Encode()),
            "event: message_start\ndata: {\"a\":1}\n\n");
  EXPECT_EQ((SseEvent{"", "line1\nline2"}.Encode()), "data: line1\ndata: line2\n\n");
  EXPECT_EQ((SseEvent{"ping", ""}.Encode()), "event: ping\ndata: \n\n");

  const std::vector<SseEvent> events = {
      {"message_start", R"({"type":"message_start"})"},
      {"content_block_delta", R"({"text":"hi"})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  const auto delay = 40ms;
  HttpServer server;
  server.Enqueue("POST", "/v1/messages", HttpResponse::Sse(events, delay));

  httplib::Client client = ClientFor(server);
  Received received;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/messages";
  req.body = "{}";
  req.set_header("Content-Type", "application/json");
  // A request's own receiver takes two more arguments than Received provides, so this adapts it. A
  // new inner receiver per call does no harm, as the state is in |received|.
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    return received.Receiver()(data, size);
  };
  const auto start = Clock::now();
  auto result = client.send(req);
  ASSERT_TRUE(result);
  // Three events have two pauses between them, so at least 80 ms. Only the lower bound is checked,
  // as a busy machine may take longer.
  EXPECT_GE(Clock::now() - start, 2 * delay);  // one pause between each two events
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache");

  std::string expected;
  for (const SseEvent& e : events) expected += e.Encode();
  EXPECT_EQ(received.Body(), expected);
  // Read without the lock, which is fine once send() has returned and the receiver is no longer
  // called.
  EXPECT_EQ(received.chunks, events.size());  // one chunk per event
}

TEST(HttpServerTest, StalledStreamResumesWhenReleased) {
  HttpServer server;
  server.Route("GET", "/stream",
               HttpResponse::SseStall({{"start", "1"}}, {{"more", "2"}, {"stop", "3"}}));
  Received received;
  // Get returns only when the body ends, so it needs its own thread while this one watches the
  // stall and releases it.
  auto done = std::async(std::launch::async, [&] {
    httplib::Client client = ClientFor(server);
    return client.Get("/stream", received.Receiver());
  });
  // Says that the server has written the first event and is waiting, not that the client has read
  // it; hence the polling that follows.
  ASSERT_TRUE(server.WaitForStalls(1, 10s));
  // The bytes before the stall are delivered while it holds.
  for (int i = 0; i < 500 && received.Body().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(received.Body(), "event: start\ndata: 1\n\n");
  // The request is still open 50 ms later, so the stream is held and not finished.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);

  server.ReleaseStalls();
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(received.Body(), "event: start\ndata: 1\n\nevent: more\ndata: 2\n\nevent: stop\ndata: 3\n\n");
  // The total is still 1 after the release, so waiting for a second stall runs into its limit.
  EXPECT_FALSE(server.WaitForStalls(2, 1ms));
}

TEST(HttpServerTest, DestructionEndsStallsAndIdleConnectionsPromptly) {
  // The server is declared after these, so if an assertion leaves early it is destroyed first and
  // ends the stall. The future from std::async then has a finished task to wait for, and
  // |received| outlives the thread that writes to it.
  Received received;
  std::future<httplib::Result> stalled;
  std::unique_ptr<httplib::Client> idle;
  auto server = std::make_unique<HttpServer>();
  server->Route("GET", "/stream", HttpResponse::SseStall({{"start", "1"}}));
  server->Route("GET", "/ping", HttpResponse::Text("pong"));

  // A keep-alive connection left open after one request.
  idle = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  idle->set_keep_alive(true);
  auto pong = idle->Get("/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");

  // Copied, because the client thread must not touch the server pointer, which is reset while that
  // thread is still running.
  const int port = server->port();
  stalled = std::async(std::launch::async, [&received, port] {
    httplib::Client client("127.0.0.1", port);
    // Far longer than the 3 seconds allowed below, so a timeout in the client cannot be what ends
    // the request.
    client.set_read_timeout(30, 0);
    return client.Get("/stream", received.Receiver());
  });
  ASSERT_TRUE(server->WaitForStalls(1, 10s));

  const auto start = Clock::now();
  // Two connections are open at this point: one stalled in the middle of its body, one idle after
  // its request.
  server.reset();
  // Well under the server's keep-alive and read timeouts (5 s).
  EXPECT_LT(Clock::now() - start, 3s);
  auto result = stalled.get();
  EXPECT_FALSE(result);  // the body never finished
  EXPECT_EQ(received.Body(), "event: start\ndata: 1\n\n");
}

TEST(HttpServerTest, DroppedStreamEndsWithAnErrorAfterTheEventsSent) {
  HttpServer server;
  server.Route("POST", "/v1/chat/completions",
               HttpResponse::SseDrop({{"", R"({"choices":[]})"}, {"", R"({"choices":[1]})"}}, 5ms));
  httplib::Client client = ClientFor(server);
  Received received;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.body = "{}";
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    return received.Receiver()(data, size);
  };
  auto result = client.send(req);
  // The terminating chunk never came, so the result is an error although both events were
  // delivered.
  EXPECT_FALSE(result);
  EXPECT_EQ(received.Body(), "data: {\"choices\":[]}\n\ndata: {\"choices\":[1]}\n\n");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpServerTest, WaitsForConcurrentRequests) {
  HttpServer server;
  server.Route("POST", "/rpc", [](const HttpRequest& req) { return HttpResponse::Json(req.body); });
  // Nothing has been sent yet, so this has to run into its limit and answer false.
  EXPECT_FALSE(server.WaitForRequests(1, 10ms));

  constexpr int kClients = 6;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    // |i| is captured by value, since the loop changes it while the threads run; the shared
    // counter and the server go by reference.
    clients.emplace_back([&, i] {
      httplib::Client client = ClientFor(server);
      auto res = client.Post("/rpc", std::to_string(i), "application/json");
      if (res && res->status == 200 && res->body == std::to_string(i)) ++ok;
    });
  }
  // Counts arrivals only. The replies may still be under way, so |ok| is read after the joins.
  EXPECT_TRUE(server.WaitForRequests(kClients, 10s));
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_FALSE(server.WaitForRequests(kClients + 1, 20ms));

  std::vector<std::string> bodies;
  for (const HttpRequest& r : server.Requests()) bodies.push_back(r.body);
  // The threads arrive in no fixed order, so the bodies are sorted before they are compared.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

}  // namespace
}  // namespace quarn::testing
