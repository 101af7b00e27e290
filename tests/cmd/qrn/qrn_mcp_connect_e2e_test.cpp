// MCP servers connect through the qrn binary: a remote server over streamable
// HTTP with its configured token, a server inside the host relayed as
// "mcp_message" while the host's initialize waits, an unsupported remote
// type that fails, and a command server that is never started.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_e2e_env.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/fake_mcp.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;

// Sent as the bearer token of both remote servers and searched for in qrn's output at the end. The
// header check further down spells the value out, so the two must change together.
constexpr std::string_view kSecret = "s3cret";

// A line that does not decode to an object becomes an empty object, so callers can look fields up
// without checking first and simply find no match.
jsonvalue::Object decodeLine(const std::string& line) {
  auto v = jsonvalue::DecodeFirst(line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

// The host's own MCP server: answers the relayed requests by method.
jsonvalue::Object hostMCPAnswer(const jsonvalue::Object& message) {
  std::string method = jsonvalue::StringValue(message.Get("method"));
  // A method not named below gets an empty result, which is also what the initialized notification
  // receives.
  jsonvalue::Object result = jsonvalue::Object::New();
  if (method == "initialize") result.Set("instructions", "Host tools.");
  if (method == "tools/list") {
    result.Set("tools", jsonvalue::List{jsonvalue::Object{{"name", "ping"}, {"description", "Pings the host"}}});
  }
  if (method == "resources/list") result.Set("resources", jsonvalue::List::New());
  return jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", message.Get("id")}, {"result", result}};
}

// Reads until the control response |id|, answering every "mcp_message" of
// the host server meanwhile; the relayed methods and ids in order go to |relayed|.
jsonvalue::Object serveUntilReply(Child& child, std::string_view id, std::vector<std::string>& relayed,
                                  std::vector<std::string>& lines) {
  for (;;) {
    // The 60 seconds apply to each line, not to the whole wait, so every line qrn writes starts
    // the time anew.
    auto line = child.ReadLine(60s);
    if (!line) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and an empty object returned; the caller's checks then find no fields in it.
      ADD_FAILURE() << "no reply to " << id;
      return {};
    }
    // The raw line is kept before any filtering, because the test later searches the lines for the
    // secret, including those this loop skips.
    lines.push_back(*line);
    jsonvalue::Object msg = decodeLine(*line);
    std::string type = jsonvalue::StringValue(msg.Get("type"));
    if (type == "control_request") {
      jsonvalue::Object request = jsonvalue::MapValue(msg.Get("request"));
      if (jsonvalue::StringValue(request.Get("subtype")) != "mcp_message") continue;
      EXPECT_EQ(jsonvalue::StringValue(request.Get("server_name")), "host");
      jsonvalue::Object message = jsonvalue::MapValue(request.Get("message"));
      // A request is noted with its id, as in "initialize 1", and a message without one by its
      // method alone, as in "notifications/initialized".
      relayed.push_back(jsonvalue::StringValue(message.Get("method")) +
                        (message.Has("id") ? " " + jsonvalue::Stringify(message.Get("id")) : ""));
      // Two ids are echoed at different levels: request_id pairs the reply with qrn's control
      // request, while the id inside mcp_response pairs the answer with the relayed JSON-RPC
      // message. Mixing them up would leave one of the two unmatched.
      jsonvalue::Object reply{
          {"type", "control_response"},
          {"response", jsonvalue::Object{{"subtype", "success"},
                                         {"request_id", msg.Get("request_id")},
                                         {"response", jsonvalue::Object{{"mcp_response", hostMCPAnswer(message)}}}}}};
      EXPECT_TRUE(child.WriteLine(jsonvalue::Stringify(reply)));
      continue;
    }
    jsonvalue::Object response = jsonvalue::MapValue(msg.Get("response"));
    if (type == "control_response" && jsonvalue::StringValue(response.Get("request_id")) == id) return response;
  }
}

TEST(QrnMCPConnectE2ETest, RemoteHostRelayedUnsupportedAndCommandServers) {
  FakeDiredizar diredizar;
  FakeMCPServer fake;
  fake.SetInstructions("Fake tools.");
  fake.AddTool({"echo", "Echoes text", jsonvalue::Object{{"type", "object"}}, FakeMCPServer::Echo()});
  quarn::testing::TempDir home;
  quarn::testing::TempDir project;
  // The placeholders are filled in order: the fake's URL, then the secret for "fake" and again for
  // "s". The address of "s" is not meant to be reached, as the error expected below is about its
  // type.
  project.WriteFile("mcp.json",
                    fmt::format(R"({{"mcpServers":{{"fake":{{"type":"http","url":"{}","headers":{{"Authorization":"Bearer {}"}}}},)"
                                R"("s":{{"type":"sse","url":"http://127.0.0.1:9/sse","headers":{{"Authorization":"Bearer {}"}}}},)"
                                R"("local":{{"command":"definitely-not-a-program"}}}}}})",
                                fake.url(), kSecret, kSecret));
  Child child({QRN_BINARY, "--mcp-config", project.Join("mcp.json").string()},
              ChildOptions{.env = QrnE2EEnvironment(home, diredizar.url()), .dir = project.str()});
  ASSERT_TRUE(child.WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize","sdkMcpServers":["host"]}})"));
  std::vector<std::string> relayed;
  std::vector<std::string> lines;
  // The host server must be served while this reply is awaited: qrn relays its connection during
  // initialize, so merely reading until the reply would leave those messages unanswered.
  jsonvalue::Object init = serveUntilReply(child, "init", relayed, lines);
  EXPECT_EQ(jsonvalue::StringValue(init.Get("subtype")), "success") << jsonvalue::Stringify(init);

  ASSERT_TRUE(child.WriteLine(R"({"type":"control_request","request_id":"st","request":{"subtype":"mcp_status"}})"));
  // The same two vectors are passed again, so they go on growing. The exact comparison below
  // therefore also fails if asking for the status relays anything further to the host.
  jsonvalue::Object status = serveUntilReply(child, "st", relayed, lines);
  // Every request of the connection has its own id; the notification none.
  EXPECT_EQ(relayed, (std::vector<std::string>{"initialize 1", "notifications/initialized", "tools/list 2",
                                               "resources/list 3"}));

  std::map<std::string, jsonvalue::Object> servers;
  jsonvalue::List list = jsonvalue::MapValue(status.Get("response")).Get("mcpServers").AsList();
  for (const jsonvalue::Value& entry : list) {
    jsonvalue::Object server = jsonvalue::MapValue(entry);
    servers[jsonvalue::StringValue(server.Get("name"))] = server;
  }
  // Three servers come from mcp.json and "host" from the initialize request. The count is asserted
  // first because the map's operator[] would quietly create an empty entry for a missing name.
  ASSERT_EQ(servers.size(), 4u) << jsonvalue::Stringify(status);
  EXPECT_EQ(jsonvalue::StringValue(servers["fake"].Get("status")), "ready") << jsonvalue::Stringify(servers["fake"]);
  // The lower-case search matches the tool's name, not its description "Echoes text", so it shows
  // that the tool list was fetched.
  EXPECT_NE(jsonvalue::Stringify(servers["fake"]).find("echo"), std::string::npos) << jsonvalue::Stringify(servers["fake"]);
  EXPECT_EQ(jsonvalue::StringValue(servers["host"].Get("status")), "ready") << jsonvalue::Stringify(servers["host"]);
  EXPECT_EQ(jsonvalue::StringValue(servers["s"].Get("status")), "failed");
  EXPECT_EQ(jsonvalue::StringValue(servers["s"].Get("error")),
            R"(mcp: server "s" type "sse" is not supported by remote connector)");
  // The command names no real program, so an attempt to start it could not succeed; "configured"
  // rather than "failed" shows that none was made.
  EXPECT_EQ(jsonvalue::StringValue(servers["local"].Get("status")), "configured");

  // The fake saw the protocol version, the token and, after initialize, its session.
  auto requests = fake.Requests();
  // Index 2 is read below, so fewer than three requests must stop the test here. Further requests
  // are allowed.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer s3cret");
  // The first request cannot carry a session id, since the server hands one out only in its answer
  // to initialize.
  EXPECT_FALSE(requests[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(requests[2].Header("Mcp-Session-Id"), quarn::testing::kFakeMCPSessionID);

  child.CloseStdin();
  // Only an exit within 30 seconds is required, not a particular code. Waiting for it first means
  // that the stderr read below is complete.
  EXPECT_TRUE(child.Wait(30s).has_value());
  // The secret shows only where the host's own configuration is echoed back.
  for (const auto& [name, server] : servers) {
    // The error texts are searched on their own because the loop below skips the whole status
    // reply that brought them.
    EXPECT_EQ(jsonvalue::StringValue(server.Get("error")).find(kSecret), std::string::npos) << name;
  }
  for (const std::string& line : lines) {
    jsonvalue::Object msg = decodeLine(line);
    if (jsonvalue::StringValue(jsonvalue::MapValue(msg.Get("response")).Get("request_id")) == "st") continue;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
  EXPECT_EQ(child.ReadAllStderr().find(kSecret), std::string::npos);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
