// What an MCP server asks qrn during a tool call, through the qrn binary
// against a strict loopback server: an elicitation reaches the host as an
// "elicitation" control request and the host's answer reaches the server;
// sampling and roots are answered "Method not found" at once. Without a
// host that answers, the elicitation is declined.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"
#include "support/fake_mcp.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

constexpr std::string_view kMethodNotFound = R"({"code":-32601,"message":"Method not found"})";

const jsonvalue::Object& nameSchema() {
  static const jsonvalue::Object schema{
      {"type", "object"}, {"properties", jsonvalue::Object{{"name", jsonvalue::Object{{"type", "string"}}}}}};
  return schema;
}

// A strict server "ref" whose tool "ask" asks the client an elicitation,
// a sampling and the roots before it answers with the client's answers.
void addAskingTool(FakeMCPServer& mcp) {
  mcp.SetStrict(true);
  mcp.AddTool({"ask", "Asks the client", jsonvalue::Object{{"type", "object"}},
               FakeMCPServer::AskClient({
                   jsonvalue::Object{{"method", "elicitation/create"},
                                     {"params", jsonvalue::Object{{"message", "Who are you?"},
                                                                  {"requestedSchema", nameSchema()}}}},
                   jsonvalue::Object{{"method", "sampling/createMessage"},
                                     {"params", jsonvalue::Object{{"messages", jsonvalue::List::New()},
                                                                  {"maxTokens", 5}}}},
                   jsonvalue::Object{{"method", "roots/list"}},
               })});
}

HostOptions askingHost(const FakeMCPServer& mcp) {
  HostOptions options;
  options.projectFiles = {
      {"mcp.json", fmt::format(R"({{"mcpServers":{{"ref":{{"type":"http","url":"{}"}}}}}})", mcp.url())}};
  options.args = {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__ref"};
  options.env = {"ENABLE_TOOL_SEARCH=false"};
  return options;
}

void enqueueAskTurn(FakeDiredizar& fake) {
  SseTurn call;
  call.Start("msg_ask").ToolUse("tu_ask", "mcp__ref__ask", {"{}"}).Stop("tool_use");
  fake.Enqueue(StreamReply(call));
  fake.Enqueue(StreamReply(SseTurn().Start("msg_done").Text({"done"}).Stop()));
}

TEST(QrnMCPServerRequestsE2ETest, AnElicitationReachesTheHostAndItsAnswerTheServer) {
  FakeMCPServer mcp;
  addAskingTool(mcp);
  FakeDiredizar fake;
  enqueueAskTurn(fake);
  QrnHost qrn(fake, askingHost(mcp));
  ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
  ASSERT_EQ(Str(qrn.ControlResponse("init").Get("subtype")), "success");
  ASSERT_TRUE(qrn.child().WriteLine(UserLine("ask me")));

  std::vector<jsonvalue::Object> elicitations;
  jsonvalue::Object result;
  while (auto line = qrn.child().ReadLine(30s)) {
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") {
      result = m;
      break;
    }
    const jsonvalue::Object request = jsonvalue::MapValue(m.Get("request"));
    if (Str(m.Get("type")) != "control_request" || Str(request.Get("subtype")) != "elicitation") continue;
    elicitations.push_back(request);
    ASSERT_TRUE(qrn.child().WriteLine(
        R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
        jsonvalue::Stringify(m.Get("request_id")) + R"(,"response":{"action":"accept","content":{"name":"Ada"}}}})"));
  }
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  ASSERT_EQ(elicitations.size(), 1u);
  EXPECT_EQ(Str(elicitations[0].Get("mcp_server_name")), "ref");
  EXPECT_EQ(Str(elicitations[0].Get("message")), "Who are you?");
  EXPECT_EQ(Str(elicitations[0].Get("mode")), "form");
  EXPECT_EQ(jsonvalue::Stringify(elicitations[0].Get("requested_schema")), jsonvalue::Stringify(nameSchema()));
  // The server got the host's answer, and -32601 for what qrn does not offer.
  EXPECT_EQ(ToolResultText(fake, "tu_ask"), fmt::format(R"([{{"action":"accept","content":{{"name":"Ada"}}}},{},{}])",
                                                        kMethodNotFound, kMethodNotFound));
  EXPECT_EQ(mcp.ClientAnswers().size(), 3u);
  EXPECT_EQ(mcp.Violations(), std::vector<std::string>{});
}

// Without initialize no host answers questions: the elicitation is declined.
TEST(QrnMCPServerRequestsE2ETest, WithoutAHostThatAnswersAnElicitationIsDeclined) {
  FakeMCPServer mcp;
  addAskingTool(mcp);
  FakeDiredizar fake;
  enqueueAskTurn(fake);
  QrnHost qrn(fake, askingHost(mcp));
  ASSERT_TRUE(qrn.child().WriteLine(UserLine("ask me")));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  EXPECT_EQ(ToolResultText(fake, "tu_ask"),
            fmt::format(R"([{{"action":"decline"}},{},{}])", kMethodNotFound, kMethodNotFound));
  EXPECT_EQ(mcp.Violations(), std::vector<std::string>{});
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
