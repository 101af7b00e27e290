/*
 * Runs the sandbox network runtime for real: its HTTP and SOCKS proxies listen on Unix sockets in
 * a directory of their own, and the tests reach them with curl through a socat bridge or with
 * bytes written by hand. Local origin servers show what was forwarded, while the runtime's refusal
 * list shows what the policy turned away. Most cases start from the policy in loopbackPolicy and
 * change what they need. The last ones build the launcher script and run it, once inside a private
 * network namespace. A runtime must be started before its socket paths are used, and Close ends
 * its connections and removes its directory.
 */
#include "tool/builtin/bash/sandboxexec/network_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/net.h"
#include "platform/process/process.h"
#include "support/http_server.h"
#include "support/mitm_peer.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"
#include "tool/builtin/bash/sandboxexec/network_runtime_internal.h"

namespace quarn::sandboxexec {
namespace {

using std::chrono_literals::operator""s;

// What the in-sandbox launcher starts: a TCP port bridged to a runtime socket.
class SocatTcpBridge {
 public:
  // Lets the system pick a free port by listening on it briefly, then hands the number to socat
  // and waits until a connection succeeds. The probe that succeeds also opens an empty connection
  // to the runtime's socket, which must not show up as a refusal.
  explicit SocatTcpBridge(const std::string& socketPath) {
    {
      // The inner block closes this listener before socat starts; while it was open, socat could
      // not bind the same port.
      auto reserved = platform::net::Listener::ListenLoopbackTCP();
      EXPECT_TRUE(reserved);
      if (!reserved) return;
      port_ = (*reserved)->Port();
    }
    platform::Command command;
    // Without fork socat would serve one connection and exit, and the readiness probe below would
    // already use that one up.
    command.args = {"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork,reuseaddr",
                    "UNIX-CONNECT:" + socketPath};
    auto process = platform::Spawn(command);
    EXPECT_TRUE(process) << process.error().message();
    if (process) process_ = std::move(*process);
    // Spawn returns before socat is listening, so the constructor polls for up to 10 seconds
    // instead of sleeping for a fixed time.
    const auto deadline = platform::Clock::now() + 10s;
    while (platform::Clock::now() < deadline) {
      if (platform::net::DialTCP(platform::Context(), "127.0.0.1", port_, 1s)) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "socat did not listen on " << port_;
  }
  int port() const { return port_; }
  std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  platform::Process process_;  // killed with its group when the test ends
};

// curl's -sS hides the progress meter but keeps error messages, so std_err can explain a failed
// expectation. A curl that exits with an error still gives its output here; only a failure to run
// it counts as a test failure.
platform::RunOutput runCurl(std::vector<std::string> args) {
  platform::Command command;
  command.args = {"curl", "-sS", "--max-time", "30"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto output = platform::Run(platform::Context(), command);
  EXPECT_TRUE(output) << output.error().message();
  return output ? *output : platform::RunOutput{};
}

// Sends |bytes| and reads until the other side closes.
std::string exchange(platform::net::Conn& conn, std::string_view bytes) {
  EXPECT_TRUE(conn.WriteAll(bytes));
  std::string received;
  char chunk[4096];
  while (true) {
    auto n = conn.Read(chunk, sizeof(chunk));
    // The end of the stream has to arrive as a failed result, since a read of zero bytes would not
    // leave the loop. The peer must close the connection, or this blocks; that is why requests
    // sent through here either ask for a close or are ones the proxy ends itself.
    if (!n) break;
    received.append(chunk, *n);
  }
  return received;
}

std::string exchangeUnix(const std::string& path, std::string_view bytes) {
  auto conn = platform::net::DialUnix(platform::Context(), path, 5s);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return "";
  return exchange(**conn, bytes);
}

using Refusals = std::vector<std::pair<std::string, int>>;
// Cuts each refusal down to host and port, keeping the recorded order, so that a test can compare
// the complete list at once.
Refusals refusalsOf(const NetworkRuntime& runtime) {
  Refusals seen;
  for (const SandboxNetworkRefusal& refusal : runtime.Refusals()) seen.emplace_back(refusal.Host, refusal.Port);
  // The reader bound into the configuration tells the same.
  EXPECT_EQ(runtime.RefusalsReader()().size(), seen.size());
  return seen;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds binary messages from numbers. Zero bytes are kept, whereas a string made from a literal
// would end at the first one, and the cast lets values such as 0xff be written plainly.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

NetworkConfig loopbackPolicy() {
  NetworkConfig network;
  network.AllowedDomainsConfigured = true;
  network.AllowedDomains = {"127.0.0.1", "*.invalid"};
  network.DeniedDomains = {"evil.example"};
  return network;
}

// Returns null both on an error and when the policy calls for no runtime, so callers assert on the
// pointer before using it.
std::shared_ptr<NetworkRuntime> startRuntime(const NetworkConfig& network, std::vector<Options> options = {}) {
  auto runtime = PrepareSandboxNetwork(options, std::nullopt, network);
  EXPECT_TRUE(runtime) << runtime.error().message();
  if (!runtime || !*runtime) return nullptr;
  return std::move(*runtime);
}

TEST(SandboxProxyTargetTest, ConnectAndURLTargets) {
  struct Case {
    std::string_view text;
    std::string host;  // empty: the error below
    int port;
    std::string error;
  };
  // Surrounding blanks and the brackets of an IPv6 literal are removed. An unbracketed ::1:443 is
  // rejected because it does not show where the address ends and the port begins. Ports must be
  // numbers from 1 to 65535, so 0 and 65536 mark the edges.
  const Case connectCases[] = {
      {" example.com:443 ", "example.com", 443, ""},
      {"[::1]:443", "::1", 443, ""},
      {"", "", 0, "empty CONNECT target"},
      {"example.com", "", 0, "CONNECT target must be host:port"},
      {"::1:443", "", 0, "CONNECT target must be host:port"},
      {":443", "", 0, "CONNECT target must be host:port"},
      {"example.com:0", "", 0, "invalid CONNECT port"},
      {"example.com:65536", "", 0, "invalid CONNECT port"},
      {"example.com:http", "", 0, "invalid CONNECT port"},
  };
  for (const Case& c : connectCases) {
    auto target = parseSandboxConnectTarget(c.text);
    // An empty host in the table marks a case that must fail, and its message is then compared in
    // full.
    if (c.host.empty()) {
      ASSERT_FALSE(target) << c.text;
      EXPECT_EQ(target.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(target) << c.text << ": " << target.error().message();
      EXPECT_EQ(target->host, c.host);
      EXPECT_EQ(target->port, c.port);
    }
  }
  // The reverse of the parsing above: an IPv6 host gets its brackets back, so its own colons
  // cannot be confused with the one before the port.
  EXPECT_EQ(sandboxDialAddress("::1", 443), "[::1]:443");
  EXPECT_EQ(sandboxDialAddress("example.com", 80), "example.com:80");

  // A missing port comes from the scheme, 80 for http and 443 for https, whatever the scheme's
  // letter case. The host keeps its spelling, as Example.com shows.
  const Case urlCases[] = {
      {"http://Example.com/x", "Example.com", 80, ""},
      {"HTTPS://example.com/x", "example.com", 443, ""},
      {"http://[::1]:8080/", "::1", 8080, ""},
      {"/just/a/path", "", 0, "absolute URL required"},
      {"http:///nohost", "", 0, "URL host is empty"},
      {"http://example.com:0/", "", 0, "invalid URL port"},
      {"http://example.com:65536/", "", 0, "invalid URL port"},
  };
  for (const Case& c : urlCases) {
    auto target = sandboxHTTPURLHostPort(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(target) << c.text;
      EXPECT_EQ(target.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(target) << c.text << ": " << target.error().message();
      EXPECT_EQ(target->host, c.host);
      EXPECT_EQ(target->port, c.port);
    }
  }
}

TEST(SandboxNetworkRuntimeTest, NoRuntimeWithoutTheAllowListMark) {
  auto runtime = PrepareSandboxNetwork({}, std::nullopt, NetworkConfig{});
  ASSERT_TRUE(runtime);
  // Having no runtime is a success that holds a null pointer, not an error, so callers have to
  // check both.
  EXPECT_EQ(*runtime, nullptr);
}

TEST(SandboxNetworkRuntimeTest, HTTPProxyThroughTheSandboxBridge) {
  // This case sends everything through one runtime and one origin, so the request count at the end
  // covers all the steps and depends on their order.
  testing::HttpServer origin;
  origin.Route("GET", "/hello", [](const testing::HttpRequest&) {
    return testing::HttpResponse::Text("hello from origin").WithHeader("Set-Cookie", "a=1").WithHeader("Set-Cookie",
                                                                                                       "b=2");
  });
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  SocatTcpBridge bridge(runtime->HTTPSocketPath());
  const std::string originURL = origin.url() + "/hello";

  // Allowed: forwarded, every value of a repeated header kept, no Proxy-* upstream.
  auto allowed = runCurl({"-i", "-x", bridge.proxyURL(), "--proxy-user", "u:p", "-H", "Proxy-Connection: keep-alive",
                          originURL});
  EXPECT_NE(allowed.std_out.find("HTTP/1.1 200"), std::string::npos) << allowed.std_out << allowed.std_err;
  EXPECT_NE(allowed.std_out.find("Set-Cookie: a=1\r\n"), std::string::npos) << allowed.std_out;
  EXPECT_NE(allowed.std_out.find("Set-Cookie: b=2\r\n"), std::string::npos) << allowed.std_out;
  EXPECT_NE(allowed.std_out.find("hello from origin"), std::string::npos);
  // The count must be asserted before the first request is read, as there would be no element 0
  // otherwise.
  ASSERT_EQ(origin.RequestCount(), 1u);
  const testing::HttpRequest seen = origin.Requests()[0];
  EXPECT_FALSE(seen.HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(seen.HasHeader("Proxy-Connection"));

  // Denied: 403 with the header and the exact body, and remembered.
  auto denied = runCurl({"-i", "-x", bridge.proxyURL(), "http://evil.example/x"});
  EXPECT_NE(denied.std_out.find("HTTP/1.1 403"), std::string::npos) << denied.std_out;
  EXPECT_NE(denied.std_out.find("X-Proxy-Error: blocked-by-allowlist\r\n"), std::string::npos);
  EXPECT_TRUE(denied.std_out.ends_with("\r\n\r\nConnection blocked by network allowlist")) << denied.std_out;
  // The URL names no port, so the refusal is recorded with the http default of 80.
  EXPECT_EQ(refusalsOf(*runtime), (Refusals{{"evil.example", 80}}));

  // Origin-form: 400 with the plain-text body.
  auto originForm = runCurl({"-i", "-x", bridge.proxyURL(), "--request-target", "/hello", originURL});
  EXPECT_NE(originForm.std_out.find("HTTP/1.1 400"), std::string::npos) << originForm.std_out;
  EXPECT_NE(originForm.std_out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(originForm.std_out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_TRUE(originForm.std_out.ends_with("\r\n\r\nabsolute-form HTTP proxy request is required\n"));

  // Bodies pass through, with a length or chunked, on one kept-alive connection.
  origin.Route("POST", "/echo", [](const testing::HttpRequest& request) {
    return testing::HttpResponse::Text(request.body + "|" + request.Header("Transfer-Encoding") + ";");
  });
  // In curl --next starts a fresh set of options, so the proxy has to be named again for each of
  // the three requests. The echo handler adds the Transfer-Encoding it received, which is empty
  // for the first body and chunked for the second, showing that the framing survives the proxy.
  auto posted = runCurl({"-x", bridge.proxyURL(), "--data-binary", "with length", origin.url() + "/echo", "--next",
                         "-x", bridge.proxyURL(), "-H", "Transfer-Encoding: chunked", "--data-binary", "in chunks",
                         origin.url() + "/echo", "--next", "-x", bridge.proxyURL(), originURL});
  EXPECT_EQ(posted.std_out, "with length|;in chunks|chunked;hello from origin") << posted.std_err;

  // A CONNECT without a port, written by hand through the same bridge.
  auto conn = platform::net::DialTCP(platform::Context(), "127.0.0.1", bridge.port(), 5s);
  ASSERT_TRUE(conn);
  // curl would add a port to the CONNECT target, so this request needs to be typed out. exchange
  // returns only once the proxy has closed the connection after its 400.
  const std::string noPort = exchange(**conn, "CONNECT 127.0.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(noPort.starts_with("HTTP/1.1 400 Bad Request\r\n")) << noPort;
  EXPECT_TRUE(noPort.ends_with("\r\n\r\ninvalid CONNECT target\n")) << noPort;
  // One request comes from the first curl and three from the --next chain. The denied, origin-form
  // and malformed requests must not have reached the origin.
  EXPECT_EQ(origin.RequestCount(), 4u);
}

TEST(SandboxNetworkRuntimeTest, ConnectTunnelsToTheHTTPSOrigin) {
  testing::TlsFixtures tls;
  ASSERT_TRUE(tls.ok());
  testing::HttpServer origin(testing::HttpServerOptions{tls.ServerCert(), tls.ServerKey(), ""});
  origin.Route("POST", "/echo", [](const testing::HttpRequest& request) {
    return testing::HttpResponse::Text("tls:" + request.body);
  });
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  SocatTcpBridge bridge(runtime->HTTPSocketPath());
  // curl checks the origin's certificate against the fixture CA, so this works only if the proxy
  // relays the TLS bytes unchanged. The host is allowed, hence the empty refusal list.
  auto tunnelled = runCurl({"--cacert", tls.CaCert(), "-x", bridge.proxyURL(), "--data", "through", origin.url() + "/echo"});
  EXPECT_EQ(tunnelled.std_out, "tls:through") << tunnelled.std_err;
  EXPECT_TRUE(refusalsOf(*runtime).empty());
}

TEST(SandboxNetworkRuntimeTest, MITMDomainsGoThroughTheMITMProxy) {
  struct Case {
    std::string statusLine;
    std::string connectAnswer;  // what the client reads after its CONNECT
  };
  // Only the first status line is accepted. A bare 200 with nothing after the code counts as a
  // rejection just like a 403, and the client is then told the peer's line word for word.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 Connection Established\r\n\r\nmitm-greeting\nping"},
      {"HTTP/1.1 200", "MITM proxy rejected CONNECT: HTTP/1.1 200\n"},
      {"HTTP/1.1 403 Forbidden", "MITM proxy rejected CONNECT: HTTP/1.1 403 Forbidden\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::UnixMitmPeer peer(dir.Join("mitm.sock").string(), c.statusLine);
    // The names must be on the allow list as well as on the MITM list, since the latter only
    // chooses the route.
    NetworkConfig network = loopbackPolicy();
    network.AllowedDomains.push_back("*.mitm.test");
    network.MITMProxy = SandboxMITMProxyConfig{dir.Join("mitm.sock").string(), {"*.mitm.test", "closed.test"}};
    auto runtime = startRuntime(network);
    ASSERT_TRUE(runtime);

    auto conn = platform::net::DialUnix(platform::Context(), runtime->HTTPSocketPath(), 5s);
    ASSERT_TRUE(conn);
    // The text ping travels in the same write as the CONNECT, so the proxy may already have read
    // it along with the headers. It has to pass those early bytes on to the peer, and their return
    // after the greeting shows that it did.
    ASSERT_TRUE((*conn)->WriteAll("CONNECT api.mitm.test:443 HTTP/1.1\r\nHost: api.mitm.test:443\r\n\r\nping"));
    std::string answer;
    char chunk[4096];
    // An accepted tunnel stays open, so waiting for the end of the stream would hang. Reading
    // stops as soon as the expected tail has arrived.
    while (!answer.ends_with(c.connectAnswer)) {
      auto n = (*conn)->Read(chunk, sizeof(chunk));
      if (!n) break;
      answer.append(chunk, *n);
    }
    EXPECT_TRUE(answer.ends_with(c.connectAnswer)) << c.statusLine << ": " << answer;
    if (c.statusLine != "HTTP/1.1 200 OK") {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    }
    (*conn)->Shutdown();

    // Absolute-form requests for the MITM domains go there too, in proxy form.
    const std::string forwarded = exchangeUnix(
        runtime->HTTPSocketPath(), "GET http://api.mitm.test/x HTTP/1.1\r\nHost: api.mitm.test\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(forwarded.starts_with("HTTP/1.1 200 OK\r\n")) << forwarded;
    EXPECT_NE(forwarded.find("X-Mitm: yes\r\n"), std::string::npos);
    EXPECT_NE(forwarded.find("via mitm: GET http://api.mitm.test/x HTTP/1.1"), std::string::npos) << forwarded;
    // The peer is new in each round, so exactly these two requests are expected, including in the
    // rounds where it rejected the CONNECT.
    EXPECT_EQ(peer.RequestLines(), (std::vector<std::string>{"CONNECT api.mitm.test:443 HTTP/1.1",
                                                             "GET http://api.mitm.test/x HTTP/1.1"}));
  }
}

TEST(SandboxNetworkRuntimeTest, SocksDialogueByTheByte) {
  testing::HttpServer origin;
  origin.Route("GET", "/socks", testing::HttpResponse::Text("over socks"));
  int closedPort = 0;
  {
    // Once this block ends nothing listens on the port any more, so a connection to it is refused
    // by the system rather than by the policy.
    auto listener = platform::net::Listener::ListenLoopbackTCP();
    ASSERT_TRUE(listener);
    closedPort = (*listener)->Port();
  }
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  const std::string socks = runtime->SocksSocketPath();
  // Sends the greeting and the request in one piece: version 5 with one method, no authentication,
  // then a CONNECT with the address type and the address. The port goes high byte first, so 80
  // becomes 0, 80. For type 3 the address must begin with its own length, as 14 does for
  // nohost.invalid.
  auto connectRequest = [](int type, std::string address, int port) {
    return bytes({5, 1, 0}) + bytes({5, 1, 0, type}) + address + bytes({port >> 8, port & 0xff});
  };
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  // A reply starting 5, 0 accepts the greeting, and the second byte of the next part tells the
  // outcome: 2 for a policy refusal, 4 for an unreachable host, 5 for a refused connection, 7 for
  // an unsupported command. An empty reply means the proxy just closes. With NMETHODS 200 none of
  // the methods are sent and the client keeps its side open, so the proxy must give up on the
  // count alone.
  const Case cases[] = {
      {"only method 0x02", bytes({5, 1, 2}), bytes({5, 0xff})},
      {"NMETHODS 0", bytes({5, 0}), ""},
      {"NMETHODS 200", bytes({5, 200}), ""},
      {"version 4", bytes({4, 1, 0}), ""},
      {"BIND", bytes({5, 1, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0, 5, 7})},
      {"empty domain", connectRequest(3, bytes({0}), 80), bytes({5, 0}) + bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"refused port", connectRequest(1, bytes({127, 0, 0, 1}), closedPort),
       bytes({5, 0}) + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"unresolvable name", connectRequest(3, bytes({14}) + "nohost.invalid", 80),
       bytes({5, 0}) + bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"IPv6 in full form", connectRequest(4, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 80),
       bytes({5, 0}) + bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5", bytes({5, 1, 0}) + bytes({5, 1, 0, 5, 1, 2}), bytes({5, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(exchangeUnix(socks, c.sent), c.reply) << c.name;
  // Only policy refusals are recorded. The closed port and the unresolvable name passed the policy
  // and failed later, so they are absent. The IPv6 address appears in its full form, which is the
  // text the lists are matched against.
  EXPECT_EQ(refusalsOf(*runtime),
            (Refusals{{"", 80}, {"0000:0000:0000:0000:0000:0000:0000:0001", 80}}));

  SocatTcpBridge bridge(socks);
  auto viaCurl = runCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(bridge.port()), origin.url() + "/socks"});
  EXPECT_EQ(viaCurl.std_out, "over socks") << viaCurl.std_err;
}

TEST(SandboxNetworkRuntimeTest, AskCallbackAnswersAndABlockingOneEndsWithClose) {
  testing::HttpServer origin;
  // The callback refers to these variables and runs while the proxy is handling a connection,
  // hence the atomics. They are declared before the runtime so that they outlive this handle to
  // it.
  std::atomic<int> asked{0};
  std::atomic<bool> blockingEntered{false}, blockingLeft{false};
  Options option;
  option.NetworkAsk = [&](const platform::Context& ctx, const std::string& host, int) -> platform::Result<bool> {
    ++asked;
    if (host == "localhost") return true;
    if (host == "no.test") return false;
    if (host == "fails.test") return platform::Fail("host unreachable");
    blockingEntered = true;
    ctx.Wait();  // only the runtime's Close ends it
    blockingLeft = true;
    return platform::Fail(*ctx.Err());
  };
  auto runtime = startRuntime(loopbackPolicy(), {option});
  ASSERT_TRUE(runtime);
  const std::string socks = runtime->SocksSocketPath();
  // The length goes into a single byte, so the host can have at most 255 characters; the port
  // follows it, high byte first.
  auto request = [](std::string_view host, int port) {
    return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) + std::string(host) +
           bytes({port >> 8, port & 0xff});
  };
  // Yes reaches the origin (the reply, then the relay).
  {
    auto conn = platform::net::DialUnix(platform::Context(), socks, 5s);
    ASSERT_TRUE(conn);
    // The origin has no route for /x, so its 404 proves that the bytes sent along with the SOCKS
    // request got there. HTTP/1.0 makes the origin close after answering, which ends the read loop
    // below.
    ASSERT_TRUE((*conn)->WriteAll(request("localhost", origin.port()) + "GET /x HTTP/1.0\r\n\r\n"));
    std::string received;
    char chunk[4096];
    while (auto n = (*conn)->Read(chunk, sizeof(chunk))) received.append(chunk, *n);
    EXPECT_TRUE(received.starts_with(bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "HTTP/1.1 404")) << received;
  }
  const std::string refused = bytes({5, 0}) + bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(exchangeUnix(socks, request("no.test", 80)), refused);
  // A callback that fails is treated like one that says no, and the client sees the same reply.
  EXPECT_EQ(exchangeUnix(socks, request("fails.test", 80)), refused);
  // Listed hosts never reach the callback.
  EXPECT_EQ(exchangeUnix(socks, request("evil.example", 80)), refused);
  // The calls are those for localhost, no.test and fails.test. The denied evil.example was settled
  // from the list.
  EXPECT_EQ(asked.load(), 3);

  auto waiting = platform::net::DialUnix(platform::Context(), socks, 5s);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE((*waiting)->WriteAll(request("blocks.test", 443)));
  const auto deadline = platform::Clock::now() + 10s;
  while (!blockingEntered && platform::Clock::now() < deadline) std::this_thread::yield();
  // Close must be called while the callback is waiting, otherwise the test would not show that
  // Close wakes it up.
  ASSERT_TRUE(blockingEntered);
  runtime->Close();
  EXPECT_TRUE(blockingLeft);  // joined before Close returned
  runtime->Close();
  // The list can still be read after Close. The question cut short by Close counts as a refusal,
  // while localhost is missing because it was let through.
  EXPECT_EQ(refusalsOf(*runtime), (Refusals{{"no.test", 80},
                                                              {"fails.test", 80},
                                                              {"evil.example", 80},
                                                              {"blocks.test", 443}}));
  // The client sees its connection end.
  char byte;
  std::string after;
  while (auto n = (*waiting)->Read(&byte, 1)) after.push_back(byte);
  // Only the answer to the greeting was sent. The request itself gets no reply, because the
  // connection ended while its decision was pending.
  EXPECT_EQ(after, bytes({5, 0}));
}

TEST(SandboxNetworkRuntimeTest, ManagedDomainsOnlyNeverAsks) {
  std::atomic<int> asked{0};
  Options option;
  option.NetworkAsk = [&](const platform::Context&, const std::string&, int) -> platform::Result<bool> {
    ++asked;
    return true;
  };
  NetworkConfig network = loopbackPolicy();
  network.AllowManagedDomainsOnly = true;
  auto runtime = startRuntime(network, {option});
  ASSERT_TRUE(runtime);
  // localhost is on neither list and the callback would say yes, so the refusal can only come from
  // the managed-only setting.
  EXPECT_EQ(exchangeUnix(runtime->SocksSocketPath(), bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + bytes({0, 80})),
            bytes({5, 0}) + bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(asked.load(), 0);
}

TEST(SandboxNetworkRuntimeTest, SocketsAreOwnerOnlyAndGoWithClose) {
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  const std::string directory = runtime->BridgeDirectory();
  EXPECT_TRUE(std::filesystem::path(directory).filename().string().starts_with("quarn-sandbox-bridge-"));
  struct stat info{};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so that an unexpected one of those
  // would fail the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  for (const std::string& socket : {runtime->HTTPSocketPath(), runtime->SocksSocketPath()}) {
    EXPECT_EQ(std::filesystem::path(socket).parent_path().string(), directory);
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  // With no outside port configured the HTTP proxy is the runtime's own, and the port is reported
  // as 0.
  EXPECT_EQ(runtime->HTTPProxyPort(), 0);
  // Switching to another user needs root, so this part is left out for ordinary users.
  if (::geteuid() == 0) {
    // Another user cannot reach the proxies, even knowing the path.
    platform::Command command;
    // Reading from /dev/null in one direction sends nothing, so the result depends only on whether
    // the connection can be made.
    command.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u", "OPEN:/dev/null",
                    "UNIX-CONNECT:" + runtime->HTTPSocketPath()};
    auto output = platform::Run(platform::Context(), command);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->status.Success());
    EXPECT_NE(output->std_err.find("Permission denied"), std::string::npos) << output->std_err;
  }
  runtime->Close();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(SandboxNetworkRuntimeTest, MissingSocatLeavesNothing) {
  testing::TempDir tmp;
  // Points temporary files at an empty directory, so a bridge directory left behind by the failed
  // start would be found there. The same directory serves as PATH, which therefore holds no socat.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.str());
  auto runtime = PrepareSandboxNetwork({}, env::Map{{"PATH", tmp.str()}}, loopbackPolicy());
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().message(), "启动 Linux sandbox proxy bridge: socat is not available");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(SandboxNetworkRuntimeTest, OutsidePortBridgeIgnoringTermIsKilled) {
  testing::TempDir bin;
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.str());
  // Records its arguments, creates the socket path it was given and then
  // ignores SIGTERM. The arguments are in place before the path appears,
  // since the runtime is ready as soon as the path exists.
  testing::WriteScript(bin, "socat",
                       "trap '' TERM\n"
                       "p=${1#UNIX-LISTEN:}; p=${p%%,*}\n"
                       "echo \"$@\" > \"$p.args\"\n"
                       ": > \"$p\"\n"
                       "while :; do sleep 1; done\n");
  NetworkConfig network = loopbackPolicy();
  network.HTTPProxyPort = 18080;
  auto prepared = PrepareSandboxNetwork({}, env::Map{{"PATH", bin.str() + ":/usr/bin:/bin"}}, network);
  ASSERT_TRUE(prepared) << prepared.error().message();
  std::shared_ptr<NetworkRuntime> runtime = *prepared;
  EXPECT_EQ(runtime->HTTPProxyPort(), 18080);
  const std::string args = readWholeFile(runtime->HTTPSocketPath() + ".args");
  // The keepalive values let the bridge notice a dead peer after about 25 seconds: 10 idle, then
  // three probes 5 seconds apart.
  EXPECT_EQ(args, "UNIX-LISTEN:" + runtime->HTTPSocketPath() +
                      ",fork,reuseaddr,perm=0600 TCP:localhost:18080,keepalive,keepidle=10,keepintvl=5,keepcnt=3\n");
  EXPECT_TRUE(std::filesystem::exists(runtime->SocksSocketPath()));  // the runtime's own SOCKS proxy
  // The script ignores the polite signal, so Close has to follow up with one that cannot be
  // ignored. The empty directory afterwards shows that cleanup did not stop at the stubborn
  // process.
  runtime->Close();
  runtime->Close();  // a second Close does nothing
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(SandboxLauncherScriptTest, RunsTheCommandUnchanged) {
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  testing::TempDir dir;
  // The first argument is the filter path. shift drops it before the rest is run, so the filter
  // file need not exist.
  const std::string apply = testing::WriteScript(dir, "apply", "shift\nexec \"$@\"\n");
  // The apostrophe, the double blank and the $0 would each be changed by careless quoting. bash
  // takes the word after the -c text as $0, and printf repeats its format for each argument, which
  // gives it's|two  words|zero|.
  const std::vector<std::string> args = {"-c", "printf '%s|' \"it's\" \"two  words\" \"$0\"", "zero"};
  for (const std::string filter : {"", "/nonexistent.bpf"}) {
    const std::string script =
        LinuxSandboxBridgeCommandForExecutableWithEnvironment("/bin/bash", args, *runtime, filter, apply, "");
    EXPECT_NE(script.find("socat TCP-LISTEN:3128,fork,reuseaddr UNIX-CONNECT:" + runtime->HTTPSocketPath() +
                          " >/dev/null 2>&1 &\nhttp_pid=$!\nsocat TCP-LISTEN:1080,fork,reuseaddr UNIX-CONNECT:" +
                          runtime->SocksSocketPath() + " >/dev/null 2>&1 &\nsocks_pid=$!\n"
                          "trap 'for pid in $http_pid $socks_pid; do if [ -n \"$pid\" ]; then kill \"$pid\" "
                          "2>/dev/null || true; fi; done' EXIT\n"),
              std::string::npos)
        << script;
    // The last line alone, run by bash: the command's own words arrive intact.
    const std::string last = script.substr(script.rfind('\n') + 1);
    platform::Command command;
    command.args = {"/bin/bash", "-c", last};
    auto output = platform::Run(platform::Context(), command);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->std_out, "it's|two  words|zero|") << last << output->std_err;
  }
}

// The whole road in a private network namespace: the launcher script's
// socat on 3128 and 1080, the runtime's sockets, the origin on the host.
TEST(SandboxLauncherScriptTest, ClientsInAPrivateNetworkReachOnlyThroughTheRuntime) {
  {
    platform::Command probe;
    probe.args = {"bwrap", "--dev-bind", "/", "/", "--unshare-net", "true"};
    auto probed = platform::Run(platform::Context(), probe);
    // Some systems and containers forbid new namespaces. The case is then skipped, since a failure
    // would say nothing about the runtime.
    if (!probed || !probed->status.Success()) {
      GTEST_SKIP() << "bwrap cannot create namespaces here: " << (probed ? probed->std_err : "");
    }
  }
  testing::HttpServer origin;
  origin.Route("GET", "/inside", testing::HttpResponse::Text("reached"));
  auto runtime = startRuntime(loopbackPolicy());
  ASSERT_TRUE(runtime);
  const std::string origin_url = origin.url() + "/inside";
  // The launcher starts both bridges in the background, so the first curl could come too early.
  // Each try opens a connection through bash's /dev/tcp in a subshell, which closes it again on
  // leaving, and repeats until it succeeds.
  const std::string waitForBridges =
      "for p in 3128 1080; do until (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; do :; done; done; ";
  const std::vector<std::string> args = {
      "-c", waitForBridges + "curl -sS --noproxy '' -x http://localhost:3128 " + origin_url +
                "; echo; curl -sS --noproxy '' --socks5-hostname localhost:1080 " + origin_url +
                "; echo; curl -sS --noproxy '' -x http://localhost:3128 -o /dev/null -w '%{http_code}' "
                "http://evil.example/; echo; curl -sS --noproxy '' --max-time 5 " + origin_url + " || echo direct-failed"};
  const std::string script =
      LinuxSandboxBridgeCommandForExecutableWithEnvironment("/bin/bash", args, *runtime, "", "", "");
  platform::Command command;
  // The whole file system is shared while the network is not. Unix sockets are reached by path, so
  // the bridges inside can still connect to the runtime outside.
  command.args = {"bwrap", "--dev-bind", "/", "/", "--unshare-net", "--die-with-parent", "/bin/bash", "-c", script};
  // The wait loop in the script has no limit of its own, so this timeout is what ends the test if
  // a bridge never comes up.
  command.timeout = std::chrono::seconds(60);
  auto output = platform::Run(platform::Context(), command);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->std_out, "reached\nreached\n403\ndirect-failed\n") << output->std_err;
  // The direct attempt failed in the namespace without touching the runtime, so the denied host is
  // the only refusal recorded.
  EXPECT_EQ(refusalsOf(*runtime), (Refusals{{"evil.example", 80}}));
}

}  // namespace
}  // namespace quarn::sandboxexec
