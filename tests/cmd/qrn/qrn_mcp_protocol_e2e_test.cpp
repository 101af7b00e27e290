// What MCP servers check of their clients, through the qrn binary against a
// strict loopback server: a tool without input gets an object of arguments
// (an input that is no object never leaves), every request of a session its
// own id (three calls at work together each get their own answer), the
// initialized notification no id; a session the server lost (404, or 400 as
// some servers answer after a restart) is opened again with one handshake,
// and a server that keeps refusing its sessions fails the call and reads
// "failed" in mcp_status. A tool that runs only as a task is
// not offered.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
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
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

struct ProtocolToolUse {
  std::string id;
  std::string tool;
  std::string input;
};

// One model turn calling |uses| in one message.
quarn::testing::HttpResponse toolUseTurn(std::string messageID, const std::vector<ProtocolToolUse>& uses) {
  SseTurn turn;
  turn.Start(std::move(messageID));
  for (const auto& use : uses) turn.ToolUse(use.id, "mcp__ref__" + use.tool, {use.input});
  return StreamReply(turn.Stop("tool_use"));
}

// A strict server "ref": get_tiny takes no input, sleep works the seconds it
// is given (read-only, so calls of it run side by side), job runs only as a task.
void addReferenceTools(FakeMCPServer& mcp) {
  mcp.SetStrict(true);
  mcp.SetWire(quarn::testing::FakeMCPWire::kSSE);
  mcp.AddTool({"get_tiny", "Returns a tiny answer", jsonvalue::Object{{"type", "object"}},
               FakeMCPServer::Text("tiny")});
  jsonvalue::Object seconds{{"type", "object"},
                            {"properties", jsonvalue::Object{{"seconds", jsonvalue::Object{{"type", "number"}}}}}};
  mcp.AddTool(
      {"sleep", "Works a while", seconds, FakeMCPServer::Duration(), jsonvalue::Object{{"readOnlyHint", true}}});
  mcp.AddTool({"job", "Runs as a task", {}, FakeMCPServer::Text("never"), {},
               jsonvalue::Object{{"taskSupport", "required"}}});
}

HostOptions referenceHost(const FakeMCPServer& mcp) {
  HostOptions options;
  options.projectFiles = {
      {"mcp.json", fmt::format(R"({{"mcpServers":{{"ref":{{"type":"http","url":"{}"}}}}}})", mcp.url())}};
  options.args = {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__ref"};
  options.env = {"ENABLE_TOOL_SEARCH=false", "QUARN_AGENT_SDK_DIAGNOSTICS=1"};
  return options;
}

// The tool_result block for |id| in any request; null when none.
jsonvalue::Object protocolToolResult(const FakeDiredizar& fake, std::string_view id) {
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      for (const jsonvalue::Value& block : jsonvalue::SliceValue(message.AsObject().Get("content"))) {
        jsonvalue::Object b = jsonvalue::MapValue(block);
        if (Str(b.Get("type")) == "tool_result" && Str(b.Get("tool_use_id")) == id) return b;
      }
    }
  }
  return {};
}

bool isErrorResult(const jsonvalue::Object& block) {
  const jsonvalue::Value& flag = block.Get("is_error");
  return flag.IsBool() && flag.AsBool();
}

std::vector<std::string> offeredTools(const DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& tool : jsonvalue::SliceValue(request.body.AsObject().Get("tools"))) {
    std::string name = Str(jsonvalue::MapValue(tool).Get("name"));
    if (name.starts_with("mcp__ref__")) out.push_back(name);
  }
  return out;
}

TEST(QrnMCPProtocolE2ETest, ArgumentsIdsAndNotificationsAreWhatServersCheck) {
  FakeMCPServer mcp;
  addReferenceTools(mcp);
  FakeDiredizar fake;
  fake.Enqueue(toolUseTurn("msg_1", {{"tu_tiny", "get_tiny", "{}"}, {"tu_list", "get_tiny", "[1]"}}));
  std::atomic<int64_t> batchSent{0};
  std::atomic<int64_t> batchAnswered{0};
  auto nowMS = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  fake.Enqueue([&](const DiredizarRequest&) {
    batchSent = nowMS();
    return toolUseTurn("msg_2", {{"tu_3", "sleep", R"({"seconds":3})"},
                                 {"tu_1", "sleep", R"({"seconds":1})"},
                                 {"tu_2", "sleep", R"({"seconds":2})"}});
  });
  fake.Enqueue([&](const DiredizarRequest&) {
    batchAnswered = nowMS();
    return StreamReply(SseTurn().Start("msg_3").Text({"done"}).Stop());
  });
  QrnHost qrn(fake, referenceHost(mcp));
  qrn.child().WriteLine(UserLine("call the tools"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  // The server found nothing to refuse.
  EXPECT_EQ(mcp.Violations(), std::vector<std::string>{});
  // The tool without input got an object of arguments and answered.
  auto calls = mcp.Messages("tools/call");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::MapValue(calls[0].Get("params")).Get("arguments")), "{}");
  EXPECT_EQ(ToolResultText(fake, "tu_tiny"), "tiny");
  // An input that is not an object is refused before the server hears of it.
  EXPECT_TRUE(isErrorResult(protocolToolResult(fake, "tu_list")));
  EXPECT_EQ(ToolResultText(fake, "tu_list"),
            "<tool_use_error>Tool input was not valid JSON: tool input must be a JSON object, not list</tool_use_error>");
  // Each of the calls at work together got its own answer.
  for (int seconds = 1; seconds <= 3; ++seconds) {
    std::string id = "tu_" + std::to_string(seconds);
    EXPECT_EQ(ToolResultText(fake, id), fmt::format("Duration: {} seconds", seconds)) << id;
    EXPECT_FALSE(isErrorResult(protocolToolResult(fake, id))) << id;
  }
  EXPECT_EQ(mcp.PeakToolCalls(), 3u);
  std::fprintf(stderr, "three calls of 1, 2 and 3 s answered in %lld ms\n",
               static_cast<long long>(batchAnswered - batchSent));
  // One session, its ids all different; the notification has none.
  EXPECT_EQ(mcp.Sessions(), 1u);
  auto notified = mcp.Messages("notifications/initialized");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_FALSE(notified[0].Has("id")) << jsonvalue::Stringify(notified[0]);

  // The task-only tool is not offered, and a diagnostic says so.
  auto requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(offeredTools(requests[0]), (std::vector<std::string>{"mcp__ref__get_tiny", "mcp__ref__sleep"}));
  std::string diagnostics = qrn.child().ReadAllStderr();
  EXPECT_NE(diagnostics.find(R"(component=mcp.client event=task_tool_skipped attrs={"server":"ref","tool":"job"})"),
            std::string::npos)
      << diagnostics;
}

// A server that lost a session answers 404, or 400 as some do after a restart.
TEST(QrnMCPProtocolE2ETest, ALostSessionIsOpenedAgainAndARefusingServerFails) {
  for (int lost : {404, 400}) {
    SCOPED_TRACE(lost);
    FakeMCPServer mcp;
    addReferenceTools(mcp);
    mcp.SetLostSessionStatus(lost);
    FakeDiredizar fake;
    fake.Enqueue(toolUseTurn("msg_1", {{"tu_first", "get_tiny", "{}"}}));
    // Between the calls the server restarts and forgets its sessions.
    fake.Enqueue([&](const DiredizarRequest&) {
      mcp.ForgetSessions();
      return toolUseTurn("msg_2", {{"tu_second", "get_tiny", "{}"}});
    });
    size_t sessionsAfterSecond = 0;
    fake.Enqueue([&](const DiredizarRequest&) {
      sessionsAfterSecond = mcp.Sessions();
      mcp.SetRefuseSessions(true);
      return toolUseTurn("msg_3", {{"tu_third", "get_tiny", "{}"}});
    });
    fake.Enqueue(StreamReply(SseTurn().Start("msg_4").Text({"done"}).Stop()));
    QrnHost qrn(fake, referenceHost(mcp));
    qrn.child().WriteLine(UserLine("call it three times"));
    jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
    EXPECT_EQ(Str(result.Get("result")), "done") << jsonvalue::Stringify(result);

    EXPECT_EQ(ToolResultText(fake, "tu_first"), "tiny");
    // The second call succeeded after one new handshake.
    EXPECT_EQ(ToolResultText(fake, "tu_second"), "tiny");
    EXPECT_EQ(sessionsAfterSecond, 2u);
    // The refusing server: one more handshake, then an error result.
    jsonvalue::Object third = protocolToolResult(fake, "tu_third");
    EXPECT_TRUE(isErrorResult(third)) << jsonvalue::Stringify(third);
    std::string refused = ToolResultText(fake, "tu_third");
    EXPECT_TRUE(refused.starts_with(
        fmt::format(R"(mcp: call tool "mcp__ref__get_tiny" on "ref" failed: mcp: remote server returned {}: )", lost)))
        << refused;
    EXPECT_EQ(mcp.Sessions(), 3u);
    EXPECT_EQ(mcp.Messages("initialize").size(), 3u);
    EXPECT_EQ(mcp.Violations(), std::vector<std::string>{});

    qrn.child().WriteLine(R"({"type":"control_request","request_id":"st","request":{"subtype":"mcp_status"}})");
    jsonvalue::Object status = qrn.ControlResponse("st");
    std::map<std::string, jsonvalue::Object> servers;
    jsonvalue::Object body = jsonvalue::MapValue(status.Get("response"));
    for (const jsonvalue::Value& entry : jsonvalue::SliceValue(body.Get("mcpServers"))) {
      jsonvalue::Object server = jsonvalue::MapValue(entry);
      servers[Str(server.Get("name"))] = server;
    }
    ASSERT_EQ(servers.count("ref"), 1u) << jsonvalue::Stringify(status);
    EXPECT_EQ(Str(servers["ref"].Get("status")), "failed") << jsonvalue::Stringify(servers["ref"]);
    EXPECT_TRUE(Str(servers["ref"].Get("error")).starts_with(fmt::format("mcp: remote server returned {}: ", lost)))
        << jsonvalue::Stringify(servers["ref"]);
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
