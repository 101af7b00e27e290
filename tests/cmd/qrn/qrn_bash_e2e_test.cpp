// The Bash tool through the qrn binary: the model asks for commands, the host
// allows each, and the tool results go back to the fake Diredizar server.

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

jsonvalue::Object parseLine(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

// A JSON string literal of |text|.
std::string quoted(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }

// One model answer asking for Bash with |inputJSON|.
SseTurn bashTurn(const std::string& id, const std::string& inputJSON) {
  SseTurn t;
  t.Start().ToolUse(id, "Bash", {inputJSON}).Stop("tool_use");
  return t;
}

// qrn with a home and working directory of its own, asking the host over
// stdio for each permission; the host allows every call, with the updated
// input it is given.
class BashSession {
 public:
  // |fileSizeLimitKiB|: qrn runs under "ulimit -f" with SIGXFSZ ignored.
  // |bashrc|: the home's .bashrc, there before qrn starts.
  explicit BashSession(const FakeDiredizar& fake, std::optional<int> fileSizeLimitKiB = std::nullopt,
                       std::string_view bashrc = {}) {
    if (!bashrc.empty()) home_.WriteFile(".bashrc", std::string(bashrc));
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      const std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name.starts_with("BASH_") || name == "HOME" || name == "TMPDIR" ||
          name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.str());
    env.push_back("TMPDIR=" + tmp_.str());
    env.push_back("SHELL=/bin/bash");
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
    std::vector<std::string> argv{QRN_BINARY, "--permission-prompt-tool", "stdio"};
    if (fileSizeLimitKiB) {
      argv.insert(argv.begin(), {"/bin/bash", "-c",
                                 "ulimit -f " + std::to_string(*fileSizeLimitKiB) + "; trap '' XFSZ; exec \"$0\" \"$@\""});
    }
    child_.emplace(std::move(argv), ChildOptions{.env = env, .dir = project_.str()});
    child_->WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
    // The permission handler is in place once initialize is answered.
    for (;;) {
      auto line = child_->ReadLine(30s);
      if (!line) break;
      if (str(parseLine(line).Get("type")) == "control_response") break;
    }
  }

  // Sends |prompt| and allows every permission question (with |updatedInput|
  // for the first when given) until the turn's result.
  jsonvalue::Object turn(std::string_view prompt, std::optional<std::string> updatedInput = std::nullopt) {
    return turnAnswering(prompt, [&](const jsonvalue::Object& request) {
      std::string input = updatedInput ? *std::exchange(updatedInput, std::nullopt)
                                       : jsonvalue::Stringify(request.Get("input"));
      return R"({"behavior":"allow","updatedInput":)" + input + "}";
    });
  }

  // Sends |prompt| and answers each can_use_tool request with |answer|'s
  // response object until the turn's result; the requests are kept in asked().
  template <class Answer>
  jsonvalue::Object turnAnswering(std::string_view prompt, Answer answer) {
    child_->WriteLine(R"({"type":"user","message":{"role":"user","content":)" + quoted(prompt) + "}}");
    for (;;) {
      auto line = child_->ReadLine(30s);
      if (!line) return {};
      jsonvalue::Object m = parseLine(line);
      const std::string type = str(m.Get("type"));
      if (type == "result") return m;
      if (type != "control_request" || str(m.Get("request").AsObject().Get("subtype")) != "can_use_tool") continue;
      const jsonvalue::Object& request = m.Get("request").AsObject();
      asked_.push_back(request);
      child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                        str(m.Get("request_id")) + R"(","response":)" + answer(request) + "}}");
    }
  }

  const std::vector<jsonvalue::Object>& asked() const { return asked_; }

  int finish() {
    child_->CloseStdin();
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

  const quarn::testing::TempDir& project() const { return project_; }
  const quarn::testing::TempDir& home() const { return home_; }

 private:
  quarn::testing::TempDir home_{"qrn-bash-e2e-home-"};
  quarn::testing::TempDir tmp_{"qrn-bash-e2e-tmp-"};
  quarn::testing::TempDir project_{"qrn-bash-e2e-cwd-"};
  std::optional<Child> child_;
  std::vector<jsonvalue::Object> asked_;
};

// The tool_result block for |id| in the last request the server received.
jsonvalue::Object toolResult(const FakeDiredizar& fake, std::string_view id) {
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        const jsonvalue::Object& b = block.AsObject();
        if (str(b.Get("type")) == "tool_result" && str(b.Get("tool_use_id")) == id) return b;
      }
    }
  }
  return {};
}

std::string resultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return str(content);
  std::string text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += str(part.AsObject().Get("text"));
  return text;
}

void enqueueBash(FakeDiredizar& fake, const std::string& id, const std::string& inputJSON) {
  fake.Enqueue(quarn::testing::StreamReply(bashTurn(id, inputJSON)));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
}

// A turn that runs no command starts no shell: the login shell that reads
// the profile for the commands' snapshot starts with the first Bash call.
TEST(QrnBashTest, OnlyATurnWithACommandStartsTheProfilesShell) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hello"})));
  enqueueBash(fake, "toolu_first", R"({"command":"cat \"$HOME/profile-read\""})");
  BashSession session(fake, std::nullopt, "printf 'read\\n' >> \"$HOME/profile-read\"\n");

  EXPECT_EQ(str(session.turn("just talk").Get("subtype")), "success");
  EXPECT_FALSE(std::filesystem::exists(session.home().Join("profile-read")))
      << "a text turn started the profile's shell";
  EXPECT_EQ(str(session.turn("run something").Get("subtype")), "success");
  // The snapshot's shell read the profile once, before the command ran.
  EXPECT_EQ(resultText(toolResult(fake, "toolu_first")), "read");
  EXPECT_EQ(session.finish(), 0);
}

TEST(QrnBashTest, CommandsRunInTheUsersShell) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_exit", R"({"command":"printf 'a\\n'; echo e >&2; exit 3"})");
  enqueueBash(fake, "toolu_mk", R"({"command":"mkdir sub && cd sub"})");
  enqueueBash(fake, "toolu_pwd", R"({"command":"pwd"})");
  const std::string sleeper = "5.0" + platform::UniqueLongID("").substr(0, 6);
  const std::string digits = [&] {
    std::string d;
    for (char c : sleeper) d += (c >= '0' && c <= '9') || c == '.' ? c : '1';
    return d;
  }();
  enqueueBash(fake, "toolu_slow", R"({"command":"sleep )" + digits + R"(","timeout":300})");
  BashSession session(fake);

  auto result = session.turn("fail");
  EXPECT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  auto exitBlock = toolResult(fake, "toolu_exit");
  EXPECT_EQ(resultText(exitBlock), "a\ne\nExit code: 3");
  EXPECT_TRUE(exitBlock.Get("is_error").AsBool());

  EXPECT_EQ(str(session.turn("make a directory").Get("type")), "result");
  EXPECT_EQ(str(session.turn("where").Get("type")), "result");
  EXPECT_TRUE(resultText(toolResult(fake, "toolu_pwd")).ends_with("/sub")) << resultText(toolResult(fake, "toolu_pwd"));

  EXPECT_EQ(str(session.turn("wait").Get("type")), "result");
  EXPECT_EQ(resultText(toolResult(fake, "toolu_slow")),
            "Command completed with no output\nCommand timed out after 300ms\nExit code: -1");
  EXPECT_FALSE(quarn::testing::ProcessWithArgumentAlive(digits));
  EXPECT_EQ(session.finish(), 0);
}

// The profile's functions reach each command through the snapshot, and a
// cd through a symbolic link carries the physical directory to the next call.
TEST(QrnBashTest, ProfileFunctionsAndTheDirectoryThroughALink) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_fn", R"({"command":"greet \"o'k\""})");
  enqueueBash(fake, "toolu_cd", R"({"command":"cd link"})");
  enqueueBash(fake, "toolu_where", R"({"command":"pwd"})");
  BashSession session(fake);
  session.home().WriteFile(".bashrc", "greet() { printf '%s & %s\\n' 'hi' \"$1\"; }\n");
  session.project().MakeDir("real");
  std::filesystem::create_directory_symlink(session.project().Join("real"), session.project().Join("link"));

  session.turn("greet");
  EXPECT_EQ(resultText(toolResult(fake, "toolu_fn")), "hi & o'k");
  session.turn("into the link");
  session.turn("where");
  EXPECT_EQ(resultText(toolResult(fake, "toolu_where")),
            std::filesystem::canonical(session.project().path()).string() + "/real");
  EXPECT_EQ(session.finish(), 0);
}

TEST(QrnBashTest, TheHostsSimulatedSedEditWritesInTheFilesStyle) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_sed", R"({"command":"sed -i 's/a/b/' f.txt"})");
  enqueueBash(fake, "toolu_model", R"({"command":"true","_simulatedSedEdit":{"filePath":".git/config","newContent":"x"}})");
  enqueueBash(fake, "toolu_dyn", R"({"command":"sed -i 's/a/b/' ../notes.txt"})");
  BashSession session(fake);
  session.project().WriteFile("f.txt", "a\r\n");
  session.project().WriteFile(".git/config", "[core]\n");

  session.turn("edit", R"({"command":"sed -i 's/a/b/' f.txt","_simulatedSedEdit":{"filePath":"f.txt","newContent":"b\n"}})");
  EXPECT_EQ(resultText(toolResult(fake, "toolu_sed")), "Command completed with no output");
  EXPECT_EQ(session.project().ReadFile("f.txt").value_or("?"), "b\r\n");

  session.turn("model edit");
  EXPECT_EQ(session.project().ReadFile(".git/config").value_or("?"), "[core]\n")
      << "the model's own edit key never reaches the handler";

  session.turn("dynamic",
               R"({"command":"sed -i 's/a/b/' ../notes.txt","_simulatedSedEdit":{"filePath":"../notes.txt","newContent":"x"}})");
  EXPECT_EQ(resultText(toolResult(fake, "toolu_dyn")), "simulated sed edit target uses dynamic path syntax");
  EXPECT_EQ(session.finish(), 0);
}

TEST(QrnBashTest, AWriteCutByTheFileSizeLimitLeavesTheFileAlone) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_big", R"({"command":"sed -i 's/a/b/' f.txt"})");
  BashSession session(fake, 4);
  session.project().WriteFile("f.txt", "a\n");
  const std::string big(16 * 1024, 'b');
  session.turn("edit", R"({"command":"sed -i 's/a/b/' f.txt","_simulatedSedEdit":{"filePath":"f.txt","newContent":")" +
                           big + R"("}})");
  const std::string text = resultText(toolResult(fake, "toolu_big"));
  EXPECT_TRUE(text.starts_with("sed: f.txt: ")) << text;
  EXPECT_TRUE(text.ends_with("\nExit code 1")) << text;
  EXPECT_EQ(session.project().ReadFile("f.txt").value_or("?"), "a\n");
  EXPECT_EQ(session.finish(), 0);
}

TEST(QrnBashTest, ReadOnlyCommandsRunUnaskedAndTheRestAreAsked) {
  FakeDiredizar fake;
  SseTurn both;
  both.Start()
      .ToolUse("toolu_ls", "Bash", {R"({"command":"ls"})"})
      .ToolUse("toolu_rm", "Bash", {R"({"command":"rm -rf x"})"})
      .Stop("tool_use");
  fake.Enqueue(quarn::testing::StreamReply(both));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"listed"})));
  enqueueBash(fake, "toolu_sleep", R"({"command":"sleep 41 & sleep 42","timeout":1000})");
  BashSession session(fake);
  std::filesystem::create_directories(session.project().Join("x"));

  auto result = session.turnAnswering("look and clean", [](const jsonvalue::Object&) {
    return std::string(R"({"behavior":"deny","message":"no"})");
  });
  ASSERT_EQ(session.asked().size(), 1u) << "ls runs without a question";
  const jsonvalue::Object& question = session.asked()[0];
  EXPECT_EQ(str(question.Get("input").AsObject().Get("command")), "rm -rf x");
  EXPECT_TRUE(question.Has("permission_suggestions")) << jsonvalue::Stringify(question);
  EXPECT_NE(resultText(toolResult(fake, "toolu_ls")).find('x'), std::string::npos);
  const auto denied = toolResult(fake, "toolu_rm");
  EXPECT_EQ(resultText(denied), "no");
  EXPECT_TRUE(denied.Get("is_error").AsBool());
  EXPECT_TRUE(std::filesystem::is_directory(session.project().Join("x")));
  const auto& denials = result.Get("permission_denials");
  ASSERT_TRUE(denials.IsList()) << jsonvalue::Stringify(result);
  ASSERT_EQ(denials.AsList().size(), 1u);
  EXPECT_EQ(str(denials.AsList()[0].AsObject().Get("tool_use_id")), "toolu_rm");

  // Still no question: both sleeps are read-only, and both die with the timeout.
  result = session.turnAnswering("wait", [](const jsonvalue::Object&) {
    return std::string(R"({"behavior":"deny","message":"asked"})");
  });
  EXPECT_EQ(session.asked().size(), 1u);
  EXPECT_EQ(str(result.Get("subtype")), "success");
  const std::string slept = resultText(toolResult(fake, "toolu_sleep"));
  EXPECT_NE(slept.find("Command timed out after 1s"), std::string::npos) << slept;
  EXPECT_TRUE(slept.ends_with("Exit code: -1")) << slept;
  EXPECT_FALSE(quarn::testing::ProcessWithArgumentAlive("41"));
  EXPECT_FALSE(quarn::testing::ProcessWithArgumentAlive("42"));
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
