/*
 * Runs the remote HTTP client of MCP against a fake server: a test scripts the fake's replies,
 * sends JSON-RPC messages through the transport, then compares the answers with what it wants and
 * the recorded requests with what should have gone out. Tests that go through ConnectRemoteServer
 * start with a session and finished discovery, while those that build the transport themselves
 * start with neither. Replies queued with EnqueueRaw answer the named method in turn, so queueing
 * and calling must keep the same order. The last tests turn to the command that supplies headers,
 * and to discovery against a scripted server without HTTP.
 */
#include "mcp/client/internal.h"
#include "mcp/client/remote.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/client/local_discovery.h"
#include "platform/http/client.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "support/diagnostic_recorder.h"
#include "support/fake_mcp.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::FakeMCPServer;
using testing::FakeMCPWire;
using testing::HttpResponse;
using testing::TempDir;

// The type is padded with spaces and the connector still takes it, so each test that connects with
// this config also covers the trimming. The case of the letters does count: "HTTP" is refused in
// the first test.
ServerConfig remoteConfig(std::string url) {
  ServerConfig config;
  config.Type = " http ";
  config.URL = std::move(url);
  return config;
}

// Builds the transport directly, so no handshake has run and no session is named until a test
// calls "initialize" itself. The fake is declared before the transport and so is destroyed after
// it.
struct TransportFixture {
  FakeMCPServer fake;
  std::shared_ptr<RemoteHTTPServer> transport;
  explicit TransportFixture(ServerConfig config = {}) {
    // A test may pass only the settings it cares about, such as headers, and get the fake's
    // address filled in. The fake is already constructed when the constructor's body runs, so its
    // URL is known here.
    if (config.URL.empty()) config.URL = fake.url();
    transport = std::make_shared<RemoteHTTPServer>(std::make_shared<platform::http::Client>(), "fake", config);
    fake.AddTool({"echo", "Echoes", {}, FakeMCPServer::Echo()});
  }
  // Folds both outcomes into one string, the answer as JSON or "error: " and the message, so a
  // table can hold either in one field. The id is 3 in each message, and an answer that carries
  // another id would be dropped.
  std::string call(std::string_view method) {
    auto out = transport->HandleMessage(platform::Context::Background(),
                                        jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}});
    // The text comes out with sorted keys. Wanted strings therefore put "error" before "id" before
    // "jsonrpc", whatever order the reply was written in.
    return out ? jsonvalue::Stringify(*out) : "error: " + out.error().message();
  }
};

TEST(MCPRemoteTest, ConnectDiscoversThroughTheTransportWithItsHeaders) {
  FakeMCPServer fake;
  fake.SetStrict(true);
  fake.SetInstructions("Use echo.");
  fake.AddTool({"echo", "Echoes text", jsonvalue::Object{{"type", "object"}}, FakeMCPServer::Echo()});
  fake.AddResource({"mem://a", "A", "text/plain", {}});
  ServerConfig config = remoteConfig(fake.url());
  config.Headers = {{"Authorization", "Bearer s3cret"}, {"Mcp-Session-Id", "configured"}};
  auto connected = ConnectRemoteServer(platform::Context::Background(), "fake", config);
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EXPECT_EQ(connected->Discovery.Instructions, "Use echo.");
  // Asserted, not just expected, because the next lines index the list and would read past its end
  // if discovery found nothing.
  ASSERT_EQ(connected->Discovery.Tools.size(), 1u);
  // The public name is built from the server and tool names, here "mcp__" + "fake" + "__" +
  // "echo". RawName keeps the name the server itself knows.
  EXPECT_EQ(connected->Discovery.Tools[0].Name, "mcp__fake__echo");
  EXPECT_EQ(connected->Discovery.Tools[0].RawName, "echo");
  ASSERT_EQ(connected->Discovery.Resources.size(), 1u);

  auto requests = fake.Requests();
  // Connecting costs four POSTs: the initialize request, its notification, and one listing each
  // for tools and resources.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer s3cret");
  // Until the server names a session, the configured id goes; after, the server's wins.
  EXPECT_EQ(requests[0].Header("Mcp-Session-Id"), "configured");
  // Index 2 is tools/list, sent after both messages of the handshake, so the id from the server's
  // initialize answer must have replaced the configured one by now.
  EXPECT_EQ(requests[2].Header("Mcp-Session-Id"), testing::kFakeMCPSessionID);
  auto messages = fake.Messages();
  jsonvalue::Object init = messages[0];
  // The client answers elicitations on a call's stream, and says so.
  EXPECT_EQ(jsonvalue::Stringify(init.Get("params")),
            R"({"capabilities":{"elicitation":{}},"clientInfo":{"name":"quarn-agent-sdk-core","version":"0.0.0"},)"
            R"("protocolVersion":"2025-11-25"})");
  // Each request has its own id; the notification has none.
  std::vector<std::string> sent;
  for (const auto& m : messages) {
    // A message without an id adds nothing after its method. A notification that wrongly carried
    // one would show up as a different string, for example "notifications/initialized 2".
    std::string id = m.Has("id") ? " " + jsonvalue::Stringify(m.Get("id")) : "";
    sent.push_back(jsonvalue::StringValue(m.Get("method")) + id);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"initialize 1", "notifications/initialized", "tools/list 2",
                                            "resources/list 3"}));
  EXPECT_EQ(fake.Violations(), std::vector<std::string>{});

  // Everything but the type stays as in the connection that worked, so the refusal can only come
  // from the type. The message quotes it as it was configured.
  for (const char* type : {"sse", "HTTP"}) {
    ServerConfig other = config;
    other.Type = type;
    auto refused = ConnectRemoteServer(platform::Context::Background(), "s", other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string("mcp: server \"s\" type \"") + type + "\" is not supported by remote connector");
  }
}

// The table runs while no session exists, which is why its 404 row ends as a plain error. After
// "initialize" the same status starts a new handshake instead, as the second half shows, so the
// two halves can't change places.
TEST(MCPRemoteTest, AnswersAsJSONOrEventStreams) {
  TransportFixture f;
  struct Case {
    std::string name;
    HttpResponse response;
    // Only the beginning of the answer, since the text after "failed: " comes from the decoder or
    // the connection and is not fixed here.
    std::string want;
  };
  // The [DONE] event is skipped, and the two data lines after it are joined with a newline before
  // decoding, giving {"result":{"b":2}}. An event cut off by the end of the stream still counts
  // without its blank line. An empty body and a null one both read as {}, while an array fails
  // because an answer has to be an object. The 404 text is trimmed. A broken connection is
  // reported as a read failure, not as a missing result, even though one event had arrived.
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
  // All replies are queued up front, and the n-th call gets the n-th one. The responses are moved
  // out here, so the next loop may use only the name and the wanted text.
  for (auto& c : cases) f.fake.EnqueueRaw("probe", std::move(c.response));
  // One transport serves all rows, so this also shows that a failed answer leaves it usable for
  // the next call.
  for (const auto& c : cases) {
    std::string got = f.call("probe");
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  // Once the server named a session, a 404 means it lost it: the session
  // is opened again and the request repeated.
  EXPECT_EQ(f.call("initialize").find("error"), std::string::npos);
  // Just one 404 is queued. The repeated request finds the queue empty and gets the fake's usual
  // answer to an unknown method, so -32601 with id 3 proves that the same message was sent a
  // second time.
  f.fake.EnqueueRaw("probe", HttpResponse::Text("gone", 404));
  EXPECT_EQ(f.call("probe"), R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})");
  // One handshake was the test's own call, the other was made by the transport after the 404.
  EXPECT_EQ(f.fake.Messages("initialize").size(), 2u);
  f.call("tools/list");
  EXPECT_EQ(f.fake.Requests().back().Header("Mcp-Session-Id"), testing::kFakeMCPSessionID);
  EXPECT_EQ(f.transport->currentSessionID(), testing::kFakeMCPSessionID);

  for (FakeMCPWire wire : {FakeMCPWire::kSSE, FakeMCPWire::kSSECharset}) {
    f.fake.SetWire(wire);
    std::string listed = f.call("tools/list");
    EXPECT_NE(listed.find("\"echo\""), std::string::npos) << listed;
  }
}

// An answer belongs to the request of its exchange: one with the request's
// id, or with none; an answer with another id is dropped and reported.
TEST(MCPRemoteTest, AnswersAreMatchedToTheirRequestByID) {
  // Declared before the transport that receives its handler, so it is still alive whenever the
  // transport reports something.
  testing::DiagnosticRecorder diagnostics;
  FakeMCPServer fake;
  auto transport = std::make_shared<RemoteHTTPServer>(std::make_shared<platform::http::Client>(), "fake",
                                                      remoteConfig(fake.url()), diagnostics.Handler());
  struct Case {
    std::string name;
    // An absent value makes the message a notification. That is not the same as null, which would
    // be sent as an id.
    jsonvalue::Value id;
    HttpResponse response;
    std::string want;
    std::vector<std::string> dropped;  // the ids of the dropped answers
  };
  // Ids are compared with their JSON type: the string "7" does not answer request 7, and it is
  // listed with its quotes to tell the two apart. An error with a null id belongs to no particular
  // request and is handed to the caller. In the first row the answer for 9 is dropped and reading
  // goes on until the one for 7 arrives.
  std::vector<Case> cases{
      {"stream answering another request first", 7,
       HttpResponse::Sse({{"", R"({"jsonrpc":"2.0","id":9,"result":{"other":true}})"},
                          {"", R"({"jsonrpc":"2.0","id":7,"result":{"mine":true}})"}}),
       R"({"id":7,"jsonrpc":"2.0","result":{"mine":true}})", {"9"}},
      {"stream of other answers only", 7, HttpResponse::Sse({{"", R"({"id":"7","result":{}})"}}),
       "error: mcp: remote SSE response did not contain a JSON-RPC result", {"\"7\""}},
      {"JSON of another id", 7, HttpResponse::Json(R"({"id":8,"error":{"code":1,"message":"x"}})"),
       "error: mcp: remote response did not contain a JSON-RPC result", {"8"}},
      {"string ids", "call-1", HttpResponse::Json(R"({"id":"call-1","result":{}})"), R"({"id":"call-1","result":{}})",
       {}},
      {"an error tied to no request", 7,
       HttpResponse::Json(R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})"),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null})", {}},
      {"a notification takes any answer", jsonvalue::Value(), HttpResponse::Json(R"({"id":3,"result":{}})"),
       R"({"id":3,"result":{}})", {}},
  };
  for (auto& c : cases) {
    fake.EnqueueRaw("probe", std::move(c.response));
    jsonvalue::Object message{{"jsonrpc", "2.0"}, {"method", "probe"}};
    // The key is left out altogether when the row has no id, which is what makes a JSON-RPC
    // message a notification.
    if (c.id.IsPresent()) message.Set("id", c.id);
    auto got = transport->HandleMessage(platform::Context::Background(), message);
    EXPECT_EQ(got ? jsonvalue::Stringify(*got) : "error: " + got.error().message(), c.want) << c.name;
    std::vector<std::string> dropped;
    // Each row compares only its own drops, so Take must also clear what it returns; otherwise the
    // 9 of the first row would turn up again in the second.
    for (const auto& e : diagnostics.Take()) {
      EXPECT_EQ(e.Component, "mcp.client");
      EXPECT_EQ(e.Event, "unknown_response_dropped");
      EXPECT_EQ(jsonvalue::StringValue(e.Attributes.Get("server")), "fake");
      // request_id names the request that was waiting and response_id the answer thrown away, so
      // the first row reports 7 and 9.
      EXPECT_EQ(jsonvalue::Stringify(e.Attributes.Get("request_id")), jsonvalue::Stringify(c.id)) << c.name;
      dropped.push_back(jsonvalue::Stringify(e.Attributes.Get("response_id")));
    }
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// A 404 to a request naming the server's session: the session is opened
// again once, however many requests lost it, and each request sent once more.
TEST(MCPRemoteTest, ALostSessionIsOpenedAgainOnce) {
  FakeMCPServer fake;
  fake.SetStrict(true);
  fake.AddTool({"echo", "Echoes", {}, FakeMCPServer::Echo()});
  auto connected = ConnectRemoteServer(platform::Context::Background(), "fake", remoteConfig(fake.url()));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  // The cast is needed to reach currentSessionID. It is unchecked and relies on
  // ConnectRemoteServer having made a RemoteHTTPServer; the reference stays valid as long as
  // "connected" holds the client.
  auto& transport = static_cast<RemoteHTTPServer&>(*connected->Client);
  // Returns only the result, so the comparison below does not depend on which id each of the
  // concurrent calls was given.
  auto echo = [&](std::string text) {
    auto out = callLocalServer(platform::Context::Background(), "fake", transport, "tools/call",
                               jsonvalue::Object{{"name", "echo"}, {"arguments", jsonvalue::Object{{"text", text}}}});
    return out ? jsonvalue::Stringify(out->Get("result")) : "error: " + out.error().message();
  };
  // Only the server forgets. The client still holds the old id, so the calls that follow start out
  // naming a session that is gone.
  fake.ForgetSessions();
  std::vector<std::string> answers(3);
  {
    // Each thread writes its own element of a vector that is not resized, so no lock is needed,
    // and the elements are read only after the joins. The index is captured by value because the
    // loop changes it while earlier threads run.
    std::vector<std::thread> calls;
    for (size_t i = 0; i < answers.size(); ++i) calls.emplace_back([&, i] { answers[i] = echo(std::to_string(i)); });
    for (auto& t : calls) t.join();
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    // The text sent by call i must come back to call i, which shows that repeating the requests
    // did not mix up their answers.
    EXPECT_EQ(answers[i], R"({"content":[{"text":")" + std::to_string(i) + R"(","type":"text"}]})");
  }
  // One session comes from connecting and one from the reopening that the three calls share. If
  // each call opened its own, there could be 1 + 3 = 4.
  EXPECT_EQ(fake.Sessions(), 2u);
  EXPECT_EQ(fake.Messages("initialize").size(), 2u);
  EXPECT_EQ(fake.Messages("notifications/initialized").size(), 2u);
  EXPECT_EQ(transport.currentSessionID(), "fake-session-2");
  // The new session's handshake named no session; its notification did.
  for (const auto& request : fake.Requests()) {
    // The quotes matter in this search: without them the text would also be found in
    // "notifications/initialized", which has to name a session. Both handshakes are checked, the
    // first one and the reopening.
    if (request.body.find("\"initialize\"") != std::string::npos) {
      EXPECT_FALSE(request.HasHeader("Mcp-Session-Id"));
    }
    if (request.body.find("notifications/initialized") != std::string::npos) {
      EXPECT_TRUE(request.HasHeader("Mcp-Session-Id"));
    }
  }
  EXPECT_EQ(fake.Violations(), std::vector<std::string>{});

  // A server that keeps refusing: one more handshake, then the connection failed.
  fake.SetRefuseSessions(true);
  // The refused request leads to a handshake, which succeeds, and is then sent again and refused
  // again. The second refusal is final, so a server that turns down every session cannot keep the
  // client in a loop.
  auto refused = transport.HandleMessage(platform::Context::Background(), NewJSONRPCRequest(transport, "tools/list"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isConnectionFailedLifecycleError(refused.error()));
  EXPECT_TRUE(refused.error().message().starts_with("mcp: remote server returned 404: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("No valid session ID provided"), std::string::npos);
  // The third session is the one opened between the two refusals; a further attempt would make it
  // 4.
  EXPECT_EQ(fake.Sessions(), 3u);

  // A handshake the server refuses fails the connection with its error.
  fake.SetRefuseSessions(false);
  // With refusals switched off, the forgotten session is what triggers the reopening. The 503
  // queued next then replaces the fake's own answer to that handshake.
  fake.ForgetSessions();
  fake.EnqueueRaw("initialize", HttpResponse::Text("down for maintenance", 503));
  auto failed = transport.HandleMessage(platform::Context::Background(), NewJSONRPCRequest(transport, "tools/list"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(isConnectionFailedLifecycleError(failed.error()));
  // Two layers show in the text: the outer part has the form DiscoverLocalServer uses for a failed
  // initialize, the inner part is the transport's own message for the HTTP status.
  EXPECT_EQ(failed.error().message(),
            "mcp: local server \"fake\" initialize failed: mcp: remote server returned 503: down for maintenance");
  // The lost id went with it: the next request names none.
  EXPECT_EQ(transport.currentSessionID(), "");

  // A server that answers a session it lost with 400, as some do after a
  // restart, gets a new one the same way.
  auto reconnected = ConnectRemoteServer(platform::Context::Background(), "fake", remoteConfig(fake.url()));
  ASSERT_TRUE(reconnected.has_value()) << reconnected.error().message();
  // The first connection names no session any more, so it has none to lose. A fresh one is needed
  // to try the 400.
  auto& again = static_cast<RemoteHTTPServer&>(*reconnected->Client);
  // Counted after reconnecting, so the checks below are relative: one more for the reopening that
  // works, two more once the refused request has opened its own.
  const size_t sessions = fake.Sessions();
  fake.SetLostSessionStatus(400);
  fake.ForgetSessions();
  auto listed = again.HandleMessage(platform::Context::Background(), NewJSONRPCRequest(again, "tools/list"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_NE(jsonvalue::Stringify(*listed).find("echo"), std::string::npos) << jsonvalue::Stringify(*listed);
  EXPECT_EQ(fake.Sessions(), sessions + 1);
  fake.SetRefuseSessions(true);
  auto refusedAgain = again.HandleMessage(platform::Context::Background(), NewJSONRPCRequest(again, "tools/list"));
  ASSERT_FALSE(refusedAgain.has_value());
  EXPECT_TRUE(isConnectionFailedLifecycleError(refusedAgain.error()));
  EXPECT_TRUE(refusedAgain.error().message().starts_with("mcp: remote server returned 400: "))
      << refusedAgain.error().message();
  EXPECT_EQ(fake.Sessions(), sessions + 2);
  EXPECT_EQ(fake.Violations(), std::vector<std::string>{});
}

// What a server asks its client during a call, on the call's stream, is
// answered on a POST of its own before the stream is read on: elicitations
// by the handler, ping with {}, anything else with -32601.
TEST(MCPRemoteTest, RequestsOfTheServerDuringACallAreAnswered) {
  // Kept in one variable because it is both sent in the elicitation and compared with what the
  // handler receives.
  const jsonvalue::Object schema{
      {"type", "object"},
      {"properties", jsonvalue::Object{{"name", jsonvalue::Object{{"type", "string"}}}}}};
  // The order fixes the expected text further down, where the answers are listed in the order of
  // these requests.
  const std::vector<jsonvalue::Object> asked{
      jsonvalue::Object{{"method", "elicitation/create"},
                        {"params", jsonvalue::Object{{"message", "Who are you?"}, {"requestedSchema", schema}}}},
      jsonvalue::Object{{"method", "sampling/createMessage"},
                        {"params", jsonvalue::Object{{"messages", jsonvalue::List::New()}, {"maxTokens", 5}}}},
      jsonvalue::Object{{"method", "roots/list"}},
      jsonvalue::Object{{"method", "ping"}},
  };
  const std::string notFound = R"({"code":-32601,"message":"Method not found"})";
  // The handler returns the content with any action. The rows that end in a decline therefore show
  // that content is passed on for "accept" alone.
  auto answering = [](std::string action) -> ElicitationHandler {
    return [action](const platform::Context&, const protocol::ElicitationRequest&)
               -> platform::Result<protocol::ElicitationResponse> {
      return protocol::ElicitationResponse{action, jsonvalue::Object{{"name", "Ada"}}};
    };
  };
  struct Case {
    const char* name;
    ElicitationHandler elicit;
    std::string elicited;  // the answer to the elicitation
  };
  // Only the exact word "accept" accepts; "ACCEPT" is sent as a decline, as is the lack of a
  // handler. A handler that fails becomes "cancel", and its error text does not go to the server.
  const Case cases[] = {
      {"the host accepts", answering("accept"), R"({"action":"accept","content":{"name":"Ada"}})"},
      {"the host declines", answering("decline"), R"({"action":"decline"})"},
      {"an unknown action", answering("ACCEPT"), R"({"action":"decline"})"},
      {"no handler", nullptr, R"({"action":"decline"})"},
      {"the handler fails",
       [](const platform::Context&, const protocol::ElicitationRequest&)
           -> platform::Result<protocol::ElicitationResponse> { return platform::Fail("host gone"); },
       R"({"action":"cancel"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is handed over when connecting, so each row needs a connection of its own, and a
    // new fake keeps the recorded answers apart.
    FakeMCPServer fake;
    fake.SetStrict(true);
    fake.AddTool({"ask", "Asks the client", {}, FakeMCPServer::AskClient(asked)});
    std::vector<protocol::ElicitationRequest> seen;
    ElicitationHandler elicit;
    // The wrapper is made only around a real handler. Wrapping an empty one would make it look
    // present, and the "no handler" row would no longer test its case.
    if (c.elicit) {
      elicit = [&seen, inner = c.elicit](const platform::Context& ctx, const protocol::ElicitationRequest& r) {
        seen.push_back(r);
        return inner(ctx, r);
      };
    }
    auto connected = ConnectRemoteServer(platform::Context::Background(), "fake", remoteConfig(fake.url()), {}, elicit);
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    auto out = callLocalServer(platform::Context::Background(), "fake", *connected->Client, "tools/call",
                               jsonvalue::Object{{"name", "ask"}, {"arguments", jsonvalue::Object::New()}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const jsonvalue::Value& content = jsonvalue::MapValue(out->Get("result")).Get("content");
    ASSERT_TRUE(content.IsList()) << jsonvalue::Stringify(*out);
    // The tool's text lists what the client answered: the elicitation's result, the error object
    // for sampling, the same for roots, and {} for ping.
    EXPECT_EQ(jsonvalue::StringValue(jsonvalue::MapValue(content.AsList().Items()[0]).Get("text")),
              "[" + c.elicited + "," + notFound + "," + notFound + ",{}]");
    EXPECT_EQ(fake.ClientAnswers().size(), asked.size());
    EXPECT_EQ(fake.Violations(), std::vector<std::string>{});
    if (c.elicit) {
      // Of the four requests only the elicitation reaches the handler. Its mode is "form" although
      // the request named none, so that is the default.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].ServerName, "fake");
      EXPECT_EQ(seen[0].Message, "Who are you?");
      EXPECT_EQ(seen[0].Mode, "form");
      EXPECT_EQ(jsonvalue::Stringify(seen[0].RequestedSchema), jsonvalue::Stringify(schema));
    }
  }
}

TEST(MCPRemoteTest, RedirectsStayOnTheSameOrigin) {
  // The URL is left empty for the fixture to fill in. The token is there to show where the header
  // travels when a redirect is followed.
  TransportFixture f(ServerConfig{.Headers = {{"Authorization", "Bearer s3cret"}}});
  f.fake.http().Route("POST", "/moved", HttpResponse::Json(R"({"result":{"moved":true}})"));
  // A 307 keeps the method and body, so the followed request must be a POST with the same bytes.
  // The relative Location is resolved against the fake's own address, which makes it the same
  // origin.
  f.fake.EnqueueRaw("probe", HttpResponse::Text("", 307).WithHeader("Location", "/moved"));
  EXPECT_EQ(f.call("probe"), R"({"result":{"moved":true}})");
  auto requests = f.fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[1].body, requests[0].body);

  // A second listening server has another port and so another origin. The redirect to it comes
  // back as an error with its own status and text, and the zero count shows that neither message
  // nor token got there.
  testing::HttpServer elsewhere;
  elsewhere.Route("POST", "/mcp", HttpResponse::Json(R"({"result":{}})"));
  f.fake.EnqueueRaw("probe", HttpResponse::Text("see there", 302).WithHeader("Location", elsewhere.url() + "/mcp"));
  EXPECT_EQ(f.call("probe"), "error: mcp: remote server returned 302: see there");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(MCPRemoteTest, TheHeadersHelper) {
  TempDir dir;
  // Without a limit the helper gets zero milliseconds, and the short commands below still finish,
  // so zero does not mean an immediate timeout.
  auto helperHeaders = [&](std::string helper, std::chrono::milliseconds limit = {}) {
    ServerConfig config = remoteConfig("http://x/mcp");
    config.HeadersHelper = std::move(helper);
    return mcpHeadersFromHelper(platform::Context::Background(), "srv", limit, config);
  };
  // The helper is a shell command that learns the server's name and URL from its environment. It
  // prints them back as JSON, so both values can be checked in the resulting headers.
  auto named = helperHeaders(R"(printf '{"N":"%s","U":"%s"}' "$QUARN_MCP_SERVER_NAME" "$QUARN_MCP_SERVER_URL")");
  EXPECT_TRUE(named.has_value());
  EXPECT_EQ(named.value_or(HeaderMap{}), (HeaderMap{{"N", "srv"}, {"U", "http://x/mcp"}}));
  // One value that is not a string refuses the whole set. Good output does not make up for a
  // failing exit status, no output at all is an error, and the JSON must be an object.
  for (const char* refused : {R"(echo '{"A":"x","B":1}')", R"(echo '{"A":"x"}'; exit 1)", "true", "echo '[1]'"}) {
    EXPECT_FALSE(helperHeaders(refused).has_value()) << refused;
  }
  // An empty object is a valid answer meaning no extra headers, unlike the silent "true" above.
  EXPECT_TRUE(helperHeaders("echo '{}'").has_value());

  // At its limit the helper's whole group dies, the background child too.
  std::string pidFile = dir.Join("pid").string();
  // The steady clock is used because the wall clock may be set while the test waits.
  auto started = std::chrono::steady_clock::now();
  // The shell writes down the background child's pid, then stays busy in the second sleep until
  // the limit of 300 ms ends it. Had the call waited for the sleeps, it would take 20 seconds,
  // well over the 15 allowed below.
  EXPECT_FALSE(helperHeaders("sleep 20 & echo $! > " + pidFile + "; sleep 20", std::chrono::milliseconds(300)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  auto pid = dir.ReadFile("pid");
  ASSERT_TRUE(pid.has_value());
  int child = std::stoi(*pid);
  // Signal 0 only asks whether the process exists. A killed process still counts until it has been
  // reaped, so this polls for up to 500 x 10 ms = 5 seconds before the final check.
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(child, 0), 0) << "the helper's child outlived it";

  // A helper entry replaces a static one and the transport's own Accept.
  TransportFixture f(ServerConfig{.Headers = {{"A", "static"}, {"B", "kept"}},
                                  .HeadersHelper = R"(echo '{"A":"helper","Accept":"application/json"}')"});
  EXPECT_EQ(f.call("tools/list").find("error"), std::string::npos);
  // "A" is set in both places and takes the helper's value, "B" is only static and stays, and
  // Accept gives way even though the transport sets it itself.
  auto request = f.fake.Requests().back();
  EXPECT_EQ(request.Header("A"), "helper");
  EXPECT_EQ(request.Header("B"), "kept");
  EXPECT_EQ(request.Header("Accept"), "application/json");
}

TEST(MCPRemoteTest, LocalServerErrorsAndAnnotations) {
  // Gives the same reply to every message. A row that passes initialize therefore also answers the
  // rest of discovery with its empty result.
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
  // An empty wanted text means success. The presence of a result outweighs an error beside it,
  // whatever the error's shape. Without a result, a missing message becomes "unknown error", and a
  // text under "error" is trimmed and used.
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

  // The blank hint in _meta falls back to the one in annotations. alwaysLoad is the string "true"
  // and not a boolean, so it is left out. A null size limit is kept as null, while a missing one
  // becomes 100000 in the check after.
  auto tool = jsonvalue::DecodeStrict(R"({"name": "t", "annotations": {"diredizar/searchHint": "old"},
      "_meta": {"diredizar/searchHint": "  ", "diredizar/alwaysLoad": "true", "quarn/concurrencySafe": true,
                "diredizar/maxResultSizeChars": null}})")->AsObject();
  EXPECT_EQ(jsonvalue::Stringify(localToolAnnotations(tool)),
            R"({"diredizar/maxResultSizeChars":null,"diredizar/searchHint":"old","quarn/concurrencySafe":true})");
  EXPECT_EQ(jsonvalue::Stringify(localToolAnnotations(jsonvalue::Object{{"name", "t"}})),
            R"({"diredizar/maxResultSizeChars":100000})");
  // A tool that runs only as a task is left out, and said so.
  testing::DiagnosticRecorder diagnostics;
  auto listed = jsonvalue::DecodeStrict(R"([{"name": "a"}, {"name": " "},
      {"name": "job", "execution": {"taskSupport": "required"}},
      {"name": "b", "execution": {"taskSupport": "optional"}}])");
  auto tools = localToolDescriptors("s", listed.value(), diagnostics.Handler());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].RawName, "b");
  auto events = diagnostics.Take();
  // Two entries were left out but only one is reported: the tool with the blank name is dropped
  // silently, the one that requires a task is not.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "task_tool_skipped");
  EXPECT_EQ(jsonvalue::Stringify(events[0].Attributes), R"({"server":"s","tool":"job"})");
}

}  // namespace
}  // namespace quarn::mcpclient
