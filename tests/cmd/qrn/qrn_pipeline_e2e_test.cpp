// The request pipeline through the qrn binary: what the fake Diredizar
// server receives after the conversation passes normalisation, the media cap
// and the tool-result budget.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "session/paths.h"
#include "support/fake_diredizar.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// A 1x1 PNG.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

std::string imageBlock() {
  return std::string(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")") + kPixelPNG +
         R"("}})";
}

jsonvalue::List requestMessages(const FakeDiredizar& fake, size_t i) {
  auto requests = fake.Requests();
  if (i >= requests.size()) return jsonvalue::List::New();
  return requests[i].body.AsObject().Get("messages").AsList();
}

size_t countType(const jsonvalue::List& blocks, std::string_view type) {
  size_t n = 0;
  for (const auto& block : blocks) n += Str(block.Get("type")) == type ? 1 : 0;
  return n;
}

// (1) 102 images in one host line: the request holds 100, the first two gone.
TEST(QrnPipelineTest, MediaOverTheCapLoseTheOldest) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"seen"})));
  // A hundred images count 200000 tokens: a window of a million keeps them
  // below the compaction threshold.
  QrnHost qrn(fake, HostOptions{.env = {"QUARN_MAX_CONTEXT_TOKENS=1000000", "QUARN_MODEL_SUPPORTS_VISION=1",
                                        "QUARN_MULTIMODAL_USER_CONTENT=1", "QUARN_MULTIMODAL_TOOL_RESULT=1"}});
  std::string content = imageBlock() + "," + imageBlock() + R"(,{"type":"text","text":"after two"})";
  for (int i = 0; i < 100; ++i) content += "," + imageBlock();
  qrn.child().WriteLine(R"({"type":"user","message":{"role":"user","content":[)" + content + "]}}");
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  ASSERT_EQ(fake.RequestCount(), 1u);

  const jsonvalue::List messages = requestMessages(fake, 0);
  size_t images = 0;
  for (const auto& message : messages) {
    const jsonvalue::List blocks = message.Get("content").AsList();
    images += countType(blocks, "image");
  }
  EXPECT_EQ(images, 100u) << jsonvalue::Stringify(messages).substr(0, 1500);
  // The host's message: the text that stood after the first two images now
  // comes before every image.
  const jsonvalue::List last = messages.At(messages.size() - 1).Get("content").AsList();
  size_t textAt = last.size(), firstImageAt = last.size();
  for (size_t i = 0; i < last.size(); ++i) {
    if (Str(last.At(i).Get("text")) == "after two") textAt = i;
    if (Str(last.At(i).Get("type")) == "image" && firstImageAt == last.size()) firstImageAt = i;
  }
  EXPECT_LT(textAt, firstImageAt) << jsonvalue::Stringify(last).substr(0, 400);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// (2) An answer of one thinking block is not sent back; the two user texts
// around it go as one user message of two text blocks.
TEST(QrnPipelineTest, ThinkingOnlyAnswerIsDroppedAndUsersJoin) {
  FakeDiredizar fake;
  SseTurn thinking;
  thinking.Start().Thinking({"pondering"}, "sig-1").Stop("end_turn");
  fake.Enqueue(StreamReply(thinking));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"second answer"})));
  QrnHost qrn(fake);
  qrn.child().WriteLine(UserLine("first question"));
  EXPECT_EQ(Str(qrn.NextResult().Get("type")), "result");
  qrn.child().WriteLine(UserLine("second question"));
  EXPECT_EQ(Str(qrn.NextResult().Get("type")), "result");
  ASSERT_EQ(fake.RequestCount(), 2u);

  const jsonvalue::List messages = requestMessages(fake, 1);
  for (const auto& message : messages) {
    EXPECT_NE(Str(message.Get("role")), "assistant") << jsonvalue::Stringify(messages);
  }
  // The user texts: the first one ends with a line feed where it meets the
  // second.
  const jsonvalue::List blocks = messages.At(messages.size() - 1).Get("content").AsList();
  ASSERT_GE(blocks.size(), 2u) << jsonvalue::Stringify(messages);
  EXPECT_EQ(Str(blocks.At(blocks.size() - 2).Get("text")), "first question\n") << jsonvalue::Stringify(messages);
  EXPECT_EQ(Str(blocks.At(blocks.size() - 1).Get("text")), "second question");
  EXPECT_EQ(messages.size(), 1u) << jsonvalue::Stringify(messages);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// (3) Seven Bash results of 29000 bytes in one user message pass the
// 200000-byte budget: one of the equal results is stored in the session's
// tool-result file and the request carries the replacement text.
TEST(QrnPipelineTest, ToolResultsOverTheBudgetGoToAFile) {
  FakeDiredizar fake;
  SseTurn calls;
  calls.Start();
  for (int i = 0; i < 7; ++i) {
    calls.ToolUse("toolu_big" + std::to_string(i), "Bash",
                  {R"({"command":"head -c 29000 /dev/zero | tr '\\0' ')" + std::string(1, static_cast<char>('a' + i)) +
                   R"('"})"});
  }
  calls.Stop("tool_use");
  fake.Enqueue(StreamReply(calls));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  QrnHost qrn(fake, HostOptions{.args = {"--dangerously-skip-permissions"}, .env = {"SHELL=/bin/bash"}});
  qrn.child().WriteLine(UserLine("print a lot"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  ASSERT_EQ(fake.RequestCount(), 2u);

  std::map<std::string, std::string> contents;
  for (const auto& message : requestMessages(fake, 1)) {
    for (const auto& block : message.Get("content").AsList()) {
      if (Str(block.Get("type")) != "tool_result") continue;
      const jsonvalue::Value& content = block.Get("content");
      std::string text;
      if (content.IsString()) {
        text = Str(content);
      } else {
        for (const auto& part : content.AsList()) text += Str(part.Get("text"));
      }
      contents[Str(block.Get("tool_use_id"))] = text;
    }
  }
  ASSERT_EQ(contents.size(), 7u);
  const std::string sessionID = Str(result.Get("session_id"));
  // The commands are read-only, so they run side by side and their results
  // may come in any order: the first of the equal results in the message is
  // the one stored.
  std::string stored;
  for (int i = 0; i < 7; ++i) {
    const std::string id = "toolu_big" + std::to_string(i);
    if (contents[id] != std::string(29000, static_cast<char>('a' + i))) {
      EXPECT_TRUE(stored.empty()) << "a second result was replaced: " << id;
      stored = id;
    }
  }
  ASSERT_FALSE(stored.empty());
  const char letter = static_cast<char>('a' + (stored.back() - '0'));
  const std::filesystem::path file = qrn.home().Join(".quarn/projects") /
                                     session::SanitizePath(session::CanonicalizePath(qrn.project().str())) /
                                     sessionID / "tool-results" / (stored + ".txt");
  EXPECT_TRUE(contents[stored].starts_with("<persisted-output>\nOutput too large (28.3KB). Full output saved to: " +
                                           file.string() + "\n\nPreview (first 2KB):\n" + std::string(2000, letter) +
                                           "\n...\n</persisted-output>"))
      << contents[stored].substr(0, 300);
  std::ifstream in(file);
  std::stringstream onDisk;
  onDisk << in.rdbuf();
  EXPECT_EQ(onDisk.str(), std::string(29000, letter));
  // The session's transcript keeps the replacement for a resume.
  std::ifstream transcript(file.parent_path().parent_path().parent_path() / (sessionID + ".jsonl"));
  std::string line;
  bool recorded = false;
  while (std::getline(transcript, line)) {
    auto entry = jsonvalue::DecodeFirst(line);
    if (!entry || Str(entry->Get("type")) != "content-replacement") continue;
    const jsonvalue::Value& record = entry->Get("replacements").AsList().At(0);
    recorded = Str(record.Get("toolUseId")) == stored && Str(record.Get("replacement")) == contents[stored];
  }
  EXPECT_TRUE(recorded);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
