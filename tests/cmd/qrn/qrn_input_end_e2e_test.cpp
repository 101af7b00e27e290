// The host closes its end while qrn waits for its answer to a question (a
// permission, a relayed MCP message, a token, a server's elicitation): the
// question fails at once (a permission question counts as denied), every
// turn the host handed over still ends with its one result, and qrn exits
// with code 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/fake_mcp.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

struct PendingQuestionCase {
  const char* name;
  std::vector<std::string> args;
  bool initializeFirst;            // the initialize reply is awaited before the lines are written
  std::vector<std::string> lines;  // written before the question is awaited
  const char* question;            // the subtype of qrn's control request
  std::vector<std::string> asked;  // written once the question is asked, before the input ends
  const char* tool;                // the tool the turn's model answer asks for first, or ""
  const char* controlID;           // a control request of the host that must be answered too, or ""
};

// Reads qrn's lines until it asks the host |subtype|; the lines read go to |seen|.
bool awaitQuestion(QrnHost& qrn, std::string_view subtype, std::vector<jsonvalue::Object>& seen) {
  while (auto line = qrn.child().ReadLine(30s)) {
    jsonvalue::Object m = ParseLine(line);
    seen.push_back(m);
    if (Str(m.Get("type")) == "control_request" &&
        Str(jsonvalue::MapValue(m.Get("request")).Get("subtype")) == subtype) {
      return true;
    }
  }
  return false;
}

TEST(QrnInputEndTest, AQuestionPendingWhenTheInputEndsFailsAndEveryTurnEnds) {
  const std::string initWithHostServer =
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize","sdkMcpServers":["host"]}})";
  const std::string authenticate =
      R"({"type":"control_request","request_id":"auth","request":{"subtype":"mcp_authenticate","serverName":"remote"}})";
  const PendingQuestionCase cases[] = {
      {"permission", {"--permission-prompt-tool", "stdio", "--permission-mode", "default"}, true,
       {UserLine("plan it")}, "can_use_tool", {}, "EnterPlanMode", ""},
      {"host server relayed during initialize", {}, false, {initWithHostServer}, "mcp_message", {UserLine("hello")},
       "", "init"},
      {"token refresh", {}, true, {UserLine("hello"), authenticate}, "oauth_token_refresh", {}, "", "auth"},
      {"elicitation of a server during a call", {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__ref"}, true,
       {UserLine("ask me")}, "elicitation", {}, "mcp__ref__ask", ""},
  };
  for (const PendingQuestionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMCPServer mcp;
    mcp.SetStrict(true);
    mcp.AddTool({"ask", "Asks the client", jsonvalue::Object{{"type", "object"}},
                 FakeMCPServer::AskClient({jsonvalue::Object{
                     {"method", "elicitation/create"},
                     {"params", jsonvalue::Object{{"message", "Who are you?"},
                                                  {"requestedSchema", jsonvalue::Object{{"type", "object"}}}}}}})});
    FakeDiredizar fake;
    if (*c.tool != 0) {
      SseTurn tool;
      tool.Start("msg_tool").ToolUse("toolu_p", c.tool, {"{}"}).Stop("tool_use");
      fake.Enqueue(StreamReply(tool));
    }
    fake.Enqueue(StreamReply(SseTurn().Start("msg_after").Text({"after"}).Stop()));
    QrnHost qrn(fake, {.args = c.args,
                       .env = {"ENABLE_TOOL_SEARCH=false"},
                       .projectFiles = {{"mcp.json", R"({"mcpServers":{"ref":{"type":"http","url":")" + mcp.url() +
                                                         R"("}}})"}}});
    if (c.initializeFirst) {
      // Initialised first, so that the session asks the host.
      ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
      EXPECT_EQ(Str(qrn.ControlResponse("init").Get("subtype")), "success");
    }
    for (const std::string& line : c.lines) ASSERT_TRUE(qrn.child().WriteLine(line));
    std::vector<jsonvalue::Object> lines;
    ASSERT_TRUE(awaitQuestion(qrn, c.question, lines));
    for (const std::string& line : c.asked) ASSERT_TRUE(qrn.child().WriteLine(line));
    qrn.child().CloseStdin();
    for (jsonvalue::Object& m : qrn.ReadAll()) lines.push_back(std::move(m));
    EXPECT_EQ(qrn.Finish(5s), 0);

    auto results = OfType(lines, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Str(results[0].Get("result")), "after") << jsonvalue::Stringify(results[0]);
    size_t replies = 0;
    if (*c.controlID == 0) replies = 1;
    for (const auto& m : OfType(lines, "control_response")) {
      if (Str(jsonvalue::MapValue(m.Get("response")).Get("request_id")) == c.controlID) ++replies;
    }
    EXPECT_EQ(replies, 1u);
    if (std::string_view(c.tool) == "EnterPlanMode") {
      const std::string denials = jsonvalue::Stringify(results[0].Get("permission_denials"));
      EXPECT_NE(denials.find("EnterPlanMode"), std::string::npos) << denials;
    }
    if (std::string_view(c.tool) == "mcp__ref__ask") {
      // The server heard that the question was given up.
      EXPECT_EQ(ToolResultText(fake, "toolu_p"), R"([{"action":"cancel"}])");
      EXPECT_EQ(mcp.Violations(), std::vector<std::string>{});
    }
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
