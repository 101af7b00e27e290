// Automatic memory extraction through the qrn binary: after a turn a
// "Memory Extraction" subagent reads the new messages and writes topic
// files, reported at the start of the next query; a turn whose main agent
// wrote memory itself starts no subagent.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;

HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

TEST(QrnMemoryExtractTest, ASubagentSavesAndTheNextQueryReportsIt) {
  FakeDiredizar fake;
  quarn::testing::TempDir store("qrn-extract-");
  const std::string topic = store.Join("mem/memory").string();
  fake.Enqueue(textTurn("t1", "noted"));
  fake.Enqueue(toolTurn("w1", "Write", R"({"file_path":")" + topic +
                                           R"(/deploys.md","content":"---\ndescription: deploy day\ntype: project\n---\nFridays.\n"})"));
  fake.Enqueue(textTurn("x1", "saved one memory"));
  fake.Enqueue(textTurn("t2", "hello"));
  // The second turn's extraction finds nothing to keep.
  fake.Enqueue(textTurn("x2", "nothing durable"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + store.Join("mem").string(), "QUARN_ENABLE_AUTO_MEMORY_EXTRACTION=1",
                 "QUARN_MAX_RETRIES=0"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("remember that we always deploy on fridays"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  ASSERT_TRUE(Eventually([&] { return store.Exists("mem/memory/deploys.md") && fake.RequestCount() >= 3 &&
                                      !store.Exists("mem/memory/.consolidation-active"); }));

  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("hi"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string child = jsonvalue::Stringify(requests[1].body);
  // The prompt, the first turn's skill listing and the answer.
  EXPECT_NE(child.find("most recent ~3 messages"), std::string::npos) << child;
  EXPECT_NE(child.find("Memory topic directory: `" + topic + "`"), std::string::npos);
  std::vector<jsonvalue::Object> saved;
  for (const auto& line : lines) {
    if (Str(line.Get("type")) == "system" && Str(line.Get("subtype")) == "memory_saved") saved.push_back(line);
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(Str(saved[0].Get("verb")), "Saved");
  EXPECT_EQ(jsonvalue::Stringify(saved[0].Get("written_paths")), "[\"" + topic + "/deploys.md\"]");
  // The second extraction covered only the messages after the first one's.
  EXPECT_NE(jsonvalue::Stringify(requests[4].body).find("most recent ~2 messages"), std::string::npos);
}

TEST(QrnMemoryExtractTest, AMainAgentWriteIntoMemorySkipsTheSubagent) {
  FakeDiredizar fake;
  quarn::testing::TempDir store("qrn-extract-");
  const std::string topic = store.Join("mem/memory").string();
  fake.Enqueue(toolTurn("w1", "Write", R"({"file_path":")" + topic + R"(/mine.md","content":"x"})"));
  fake.Enqueue(textTurn("t1", "saved it myself"));

  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + store.Join("mem").string(), "QUARN_ENABLE_AUTO_MEMORY_EXTRACTION=1",
                 "QUARN_MAX_RETRIES=0"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("remember that we always deploy on fridays"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(result.IsNull());
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  qrn.child().CloseStdin();
  // Closing waits for the memory jobs, so a subagent would have asked by now.
  EXPECT_EQ(qrn.Finish(90s), 0);
  EXPECT_TRUE(store.Exists("mem/memory/mine.md"));
  EXPECT_EQ(fake.RequestCount(), 2u);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
