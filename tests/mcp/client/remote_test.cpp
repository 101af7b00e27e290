#include "mcp/client/remote.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/client/local_discovery.h"
#include "platform/http/client.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "support/fake_mcp.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::FakeMCPServer;
using testing::FakeMCPWire;
using testing::HttpResponse;
using testing::TempDir;

ServerConfig remoteConfig(std::string url) {
  ServerConfig config;
  config.Type = " http ";
  config.URL = std::move(url);
  return config;
}

struct TransportFixture {
  FakeMCPServer fake;
  std::shared_ptr<RemoteHTTPServer> transport;
  explicit TransportFixture(ServerConfig config = {}) {
    if (config.URL.empty()) config.URL = fake.url();
    transport = std::make_shared<RemoteHTTPServer>(std::make_shared<platform::http::Client>(), "fake", config);
    fake.AddTool({"echo", "Echoes", {}, FakeMCPServer::Echo()});
  }
  std::string call(std::string_view method) {
    auto out = transport->HandleMessage(platform::Context::Background(),
                                        jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}});
    return out ? jsonvalue::Stringify(*out) : "error: " + out.error().message();
  }
};

TEST(MCPRemoteTest, ConnectDiscoversThroughTheTransportWithItsHeaders) {
  FakeMCPServer fake;
  fake.SetInstructions("Use echo.");
  fake.AddTool({"echo", "Echoes text", jsonvalue::Object{{"type", "object"}}, FakeMCPServer::Echo()});
  fake.AddResource({"mem://a", "A", "text/plain", {}});
  ServerConfig config = remoteConfig(fake.url());
  config.Headers = {{"Authorization", "Bearer s3cret"}, {"Mcp-Session-Id", "configured"}};
  auto connected = ConnectRemoteServer(platform::Context::Background(), "fake", config);
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EXPECT_EQ(connected->Discovery.Instructions, "Use echo.");
  ASSERT_EQ(connected->Discovery.Tools.size(), 1u);
  EXPECT_EQ(connected->Discovery.Tools[0].Name, "mcp__fake__echo");
  EXPECT_EQ(connected->Discovery.Tools[0].RawName, "echo");
  ASSERT_EQ(connected->Discovery.Resources.size(), 1u);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer s3cret");
  // Until the server names a session, the configured id goes; after, the server's wins.
  EXPECT_EQ(requests[0].Header("Mcp-Session-Id"), "configured");
  EXPECT_EQ(requests[2].Header("Mcp-Session-Id"), testing::kFakeMCPSessionID);
  auto messages = fake.Messages();
  jsonvalue::Object init = messages[0];
  EXPECT_EQ(jsonvalue::Stringify(init.Get("params")),
            R"({"capabilities":{},"clientInfo":{"name":"quarn-agent-sdk-core","version":"0.0.0"},)"
            R"("protocolVersion":"2025-11-25"})");
  EXPECT_EQ(jsonvalue::IntValue(messages[1].Get("id")), 2);
  EXPECT_EQ(jsonvalue::StringValue(messages[3].Get("method")), "resources/list");

  for (const char* type : {"sse", "HTTP"}) {
    ServerConfig other = config;
    other.Type = type;
    auto refused = ConnectRemoteServer(platform::Context::Background(), "s", other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string("mcp: server \"s\" type \"") + type + "\" is not supported by remote connector");
  }
}

TEST(MCPRemoteTest, AnswersAsJSONOrEventStreams) {
  TransportFixture f;
  struct Case {
    std::string name;
    HttpResponse response;
    std::string want;
  };
  std::vector<Case> cases{
      {"202", HttpResponse::Text("", 202), "{}"},
      {"done and two data lines",
       HttpResponse::Stream({"data: [DONE]\n\n", "event: message\ndata: {\"result\":\ndata: {\"b\":2}}\n\n"}),
       R"({"result":{"b":2}})"},
      {"no final blank line", HttpResponse::Stream({"data: {\"result\":{\"c\":3}}"}), R"({"result":{"c":3}})"},
      {"capital media type is JSON", HttpResponse::Stream({"data: {}\n\n"}, {}, "TEXT/EVENT-STREAM"),
       "error: mcp: decode remote response failed: "},
      {"array body", HttpResponse::Json("[1]"), "error: mcp: decode remote response failed: "},
      {"empty body", HttpResponse::Json(""), "{}"},
      {"null body", HttpResponse::Json("null"), "{}"},
      {"404", HttpResponse::Text("  no such session \n", 404), "error: mcp: remote server returned 404: no such session"},
      {"stream without result", HttpResponse::Stream({"data: {\"method\":\"x\"}\n\n"}),
       "error: mcp: remote SSE response did not contain a JSON-RPC result"},
      {"bad event", HttpResponse::Stream({"data: [1]\n\n"}), "error: mcp: decode remote SSE event failed: "},
      {"dropped", HttpResponse::SseDrop({testing::SseEvent{"", R"({"method":"progress"})"}}),
       "error: mcp: read remote SSE response failed: "},
  };
  for (auto& c : cases) f.fake.EnqueueRaw("probe", std::move(c.response));
  for (const auto& c : cases) {
    std::string got = f.call("probe");
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  // The session id of the first answer stays through the 404.
  EXPECT_EQ(f.call("initialize").find("error"), std::string::npos);
  f.fake.EnqueueRaw("probe", HttpResponse::Text("gone", 404));
  EXPECT_EQ(f.call("probe"), "error: mcp: remote server returned 404: gone");
  f.call("tools/list");
  EXPECT_EQ(f.fake.Requests().back().Header("Mcp-Session-Id"), testing::kFakeMCPSessionID);
  EXPECT_EQ(f.transport->currentSessionID(), testing::kFakeMCPSessionID);

  for (FakeMCPWire wire : {FakeMCPWire::kSSE, FakeMCPWire::kSSECharset}) {
    f.fake.SetWire(wire);
    std::string listed = f.call("tools/list");
    EXPECT_NE(listed.find("\"echo\""), std::string::npos) << listed;
  }
}

TEST(MCPRemoteTest, RedirectsStayOnTheSameOrigin) {
  TransportFixture f(ServerConfig{.Headers = {{"Authorization", "Bearer s3cret"}}});
  f.fake.http().Route("POST", "/moved", HttpResponse::Json(R"({"result":{"moved":true}})"));
  f.fake.EnqueueRaw("probe", HttpResponse::Text("", 307).WithHeader("Location", "/moved"));
  EXPECT_EQ(f.call("probe"), R"({"result":{"moved":true}})");
  auto requests = f.fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[1].body, requests[0].body);

  testing::HttpServer elsewhere;
  elsewhere.Route("POST", "/mcp", HttpResponse::Json(R"({"result":{}})"));
  f.fake.EnqueueRaw("probe", HttpResponse::Text("see there", 302).WithHeader("Location", elsewhere.url() + "/mcp"));
  EXPECT_EQ(f.call("probe"), "error: mcp: remote server returned 302: see there");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(MCPRemoteTest, TheHeadersHelper) {
  TempDir dir;
  auto helperHeaders = [&](std::string helper, std::chrono::milliseconds limit = {}) {
    ServerConfig config = remoteConfig("http://x/mcp");
    config.HeadersHelper = std::move(helper);
    return mcpHeadersFromHelper(platform::Context::Background(), "srv", limit, config);
  };
  auto [named, ok] = helperHeaders(R"(printf '{"N":"%s","U":"%s"}' "$QUARN_MCP_SERVER_NAME" "$QUARN_MCP_SERVER_URL")");
  EXPECT_TRUE(ok);
  EXPECT_EQ(named, (HeaderMap{{"N", "srv"}, {"U", "http://x/mcp"}}));
  for (const char* refused : {R"(echo '{"A":"x","B":1}')", R"(echo '{"A":"x"}'; exit 1)", "true", "echo '[1]'"}) {
    EXPECT_FALSE(helperHeaders(refused).second) << refused;
  }
  EXPECT_TRUE(helperHeaders("echo '{}'").second);

  // At its limit the helper's whole group dies, the background child too.
  std::string pidFile = dir.Join("pid").string();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(helperHeaders("sleep 20 & echo $! > " + pidFile + "; sleep 20", std::chrono::milliseconds(300)).second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  auto pid = dir.ReadFile("pid");
  ASSERT_TRUE(pid.has_value());
  int child = std::stoi(*pid);
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(child, 0), 0) << "the helper's child outlived it";

  // A helper entry replaces a static one and the transport's own Accept.
  TransportFixture f(ServerConfig{.Headers = {{"A", "static"}, {"B", "kept"}},
                                  .HeadersHelper = R"(echo '{"A":"helper","Accept":"application/json"}')"});
  EXPECT_EQ(f.call("tools/list").find("error"), std::string::npos);
  auto request = f.fake.Requests().back();
  EXPECT_EQ(request.Header("A"), "helper");
  EXPECT_EQ(request.Header("B"), "kept");
  EXPECT_EQ(request.Header("Accept"), "application/json");
}

TEST(MCPRemoteTest, LocalServerErrorsAndAnnotations) {
  struct ScriptedServer final : LocalServer {
    jsonvalue::Object reply;
    platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object&) override {
      return reply;
    }
  };
  auto server = std::make_shared<ScriptedServer>();
  struct Case {
    std::string reply;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error": {"code": 1}})", "mcp: local server \"x\" initialize failed: unknown error"},
           {R"({"error": {"error": " denied "}})", "mcp: local server \"x\" initialize failed: denied"},
           {R"({"error": {}, "result": {}})", ""},
           {R"({"error": "text", "result": {}})", ""},
       }) {
    server->reply = jsonvalue::DecodeStrict(c.reply)->AsObject();
    auto got = DiscoverLocalServer(platform::Context::Background(), "x", server);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.reply;
  }
  EXPECT_EQ(DiscoverLocalServer(platform::Context::Background(), "x", nullptr).error().message(),
            "mcp: local server \"x\" is nil");

  auto tool = jsonvalue::DecodeStrict(R"({"name": "t", "annotations": {"diredizar/searchHint": "old"},
      "_meta": {"diredizar/searchHint": "  ", "diredizar/alwaysLoad": "true", "quarn/concurrencySafe": true,
                "diredizar/maxResultSizeChars": null}})")->AsObject();
  EXPECT_EQ(jsonvalue::Stringify(localToolAnnotations(tool)),
            R"({"diredizar/maxResultSizeChars":null,"diredizar/searchHint":"old","quarn/concurrencySafe":true})");
  EXPECT_EQ(jsonvalue::Stringify(localToolAnnotations(jsonvalue::Object{{"name", "t"}})),
            R"({"diredizar/maxResultSizeChars":100000})");
  auto tools = localToolDescriptors("s", jsonvalue::DecodeStrict(R"([{"name": "a"}, {"name": " "}, {"name": "b"}])")
                                             .value());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].RawName, "b");
}

}  // namespace
}  // namespace quarn::mcpclient
