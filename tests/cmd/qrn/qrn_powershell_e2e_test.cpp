// PowerShell permission decisions through the qrn binary. A fake `pwsh`
// first on PATH makes the tool available and notes in a marker file that it
// was started; each command is judged before anything runs: deny rules,
// allow rules and mode "acceptEdits", then the preflight and the workspace
// path checks before an automatic allowance, else the host is asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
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

constexpr std::string_view kFakePwshOutput = "fake pwsh ran";

std::string psStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

std::string psQuoted(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }

// One PowerShell call per scripted turn, in order.
struct PsCall {
  std::string id;
  std::string command;
};

// qrn with the fake pwsh first on PATH, the PowerShell tool switched on and
// a home of its own; |args| after the program name.
class PsQrn {
 public:
  PsQrn(FakeDiredizar& fake, const std::vector<PsCall>& calls, std::vector<std::string> args)
      : home_("qrn-ps-e2e-home-"), project_("qrn-ps-e2e-cwd-"), bin_("qrn-ps-e2e-bin-") {
    marker_ = bin_.Join("started").string();
    quarn::testing::WriteScript(bin_, "pwsh",
                                "echo \"$@\" >> '" + marker_ + "'\necho '" + std::string(kFakePwshOutput) + "'");
    for (const PsCall& c : calls) {
      SseTurn t;
      t.Start().ToolUse(c.id, "PowerShell", {R"({"command":)" + psQuoted(c.command) + "}"}).Stop("tool_use");
      fake.Enqueue(quarn::testing::StreamReply(t));
      fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
    }
    std::filesystem::create_directories(home_.Join("tmp"));
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      const std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("BASH_") || name == "HOME" ||
          name == "TMPDIR" || name == "PATH" || name.find("PROXY") != std::string::npos ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("PATH=" + bin_.str() + ":" + platform::Getenv("PATH").value_or("/usr/bin:/bin"));
    env.push_back("HOME=" + home_.str());
    env.push_back("TMPDIR=" + home_.Join("tmp").string());
    env.push_back("QUARN_USE_POWERSHELL_TOOL=1");
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    env.push_back("DIREDIZAR_MODEL=zadivo-mezzo-4-6");
    std::vector<std::string> argv{QRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(std::move(argv), ChildOptions{.env = std::move(env), .dir = project_.str()});
  }

  ~PsQrn() {
    if (!child_) return;
    child_->CloseStdin();
    EXPECT_TRUE(child_->Wait(20s).has_value());
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
  }

  // The host's permission handler is in place once initialize is answered.
  void initialize() {
    child_->WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
    for (std::string type; type != "control_response";) {
      auto line = child_->ReadLine(30s);
      ASSERT_TRUE(line.has_value());
      auto v = jsonvalue::DecodeFirst(*line);
      type = v && v->IsObject() ? psStr(v->AsObject().Get("type")) : "";
    }
  }

  // Runs one turn; the commands of the "can_use_tool" requests on the way,
  // each answered with a denial.
  std::vector<std::string> turn() {
    child_->WriteLine(R"({"type":"user","message":{"role":"user","content":"run it"}})");
    std::vector<std::string> asked;
    for (;;) {
      auto line = child_->ReadLine(30s);
      if (!line) {
        ADD_FAILURE() << "no result";
        return asked;
      }
      auto v = jsonvalue::DecodeFirst(*line);
      if (!v || !v->IsObject()) continue;
      const jsonvalue::Object& m = v->AsObject();
      const std::string type = psStr(m.Get("type"));
      if (type == "result") return asked;
      if (type != "control_request") continue;
      const jsonvalue::Object& request = m.Get("request").AsObject();
      if (psStr(request.Get("subtype")) != "can_use_tool") continue;
      asked.push_back(psStr(request.Get("input").AsObject().Get("command")));
      child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                        psStr(m.Get("request_id")) +
                        R"(","response":{"behavior":"deny","message":"host says no"}}})");
    }
  }

  bool pwshStarted() const { return std::filesystem::exists(marker_); }
  const TempDir& home() const { return home_; }
  const TempDir& project() const { return project_; }

 private:
  TempDir home_, project_, bin_;
  std::string marker_;
  std::optional<Child> child_;
};

// What the tool answers once a call is allowed: the fake's output.
bool reachedTheTool(std::string_view result) { return result.find(kFakePwshOutput) != std::string_view::npos; }

constexpr std::string_view kDeniedByRule = "Permission denied by PowerShell rule: PowerShell(Remove-Item:*)";

TEST(QrnPowerShellTest, RulesDecideBeforeAnythingRuns) {
  FakeDiredizar fake;
  const std::vector<PsCall> calls = {
      {"toolu_chained", "git status && Remove-Item -Recurse -Force ~"},
      {"toolu_background", "git status & rm -r -fo ~"},
      {"toolu_glued", "git log >>~/.bashrc"},
      {"toolu_quote", "git log 'a`' ; Remove-Item -Recurse / ; # '"},
      {"toolu_comment", "git status # it's\nStop-Process -Name sshd # '"},
      {"toolu_outside", "Get-Content /etc/hostname"},
      {"toolu_allowed", "git status"},
  };
  PsQrn qrn(fake, calls,
            {"--permission-prompt-tool", "stdio", "--allowed-tools", "PowerShell(git:*),PowerShell(Get-Content:*)",
             "--disallowed-tools", "PowerShell(Remove-Item:*)"});
  qrn.initialize();
  std::vector<std::vector<std::string>> asked;
  for (const PsCall& c : calls) {
    asked.push_back(qrn.turn());
    // Nothing before the allowed call started PowerShell.
    if (c.id != "toolu_allowed") {
      EXPECT_FALSE(qrn.pwshStarted()) << c.command;
    }
  }

  // Chained with "&&" or "&", the removal is a command of its own: the deny
  // rule answers before anything runs.
  for (size_t i : {0u, 1u}) {
    EXPECT_TRUE(asked[i].empty()) << calls[i].command;
    EXPECT_EQ(e2e::ToolResultText(fake, calls[i].id), kDeniedByRule) << calls[i].command;
  }
  // A redirection glued to its target is checked as one: outside the
  // working directory, so the host is asked.
  EXPECT_EQ(asked[2], std::vector<std::string>{calls[2].command});
  EXPECT_EQ(e2e::ToolResultText(fake, "toolu_glued"), "host says no");
  // What the lexer cannot read (a backtick that escapes nothing inside
  // single quotes, a comment) is matched by every deny rule.
  for (size_t i : {3u, 4u}) {
    EXPECT_TRUE(asked[i].empty()) << calls[i].command;
    EXPECT_EQ(e2e::ToolResultText(fake, calls[i].id), kDeniedByRule) << calls[i].command;
  }
  // Allowed by its rule, but it reads outside the working directory.
  EXPECT_EQ(asked[5], std::vector<std::string>{calls[5].command});
  // Covered by a prefix allow rule: no question, straight to the tool.
  EXPECT_TRUE(asked[6].empty());
  const std::string answer = e2e::ToolResultText(fake, "toolu_allowed");
  EXPECT_TRUE(reachedTheTool(answer)) << answer;
  EXPECT_FALSE(std::filesystem::exists(qrn.home().Join(".bashrc")));
}

TEST(QrnPowerShellTest, OnlyProvableCommandsAreAllowedWithoutAQuestion) {
  FakeDiredizar fake;
  const std::vector<PsCall> calls = {
      {"toolu_rc", "Add-Content a 'x' >>~/.bashrc"},
      {"toolu_chain", "Set-Content a x && bash evil.sh"},
      {"toolu_quote", "git log 'a`' ; Remove-Item -Recurse / ; # '"},
      {"toolu_comment", "git status # it's\nRemove-Item -Recurse ~ # '"},
      {"toolu_edit", "Set-Content a.txt x"},
  };
  PsQrn qrn(fake, calls,
            {"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio", "--allowed-tools",
             "PowerShell(git:*)"});
  qrn.initialize();
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(qrn.turn(), std::vector<std::string>{calls[i].command}) << calls[i].command;
    EXPECT_EQ(e2e::ToolResultText(fake, calls[i].id), "host says no") << calls[i].command;
    EXPECT_FALSE(qrn.pwshStarted()) << calls[i].command;
  }
  // Mode "acceptEdits" allows an edit inside the working directory.
  EXPECT_TRUE(qrn.turn().empty());
  const std::string answer = e2e::ToolResultText(fake, "toolu_edit");
  EXPECT_TRUE(reachedTheTool(answer)) << answer;
  EXPECT_FALSE(std::filesystem::exists(qrn.home().Join(".bashrc")));
}

TEST(QrnPowerShellTest, WithoutAHostTheCheckThatFailedIsTheAnswer) {
  FakeDiredizar fake;
  const std::vector<PsCall> calls = {
      {"toolu_sub", "Get-Content \"$(whoami)\""},
      {"toolu_enc", "powershell -enc ZQBjAGgAbwA="},
      {"toolu_outside", "Get-Content ../x"},
      {"toolu_unc", "Get-Content \\\\srv\\share\\f"},
      {"toolu_inside", "Get-Content ./notes.txt"},
  };
  PsQrn qrn(fake, calls, {"--allowed-tools", "PowerShell(Get-Content:*),PowerShell(powershell:*)"});
  for (const PsCall& c : calls) {
    EXPECT_TRUE(qrn.turn().empty());
    if (c.id != "toolu_inside") {
      EXPECT_FALSE(qrn.pwshStarted()) << c.command;
    }
  }

  const std::string cwd = std::filesystem::canonical(qrn.project().path()).string();
  // A subexpression and a nested PowerShell run what no rule can read: no
  // allow rule covers them, so without a host nothing allows them.
  for (const char* id : {"toolu_sub", "toolu_enc"}) {
    EXPECT_EQ(e2e::ToolResultText(fake, id),
              "Permission denied because no permission handler is configured for this interactive permission "
              "request.")
        << id;
  }
  EXPECT_EQ(e2e::ToolResultText(fake, "toolu_outside"),
            "get-content in \"" + std::filesystem::path(cwd).parent_path().string() +
                "/x\" was blocked. For security, PowerShell local auto-allow may only access paths inside the "
                "working directory: " + cwd);
  EXPECT_EQ(e2e::ToolResultText(fake, "toolu_unc"),
            "get-content path \"\\\\\\\\srv\\\\share\\\\f\" was blocked because UNC paths can trigger network "
            "authentication");
  const std::string answer = e2e::ToolResultText(fake, "toolu_inside");
  EXPECT_TRUE(reachedTheTool(answer)) << answer;
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
