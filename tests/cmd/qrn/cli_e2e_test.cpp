// The command line of the real qrn binary: bad values end the process before
// anything reaches standard output, and the flags that parse show up in the
// "get_settings" reply.

#include <gtest/gtest.h>

#include <optional>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;

std::vector<std::string> command(const std::vector<std::string>& rest) {
  std::vector<std::string> out{QRN_BINARY};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The test's environment without the model variables, plus |extra|.
std::vector<std::string> cleanEnv(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (const std::string& e : platform::Environ()) {
    const std::string name = e.substr(0, e.find('='));
    if (name.ends_with("MODEL") || name.ends_with("_PROVIDER")) continue;
    env.push_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int finish(Child& child) {
  auto code = child.Wait(20s);
  EXPECT_TRUE(code.has_value()) << "qrn did not exit";
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
  return code.value_or(-2);
}

TEST(QrnCommandLineTest, BadValuesExitWithUsageCodeAndNothingOnStdout) {
  quarn::testing::TempDir dir;
  const std::string missing = dir.Join("missing.md").string();
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  };
  const Case cases[] = {
      {{"--agents", "[]"}, "qrn: decode agents: jsonvalue: cannot read array as an object\n"},
      {{"-v", "--agents", "[]"}, "qrn: decode agents: jsonvalue: cannot read array as an object\n"},
      {{"--agents=[]", "--version"}, "qrn: decode agents: jsonvalue: cannot read array as an object\n"},
      {{"-p", "hello", "--json-schema", "\"s\""}, "qrn: decode json schema: jsonvalue: cannot read string as an object\n"},
      {{"-V", "--append-system-prompt-file", missing},
       "qrn: read append system prompt file: open " + missing + ": no such file or directory\n"},
      // Refused at once: a device is never read into memory.
      {{"--append-system-prompt-file", "/dev/zero"},
       "qrn: read append system prompt file: read /dev/zero: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Child child(command(c.args));
    EXPECT_EQ(finish(child), 2);
    EXPECT_EQ(child.ReadLine(1s), std::nullopt);
    EXPECT_EQ(child.last_read_status(), Child::ReadStatus::kEof);
    EXPECT_EQ(child.ReadAllStderr(), c.stderrText);
  }
}

TEST(QrnCommandLineTest, VersionSwitchWithOtherFlags) {
  Child child(command({"--model", "-v", "--unknown", "-v", "--agents", "{}", "-V"}));
  EXPECT_EQ(child.ReadLine(10s), "0.1.32 (qrn)");
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(child.ReadAllStderr(), "");
}

// Each command line is parsed by the real binary; the stored options come
// back through "get_settings" without a session being made.
TEST(QrnCommandLineTest, FlagSyntaxReachesTheStoredOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string effective;
    std::string applied;
  };
  const Case cases[] = {
      {{}, R"({"model":"env-model"})", R"({"effort":null,"model":"env-model"})"},
      {{"--model", "a"}, R"({"model":"a"})", R"({"effort":null,"model":"a"})"},
      {{"-model=b", "---permission-mode", "plan"}, R"({"model":"b","permissionMode":"plan"})",
       R"({"effort":null,"model":"b"})"},
      {{"--model="}, "{}", R"({"effort":null,"model":""})"},
      {{"--model"}, R"({"model":"env-model"})", R"({"effort":null,"model":"env-model"})"},
      {{"--model", "--effort"}, R"({"model":"--effort"})", R"({"effort":null,"model":"--effort"})"},
      {{"words", "--", "--model", "x"}, R"({"model":"env-model"})", R"({"effort":null,"model":"env-model"})"},
      {{"--unknown", "--model", "c", "--other", "stray"}, R"({"model":"c"})", R"({"effort":null,"model":"c"})"},
      {{"--verbose", "--output-format", "stream-json", "--debug", "--sdk-url", "http://x", "--model", "d"},
       R"({"model":"d"})", R"({"effort":null,"model":"d"})"},
      {{"--allowedTools", "Read, Bash", "--disallowed-tools=Write", "--max-thinking-tokens", " 512 ", "--effort",
        "high"},
       R"({"allowedTools":["Read","Bash"],"disallowedTools":["Write"],"maxThinkingTokens":512,"model":"env-model"})",
       R"({"effort":"high","model":"env-model"})"},
      {{"--dangerously-skip-permissions"}, R"({"model":"env-model","permissionMode":"bypassPermissions"})",
       R"({"effort":null,"model":"env-model"})"},
      {{"--settings", R"( {"theme":"dark"} )"}, R"({"model":"env-model","theme":"dark"})",
       R"({"effort":null,"model":"env-model"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--input-format", "stream-json"});
    Child child(command(args), ChildOptions{.env = cleanEnv({"QUARN_MODEL=env-model"})});
    child.WriteLine(R"({"type":"control_request","request_id":"s","request":{"subtype":"get_settings"}})");
    auto line = child.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << child.StderrSoFar();
    auto reply = jsonvalue::DecodeFirst(*line);
    ASSERT_TRUE(reply.has_value());
    const jsonvalue::Value& response = reply->Get("response");
    EXPECT_EQ(jsonvalue::StringValue(response.Get("subtype")), "success") << *line;
    EXPECT_EQ(jsonvalue::Stringify(response.Get("response").Get("effective")), c.effective) << *line;
    EXPECT_EQ(jsonvalue::Stringify(response.Get("response").Get("applied")), c.applied) << *line;
    child.CloseStdin();
    EXPECT_EQ(child.ReadLine(10s), std::nullopt);
    EXPECT_EQ(finish(child), 0);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
