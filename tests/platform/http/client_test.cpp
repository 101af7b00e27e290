#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/file/file.h"
#include "support/fake_diredizar.h"
#include "support/http_server.h"
#include "support/tls_fixtures.h"

namespace quarn::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

constexpr auto kLimit = 10s;

ClientOptions Direct() {
  ClientOptions o;
  o.Proxy = ProxyConfig{};
  return o;
}

std::string ReadAll(ReadCloser& body) {
  Result<std::string> all = ReadAtMost(body, 1 << 30);
  EXPECT_TRUE(all.has_value()) << all.error().message();
  return all.value_or("");
}

Request Post(std::string url, std::string body) {
  Request r;
  r.Method = "POST";
  r.URL = std::move(url);
  r.Body = std::move(body);
  return r;
}

TEST(HttpClientTest, SendsExactlyWhatItIsGivenAndReadsTheResponse) {
  HttpServer server;
  server.Route("POST", "/x/v1/messages",
               HttpResponse::Json("{\"ok\":true}", 201).WithHeader("request-id", "r1"));
  Client client(Direct());
  Request req = Post(server.url() + "/x/v1/messages?a=1&beta=true", "{\"b\":\"\xc3\xa9\"}");
  req.Header.Set("content-type", "application/json");
  req.Header.Set("X-Custom", "v");
  Result<Response> resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Status, "201 Created");
  EXPECT_EQ(resp->Proto, "HTTP/1.1");
  EXPECT_EQ(resp->Header.Get("Request-Id"), "r1");
  EXPECT_EQ(ReadAll(*resp->Body), "{\"ok\":true}");

  std::vector<testing::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/x/v1/messages");
  EXPECT_EQ(seen[0].query, "a=1&beta=true");
  EXPECT_EQ(seen[0].body, "{\"b\":\"\xc3\xa9\"}");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("X-Custom"), "v");
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
}

TEST(HttpClientTest, StreamedBodiesWithAndWithoutALength) {
  HttpServer server;
  server.Route("PUT", "/up", [](const testing::HttpRequest& request) {
    return HttpResponse::Text(request.body + "|" + request.Header("Transfer-Encoding") + "|" +
                              request.Header("Content-Length"));
  });
  server.Route("POST", "/moved", HttpResponse::Text("", 307).WithHeader("Location", "/up"));
  ClientOptions options = Direct();
  options.MaxRedirects = 5;
  Client client(options);
  const std::string payload(100000, 'p');
  for (int64_t length : {static_cast<int64_t>(payload.size()), int64_t{-1}}) {
    Request req;
    req.Method = "PUT";
    req.URL = server.url() + "/up";
    req.Body = "ignored";
    req.BodyReader = std::make_shared<StringReader>(payload);
    req.BodyLength = length;
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(ReadAll(*resp->Body), payload + (length < 0 ? "|chunked|" : "||100000")) << length;
  }
  // A body that was read once is not sent again: the redirect comes back.
  Request moved;
  moved.Method = "POST";
  moved.URL = server.url() + "/moved";
  moved.BodyReader = std::make_shared<StringReader>("once");
  moved.BodyLength = 4;
  Result<Response> resp = client.Do(Context::Background(), moved);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 307);
  EXPECT_EQ(server.Requests().back().body, "once");
}

// A shared body is sent as it is, kept for a redirect that sends it again
// and dropped by one that turns the call into a GET; Body is then ignored.
TEST(HttpClientTest, SharedBodiesAreSentAndFollowRedirects) {
  HttpServer server;
  server.Route("POST", "/echo", [](const testing::HttpRequest& request) {
    return HttpResponse::Text(request.method + ":" + request.body);
  });
  server.Route("GET", "/echo", [](const testing::HttpRequest& request) {
    return HttpResponse::Text(request.method + ":" + request.body);
  });
  server.Route("POST", "/keep", HttpResponse::Text("", 307).WithHeader("Location", "/echo"));
  server.Route("POST", "/drop", HttpResponse::Text("", 303).WithHeader("Location", "/echo"));
  ClientOptions options = Direct();
  options.MaxRedirects = 2;
  Client client(options);
  const auto shared = std::make_shared<const std::string>(std::string(200000, 'b') + "\xc3\xa9");
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{"/echo", "POST:" + *shared}, Case{"/keep", "POST:" + *shared}, Case{"/drop", "GET:"}}) {
    Request req = Post(server.url() + c.path, "ignored");
    req.SharedBody = shared;
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(ReadAll(*resp->Body), c.want) << c.path;
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(HttpClientTest, NoContentTypeIsAddedAndRedirectsAreNotFollowed) {
  HttpServer server;
  server.Route("POST", "/r", HttpResponse::Text("", 302).WithHeader("Location", "/elsewhere"));
  Client client(Direct());
  Result<Response> resp = client.Do(Context::Background(), Post(server.url() + "/r", "x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Header.Get("location"), "/elsewhere");
  EXPECT_EQ(ReadAll(*resp->Body), "");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(server.Requests()[0].HasHeader("Content-Type"));
}

TEST(HttpClientTest, ReusesTheConnectionAcrossCalls) {
  HttpServer server;
  server.Route("GET", "/a", HttpResponse::Text("one"));
  Client client(Direct());
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.URL = server.url() + "/a";
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(ReadAll(*resp->Body), "one");
  }
  std::vector<testing::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// Two calls held open at once leave two connections behind; the pool keeps
// as many of them as its limits allow, and the next two calls at once reuse
// exactly those.
TEST(HttpClientTest, IdleConnectionLimits) {
  struct Case {
    int total, perHost;
    std::size_t reused;
  } cases[] = {{4, 0, 2}, {4, 1, 1}, {1, 0, 1}, {0, 0, 0}, {8, 4, 2}};
  for (const Case& c : cases) {
    HttpServer server;
    server.Route("GET", "/s", HttpResponse::SseStall({{"", "held"}}));
    ClientOptions o = Direct();
    o.MaxIdleConnections = c.total;
    o.MaxIdleConnectionsPerHost = c.perHost;
    Client client(o);
    auto pair = [&] {
      auto call = [&] {
        Request req;
        req.URL = server.url() + "/s";
        Result<Response> resp = client.Do(Context::Background(), req);
        return resp ? ReadAll(*resp->Body) : resp.error().message();
      };
      const std::size_t before = server.RequestCount();
      auto a = std::async(std::launch::async, call);
      auto b = std::async(std::launch::async, call);
      EXPECT_TRUE(server.WaitForStalls(before + 2, kLimit));
      server.ReleaseStalls();
      EXPECT_EQ(a.get(), "data: held\n\n");
      EXPECT_EQ(b.get(), "data: held\n\n");
    };
    pair();
    pair();
    std::vector<testing::HttpRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    std::size_t reused = 0;
    for (int later : {2, 3}) {
      reused += seen[later].remote_port == seen[0].remote_port || seen[later].remote_port == seen[1].remote_port;
    }
    EXPECT_EQ(reused, c.reused) << "total " << c.total << ", per host " << c.perHost;
  }
}

TEST(HttpClientTest, IdleConnectionsLapse) {
  HttpServer server;
  server.Route("GET", "/a", HttpResponse::Text("one"));
  ClientOptions o = Direct();
  o.IdleTimeout = 1s;
  Client client(o);
  auto call = [&] {
    Request req;
    req.URL = server.url() + "/a";
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(ReadAll(*resp->Body), "one");
  };
  call();
  call();
  std::this_thread::sleep_for(1500ms);
  call();
  std::vector<testing::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "reused while fresh";
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port) << "not reused once idle past the limit";
}

// A connection made for one connect target is never reused for another
// target of the same host and port, and comes back for its own.
TEST(HttpClientTest, PerRequestConnectTargetsKeepTheirOwnConnections) {
  HttpServer first;
  HttpServer second;
  first.Route("GET", "/x", HttpResponse::Text("first"));
  second.Route("GET", "/x", HttpResponse::Text("second"));
  Client client(Direct());
  const std::string url = "http://pinned.example:" + std::to_string(first.port()) + "/x";
  auto call = [&](const HttpServer& to) {
    Request req;
    req.URL = url;
    req.ConnectTo = ConnectOverride{"pinned.example", first.port(), "127.0.0.1", to.port()};
    Result<Response> resp = client.Do(Context::Background(), req);
    return resp ? ReadAll(*resp->Body) : resp.error().message();
  };
  EXPECT_EQ(call(first), "first");
  EXPECT_EQ(call(second), "second");
  EXPECT_EQ(call(first), "first");
  EXPECT_EQ(call(second), "second");
  ASSERT_EQ(first.RequestCount(), 2u);
  ASSERT_EQ(second.RequestCount(), 2u);
  EXPECT_EQ(first.Requests()[0].remote_port, first.Requests()[1].remote_port);
  EXPECT_EQ(second.Requests()[0].remote_port, second.Requests()[1].remote_port);
  EXPECT_EQ(first.Requests()[0].Header("Host"), "pinned.example:" + std::to_string(first.port()));

  Request other;
  other.URL = "http://elsewhere.example:" + std::to_string(first.port()) + "/x";
  other.ConnectTo = ConnectOverride{"pinned.example", first.port(), "127.0.0.1", first.port()};
  Result<Response> resp = client.Do(Context::Background(), other);
  EXPECT_FALSE(resp.has_value()) << "a target for another host does not apply";
  EXPECT_EQ(first.RequestCount(), 2u);
}

// A listener whose queue is full takes no more connections: without a
// connect timeout the call would wait minutes.
TEST(HttpClientTest, ConnectTimeoutEndsAConnectionThatHangs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  ClientOptions o = Direct();
  o.ConnectTimeout = 300ms;
  Client client(o);
  Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  WithCancelResult bound = WithTimeout(Context::Background(), 60s);
  Result<Response> resp = client.Do(bound.ctx, req);
  bound.cancel();
  ASSERT_FALSE(resp.has_value());
  // The engine's own words for its connect time-out: its general text, or the
  // detail "Connection timeout after N ms" when it has one.
  const std::string& message = resp.error().message();
  EXPECT_TRUE(message.find("Timeout was reached") != std::string::npos ||
              message.find("Connection timeout after") != std::string::npos)
      << message;
  EXPECT_FALSE(resp.error().Is(Canceled()));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// Calls of one client may run at once, each on its own thread and
// connection; a call on a context that is already done never starts.
TEST(HttpClientTest, ConcurrentCallsAndADoneContext) {
  HttpServer server;
  server.Route("GET", "/s", HttpResponse::SseStall({{"", "first"}}, {{"", "second"}}));
  Client client(Direct());
  auto call = [&] {
    Request req;
    req.URL = server.url() + "/s";
    Result<Response> resp = client.Do(Context::Background(), req);
    if (!resp) return resp.error().message();
    return ReadAll(*resp->Body);
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  ASSERT_TRUE(server.WaitForStalls(2, kLimit));
  server.ReleaseStalls();
  ASSERT_EQ(a.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(a.get(), "data: first\n\ndata: second\n\n");
  EXPECT_EQ(b.get(), "data: first\n\ndata: second\n\n");
  std::vector<testing::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);

  WithCancelResult c = WithCancel(Context::Background());
  c.cancel();
  Request req;
  req.URL = server.url() + "/s";
  Result<Response> resp = client.Do(c.ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(Canceled()));
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(HttpClientTest, LargeBodyArrivesWholeThroughABoundedBuffer) {
  HttpServer server;
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < big.size(); i += 100000) chunks.push_back(big.substr(i, 100000));
  server.Route("GET", "/big", HttpResponse::Stream(chunks, {}, "application/octet-stream"));
  Client client(Direct());
  Request req;
  req.URL = server.url() + "/big";
  Result<Response> resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // Small reads keep the buffer full, so the transfer pauses and resumes.
  std::string got;
  char buf[777];
  while (true) {
    Result<std::size_t> n = resp->Body->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(EndOfInput())) << n.error().message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(HttpClientTest, ResponseHeadTimeoutCountsFromTheStart) {
  testing::FakeDiredizar server;
  server.EnqueueHeld(HttpResponse::Json("{}"));
  ClientOptions o = Direct();
  o.ResponseHeaderTimeout = 200ms;
  Client client(o);
  Result<Response> resp = client.Do(Context::Background(), Post(server.url() + "/v1/messages", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            "http: POST " + server.url() + "/v1/messages: timeout awaiting response headers");
}

TEST(HttpClientTest, CancelWhileWaitingForTheHeadWrapsTheContextError) {
  testing::FakeDiredizar server;
  server.EnqueueHeld(HttpResponse::Json("{}"));
  Client client(Direct());
  WithCancelResult c = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&] {
    return client.Do(c.ctx, Post(server.url() + "/v1/messages", "{}"));
  });
  ASSERT_TRUE(server.WaitForHeldHeads(1, kLimit));
  c.cancel();
  ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
  Result<Response> resp = call.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(Canceled()));
  EXPECT_EQ(resp.error().message(),
            "http: POST " + server.url() + "/v1/messages: context canceled");
}

// A read blocked on a silent body returns at once when another thread closes
// the body or cancels the call.
TEST(HttpClientTest, CloseOrCancelWakesABlockedRead) {
  for (bool viaClose : {true, false}) {
    HttpServer server;
    server.Route("GET", "/s", HttpResponse::SseStall({{"", "first"}}));
    Client client(Direct());
    WithCancelResult c = WithCancel(Context::Background());
    Request req;
    req.URL = server.url() + "/s";
    Result<Response> resp = client.Do(c.ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    char buf[64];
    ASSERT_TRUE(resp->Body->Read(buf, sizeof buf).has_value());
    ASSERT_TRUE(server.WaitForStalls(1, kLimit));
    auto read = std::async(std::launch::async, [&] { return resp->Body->Read(buf, sizeof buf); });
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    if (viaClose) {
      EXPECT_TRUE(resp->Body->Close().has_value());
    } else {
      c.cancel();
    }
    ASSERT_EQ(read.wait_for(kLimit), std::future_status::ready);
    Result<std::size_t> n = read.get();
    ASSERT_FALSE(n.has_value());
    if (viaClose) {
      EXPECT_EQ(n.error().message(), "http: read on closed response body");
    } else {
      EXPECT_TRUE(n.error().Is(Canceled()));
      EXPECT_EQ(n.error().message(), "http: read response body: context canceled");
    }
    EXPECT_TRUE(resp->Body->Close().has_value());
  }
}

TEST(HttpClientTest, DroppedBodyIsAReadFailure) {
  HttpServer server;
  server.Route("GET", "/d", HttpResponse::SseDrop({{"", "partial"}}));
  Client client(Direct());
  Request req;
  req.URL = server.url() + "/d";
  Result<Response> resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  Result<std::string> all = ReadAtMost(*resp->Body, 1 << 20);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().message().starts_with("http: read response body: "))
      << all.error().message();
}

TEST(HttpClientTest, ConnectionFailuresAndBadURLs) {
  Client client(Direct());
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x", "http: GET http://127.0.0.1:1/x: "},
      {"ftp://127.0.0.1/x", "http: GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"http://u:secret@127.0.0.1:1/", "http: GET http://***@127.0.0.1:1/: "},
      {"http://127.0.0.1:1/v1?api_key=secret#secret", "http: GET http://127.0.0.1:1/v1?***#***: "},
      {"/relative", "http: GET /relative: unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    Request req;
    req.URL = c.url;
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_TRUE(resp.error().message().starts_with(c.prefix)) << resp.error().message();
    EXPECT_EQ(resp.error().message().find("secret"), std::string::npos);
  }
}

TEST(HttpClientTest, HttpProxyCarriesRequestsExceptToLoopback) {
  HttpServer proxy;
  proxy.Route("POST", "*", HttpResponse::Json("{\"via\":\"proxy\"}"));
  HttpServer direct;
  direct.Route("POST", "/v1/messages", HttpResponse::Json("{\"via\":\"direct\"}"));
  ClientOptions o;
  o.Proxy = ProxyConfig{proxy.url(), "", ""};
  Client client(o);

  Result<Response> viaProxy =
      client.Do(Context::Background(), Post("http://model.invalid/v1/messages?beta=true", "{}"));
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().message();
  EXPECT_EQ(ReadAll(*viaProxy->Body), "{\"via\":\"proxy\"}");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].path, "http://model.invalid/v1/messages");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "model.invalid");

  Result<Response> loop = client.Do(Context::Background(), Post(direct.url() + "/v1/messages", "{}"));
  ASSERT_TRUE(loop.has_value()) << loop.error().message();
  EXPECT_EQ(ReadAll(*loop->Body), "{\"via\":\"direct\"}");
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST(HttpClientTest, HttpsWithPoolsClientCertificatesAndConnectOverride) {
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  HttpServer server({fx.ServerCert(), fx.ServerKey(), fx.CaCert()});
  server.Route("GET", "/t", HttpResponse::Text("secure"));
  const std::string local = server.url() + "/t";
  const std::string official = "https://api.diredizar.com:" + std::to_string(server.port()) + "/t";

  std::shared_ptr<CertPool> testCA = CertPool::New();
  ASSERT_TRUE(testCA->AppendCertsFromPEM(ReadFile(fx.CaCert()).value()));
  std::shared_ptr<CertPool> otherCA = CertPool::New();
  ASSERT_TRUE(otherCA->AppendCertsFromPEM(ReadFile(fx.OtherCaCert()).value()));
  std::shared_ptr<ClientCertificate> cert =
      ClientCertificate::FromPEM(ReadFile(fx.ClientCert()).value(), ReadFile(fx.ClientKey()).value())
          .value();

  struct Case {
    std::string name;
    std::shared_ptr<CertPool> pool;
    std::shared_ptr<ClientCertificate> cert;
    std::string url;
    bool ok;
    std::string subject;
  };
  const Case cases[] = {
      {"default roots", nullptr, nullptr, local, false, ""},
      {"other CA", otherCA, nullptr, local, false, ""},
      {"test CA", testCA, nullptr, local, true, ""},
      {"client cert", testCA, cert, local, true, "/CN=qrn client"},
      {"official host", testCA, nullptr, official, true, ""},
  };
  for (const Case& c : cases) {
    ClientOptions o = Direct();
    o.TLS.RootCAs = c.pool;
    o.TLS.Certificate = c.cert;
    o.ConnectTo.push_back({"api.diredizar.com", server.port(), "127.0.0.1", server.port()});
    Client client(o);
    std::size_t before = server.RequestCount();
    Request req;
    req.URL = c.url;
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_EQ(resp.has_value(), c.ok) << c.name << ": "
                                      << (resp ? std::string() : resp.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(ReadAll(*resp->Body), "secure") << c.name;
    ASSERT_EQ(server.RequestCount(), before + 1) << c.name;
    EXPECT_EQ(server.Requests().back().client_cert_subject, c.subject) << c.name;
  }
}

}  // namespace
}  // namespace quarn::platform::http
