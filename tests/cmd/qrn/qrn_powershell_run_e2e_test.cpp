// PowerShell runs through the qrn binary, with a fake `pwsh` first on PATH:
// the model's calls start it with the wrapper and its status file, results
// carry exit codes and time limits, slow commands report progress, and
// background starts and hand-offs become tasks whose output files fill.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/regex/regex.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/fake_pwsh.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using e2e::HostOptions;
using e2e::OfType;
using e2e::QrnHost;
using e2e::Str;
using e2e::ToolResultText;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;


void enqueuePowerShell(FakeDiredizar& fake, const std::string& id, const std::string& inputJSON) {
  SseTurn t;
  t.Start().ToolUse(id, "PowerShell", {inputJSON}).Stop("tool_use");
  fake.Enqueue(quarn::testing::StreamReply(t));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> logLines(const std::filesystem::path& log, std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

bool offersPowerShell(const FakeDiredizar& fake) {
  const auto requests = fake.Requests();
  if (requests.empty()) return false;
  for (const jsonvalue::Value& t : requests.front().body.AsObject().Get("tools").AsList().Items()) {
    if (Str(t.AsObject().Get("name")) == "PowerShell") return true;
  }
  return false;
}

// A fake pwsh in a bin directory of its own, its log and TMPDIR beside it.
struct FakePwshDir {
  TempDir bin{"qrn-ps-run-bin-"};
  TempDir tmp{"qrn-ps-run-tmp-"};
  FakePwshDir() { quarn::testing::WriteFakePwsh(bin.str()); }
  std::filesystem::path log() const { return tmp.Join("fake.log"); }

  HostOptions options(bool withPwsh = true) const {
    HostOptions o;
    o.args = {"--allowed-tools", "PowerShell"};
    const std::string path = platform::Getenv("PATH").value_or("/usr/bin:/bin");
    o.env = {"PATH=" + (withPwsh ? bin.str() + ":" : std::string()) + path, "TMPDIR=" + tmp.str(),
             "FAKE_PWSH_LOG=" + log().string(), "QUARN_USE_POWERSHELL_TOOL=1"};
    return o;
  }

  size_t statusFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      n += e.path().filename().string().starts_with("quarn-powershell-status-") ? 1 : 0;
    }
    return n;
  }
};

TEST(QrnPowerShellRunTest, CommandsRunThroughTheWrapperWithTheirExitCodes) {
  FakeDiredizar fake;
  enqueuePowerShell(fake, "toolu_out", R"({"command":"Write-Output x"})");
  enqueuePowerShell(fake, "toolu_status", R"({"command":"status 3"})");
  enqueuePowerShell(fake, "toolu_exit", R"({"command":"exit 7"})");
  enqueuePowerShell(fake, "toolu_quiet", R"({"command":"status 0"})");
  enqueuePowerShell(fake, "toolu_slow", R"({"command":"Start-Sleep 30","timeout":1000})");
  FakePwshDir dir;
  QrnHost host(fake, dir.options());
  for (std::string_view prompt : {"out", "status", "exit", "quiet", "slow"}) {
    host.child().WriteLine(e2e::UserLine(prompt));
    EXPECT_EQ(Str(host.NextResult().Get("subtype")), "success") << prompt;
  }
  EXPECT_TRUE(offersPowerShell(fake));
  EXPECT_EQ(ToolResultText(fake, "toolu_out"), "x");
  EXPECT_EQ(ToolResultText(fake, "toolu_status"), "Command completed with no output\nExit code: 3");
  EXPECT_EQ(ToolResultText(fake, "toolu_exit"), "Command completed with no output\nExit code: 7");
  EXPECT_EQ(ToolResultText(fake, "toolu_quiet"), "Command completed with no output");
  EXPECT_EQ(ToolResultText(fake, "toolu_slow"),
            "Command completed with no output\nCommand timed out after 1s\nExit code: -1");

  const auto argv = logLines(dir.log(), "argv: ");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_TRUE(argv[0].starts_with("-NoProfile|-NonInteractive|-Command|")) << argv[0];
  EXPECT_NE(argv[0].find("\\nWrite-Output x\\n$__quarn_succeeded = $?"), std::string::npos) << argv[0];
  EXPECT_EQ(logLines(dir.log(), "status-before: "), std::vector<std::string>(5, "empty"));
  EXPECT_EQ(dir.statusFiles(), 0u);
  const auto pids = logLines(dir.log(), "pid: ");
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(std::stoi(pids[4]), 5s));
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

TEST(QrnPowerShellRunTest, WithoutPwshTheToolIsNotOffered) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"hello"})));
  FakePwshDir dir;
  QrnHost host(fake, dir.options(false));
  host.child().WriteLine(e2e::UserLine("hi"));
  EXPECT_EQ(Str(host.NextResult().Get("subtype")), "success");
  ASSERT_FALSE(fake.Requests().empty());
  EXPECT_FALSE(offersPowerShell(fake));
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

TEST(QrnPowerShellRunTest, ProgressBackgroundAndHandOff) {
  FakeDiredizar fake;
  enqueuePowerShell(fake, "toolu_ticks", R"({"command":"ticks 9 400"})");
  enqueuePowerShell(fake, "toolu_bg", R"({"command":"Write-Output from the background","run_in_background":true})");
  enqueuePowerShell(fake, "toolu_long",
                    R"({"command":"Write-Output begun; Start-Sleep 2; Write-Output finished","timeout":1000})");
  FakePwshDir dir;
  QrnHost host(fake, dir.options());

  std::vector<jsonvalue::Object> lines;
  host.child().WriteLine(e2e::UserLine("ticks"));
  EXPECT_EQ(Str(host.NextResult(&lines).Get("subtype")), "success");
  EXPECT_TRUE(ToolResultText(fake, "toolu_ticks").ends_with("tick 7\ntick 8")) << ToolResultText(fake, "toolu_ticks");
  std::vector<std::string> ids;
  for (const auto& m : OfType(lines, "tool_progress")) {
    if (Str(m.Get("parent_tool_use_id")) != "toolu_ticks") continue;
    EXPECT_EQ(Str(m.Get("tool_name")), "PowerShell");
    EXPECT_GE(jsonvalue::FloatValue(m.Get("elapsed_time_seconds")), 2.0);
    ids.push_back(Str(m.Get("tool_use_id")));
  }
  ASSERT_FALSE(ids.empty()) << "no progress for a slow command";
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "ps-progress-" + std::to_string(i));

  auto outputPathOf = [](const std::string& text) {
    auto m = platform::Regex::MustCompile(R"(Output is being written to: (\S+?)\.?$)").FindStringSubmatch(text);
    return m.size() == 2 ? m[1] : std::string();
  };
  auto waitForFile = [](const std::string& path, std::string_view want) {
    for (int i = 0; i < 200; ++i) {
      if (readAll(path).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  host.child().WriteLine(e2e::UserLine("background"));
  EXPECT_EQ(Str(host.NextResult().Get("subtype")), "success");
  const std::string started = ToolResultText(fake, "toolu_bg");
  EXPECT_TRUE(started.starts_with("Command running in background with ID: ")) << started;
  const std::string bgOutput = outputPathOf(started);
  ASSERT_FALSE(bgOutput.empty()) << started;
  EXPECT_TRUE(waitForFile(bgOutput, "from the background")) << readAll(bgOutput);

  host.child().WriteLine(e2e::UserLine("long"));
  EXPECT_EQ(Str(host.NextResult().Get("subtype")), "success");
  const std::string moved = ToolResultText(fake, "toolu_long");
  EXPECT_TRUE(moved.starts_with("Command exceeded the timeout (1s) and was moved to the background with ID: "))
      << moved;
  const std::string handedOutput = outputPathOf(moved);
  ASSERT_FALSE(handedOutput.empty()) << moved;
  // Still running after the call returned, then finished in its task.
  EXPECT_TRUE(waitForFile(handedOutput, "finished")) << readAll(handedOutput);
  EXPECT_EQ(logLines(dir.log(), "argv: ").size(), 3u);
  for (int i = 0; i < 100 && dir.statusFiles() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dir.statusFiles(), 0u);
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
