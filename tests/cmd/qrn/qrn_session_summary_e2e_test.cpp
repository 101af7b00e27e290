// The session summary through the qrn binary: after a turn a "Session
// Summary" subagent edits the summary file it was handed (created from the
// template), and the next automatic compaction takes that summary in place
// of asking the model for one. Without the switch nothing of this happens.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "session/paths.h"
#include "support/fake_diredizar.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

constexpr std::string_view kPathMarker = "Use the Edit tool with file_path: ";
constexpr std::string_view kTitleGuide = "_A short, distinctive, information-dense title of 5 to 10 words_";
constexpr const char* kSettings =
    R"({"memory":{"summary":{"minimumMessageTokensToInit":1,"minimumTokensBetweenUpdate":1}}})";

HttpResponse textTurn(const std::string& id, const std::string& text, int inputTokens = 10) {
  return StreamReply(SseTurn().Start("msg_" + id, "test-model", inputTokens).Text({text}).Stop());
}

std::string lastUserText(const jsonvalue::Value& body) {
  const jsonvalue::List messages = body.Get("messages").AsList();
  if (messages.empty()) return "";
  const jsonvalue::Value& content = messages.At(messages.size() - 1).Get("content");
  if (content.IsString()) return std::string(content.AsString());
  std::string text;
  for (const auto& block : content.AsList()) text += Str(block.Get("text"));
  return text;
}

std::string firstUserText(const jsonvalue::Value& body) {
  std::string text;
  for (const auto& block : body.Get("messages").AsList().At(0).Get("content").AsList()) text += Str(block.Get("text"));
  return text;
}

// The summary path named by the update prompt of |request|; "" when none.
std::string promptedPath(const DiredizarRequest& request) {
  const std::string prompt = lastUserText(request.body);
  const size_t at = prompt.find(kPathMarker);
  if (at == std::string::npos) return "";
  const size_t start = at + kPathMarker.size();
  return prompt.substr(start, prompt.find('\n', start) - start);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QrnSessionSummaryTest, ASubagentKeepsTheSummaryAndCompactionUsesIt) {
  FakeDiredizar fake;
  // A first turn large enough that the next one compacts.
  fake.Enqueue(textTurn("t1", "first answer", 190000));
  fake.Enqueue([](const DiredizarRequest& request) {
    const std::string path = promptedPath(request);
    const std::string input = jsonvalue::Stringify(jsonvalue::Value(jsonvalue::Object{
        {"file_path", path},
        {"old_string", std::string(kTitleGuide)},
        {"new_string", std::string(kTitleGuide) + "\nDeploying the billing service on fridays"}}));
    return StreamReply(SseTurn().Start("msg_e1").ToolUse("edit1", "Edit", {input}).Stop("tool_use"));
  });
  fake.Enqueue(textTurn("e2", "updated"));
  fake.Enqueue(textTurn("t2", "after compaction"));

  HostOptions options;
  options.env = {"QUARN_ENABLE_SESSION_MEMORY=1", "QUARN_MAX_RETRIES=0"};
  options.homeFiles = {{".quarn/settings.json", kSettings}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("we deploy the billing service on fridays"));
  jsonvalue::Object first = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(first.Get("subtype")), "success") << jsonvalue::Stringify(first);
  const std::string sessionID = Str(first.Get("session_id"));
  const std::filesystem::path summaryPath =
      qrn.home().Join(".quarn/projects") / session::SanitizePath(session::CanonicalizePath(qrn.project().str())) /
      sessionID / "session-memory" / "summary.md";
  ASSERT_TRUE(Eventually([&] {
    return fake.RequestCount() >= 3 && readFile(summaryPath).find("billing service on fridays") != std::string::npos;
  })) << readFile(summaryPath);

  // The subagent's request: the update prompt naming this file and holding
  // its template content, after the conversation it forked from.
  auto requests = fake.Requests();
  const DiredizarRequest& child = requests[1];
  EXPECT_EQ(promptedPath(child), summaryPath.string());
  const std::string prompt = lastUserText(child.body);
  EXPECT_NE(prompt.find("<current_notes_content>\n\n# Session Title\n" + std::string(kTitleGuide)), std::string::npos)
      << prompt.substr(0, 800);
  EXPECT_NE(jsonvalue::Stringify(child.body).find("we deploy the billing service on fridays"), std::string::npos);
  EXPECT_EQ(ToolResultText(fake, "edit1").find("<tool_use_error>"), std::string::npos) << ToolResultText(fake, "edit1");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::status(summaryPath, ec).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The next turn compacts onto the summary: no summary request to the model.
  qrn.child().WriteLine(UserLine("what day do we deploy?"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object second = qrn.NextResult(&lines, 60s);
  ASSERT_EQ(Str(second.Get("subtype")), "success") << jsonvalue::Stringify(second);
  jsonvalue::Object boundary;
  for (const auto& line : lines) {
    if (Str(line.Get("subtype")) == "compact_boundary") boundary = line;
  }
  ASSERT_FALSE(boundary.IsNull() || boundary.empty()) << "no compaction";
  const jsonvalue::Value& metadata = boundary.Get("compact_metadata");
  EXPECT_EQ(Str(metadata.Get("trigger")), "auto") << jsonvalue::Stringify(boundary);
  EXPECT_EQ(Str(metadata.Get("reason")), "session_memory");
  EXPECT_EQ(Str(metadata.Get("source")), "session_memory");
  EXPECT_EQ(Str(metadata.Get("sessionMemoryPath")), summaryPath.string());
  EXPECT_NE(Str(boundary.Get("summary")).find("Deploying the billing service on fridays"), std::string::npos);

  requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(firstUserText(requests[3].body).find("Deploying the billing service on fridays"), std::string::npos)
      << firstUserText(requests[3].body).substr(0, 600);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(60s), 0);
  // The second turn's small estimate is no growth: no second update ran.
  EXPECT_EQ(fake.RequestCount(), 4u);
}

TEST(QrnSessionSummaryTest, OffWithoutTheSwitchOrWithoutAutomaticCompaction) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"QUARN_ENABLE_SESSION_MEMORY=1", "DISABLE_AUTO_COMPACT=1"},
        std::vector<std::string>{"QUARN_ENABLE_SESSION_MEMORY=1", "DISABLE_QUARN_SM_COMPACT=1"}}) {
    FakeDiredizar fake;
    fake.Enqueue(textTurn("t1", "first answer", 1000));
    HostOptions options;
    options.env = env;
    options.env.push_back("QUARN_MAX_RETRIES=0");
    options.homeFiles = {{".quarn/settings.json", kSettings}};
    QrnHost qrn(fake, options);
    qrn.child().WriteLine(UserLine("hello there"));
    jsonvalue::Object first = qrn.NextResult(nullptr, 60s);
    ASSERT_EQ(Str(first.Get("subtype")), "success");
    qrn.child().CloseStdin();
    // Closing waits for memory jobs: an update would have asked by now.
    EXPECT_EQ(qrn.Finish(60s), 0);
    EXPECT_EQ(fake.RequestCount(), 1u) << (env.empty() ? "" : env[0] + " " + env[1]);
    const std::filesystem::path dir =
        qrn.home().Join(".quarn/projects") / session::SanitizePath(session::CanonicalizePath(qrn.project().str())) /
        Str(first.Get("session_id")) / "session-memory";
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
