// Attachments through the qrn binary: what the runtime attaches to a turn is
// rendered into meta user messages that reach the model's request, and the
// attachment records themselves never reach the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

quarn::testing::HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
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

// A file the model read and that then changed on disk comes back as an
// "edited_text_file" attachment after the next tool round: its rendered
// note is in the next request, once, and no "attachment" line reaches the host.
TEST(QrnAttachmentsTest, ChangedFileNoteReachesTheModel) {
  FakeDiredizar fake;
  fake.Enqueue(toolTurn("r1", "Read", R"({"file_path":"notes.txt"})"));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"read it"})));
  fake.Enqueue(toolTurn("r2", "Read", R"({"file_path":"other.txt"})"));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"noted"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"third"})));

  HostOptions options;
  options.projectFiles = {{"notes.txt", "one\ntwo\nthree\n"}, {"other.txt", "other\n"}};
  QrnHost qrn(fake, options);
  const std::string notes = qrn.project().Join("notes.txt").string();

  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("read the notes"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());

  // The user edits the file between turns.
  qrn.project().WriteFile("notes.txt", "one\nTWO\nthree\n");
  std::filesystem::last_write_time(notes, std::filesystem::last_write_time(notes) + 10s);

  qrn.child().WriteLine(UserLine("look at the other one"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().WriteLine(UserLine("and now"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string note = "<system-reminder>\nNote: " + notes + " was modified, either by the user or by a linter.";
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(countStartingWith(userTexts(requests[i]), note), 0u) << i;
  std::vector<std::string> after = userTexts(requests[3]);
  ASSERT_EQ(countStartingWith(after, note), 1u);
  for (const auto& text : after) {
    if (!text.starts_with(note)) continue;
    EXPECT_NE(text.find("TWO"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n</system-reminder>")) << text;
  }
  // Later requests keep it once and add no second one.
  EXPECT_EQ(countStartingWith(userTexts(requests[4]), note), 1u);
  EXPECT_TRUE(OfType(lines, "attachment").empty());
}

}  // namespace
}  // namespace quarn::qrn::e2e
