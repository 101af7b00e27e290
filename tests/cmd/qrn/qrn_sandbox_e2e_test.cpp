// The shell sandbox through the qrn binary: a project that enables it with
// failIfUnavailable, file tools editing inside the project, a write outside
// denied by the host, and a Bash command that runs under the real bwrap,
// fails to write outside and to reach a host, and has both refusals logged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qrn_e2e_env.h"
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
using quarn::testing::TempDir;

constexpr const char* kSandboxSettings =
    R"({"sandbox":{"enabled":true,"failIfUnavailable":true,"network":{"allowedDomains":["127.0.0.1"]}}})";

std::string text(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

jsonvalue::Object parsed(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

testing::HttpResponse callTool(std::string id, std::string name, std::string inputJSON) {
  return testing::StreamReply(
      SseTurn().Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

// The tool_result of |id| in the last request the fake received.
std::string sandboxToolResult(const FakeDiredizar& fake, std::string_view id) {
  const auto requests = fake.Requests();
  if (requests.empty()) return {};
  for (const auto& message : requests.back().body.Get("messages").AsList()) {
    for (const auto& block : message.Get("content").AsList()) {
      if (text(block.Get("type")) != "tool_result" || text(block.Get("tool_use_id")) != id) continue;
      const jsonvalue::Value& content = block.Get("content");
      if (content.IsString()) return std::string(content.AsString());
      std::string out;
      for (const auto& part : content.AsList()) out += text(part.Get("text"));
      return out;
    }
  }
  return "<no tool_result " + std::string(id) + ">";
}

mode_t permissionBits(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whether a live process has |needle| inside its command line.
bool processMentions(std::string_view needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::stringstream ss;
    ss << cmdline.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// qrn in acceptEdits mode with the sandbox settings in its project, a home
// and a temporary directory of its own; the host denies each can_use_tool
// for |deniedTool| and allows the others.
class SandboxedQrn {
 public:
  SandboxedQrn(const FakeDiredizar& fake, std::vector<std::string> extraEnv = {}) {
    project_.WriteFile(".quarn/settings.json", kSandboxSettings);
    project_.WriteFile("src/app.txt", "hello world\n");
    std::filesystem::permissions(project_.Join("src/app.txt"), std::filesystem::perms(0640));
    std::vector<std::string> env = QrnE2EEnvironment(home_, fake.url());
    std::erase_if(env, [](const std::string& kv) { return kv.starts_with("TMPDIR=") || kv.starts_with("SHELL="); });
    env.push_back("TMPDIR=" + tmp_.str());
    env.push_back("SHELL=/bin/bash");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    child_.emplace(std::vector<std::string>{QRN_BINARY, "--permission-mode", "acceptEdits", "--permission-prompt-tool",
                                            "stdio"},
                   ChildOptions{.env = env, .dir = project_.str()});
    child_->WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
    while (auto line = child_->ReadLine(30s)) {
      if (text(parsed(line).Get("type")) == "control_response") break;
    }
  }

  jsonvalue::Object turn(std::string_view prompt, std::string_view deniedTool, std::vector<std::string>* asked) {
    child_->WriteLine(R"({"type":"user","message":{"role":"user","content":")" + std::string(prompt) + R"("}})");
    for (;;) {
      auto line = child_->ReadLine(60s);
      if (!line) return {};
      jsonvalue::Object m = parsed(line);
      const std::string type = text(m.Get("type"));
      if (type == "result") return m;
      const jsonvalue::Object request = m.Get("request").AsObject();
      if (type != "control_request" || text(request.Get("subtype")) != "can_use_tool") continue;
      const std::string tool = text(request.Get("tool_name"));
      asked->push_back(tool);
      const std::string id = text(m.Get("request_id"));
      const std::string answer =
          tool == deniedTool
              ? R"({"behavior":"deny","message":"not outside the project"})"
              : R"({"behavior":"allow","updatedInput":)" + jsonvalue::Stringify(request.Get("input")) + "}";
      child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                        R"(","response":)" + answer + "}}");
    }
  }

  int finish() {
    child_->CloseStdin();
    auto code = child_->Wait(30s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

  const TempDir& home() const { return home_; }
  const TempDir& project() const { return project_; }
  const TempDir& tmp() const { return tmp_; }
  std::string stderrText() { return child_->StderrSoFar(); }

 private:
  TempDir home_{"qrn-sandbox-e2e-home-"};
  TempDir tmp_{"qrn-sandbox-e2e-tmp-"};
  TempDir project_{"qrn-sandbox-e2e-cwd-"};
  std::optional<Child> child_;
};

bool bwrapWorksHere(std::string* why) {
  Child probe({"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "true"});
  probe.CloseStdin();
  const int code = probe.Wait(20s).value_or(-1);
  *why = probe.ReadAllStderr(5s);
  return code == 0;
}

TEST(QrnSandboxTest, FileToolsAndAConfinedBashCommand) {
  std::string why;
  if (!bwrapWorksHere(&why)) GTEST_SKIP() << "bwrap cannot create namespaces here: " << why;
  TempDir elsewhere("qrn-sandbox-e2e-elsewhere-");
  FakeDiredizar fake;
  fake.Enqueue(callTool("t_read", "Read", R"({"file_path":"src/app.txt"})"));
  fake.Enqueue(callTool("t_edit", "Edit", R"({"file_path":"src/app.txt","old_string":"hello","new_string":"goodbye"})"));
  fake.Enqueue(callTool("t_grep", "Grep", R"({"pattern":"goodbye","path":".","output_mode":"content"})"));
  fake.Enqueue(callTool("t_write", "Write",
                        R"({"file_path":")" + elsewhere.Join("x.txt").string() + R"(","content":"no\n"})"));
  fake.Enqueue(callTool("t_bash", "Bash",
                        R"({"command":"echo x > \"$HOME/outside.txt\"; curl -fsS --noproxy '' http://blocked.invalid/"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));

  SandboxedQrn qrn(fake);
  std::vector<std::string> asked;
  auto result = qrn.turn("work", "Write", &asked);
  EXPECT_EQ(text(result.Get("type")), "result") << qrn.stderrText();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Write"), asked.end());

  EXPECT_EQ(qrn.project().ReadFile("src/app.txt").value_or(""), "goodbye world\n");
  EXPECT_EQ(permissionBits(qrn.project().Join("src/app.txt")), 0640u);
  EXPECT_NE(sandboxToolResult(fake, "t_grep").find("src/app.txt:1:goodbye world"), std::string::npos)
      << sandboxToolResult(fake, "t_grep");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Join("x.txt")));
  EXPECT_FALSE(std::filesystem::exists(qrn.home().Join("outside.txt")));

  const std::string bash = sandboxToolResult(fake, "t_bash");
  EXPECT_NE(bash.find("<sandbox_violations>"), std::string::npos) << bash;
  EXPECT_NE(bash.find("<sandbox-failure>"), std::string::npos) << bash;
  EXPECT_NE(bash.find("Read-only file system"), std::string::npos) << bash;

  const auto log = qrn.project().Join(".quarn/sandbox-violations.jsonl");
  EXPECT_EQ(permissionBits(log), 0600u);
  std::vector<jsonvalue::Object> lines;
  std::istringstream in(qrn.project().ReadFile(".quarn/sandbox-violations.jsonl").value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(parsed(line));
  bool filesystem = false, network = false;
  for (const auto& l : lines) {
    const std::string subject = text(l.Get("subject"));
    if (text(l.Get("category")) == "filesystem" && subject == qrn.home().Join("outside.txt").string()) {
      filesystem = true;
    }
    if (text(l.Get("category")) == "network" && subject == "blocked.invalid") network = true;
    EXPECT_EQ(text(l.Get("tool_use_id")), "t_bash");
  }
  EXPECT_TRUE(filesystem && network) << qrn.project().ReadFile(".quarn/sandbox-violations.jsonl").value_or("");

  EXPECT_EQ(qrn.finish(), 0);
  EXPECT_FALSE(processMentions(qrn.project().str())) << "a sandboxed process outlived qrn";
  for (const auto& e : std::filesystem::directory_iterator(qrn.tmp().path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quarn-sandbox-")) << e.path();
  }
  for (std::string name : {"HEAD", "objects", "refs", "hooks", "config"}) {
    EXPECT_FALSE(qrn.project().Exists(name)) << name;
  }
}

TEST(QrnSandboxTest, ARequiredSandboxWithoutBwrapRefusesTheCommand) {
  FakeDiredizar fake;
  fake.Enqueue(callTool("t_bash", "Bash", R"({"command":"touch marker"})"));
  fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
  TempDir bin("qrn-sandbox-e2e-bin-");
  for (std::string tool : {"bash", "sh", "rg", "socat", "touch"}) {
    std::filesystem::create_symlink("/usr/bin/" + tool, bin.Join(tool));
  }
  SandboxedQrn qrn(fake, {"PATH=" + bin.str()});
  std::vector<std::string> asked;
  auto result = qrn.turn("touch", "", &asked);
  EXPECT_EQ(text(result.Get("type")), "result") << qrn.stderrText();
  EXPECT_NE(sandboxToolResult(fake, "t_bash").find("Bash sandbox requested but bubblewrap (bwrap) is not available"),
            std::string::npos)
      << sandboxToolResult(fake, "t_bash");
  EXPECT_FALSE(qrn.project().Exists("marker"));
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
