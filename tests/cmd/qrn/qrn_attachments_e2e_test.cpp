// Attachments through the qrn binary: what the runtime attaches to a turn is
// rendered into meta user messages that reach the model's request, and the
// attachment records themselves never reach the host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// Each answer has a message id of its own: pieces of one id are one answer.
quarn::testing::HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

quarn::testing::HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

// The text blocks (and plain-string contents) of the request's user messages.
std::vector<std::string> userTexts(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Object m = message.AsObject();
    if (Str(m.Get("role")) != "user") continue;
    const jsonvalue::Value& content = m.Get("content");
    if (content.IsString()) {
      out.push_back(Str(content));
      continue;
    }
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      if (Str(block.AsObject().Get("type")) == "text") out.push_back(Str(block.AsObject().Get("text")));
    }
  }
  return out;
}

size_t countStartingWith(const std::vector<std::string>& texts, std::string_view prefix) {
  size_t n = 0;
  for (const auto& t : texts) n += t.starts_with(prefix) ? 1 : 0;
  return n;
}

// A UserPromptSubmit hook's output becomes a hook attachment of the turn:
// its rendered reminder reaches the model's request right after the prompt,
// later requests keep it once, and no "attachment" line reaches the host.
TEST(QrnAttachmentsTest, HookOutputReachesTheModel) {
  FakeDiredizar fake;
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"notes.txt"})"));
  fake.Enqueue(textTurn("t1", "read it"));
  fake.Enqueue(textTurn("t2", "second"));

  HostOptions options;
  options.projectFiles = {
      {"notes.txt", "one\n"},
      {".quarn/settings.json",
       R"({"hooks":{"UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"echo Remember the tabs."}]}]}})"},
  };
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("read the notes"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().WriteLine(UserLine("and now"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string reminder = "<system-reminder>\nUserPromptSubmit hook ";
  std::vector<std::string> first = userTexts(requests[0]);
  ASSERT_EQ(countStartingWith(first, reminder), 1u) << jsonvalue::Stringify(requests[0].body.AsObject().Get("messages"));
  for (const auto& text : first) {
    if (!text.starts_with(reminder)) continue;
    EXPECT_NE(text.find("Remember the tabs."), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n</system-reminder>")) << text;
  }
  // The tool round keeps it; the next prompt brings its own.
  EXPECT_EQ(countStartingWith(userTexts(requests[1]), reminder), 1u);
  EXPECT_EQ(countStartingWith(userTexts(requests[2]), reminder), 2u);
  EXPECT_TRUE(OfType(lines, "attachment").empty());
}

std::vector<std::string> toolNames(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& tool : request.body.AsObject().Get("tools").AsList().Items()) {
    out.push_back(Str(tool.AsObject().Get("name")));
  }
  return out;
}

// A plain qrn session runs with the task tools in place of TodoWrite (the
// executor's task-tool mode "task"), so ten tool rounds without TodoWrite
// bring no TodoWrite reminder: the model is never told of a tool it lacks.
TEST(QrnAttachmentsTest, TenToolRoundsOfAPlainSessionBringNoTodoReminder) {
  FakeDiredizar fake;
  for (int i = 0; i < 10; ++i) fake.Enqueue(toolTurn("b" + std::to_string(i), "Bash", R"({"command":"true"})"));
  fake.Enqueue(textTurn("t1", "done"));
  fake.Enqueue(textTurn("t2", "again"));

  HostOptions options;
  options.args = {"--allowedTools", "Bash(true)"};
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("run true ten times"));
  jsonvalue::Object result = qrn.NextResult(&lines, 120s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().WriteLine(UserLine("and now"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 12u);
  std::vector<std::string> tools = toolNames(requests[10]);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "TodoWrite"), 0);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "TaskCreate"), 1);
  for (const auto& request : requests) {
    EXPECT_EQ(countStartingWith(userTexts(request), "<system-reminder>\nThe TodoWrite tool hasn't been used recently"),
              0u);
  }
  EXPECT_TRUE(OfType(lines, "attachment").empty());
}

// With summaries asked for, a finished tool batch gets a label from a side
// request to the background model, and the host sees it.
TEST(QrnAttachmentsTest, ToolBatchSummaryReachesTheHost) {
  FakeDiredizar fake;
  fake.SetSummaryHandler([](const quarn::testing::DiredizarRequest&) { return textTurn("s1", "- Updated the todo list."); });
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"notes.txt"})"));
  fake.Enqueue(textTurn("t1", "done"));
  HostOptions options;
  options.projectFiles = {{"notes.txt", "one\n"}};
  options.env = {"ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES=1", "QUARN_BACKGROUND_MODEL=zadivo-brevo-4-5-20251001"};
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("read the notes"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  for (auto& line : qrn.ReadAll()) lines.push_back(std::move(line));
  EXPECT_EQ(qrn.Finish(), 0);

  ASSERT_EQ(fake.Requests().size(), 2u);
  auto side = fake.SummaryRequests();
  ASSERT_EQ(side.size(), 1u);
  for (const auto& request : side) {
    const jsonvalue::Object body = request.body.AsObject();
    EXPECT_EQ(Str(body.Get("model")), "zadivo-brevo-4-5-20251001");
    EXPECT_EQ(Str(body.Get("metadata").AsObject().Get("client")), "quarn-agent-sdk-core")
        << jsonvalue::Stringify(jsonvalue::Value(body));
  }
  auto summaries = OfType(lines, "tool_use_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(Str(summaries[0].Get("summary")), "Updated the todo list") << jsonvalue::Stringify(jsonvalue::Value(summaries[0]));
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
