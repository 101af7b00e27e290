// What a new user meets through the built qrn: a cut stream is no answer, a
// stalled stream ends through the idle watchdog, a base URL that cannot work
// fails at once, a settings source that cannot be read is reported with its
// path, line and column, an unknown default mode is refused, a client
// certificate without its key is reported, and --help prints the usage.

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

// Turns the result's errors value into JSON text, so a test can search it for a fragment without
// depending on how many entries it holds. The text is escaped JSON, so a fragment with quotes or
// backslashes would need escaping too.
std::string errorsOf(const jsonvalue::Object& result) { return jsonvalue::Stringify(result.Get("errors")); }

// The cut comes after three stream events, the third being the first text delta, so the client
// already holds "partial" when the connection ends. That text must not be passed off as an answer.
TEST(QrnNewUserTest, AStreamCutAfterOneDeltaIsNeverASuccessWithThePartialText) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::DropAfter(SseTurn::TextTurn({"partial", " rest"}), 3));
  // With retries at zero and the non-streaming fallback off, the single queued reply decides the
  // turn. Either of them left on could send a second request, for which the fake has no reply
  // queued.
  QrnHost qrn(fake, {.env = {"QUARN_MAX_RETRIES=0", "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  qrn.child().WriteLine(UserLine("hi"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "error_during_execution") << jsonvalue::Stringify(result);
  EXPECT_TRUE(result.Get("is_error").AsBool());
  EXPECT_NE(Str(result.Get("result")), "partial");
  qrn.child().CloseStdin();
  // The failure is told in the result message, not by the process: a session whose turn failed
  // still exits with 0 once its input closes.
  EXPECT_EQ(qrn.Finish(), 0);
}

// Same cut as in the test above, but with retries left at their default and a complete second
// reply queued behind the cut one.
TEST(QrnNewUserTest, AStreamCutAfterOneDeltaIsRetried) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::DropAfter(SseTurn::TextTurn({"partial", " rest"}), 3));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_whole").Text({"whole answer"}).Stop()));
  // A base delay of 1 ms keeps the backoff from slowing the test. The fallback stays off so that
  // the second request can be put down to the retry.
  QrnHost qrn(fake, {.env = {"QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1", "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  qrn.child().WriteLine(UserLine("hi"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  // Exact equality also shows that the first attempt's "partial" was dropped and not joined to the
  // retried text.
  EXPECT_EQ(Str(result.Get("result")), "whole answer");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  // One request for the cut stream and one for its retry; a third would mean that the complete
  // answer did not settle the turn.
  EXPECT_EQ(fake.RequestCount(), 2u);
}

TEST(QrnNewUserTest, AStalledStreamEndsThroughTheWatchdogThatIsOnByDefault) {
  FakeDiredizar fake;
  // The stream goes silent after its first event, before any text, and the connection is not cut.
  // The turn can therefore end only if the client itself gives up waiting.
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1));
  // Only the limit is set here, not QUARN_ENABLE_STREAM_WATCHDOG, because the test is about the
  // default. Zero retries let the first timeout become the turn's result.
  QrnHost qrn(fake, {.env = {"QUARN_STREAM_IDLE_TIMEOUT_MS=50", "QUARN_MAX_RETRIES=0",
                              "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  // The input stays open: the watchdog is on without the end of input.
  qrn.child().WriteLine(UserLine("stall"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_TRUE(result.Get("is_error").AsBool()) << jsonvalue::Stringify(result);
  // The message carries the configured limit, so finding 50ms also proves that the variable was
  // read and not replaced by a built-in value.
  EXPECT_NE(errorsOf(result).find("provider stream idle timeout after 50ms"), std::string::npos)
      << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnNewUserTest, TurningTheWatchdogOffRestoresTheUnboundedWait) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"slow", " answer"}), 3));
  // The limit of 1 ms would end the stalled turn almost at once if the watchdog still ran. Partial
  // messages are switched on because the loop below recognises the first delta by its stream_event
  // line.
  QrnHost qrn(fake, {.args = {"--include-partial-messages"},
                     .env = {"QUARN_ENABLE_STREAM_WATCHDOG=0", "QUARN_STREAM_IDLE_TIMEOUT_MS=1"}});
  qrn.child().WriteLine(UserLine("stall"));
  // Waits until the fake is really holding the stream; releasing earlier would let the answer
  // through without a stall to survive.
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  // The first delta has reached the host well past the 1 ms limit.
  bool sawDelta = false;
  // Reads on until the first delta shows up. A result line before that would mean the turn ended
  // during the stall, so it fails the test, as does a silence of 20 seconds.
  while (!sawDelta) {
    auto line = qrn.child().ReadLine(20s);
    ASSERT_TRUE(line.has_value());
    jsonvalue::Object m = ParseLine(line);
    ASSERT_NE(Str(m.Get("type")), "result") << *line;
    sawDelta = Str(m.Get("type")) == "stream_event" && line->find("\"slow\"") != std::string::npos;
  }
  // Released only after the delta was seen, so the rest of the stream comes after a real pause.
  // The result must then join both deltas into "slow answer".
  fake.ReleaseStalls();
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(Str(result.Get("result")), "slow answer");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnNewUserTest, ABaseURLThatCannotWorkFailsAtOnceWithoutRetries) {
  // Three ways to be unusable: no scheme at all, a scheme other than HTTP, and no host. No reply
  // is queued, since none of these URLs leads to the fake.
  for (const char* url : {"not a url", "ftp://127.0.0.1:1/", "http://"}) {
    SCOPED_TRACE(url);
    FakeDiredizar fake;
    QrnHost qrn(fake, {.args = {"-p", "hi"}, .baseURL = url});
    qrn.child().CloseStdin();
    std::vector<jsonvalue::Object> lines = qrn.ReadAll(10s);
    // A retry would be announced as a system message of subtype api_retry, so its absence shows
    // that the error was taken as final. The loop passes trivially when there are no system
    // messages.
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
  // PROJECT stands for the project directory.
  for (const Case& c : {Case{"missing flag file", {"--settings", "/nonexistent.json"}, nullptr,
                             "qrn: settings: flagSettings: open /nonexistent.json: "},
                        Case{"broken project file", {}, "{",
                             "qrn: settings: projectSettings: PROJECT/.quarn/settings.json: line 1, column 2: "
                             "jsonvalue: "}}) {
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
    std::string want = c.want;
    // The project directory is known only once the host exists, so the placeholder is filled in
    // here; 7 is the length of "PROJECT".
    if (const size_t at = want.find("PROJECT"); at != std::string::npos) want.replace(at, 7, qrn.project().str());
    // Position 0 together with exactly one newline means the report is the whole of standard
    // error: nothing precedes it and it is not repeated.
    EXPECT_EQ(err.find(want), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(QrnNewUserTest, GetSettingsListsTheSettingsFilesThatWereRead) {
  FakeDiredizar fake;
  // One readable file and one broken one: the local settings hold a lone "{", so they must be
  // missing from the sources instead of appearing empty.
  QrnHost qrn(fake, {.projectFiles = {{".quarn/settings.json", R"({"fallbackModel":"from-project"})"},
                                      {".quarn/settings.local.json", "{"}}});
  qrn.child().WriteLine(R"({"type":"control_request","request_id":"gs","request":{"subtype":"get_settings"}})");
  // No turn is started, so the first line on standard output is taken to be the reply. Any message
  // printed before it would break this read.
  jsonvalue::Object reply = ParseLine(qrn.child().ReadLine(20s));
  const jsonvalue::Object response = reply.Get("response").AsObject();
  ASSERT_EQ(Str(response.Get("subtype")), "success") << jsonvalue::Stringify(reply);
  // The payload sits two levels down: the outer response holds the subtype, and the response
  // inside it holds the sources.
  const std::string sources = jsonvalue::Stringify(response.Get("response").AsObject().Get("sources"));
  EXPECT_EQ(sources, R"([{"settings":{"fallbackModel":"from-project"},"source":"projectSettings"}])");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A broken file is mended in an editor: the line names the file, the line
// and the column (counted in characters), and the decoder's words without
// the byte offset.
TEST(QrnNewUserTest, ABrokenSettingsFileIsNamedWithItsLineAndColumn) {
  struct Case {
    const char* name;
    const char* content;
    const char* where;  // after the path
  };
  const Case cases[] = {
      {"a trailing comma", "{\n  \"model\": \"x\",\n  \"permissions\": {\"allow\": [\"Read\"],}\n}\n",
       ": line 3, column 37: jsonvalue: invalid character '}' looking for beginning of object key string\n"},
      {"wide characters before the fault", "{\"name\": \"\u00e9\u00e9\u00e9\" x}",
       ": line 1, column 16: jsonvalue: invalid character 'x' after object key:value pair\n"},
      {"the end comes too soon", "{\n  \"model\": ",
       ": line 2, column 12: jsonvalue: unexpected end of JSON input\n"},
      {"no object", "[1]", ": settings file is not a JSON object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
    QrnHost qrn(fake, {.args = {"-p", "hi"}, .homeFiles = {{".quarn/settings.json", c.content}}});
    qrn.child().CloseStdin();
    auto results = OfType(qrn.ReadAll(), "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Str(results[0].Get("result")), "fine");
    EXPECT_EQ(qrn.Finish(), 0);
    // Compares all of standard error, so a second report or a stray byte offset would fail the
    // test, while the turn itself has already answered "fine".
    EXPECT_EQ(qrn.child().ReadAllStderr(),
              "qrn: settings: userSettings: " + qrn.home().Join(".quarn/settings.json").string() + c.where);
  }
}

// A default mode nobody knows is refused with the settings validation's
// words and sets nothing: the session starts in the mode of the layers
// below, else in "default".
TEST(QrnNewUserTest, AnUnknownDefaultModeIsRefusedAndSetsNothing) {
  struct Case {
    const char* name;
    const char* user;     // the user's settings; null: none
    const char* project;  // the project's settings
    const char* refusal;  // after the path
    const char* mode;     // the session's mode
  };
  // Names are matched with their letter case but without surrounding blanks: "Plan" is refused, "
  // acceptEdits " is taken. In the fourth case the project's "yolo" is dropped and the user's
  // "plan" below it shows through, not "default".
  const Case cases[] = {
      {"a word", nullptr, R"({"permissions":{"defaultMode":"yolo"}})",
       ": permissions.defaultMode: Expected one of default, acceptEdits, plan, dontAsk, bypassPermissions, auto\n",
       "default"},
      {"another letter case", nullptr, R"({"permissions":{"defaultMode":"Plan"}})",
       ": permissions.defaultMode: Expected one of default, acceptEdits, plan, dontAsk, bypassPermissions, auto\n",
       "default"},
      {"no text", nullptr, R"({"permissions":{"defaultMode":5}})", ": permissions.defaultMode: Expected string\n",
       "default"},
      {"below it the user's mode", R"({"permissions":{"defaultMode":"plan"}})",
       R"({"permissions":{"defaultMode":"yolo"}})",
       ": permissions.defaultMode: Expected one of default, acceptEdits, plan, dontAsk, bypassPermissions, auto\n",
       "plan"},
      {"blanks around a mode", nullptr, R"({"permissions":{"defaultMode":" acceptEdits "}})", nullptr, "acceptEdits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
    HostOptions options{.projectFiles = {{".quarn/settings.json", c.project}}};
    if (c.user) options.homeFiles.emplace_back(".quarn/settings.json", c.user);
    QrnHost qrn(fake, std::move(options));
    qrn.child().WriteLine(UserLine("hi"));
    // Collects the messages ahead of the result; the first system message among them states the
    // mode the session actually started in.
    std::vector<jsonvalue::Object> before;
    jsonvalue::Object result = qrn.NextResult(&before);
    EXPECT_EQ(Str(result.Get("result")), "fine") << jsonvalue::Stringify(result);
    auto inits = OfType(before, "system");
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(Str(inits[0].Get("permission_mode")), c.mode);
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
    // A case without a refusal expects empty standard error, so an accepted mode must not cause
    // any message.
    const std::string want =
        c.refusal ? "qrn: settings: projectSettings: " + qrn.project().Join(".quarn/settings.json").string() + c.refusal
                  : "";
    EXPECT_EQ(qrn.child().ReadAllStderr(), want);
  }
}

// One half of a client certificate is no certificate: it is named once on
// standard error, however many requests the session makes, and the turns
// run without it.
TEST(QrnNewUserTest, OneHalfOfAClientCertificateIsReportedOnceAndIgnored) {
  struct Case {
    std::string set;
    std::string line;
  };
  // The path need not hold a certificate or a key: the lone half is ignored, and the turns below
  // must succeed with it set.
  const Case cases[] = {
      {"QUARN_CLIENT_CERT=/etc/hostname",
       "qrn: QUARN_CLIENT_CERT=/etc/hostname is ignored: QUARN_CLIENT_KEY is not set\n"},
      {"QUARN_CLIENT_KEY=/etc/hostname",
       "qrn: QUARN_CLIENT_KEY=/etc/hostname is ignored: QUARN_CLIENT_CERT is not set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_1").Text({"one"}).Stop()));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_2").Text({"two"}).Stop()));
    QrnHost qrn(fake, {.env = {c.set}});
    // Two turns make at least two requests, which gives a repeated warning the chance to show; the
    // exact comparison of standard error below would catch it.
    for (const char* answer : {"one", "two"}) {
      qrn.child().WriteLine(UserLine("hi"));
      EXPECT_EQ(Str(qrn.NextResult().Get("result")), answer);
    }
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
    EXPECT_EQ(qrn.child().ReadAllStderr(), c.line);
  }
}

// The usage: what qrn is, every flag by group and where the docs are, on
// standard output with exit code 0. A value that cannot be read still ends
// the parse with exit code 2, as it does for --version.
TEST(QrnNewUserTest, HelpPrintsTheUsageAndExits) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // In the third case the flag comes after an option with a value and before prompt words. In the
  // last, --help comes first and the unreadable --agents value still wins, so the arguments after
  // --help are parsed before the usage is printed.
  const Case cases[] = {
      {{"--help"}, 0}, {{"-h"}, 0}, {{"--model", "m", "-h", "words"}, 0}, {{"--help", "--agents", "[]"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Runs the binary directly, without QrnHost or a fake provider, as these command lines end
    // before any session.
    std::vector<std::string> argv{QRN_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    quarn::testing::Child child(argv);
    std::string out;
    while (auto line = child.ReadLine(10s)) out += *line + "\n";
    auto code = child.Wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    // When parsing fails, standard output must stay empty: no part of the usage may be printed
    // before the error is found.
    if (c.code != 0) {
      EXPECT_EQ(out, "");
      continue;
    }
    // The version is part of the expected prefix, so a version change has to be made here as well.
    EXPECT_TRUE(out.starts_with("qrn 0.1.32: a headless coding-agent runtime.")) << out;
    // Samples of the usage, not its full text, and their order is not checked. The newlines tie a
    // heading to its own line, and the two trailing blanks tie a flag to the gap before its
    // description.
    for (const char* part : {"Usage: qrn [FLAGS] [PROMPT...]\n", "\nPermissions and tools:\n",
                             "  --permission-mode MODE  ", "  -c, --continue  ", "  --allowed-tools, --allowedTools LIST",
                             "  -h, --help  ", "Accepted without effect: --output-format", "docs/configuration.md"}) {
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
    EXPECT_EQ(child.ReadAllStderr(), "");
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
