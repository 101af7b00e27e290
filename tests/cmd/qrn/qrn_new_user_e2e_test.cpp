// What a new user meets through the built qrn: a cut stream is no answer, a
// stalled stream ends through the idle watchdog, a base URL that cannot work
// fails at once, and a settings source that cannot be read is reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

std::string errorsOf(const jsonvalue::Object& result) { return jsonvalue::Stringify(result.Get("errors")); }

TEST(QrnNewUserTest, AStreamCutAfterOneDeltaIsNeverASuccessWithThePartialText) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::DropAfter(SseTurn::TextTurn({"partial", " rest"}), 3));
  QrnHost qrn(fake, {.env = {"QUARN_MAX_RETRIES=0", "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  qrn.child().WriteLine(UserLine("hi"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "error_during_execution") << jsonvalue::Stringify(result);
  EXPECT_TRUE(result.Get("is_error").AsBool());
  EXPECT_NE(Str(result.Get("result")), "partial");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnNewUserTest, AStreamCutAfterOneDeltaIsRetried) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::DropAfter(SseTurn::TextTurn({"partial", " rest"}), 3));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_whole").Text({"whole answer"}).Stop()));
  QrnHost qrn(fake, {.env = {"QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1", "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  qrn.child().WriteLine(UserLine("hi"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(Str(result.Get("result")), "whole answer");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  EXPECT_EQ(fake.RequestCount(), 2u);
}

TEST(QrnNewUserTest, AStalledStreamEndsThroughTheWatchdogThatIsOnByDefault) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1));
  QrnHost qrn(fake, {.env = {"QUARN_STREAM_IDLE_TIMEOUT_MS=50", "QUARN_MAX_RETRIES=0",
                              "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  // The input stays open: the watchdog is on without the end of input.
  qrn.child().WriteLine(UserLine("stall"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_TRUE(result.Get("is_error").AsBool()) << jsonvalue::Stringify(result);
  EXPECT_NE(errorsOf(result).find("provider stream idle timeout after 50ms"), std::string::npos)
      << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnNewUserTest, TurningTheWatchdogOffRestoresTheUnboundedWait) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"slow", " answer"}), 3));
  QrnHost qrn(fake, {.args = {"--include-partial-messages"},
                     .env = {"QUARN_ENABLE_STREAM_WATCHDOG=0", "QUARN_STREAM_IDLE_TIMEOUT_MS=1"}});
  qrn.child().WriteLine(UserLine("stall"));
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  // The first delta has reached the host well past the 1 ms limit.
  bool sawDelta = false;
  while (!sawDelta) {
    auto line = qrn.child().ReadLine(20s);
    ASSERT_TRUE(line.has_value());
    jsonvalue::Object m = ParseLine(line);
    ASSERT_NE(Str(m.Get("type")), "result") << *line;
    sawDelta = Str(m.Get("type")) == "stream_event" && line->find("\"slow\"") != std::string::npos;
  }
  fake.ReleaseStalls();
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(Str(result.Get("result")), "slow answer");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnNewUserTest, ABaseURLThatCannotWorkFailsAtOnceWithoutRetries) {
  for (const char* url : {"not a url", "ftp://127.0.0.1:1/", "http://"}) {
    SCOPED_TRACE(url);
    FakeDiredizar fake;
    QrnHost qrn(fake, {.args = {"-p", "hi"}, .baseURL = url});
    qrn.child().CloseStdin();
    std::vector<jsonvalue::Object> lines = qrn.ReadAll(10s);
    for (const auto& m : OfType(lines, "system")) {
      EXPECT_NE(Str(m.Get("subtype")), "api_retry") << jsonvalue::Stringify(m);
    }
    auto results = OfType(lines, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Get("is_error").AsBool());
    EXPECT_NE(errorsOf(results[0]).find("http: POST"), std::string::npos) << jsonvalue::Stringify(results[0]);
    EXPECT_EQ(qrn.Finish(), 0);
  }
}

TEST(QrnNewUserTest, ASettingsSourceThatCannotBeReadIsReportedOnceAndTheTurnRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* projectSettings;  // written to .quarn/settings.json when set
    const char* want;
  };
  for (const Case& c : {Case{"missing flag file", {"--settings", "/nonexistent.json"}, nullptr,
                             "qrn: settings: flagSettings: open /nonexistent.json: "},
                        Case{"broken project file", {}, "{", "qrn: settings: projectSettings: jsonvalue: "}}) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-p", "hi"});
    HostOptions options{.args = args};
    if (c.projectSettings) options.projectFiles.emplace_back(".quarn/settings.json", c.projectSettings);
    QrnHost qrn(fake, std::move(options));
    qrn.child().CloseStdin();
    auto results = OfType(qrn.ReadAll(), "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Str(results[0].Get("result")), "fine");
    EXPECT_EQ(qrn.Finish(), 0);
    const std::string err = qrn.child().ReadAllStderr();
    EXPECT_EQ(err.find(c.want), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(QrnNewUserTest, GetSettingsListsTheSettingsFilesThatWereRead) {
  FakeDiredizar fake;
  QrnHost qrn(fake, {.projectFiles = {{".quarn/settings.json", R"({"fallbackModel":"from-project"})"},
                                      {".quarn/settings.local.json", "{"}}});
  qrn.child().WriteLine(R"({"type":"control_request","request_id":"gs","request":{"subtype":"get_settings"}})");
  jsonvalue::Object reply = ParseLine(qrn.child().ReadLine(20s));
  const jsonvalue::Object response = reply.Get("response").AsObject();
  ASSERT_EQ(Str(response.Get("subtype")), "success") << jsonvalue::Stringify(reply);
  const std::string sources = jsonvalue::Stringify(response.Get("response").AsObject().Get("sources"));
  EXPECT_EQ(sources, R"([{"settings":{"fallbackModel":"from-project"},"source":"projectSettings"}])");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
