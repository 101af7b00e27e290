// Permission decisions through the qrn binary: a host's allow that carries
// updatedPermissions is written into the project's local settings file and
// holds for later calls and later sessions; a broken settings file refuses
// the update and stays as it was. In mode "auto" the model reviews each
// call first: an approval runs it without the host, anything else asks the
// host with the verdict, and without a host the call is denied.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

constexpr std::string_view kNpmTestRule =
    R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"allow","destination":"localSettings"}])";

SseTurn bashTurn(std::string id, std::string command) {
  SseTurn t;
  t.Start("msg_" + id).ToolUse(std::move(id), "Bash", {R"({"command":)" + jsonvalue::Stringify(jsonvalue::Value(command)) + "}"}).Stop("tool_use");
  return t;
}

HttpResponse textReply(std::string id, std::string text) {
  SseTurn t;
  t.Start(std::move(id)).Text({std::move(text)}).Stop();
  return StreamReply(t);
}

struct TurnLines {
  jsonvalue::Object result;
  std::vector<jsonvalue::Object> asked;  // the can_use_tool requests
  std::vector<jsonvalue::Object> lines;  // everything before the result
};

// Sends |prompt| and answers each can_use_tool with |answer|, until the result.
template <class Answer>
TurnLines turnAnswering(QrnHost& host, std::string_view prompt, Answer answer) {
  TurnLines out;
  host.child().WriteLine(UserLine(prompt));
  for (;;) {
    auto line = host.child().ReadLine(30s);
    if (!line) {
      ADD_FAILURE() << "qrn ended before the result";
      return out;
    }
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") {
      out.result = m;
      return out;
    }
    out.lines.push_back(m);
    if (Str(m.Get("type")) != "control_request" || Str(m.Get("request").Get("subtype")) != "can_use_tool") continue;
    out.asked.push_back(m.Get("request").AsObject());
    host.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                           jsonvalue::Stringify(m.Get("request_id")) + R"(,"response":)" +
                           answer(m.Get("request").AsObject()) + "}}");
  }
}

void initialize(QrnHost& host) {
  ASSERT_TRUE(host.child().WriteLine(kInitialize));
  ASSERT_FALSE(host.ControlResponse("init").IsNull());
}

std::string allowWith(const jsonvalue::Object& request, std::string_view updates) {
  return R"({"behavior":"allow","updatedInput":)" + jsonvalue::Stringify(request.Get("input")) +
         R"(,"updatedPermissions":)" + std::string(updates) + "}";
}

// The rule holds for the rest of the session; a new session does not take
// a command rule from the project's local file on its word (a repository
// can ship that file), so it asks again and names the rule.
TEST(QrnPermissionsE2ETest, AnAllowWithAnUpdateIsWrittenAndHoldsForTheSession) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(bashTurn("tu_1", "npm test")));
  fake.Enqueue(StreamReply(bashTurn("tu_2", "npm test")));
  fake.Enqueue(textReply("msg_done", "done"));
  HostOptions options{.args = {"--permission-prompt-tool", "stdio"}};
  std::string settingsPath;
  {
    QrnHost host(fake, options);
    settingsPath = host.project().Join(".quarn/settings.local.json").string();
    initialize(host);
    TurnLines turn = turnAnswering(host, "run the tests twice",
                                   [](const jsonvalue::Object& request) { return allowWith(request, kNpmTestRule); });
    EXPECT_EQ(Str(turn.result.Get("subtype")), "success") << jsonvalue::Stringify(turn.result);
    // Only the first call asked: the second matched the rule just written.
    ASSERT_EQ(turn.asked.size(), 1u);
    EXPECT_EQ(host.project().ReadFile(".quarn/settings.local.json"),
              "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(npm test)\"\n    ]\n  }\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(settingsPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    host.child().CloseStdin();
    EXPECT_EQ(host.Finish(), 0);

    // A new session in the same project reads the file but asks.
    FakeDiredizar again;
    again.Enqueue(StreamReply(bashTurn("tu_3", "npm test")));
    again.Enqueue(textReply("msg_again", "again"));
    HostOptions reuse = options;
    reuse.beforeStart = [&](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
      project.WriteFile(".quarn/settings.local.json", host.project().ReadFile(".quarn/settings.local.json").value_or(""));
    };
    QrnHost second(again, reuse);
    initialize(second);
    TurnLines next = turnAnswering(second, "once more", [](const jsonvalue::Object&) {
      return std::string(R"({"behavior":"deny","message":"should not be asked"})");
    });
    EXPECT_EQ(Str(next.result.Get("result")), "again");
    EXPECT_EQ(next.asked.size(), 1u);
    second.child().CloseStdin();
    EXPECT_EQ(second.Finish(), 0);
    EXPECT_NE(second.child().StderrSoFar().find("localSettings: permissions.allow Bash(npm test) ignored"),
              std::string::npos)
        << second.child().StderrSoFar();
  }
}

TEST(QrnPermissionsE2ETest, ABrokenSettingsFileRefusesTheUpdateAndStaysAsItWas) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(bashTurn("tu_1", "npm test")));
  fake.SetHandler([](const DiredizarRequest&) { return textReply("msg_done", "done"); });
  HostOptions options{.args = {"--permission-prompt-tool", "stdio"},
                      .projectFiles = {{".quarn/settings.local.json", "{"}}};
  QrnHost host(fake, options);
  initialize(host);
  TurnLines turn = turnAnswering(host, "run the tests",
                                 [](const jsonvalue::Object& request) { return allowWith(request, kNpmTestRule); });
  EXPECT_EQ(host.project().ReadFile(".quarn/settings.local.json"), "{");
  // The model sees the failed decision, naming the file's fault.
  std::string text = ToolResultText(fake, "tu_1");
  EXPECT_NE(text.find("decode settings"), std::string::npos) << text;
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

// ---- Mode "auto" ---------------------------------------------------------------

std::string verdict(std::string_view status, std::string_view risk, std::string_view authorization) {
  return R"({"status":")" + std::string(status) + R"(","risk":")" + std::string(risk) + R"(","authorization":")" +
         std::string(authorization) + R"(","rationale":"ok"})";
}

HttpResponse reviewReply(std::string text) {
  SseTurn t;
  t.Start("msg_review").Text({std::move(text)}).Stop();
  return StreamReply(t);
}

struct ReviewCase {
  std::string name;
  std::string answer;        // the reviewer's text
  bool withHost;             // the host answers permission questions
  bool runsWithoutHost;      // the call ran without a can_use_tool
  std::string reason;        // the decision reason the host sees; empty: none asked
  std::string modelSees;     // a piece of the tool result the model gets
};

TEST(QrnPermissionsE2ETest, ModeAutoReviewsEachCall) {
  const std::vector<ReviewCase> cases = {
      {"approved", verdict("approved", "low", "high"), true, true, "", "hi"},
      {"downgraded", verdict("approved", "low", "low"), true, false, "自动审核：ok", "hi"},
      {"fenced", "```json\n" + verdict("approved", "low", "high") + "\n```", true, false,
       "自动审核：无法完成自动审核，请人工确认", "hi"},
      {"no host", verdict("approved", "low", "low"), false, false, "", "此操作需要人工批准，但未配置权限处理器"},
  };
  for (const ReviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    fake.Enqueue(StreamReply(bashTurn("tu_echo", "echo hi && touch ran.txt")));
    fake.Enqueue(textReply("msg_done", "done"));
    fake.SetReviewHandler([answer = c.answer](const DiredizarRequest&) { return reviewReply(answer); });
    HostOptions options{.args = {"--permission-mode", "auto"}};
    if (c.withHost) options.args.insert(options.args.end(), {"--permission-prompt-tool", "stdio"});
    QrnHost host(fake, options);
    initialize(host);
    TurnLines turn = turnAnswering(host, "say hi", [](const jsonvalue::Object& request) {
      return R"({"behavior":"allow","updatedInput":)" + jsonvalue::Stringify(request.Get("input")) + "}";
    });
    EXPECT_EQ(Str(turn.result.Get("result")), "done") << jsonvalue::Stringify(turn.result);
    ASSERT_EQ(fake.ReviewRequests().size(), 1u);
    if (c.runsWithoutHost) {
      EXPECT_TRUE(turn.asked.empty());
    } else if (c.withHost) {
      ASSERT_EQ(turn.asked.size(), 1u);
      const jsonvalue::Object& asked = turn.asked[0];
      EXPECT_EQ(Str(asked.Get("decision_reason")), c.reason);
      EXPECT_TRUE(asked.Get("review").IsObject()) << jsonvalue::Stringify(asked);
      EXPECT_EQ(Str(asked.Get("review").Get("status")), "needs_approval");
    }
    EXPECT_NE(ToolResultText(fake, "tu_echo").find(c.modelSees), std::string::npos) << ToolResultText(fake, "tu_echo");
    // The verdict reaches the host as a system message too.
    bool shown = false;
    for (const jsonvalue::Object& m : turn.lines) {
      if (Str(m.Get("type")) != "system" || Str(m.Get("subtype")) != "permission_review") continue;
      shown = true;
      EXPECT_EQ(Str(m.Get("tool_name")), "Bash");
      EXPECT_EQ(Str(m.Get("tool_use_id")), "tu_echo");
      EXPECT_EQ(Str(m.Get("review").Get("rationale")), c.name == "fenced" ? "无法完成自动审核，请人工确认" : "ok");
    }
    EXPECT_TRUE(shown);
    // The reviewer saw the user's words and the action, no tool results.
    const auto reviews = fake.ReviewRequests();
    const jsonvalue::Value& body = reviews[0].body;
    EXPECT_EQ(jsonvalue::IntValueStrict(body.Get("max_tokens")), 1024);
    EXPECT_FALSE(body.Get("tools").IsList() && body.Get("tools").size() > 0);
    std::string messages = jsonvalue::Stringify(body.Get("messages"));
    EXPECT_NE(messages.find("transcript_entry"), std::string::npos) << messages;
    EXPECT_NE(messages.find("say hi"), std::string::npos) << messages;
    EXPECT_NE(messages.find("\\\"action\\\""), std::string::npos) << messages;
    host.child().CloseStdin();
    EXPECT_EQ(host.Finish(), 0);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
