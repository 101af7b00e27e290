// Two qrn sessions that edit one file at the same moment: the second writer
// waits for the first and then finds the file changed since its read, so no
// change is lost while both report success.

#include <gtest/gtest.h>

#include <string>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr std::string_view kModifiedSinceRead = "File has been modified since read";

quarn::testing::HttpResponse toolUse(std::string messageID, std::string id, std::string name, std::string input) {
  return quarn::testing::StreamReply(
      SseTurn().Start(std::move(messageID)).ToolUse(std::move(id), std::move(name), {std::move(input)}).Stop("tool_use"));
}

TEST(QrnTwoWritersTest, EditsOfOneFileAtOnceLoseNoChange) {
  quarn::testing::TempDir shared;
  std::string text;
  // About 3 MB, so that reading and writing it takes a while.
  for (int i = 0; i < 60000; ++i) text += "line " + std::to_string(i) + " of the shared file, kept as it is\n";
  const std::string path = shared.WriteFile("big.txt", text).string();

  struct Writer {
    FakeDiredizar fake;
    std::string line, change, editID;
  };
  Writer a{.line = "line 10 of", .change = "line ten of", .editID = "edit_a"};
  Writer b{.line = "line 20 of", .change = "line twenty of", .editID = "edit_b"};
  for (Writer* w : {&a, &b}) {
    w->fake.Enqueue(toolUse("msg_r", "read_" + w->editID, "Read",
                            R"({"file_path":")" + path + R"(","offset":1,"limit":40})"));
    // Held until both have read, then let go together.
    w->fake.EnqueueHeld(toolUse("msg_e", w->editID, "Edit",
                                R"({"file_path":")" + path + R"(","old_string":")" + w->line +
                                    R"(","new_string":")" + w->change + R"("})"));
    w->fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_d").Text({"done"}).Stop()));
  }
  QrnHost qa(a.fake, {.args = {"--dangerously-skip-permissions"}});
  QrnHost qb(b.fake, {.args = {"--dangerously-skip-permissions"}});
  qa.child().WriteLine(UserLine("change line ten"));
  qb.child().WriteLine(UserLine("change line twenty"));
  ASSERT_TRUE(a.fake.WaitForHeldHeads(1, 60s));
  ASSERT_TRUE(b.fake.WaitForHeldHeads(1, 60s));
  a.fake.ReleaseHeads();
  b.fake.ReleaseHeads();
  EXPECT_EQ(Str(qa.NextResult(nullptr, 60s).Get("subtype")), "success");
  EXPECT_EQ(Str(qb.NextResult(nullptr, 60s).Get("subtype")), "success");
  qa.child().CloseStdin();
  qb.child().CloseStdin();
  EXPECT_EQ(qa.Finish(), 0);
  EXPECT_EQ(qb.Finish(), 0);

  const std::string after = shared.ReadFile("big.txt").value_or("");
  const bool hasA = after.find(a.change) != std::string::npos;
  const bool hasB = after.find(b.change) != std::string::npos;
  const std::string resultA = ToolResultText(a.fake, a.editID);
  const std::string resultB = ToolResultText(b.fake, b.editID);
  const bool refusedA = resultA.starts_with(kModifiedSinceRead);
  const bool refusedB = resultB.starts_with(kModifiedSinceRead);
  // Both changes landed, or one writer was told and the other's change is there.
  const bool sound = (hasA && hasB && !refusedA && !refusedB) || (refusedA && !refusedB && !hasA && hasB) ||
                     (refusedB && !refusedA && hasA && !hasB);
  EXPECT_TRUE(sound) << "A: " << resultA << "\nB: " << resultB << "\nfile has A: " << hasA << ", B: " << hasB;
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
