// The shell safety preflight through the qrn binary: a command that a
// permission rule allows still passes the syntax-tree preflight before it
// runs; without a permission handler a refusal denies the call.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

std::string safetyStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// |json| with its keys in the order the wire writes them.
std::string safetyCanonical(std::string_view json) {
  auto v = jsonvalue::DecodeFirst(json);
  return v ? jsonvalue::Stringify(*v) : std::string("invalid JSON");
}

std::string safetyQuoted(std::string_view text) {
  return jsonvalue::Stringify(jsonvalue::Value(std::string(text)));
}

jsonvalue::Object safetyToolResult(const FakeDiredizar& fake, std::string_view id) {
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        const jsonvalue::Object& b = block.AsObject();
        if (safetyStr(b.Get("type")) == "tool_result" && safetyStr(b.Get("tool_use_id")) == id) return b;
      }
    }
  }
  return {};
}

std::string safetyResultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return safetyStr(content);
  std::string text;
  if (!content.IsList()) return text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += safetyStr(part.AsObject().Get("text"));
  return text;
}

// The environment of a qrn child: the host's own without session or proxy
// settings, with a fresh home and temporary directory.
std::vector<std::string> safetyEnv(const FakeDiredizar& fake, const quarn::testing::TempDir& home,
                                   const quarn::testing::TempDir& tmp) {
  std::vector<std::string> env;
  for (const std::string& kv : platform::Environ()) {
    const std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("BASH_") || name == "HOME" ||
        name == "TMPDIR" || name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.str());
  env.push_back("TMPDIR=" + tmp.str());
  env.push_back("SHELL=/bin/bash");
  env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home.Join("managed.json").string());
  env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
  env.push_back("DIREDIZAR_API_KEY=test-key");
  // Auto memory would keep its store in the project.
  env.push_back("QUARN_DISABLE_AUTO_MEMORY=1");
  env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
  return env;
}

// Reads lines until the turn's "result"; the "can_use_tool" requests on the
// way are answered with a denial and returned.
std::vector<jsonvalue::Object> safetyTurnAsking(Child& child) {
  std::vector<jsonvalue::Object> asked;
  for (;;) {
    auto line = child.ReadLine(30s);
    if (!line) return asked;
    auto v = jsonvalue::DecodeFirst(*line);
    if (!v || !v->IsObject()) continue;
    const jsonvalue::Object& m = v->AsObject();
    const std::string type = safetyStr(m.Get("type"));
    if (type == "result") return asked;
    if (type == "control_request" && safetyStr(m.Get("request").AsObject().Get("subtype")) == "can_use_tool") {
      asked.push_back(m);
      child.WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                      safetyStr(m.Get("request_id")) + R"(","response":{"behavior":"deny","message":"host says no"}}})");
    }
  }
}

void safetyEnqueueBash(FakeDiredizar& fake, std::string_view id, std::string_view command) {
  SseTurn t;
  t.Start().ToolUse(std::string(id), "Bash", {R"({"command":)" + safetyQuoted(command) + "}"}).Stop("tool_use");
  fake.Enqueue(quarn::testing::StreamReply(t));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
}

TEST(QrnShellSafetyTest, RuleAllowedCommandsPassThePreflightFirst) {
  FakeDiredizar fake;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"toolu_brace", "echo {a,b}"},
      {"toolu_plain", "echo hi"},
      {"toolu_escape", "echo a\\ b"},
  };
  for (const auto& [id, command] : calls) {
    SseTurn t;
    t.Start().ToolUse(id, "Bash", {R"({"command":)" + safetyQuoted(command) + "}"}).Stop("tool_use");
    fake.Enqueue(quarn::testing::StreamReply(t));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  }
  quarn::testing::TempDir home("qrn-safety-e2e-home-"), tmp("qrn-safety-e2e-tmp-"), project("qrn-safety-e2e-cwd-");
  const auto env = safetyEnv(fake, home, tmp);
  Child child({QRN_BINARY, "--allowedTools", "Bash(echo:*)"}, ChildOptions{.env = env, .dir = project.str()});
  for (const auto& [id, command] : calls) {
    child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
    std::string type;
    while (type != "result") {
      auto line = child.ReadLine(30s);
      ASSERT_TRUE(line.has_value()) << "no result for " << command;
      auto v = jsonvalue::DecodeFirst(*line);
      type = v && v->IsObject() ? safetyStr(v->AsObject().Get("type")) : "";
    }
  }

  const auto brace = safetyToolResult(fake, "toolu_brace");
  EXPECT_EQ(safetyResultText(brace), "Command rejected by shell safety preflight: brace expansion");
  EXPECT_TRUE(brace.Get("is_error").AsBool());
  const auto plain = safetyToolResult(fake, "toolu_plain");
  EXPECT_EQ(safetyResultText(plain), "hi");
  const auto escape = safetyToolResult(fake, "toolu_escape");
  EXPECT_EQ(safetyResultText(escape), "Command rejected by shell safety preflight: backslash-escaped whitespace");
  EXPECT_TRUE(escape.Get("is_error").AsBool());

  child.CloseStdin();
  EXPECT_TRUE(child.Wait(20s).has_value());
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

TEST(QrnShellSafetyTest, DenyRulesSeeTheCommandsTheShellRuns) {
  FakeDiredizar fake;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"toolu_refused", "ls && rm -rf build $(true)"},
      {"toolu_quoted", "\"rm\" -rf build"},
      {"toolu_path", "/bin/rm -rf build"},
      {"toolu_ls", "ls"},
  };
  for (const auto& [id, command] : calls) safetyEnqueueBash(fake, id, command);
  quarn::testing::TempDir home("qrn-rules-e2e-home-"), tmp("qrn-rules-e2e-tmp-"), project("qrn-rules-e2e-cwd-");
  std::filesystem::create_directories(project.path() / "build");
  Child child({QRN_BINARY, "--dangerously-skip-permissions", "--disallowedTools", "Bash(rm:*)"},
              ChildOptions{.env = safetyEnv(fake, home, tmp), .dir = project.str()});
  for (size_t i = 0; i < calls.size(); ++i) {
    child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
    EXPECT_TRUE(safetyTurnAsking(child).empty());
  }
  for (const char* id : {"toolu_refused", "toolu_quoted", "toolu_path"}) {
    const auto block = safetyToolResult(fake, id);
    EXPECT_EQ(safetyResultText(block), "Permission denied by Bash rule: Bash(rm:*)") << id;
    EXPECT_TRUE(block.Get("is_error").AsBool()) << id;
  }
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_ls")), "build");
  EXPECT_TRUE(std::filesystem::is_directory(project.path() / "build"));
  child.CloseStdin();
  EXPECT_TRUE(child.Wait(20s).has_value());
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

TEST(QrnShellSafetyTest, PermissionRequestsCarryTheSuggestedRule) {
  FakeDiredizar fake;
  safetyEnqueueBash(fake, "toolu_rm", "rm -rf build");
  safetyEnqueueBash(fake, "toolu_outside", "cat /etc/hostname");
  quarn::testing::TempDir home("qrn-rules-e2e-home-"), tmp("qrn-rules-e2e-tmp-"), project("qrn-rules-e2e-cwd-");
  std::filesystem::create_directories(project.path() / "build");
  Child child({QRN_BINARY, "--permission-prompt-tool", "stdio", "--allowedTools", "Bash(cat:*)"},
              ChildOptions{.env = safetyEnv(fake, home, tmp), .dir = project.str()});
  // The permission handler is in place once initialize is answered.
  child.WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
  for (std::string type; type != "control_response";) {
    auto line = child.ReadLine(30s);
    ASSERT_TRUE(line.has_value());
    auto v = jsonvalue::DecodeFirst(*line);
    type = v && v->IsObject() ? safetyStr(v->AsObject().Get("type")) : "";
  }
  child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
  auto asked = safetyTurnAsking(child);
  ASSERT_EQ(asked.size(), 1u);
  const jsonvalue::Object& request = asked[0].Get("request").AsObject();
  EXPECT_EQ(safetyStr(request.Get("tool_name")), "Bash");
  EXPECT_EQ(jsonvalue::Stringify(request.Get("permission_suggestions")),
            safetyCanonical(
                R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"rm -rf build"}],"behavior":"allow","destination":"localSettings"}])"));
  // The host's request has its eleven keys; the note stays with the executor's request.
  EXPECT_FALSE(request.Has("destructive_warning"));
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_rm")), "host says no");
  EXPECT_TRUE(std::filesystem::is_directory(project.path() / "build"));

  // An allow rule covers the command, but it reads outside the working
  // directory: the host is asked with the path check's reason.
  child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
  asked = safetyTurnAsking(child);
  ASSERT_EQ(asked.size(), 1u) << safetyResultText(safetyToolResult(fake, "toolu_outside"));
  EXPECT_EQ(jsonvalue::Stringify(asked[0].Get("request").AsObject().Get("permission_suggestions")),
            safetyCanonical(
                R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"cat /etc/hostname"}],"behavior":"allow","destination":"localSettings"}])"));
  child.CloseStdin();
  EXPECT_TRUE(child.Wait(20s).has_value());
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

TEST(QrnShellSafetyTest, LaunchersNeedExactRulesAndTheWorkingDirectoryIsNoRemovalTarget) {
  FakeDiredizar fake;
  quarn::testing::TempDir home("qrn-rules-e2e-home-"), tmp("qrn-rules-e2e-tmp-"), outer("qrn-rules-e2e-cwd-");
  // The working directory lies one below a directory of the test's own, so
  // its parent is a removal target that a mistake could not harm.
  const std::filesystem::path project = outer.path() / "repo";
  std::filesystem::create_directories(project / "build");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"toolu_xargs", "find . -name build | xargs rm -rf"},
      {"toolu_exec", "find . -name build -exec rm -rf {} +"},
      {"toolu_cwd", "rm -rf " + project.string()},
      {"toolu_parent", "rm -rf " + outer.str()},
      {"toolu_edit", "touch made.txt"},
  };
  for (const auto& [id, command] : calls) safetyEnqueueBash(fake, id, command);
  Child child({QRN_BINARY, "--permission-mode", "acceptEdits", "--allowedTools", "Bash(find:*),Bash(xargs:*)"},
              ChildOptions{.env = safetyEnv(fake, home, tmp), .dir = project.string()});
  for (size_t i = 0; i < calls.size(); ++i) {
    child.WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
    EXPECT_TRUE(safetyTurnAsking(child).empty());
  }
  const std::string noHandler =
      "Permission denied because no permission handler is configured for this interactive permission request.";
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_xargs")), noHandler);
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_exec")), noHandler);
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_cwd")),
            "Dangerous rm operation detected: '" + project.string() + "'");
  EXPECT_EQ(safetyResultText(safetyToolResult(fake, "toolu_parent")),
            "Dangerous rm operation detected: '" + outer.str() + "'");
  EXPECT_TRUE(std::filesystem::is_directory(project / "build"));
  EXPECT_TRUE(std::filesystem::exists(project / "made.txt"));
  child.CloseStdin();
  EXPECT_TRUE(child.Wait(20s).has_value());
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child.pid(), 5s));
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
