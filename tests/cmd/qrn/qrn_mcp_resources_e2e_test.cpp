// The MCP tools the registry adds itself, through the qrn binary: the
// resource tools list and read a loopback server's resources, a server that
// needs authentication offers only its authenticate tool, and a streaming
// call reports its progress, "failed" when the time limit ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"
#include "support/fake_mcp.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// Builds a model turn with a single tool call and derives the message id from the call id:
// "tu_list" gives "msg_tu_list". The id is read for Start before it is moved into ToolUse, because
// a chained call evaluates its left side first.
SseTurn toolTurn(std::string id, std::string name, std::string input) {
  SseTurn t;
  t.Start("msg_" + id).ToolUse(std::move(id), std::move(name), {std::move(input)}).Stop("tool_use");
  return t;
}

// The names of the tools the first model request offered.
std::vector<std::string> offeredTools(const FakeDiredizar& fake) {
  std::vector<std::string> names;
  auto requests = fake.Requests();
  // Without a request the list stays empty, so a check through offers fails instead of requests[0]
  // reading past the end.
  if (requests.empty()) return names;
  for (const jsonvalue::Value& tool : jsonvalue::SliceValue(requests[0].body.Get("tools"))) {
    names.push_back(Str(tool.Get("name")));
  }
  return names;
}

bool offers(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// qrn with the server "fake" at |url| and the server "auth" marked as
// needing authentication a minute ago.
HostOptions mcpOptions(const std::string& url, std::vector<std::string> env = {}) {
  HostOptions options;
  // Stringify supplies the quotes around the url and escapes it, which is why the literal before
  // it stops right after the colon.
  std::string config = R"({"mcpServers":{"fake":{"type":"http","url":)" + jsonvalue::Stringify(jsonvalue::Value(url)) +
                       R"(},"auth":{"type":"streamable-http","url":"http://127.0.0.1:9/mcp"}}})";
  options.projectFiles = {{"mcp.json", config}};
  // The stamp is wall-clock time since the epoch because another process compares it with its own
  // clock; a steady clock would mean nothing there.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The key must equal the server name "auth" in the config above. 60000 ms back is one minute,
  // well inside the quarter of an hour for which an entry counts.
  options.homeFiles = {{".quarn/mcp-needs-auth-cache.json",
                        R"({"auth":{"timestamp":)" + std::to_string(now.count() - 60000) + "}}"}};
  options.env = std::move(env);
  options.env.push_back("ENABLE_TOOL_SEARCH=false");
  return options;
}

TEST(QrnMCPResourcesE2ETest, ResourceToolsListAndReadAndANeedsAuthServerOffersOnlyItsAuthenticateTool) {
  FakeMCPServer mcp;
  mcp.SetStrict(true);
  mcp.AddTool({"echo", "Echoes", {}, FakeMCPServer::Echo()});
  // The text holds < and & on purpose, so that the read result further down shows how they are
  // escaped.
  mcp.AddResource({"file:///notes.txt", "notes", "text/plain",
                   jsonvalue::Object{{"uri", "file:///notes.txt"}, {"mimeType", "text/plain"}, {"text", "a < b & c"}}});
  FakeDiredizar fake;
  // The queued replies are used up in order, one per model request. Each tool result leads to the
  // next request, so the four calls run one after the other and the closing text turn ends the run
  // with "done".
  fake.Enqueue(StreamReply(toolTurn("tu_list", "ListMcpResourcesTool", "{}")));
  fake.Enqueue(StreamReply(toolTurn("tu_read", "ReadMcpResourceTool", R"({"server":"fake","uri":"file:///notes.txt"})")));
  fake.Enqueue(StreamReply(toolTurn("tu_nope", "ReadMcpResourceTool", R"({"server":"nope","uri":"x"})")));
  fake.Enqueue(StreamReply(toolTurn("tu_auth", "mcp__auth__authenticate", "{}")));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  HostOptions options = mcpOptions(mcp.url());
  options.args = {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__fake"};
  QrnHost qrn(fake, options);
  ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
  ASSERT_FALSE(qrn.ControlResponse("init").IsNull());
  ASSERT_TRUE(qrn.child().WriteLine(UserLine("look at the resources")));
  // The authenticate tool asks the host for a token, which it has none of.
  jsonvalue::Object result;
  int refreshes = 0;
  // The lines are read by hand because a control request arrives in the middle of the turn and
  // must be answered before the run can go on. If the output ends or stalls for 30 s, result stays
  // empty and the "done" check fails.
  while (auto line = qrn.child().ReadLine(30s)) {
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") {
      result = m;
      break;
    }
    if (Str(m.Get("type")) == "control_request" && Str(m.Get("request").Get("subtype")) == "oauth_token_refresh") {
      ++refreshes;
      // The reply must carry the request's own id, so it is copied back as JSON. Its error text is
      // looked for again in the tool result.
      qrn.child().WriteLine(R"({"type":"control_response","response":{"subtype":"error","request_id":)" +
                            jsonvalue::Stringify(m.Get("request_id")) + R"(,"error":"no token here"}})");
    }
  }
  // Exactly one request: a refusal by the host is not followed by a second try.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);

  std::vector<std::string> tools = offeredTools(fake);
  EXPECT_TRUE(offers(tools, "ListMcpResourcesTool"));
  EXPECT_TRUE(offers(tools, "ReadMcpResourceTool"));
  EXPECT_TRUE(offers(tools, "mcp__fake__echo"));
  EXPECT_TRUE(offers(tools, "mcp__auth__authenticate"));
  for (const std::string& name : tools) {
    if (name.starts_with("mcp__auth__")) {
      EXPECT_EQ(name, "mcp__auth__authenticate");
    }
  }

  std::string listed = ToolResultText(fake, "tu_list");
  EXPECT_NE(listed.find(R"("uri":"file:///notes.txt")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("server":"fake")"), std::string::npos) << listed;
  std::string read = ToolResultText(fake, "tu_read");
  EXPECT_NE(read.find(R"(a \u003c b \u0026 c)"), std::string::npos) << read;
  // An unknown server name yields a message listing the configured servers, the one needing
  // authentication included; auth comes first although the config lists fake first.
  EXPECT_EQ(ToolResultText(fake, "tu_nope"), "Server \"nope\" not found. Available servers: auth, fake");
  // The host could not give a token: the flow cannot start, and the model is told so.
  std::string auth = ToolResultText(fake, "tu_auth");
  EXPECT_TRUE(auth.starts_with("Failed to start OAuth flow for auth: ")) << auth;
  EXPECT_NE(auth.find("no token here"), std::string::npos) << auth;
  EXPECT_NE(auth.find("Ask the user to run /mcp and authenticate manually."), std::string::npos) << auth;
  EXPECT_TRUE(mcp.Violations().empty());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// The tool is asked to work 5 s under a limit of 1500 ms, so the limit ends the call. The run
// still goes on to the next model turn and finishes with "done".
TEST(QrnMCPResourcesE2ETest, AStreamingCallPastTheTimeLimitReportsFailed) {
  FakeMCPServer mcp;
  mcp.SetStrict(true);
  mcp.AddTool({"wait", "Waits", {}, FakeMCPServer::Duration()});
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(toolTurn("tu_wait", "mcp__fake__wait", R"({"seconds":5})")));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  HostOptions options = mcpOptions(mcp.url(), {"MCP_TOOL_TIMEOUT=1500"});
  options.args = {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__fake"};
  QrnHost qrn(fake, options);
  ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
  ASSERT_FALSE(qrn.ControlResponse("init").IsNull());
  ASSERT_TRUE(qrn.child().WriteLine(UserLine("wait")));
  std::vector<jsonvalue::Object> lines;
  // Passing lines keeps what was read on the way to the result, which is where the progress
  // messages are found.
  jsonvalue::Object result = qrn.NextResult(&lines);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  std::vector<std::string> statuses;
  for (const jsonvalue::Object& m : OfType(lines, "tool_progress")) {
    const jsonvalue::Value& data = m.Get("data");
    if (Str(data.Get("type")) != "mcp_progress") continue;
    statuses.push_back(Str(data.Get("status")));
    EXPECT_EQ(Str(data.Get("serverName")), "fake");
    // Progress carries the server's own tool name, not the prefixed mcp__fake__wait that the model
    // called.
    EXPECT_EQ(Str(data.Get("toolName")), "wait");
    EXPECT_EQ(Str(m.Get("tool_use_id")), "tu_wait");
  }
  // The comparison is exact: a further status between the two, or a "completed" in place of
  // "failed", would break it.
  EXPECT_EQ(statuses, (std::vector<std::string>{"started", "failed"}));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
