// Values a host or a user gets wrong: each gives a clear error, and nothing
// else of the session changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr std::string_view kValidModes = "(valid modes: default, acceptEdits, plan, bypassPermissions, dontAsk, auto)";

TEST(QrnBadValuesTest, FlagsThatCannotMeanAnythingEndWithExitCode2) {
  FakeDiredizar fake;
  struct Case {
    std::vector<std::string> args;
    std::string want;  // on standard error
  } cases[] = {
      {{"--permission-mode", "yolo"},
       "qrn: invalid --permission-mode: permission: unknown permission mode \"yolo\" " + std::string(kValidModes)},
      {{"--max-turns", "abc"}, "qrn: invalid --max-turns \"abc\": a whole number of at least 1"},
      {{"--max-turns=0"}, "qrn: invalid --max-turns \"0\": a whole number of at least 1"},
      {{"--max-turns", "-3"}, "qrn: invalid --max-turns \"-3\": a whole number of at least 1"},
  };
  for (const Case& c : cases) {
    QrnHost qrn(fake, {.args = c.args});
    qrn.child().CloseStdin();
    EXPECT_TRUE(qrn.ReadAll().empty());
    EXPECT_EQ(qrn.Finish(), 2) << c.want;
    EXPECT_NE(qrn.child().ReadAllStderr().find(c.want), std::string::npos) << qrn.child().ReadAllStderr();
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(QrnBadValuesTest, AnUnknownModeFromTheHostLeavesTheModeAsItWas) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  QrnHost qrn(fake, {.args = {"--permission-mode", "plan"}});
  qrn.child().WriteLine(kInitialize);
  qrn.ControlResponse("init");
  qrn.child().WriteLine(
      R"({"type":"control_request","request_id":"m1","request":{"subtype":"set_permission_mode","mode":"yolo"}})");
  jsonvalue::Object refused = qrn.ControlResponse("m1");
  EXPECT_EQ(Str(refused.Get("subtype")), "error");
  EXPECT_EQ(Str(refused.Get("error")), "permission: unknown permission mode \"yolo\" " + std::string(kValidModes));
  qrn.child().WriteLine(UserLine("hello"));
  std::vector<jsonvalue::Object> before;
  jsonvalue::Object result = qrn.NextResult(&before);
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  auto inits = OfType(before, "system");
  ASSERT_FALSE(inits.empty());
  EXPECT_EQ(Str(inits[0].Get("permission_mode")), "plan") << jsonvalue::Stringify(inits[0]);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A resume of a session that has no transcript answers the first turn with
// the store's error instead of starting a new session under that id.
TEST(QrnBadValuesTest, AResumeOfAMissingSessionFailsTheFirstTurn) {
  FakeDiredizar fake;
  const std::string id = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000a1";
  QrnHost qrn(fake, {.args = {"--resume", id}});
  qrn.child().WriteLine(UserLine("hello"));
  jsonvalue::Object result = qrn.NextResult();
  ASSERT_FALSE(result.IsNull());
  EXPECT_TRUE(result.Get("is_error").IsBool() && result.Get("is_error").AsBool()) << jsonvalue::Stringify(result);
  EXPECT_EQ(jsonvalue::Stringify(result.Get("errors")), "[\"session: session " + id + " not found\"]");
  qrn.child().CloseStdin();
  EXPECT_NE(qrn.Finish(), 0);
  EXPECT_EQ(fake.RequestCount(), 0u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(qrn.home().path())) {
    EXPECT_EQ(e.path().filename().string().find(id), std::string::npos) << e.path();
  }
}

TEST(QrnBadValuesTest, BrokenInlineSettingsAreReportedAsJSON) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  QrnHost qrn(fake, {.args = {"--settings", "{bad json"}});
  qrn.child().WriteLine(UserLine("hello"));
  EXPECT_EQ(Str(qrn.NextResult().Get("subtype")), "success");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  const std::string err = qrn.child().ReadAllStderr();
  EXPECT_NE(err.find("qrn: settings: flagSettingsInline: invalid inline JSON: "), std::string::npos) << err;
  EXPECT_EQ(err.find("no such file"), std::string::npos) << err;
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
