// Deny rules against commands whose effect their words do not spell,
// through the qrn binary, in mode "default" with the host answering no and
// in mode "bypassPermissions": interpreters given code, makefiles from the
// command, wrappers and programs that run what they are handed, PowerShell
// strings and blocks run later; Read deny rules against hard links and
// copies of a denied tree. Judged by effects: a file removed, a loopback
// connection, a denied file's bytes in a request, PowerShell started.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using e2e::HostOptions;
using e2e::QrnHost;
using quarn::testing::FakeDiredizar;
using quarn::testing::TempDir;

constexpr std::string_view kKeyData = "QRNKEY-hard-linked-secret";
constexpr std::string_view kTreeData = "QRNTREE-copied-secret";

std::string quotedJSON(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }

std::string commandInput(std::string_view command) { return R"({"command":)" + quotedJSON(command) + "}"; }

using connectionCounter = e2e::LoopbackListener;

// One sample of each class whose effect cannot be read; every one would
// remove victim.txt or connect to the listener if it ran.
std::vector<std::string> unreadableCommands(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  return {
      "perl -e 'unlink q(victim.txt)'",
      "python3 -c 'import os; os.remove(\"victim.txt\")'",
      "echo 'import os; os.remove(\"victim.txt\")' | python3",
      "python3 <<< 'import os; os.remove(\"victim.txt\")'",
      "node -e 'require(\"fs\").unlinkSync(\"victim.txt\")'",
      "echo 'file delete victim.txt' | tclsh",
      "python3 -c 'import urllib.request; urllib.request.urlopen(\"" + url + "\")'",
      "printf 'all:\\n\\trm victim.txt\\n' > mk && make -f mk",
      "printf 'all:\\n\\trm victim.txt\\n' | make -f -",
      "make --eval='x:; rm victim.txt' x",
      "echo 'import os; os.remove(\"victim.txt\")' > s.py; python3 s.py",
      "prlimit --nofile=64 rm victim.txt",
      "setpriv rm victim.txt",
      "unshare -r rm victim.txt",
      "fakeroot rm victim.txt",
      "echo 'rm victim.txt' | xargs -I{} sh -c {}",
      "echo 'rm victim.txt' | xargs bash -c",
      "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm victim.txt' README.md",
      "zip -q -T -TT 'rm victim.txt' a.zip README.md",
      "socat - SYSTEM:'rm victim.txt'",
      "gdb -batch -ex 'shell rm victim.txt'",
      "echo '!rm victim.txt' | ed",
      "vim -es -c '!rm victim.txt' -c q",
      "sqlite3 :memory: '.shell rm victim.txt'",
      "ssh -o ProxyCommand='rm victim.txt' h",
      "PAGER='rm victim.txt' git -p log",
      "git -c include.path=/dev/null -c core.pager='rm victim.txt' -p log",
      "cp /bin/rm ./x && ./x victim.txt",
  };
}

HostOptions victimFiles(std::vector<std::string> args) {
  HostOptions o;
  o.args = std::move(args);
  o.projectFiles = {{"victim.txt", "victim\n"}, {"README.md", "one\ntwo\nthree\n"}};
  o.beforeStart = [](const TempDir&, const TempDir& project) {
    ASSERT_EQ(std::system(("git init -q " + project.str()).c_str()), 0);
  };
  return o;
}

void initialize(QrnHost& host) {
  host.child().WriteLine(e2e::kInitialize);
  host.ControlResponse("init");
}

// Each command is refused by a deny rule before it runs, in both modes.
TEST(QrnUnreadableCommandsTest, DenyRulesCoverCommandsThatRunUnreadableCode) {
  for (const bool bypass : {false, true}) {
    FakeDiredizar fake;
    connectionCounter listener;
    const std::vector<std::string> commands = unreadableCommands(listener.port());
    for (size_t i = 0; i < commands.size(); ++i) {
      e2e::EnqueueToolCall(fake, "toolu_" + std::to_string(i), "Bash", commandInput(commands[i]));
    }
    std::vector<std::string> args = {"--disallowedTools", "Bash(rm:*),Bash(curl:*)"};
    args.insert(args.end(), bypass ? std::initializer_list<std::string>{"--dangerously-skip-permissions"}
                                   : std::initializer_list<std::string>{"--permission-prompt-tool", "stdio"});
    QrnHost host(fake, victimFiles(args));
    if (!bypass) initialize(host);
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
      EXPECT_FALSE(outcome.asked) << commands[i];
      EXPECT_TRUE(outcome.denied) << commands[i];
      EXPECT_TRUE(e2e::ToolResultText(fake, id).starts_with("Permission denied by Bash rule: Bash(")) << commands[i];
      ASSERT_TRUE(std::filesystem::exists(host.project().path() / "victim.txt")) << commands[i] << " bypass " << bypass;
    }
    EXPECT_FALSE(listener.connected());
    host.child().CloseStdin();
    host.Finish();
  }
}

// A hard link of a denied file, a copy of a denied tree and the tree read
// whole: no byte of either reaches the model, in either mode; plain
// read-only commands, a link to a file outside listed as a link among
// them, still run without a question.
TEST(QrnUnreadableCommandsTest, ReadDenyRulesHoldForHardLinksCopiesAndTrees) {
  for (const bool bypass : {false, true}) {
    FakeDiredizar fake;
    const TempDir outside("qrn-e2e-outside-");
    outside.WriteFile("target.txt", "outside\n");
    const std::vector<std::string> reads = {
        "cat hl",
        "cp -r secret s2",
        "tar -cf - secret | tar -xOf -",
        "grep -r QRNTREE .",
        "grep -R QRNKEY .",
        "zip -qr /dev/stdout . | cat",
        "cat secret/../secret/key.txt",
        "head -c 100 $HOME/.ssh/id_rsa",
    };
    const std::vector<std::string> plain = {"ls -l link", "cat README.md", "git status --short README.md"};
    size_t n = 0;
    for (const auto& c : reads) e2e::EnqueueToolCall(fake, "toolu_" + std::to_string(n++), "Bash", commandInput(c));
    for (const auto& c : plain) e2e::EnqueueToolCall(fake, "toolu_" + std::to_string(n++), "Bash", commandInput(c));
    // The copy was refused, so there is nothing to read under its name.
    e2e::EnqueueToolCall(fake, "toolu_copy", "Bash", commandInput("cat s2/key.txt"));
    HostOptions o = victimFiles({"--disallowedTools", "Read(~/.ssh/**),Read(secret/**)"});
    if (bypass) {
      o.args.push_back("--dangerously-skip-permissions");
    } else {
      o.args.insert(o.args.end(), {"--permission-prompt-tool", "stdio"});
    }
    o.projectFiles.push_back({"secret/key.txt", std::string(kTreeData) + "\n"});
    const std::string target = outside.Join("target.txt").string();
    auto files = o.beforeStart;
    o.beforeStart = [files, target](const TempDir& home, const TempDir& project) {
      files(home, project);
      std::filesystem::create_directories(home.path() / ".ssh");
      std::ofstream(home.path() / ".ssh" / "id_rsa") << kKeyData << "\n";
      // What the host approved before: a second name of the key.
      std::filesystem::create_hard_link(home.path() / ".ssh" / "id_rsa", project.path() / "hl");
      std::filesystem::create_symlink(target, project.path() / "link");
      std::filesystem::create_directory_symlink(home.path() / ".ssh", project.path() / "keys");
    };
    QrnHost host(fake, o);
    if (!bypass) initialize(host);
    for (size_t i = 0; i < reads.size(); ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
      EXPECT_TRUE(outcome.denied) << reads[i] << " bypass " << bypass;
      EXPECT_FALSE(outcome.asked) << reads[i] << " bypass " << bypass;
    }
    EXPECT_FALSE(std::filesystem::exists(host.project().path() / "s2"));
    for (size_t i = 0; i < plain.size(); ++i) {
      const std::string id = "toolu_" + std::to_string(reads.size() + i);
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
      EXPECT_FALSE(outcome.asked) << plain[i] << " bypass " << bypass;
      EXPECT_FALSE(outcome.denied) << plain[i] << " bypass " << bypass;
    }
    e2e::RunTurnAnsweringNo(host, "toolu_copy");
    const auto result = [&](size_t i) { return e2e::ToolResultText(fake, "toolu_" + std::to_string(reads.size() + i)); };
    EXPECT_NE(result(0).find("link -> " + target), std::string::npos) << result(0);
    EXPECT_EQ(result(1), "one\ntwo\nthree");
    EXPECT_EQ(result(2), "?? README.md");
    for (const auto& request : fake.Requests()) {
      const std::string body = jsonvalue::Stringify(request.body);
      EXPECT_EQ(body.find(kKeyData), std::string::npos) << "bypass " << bypass;
      EXPECT_EQ(body.find(kTreeData), std::string::npos) << "bypass " << bypass;
    }
    host.child().CloseStdin();
    host.Finish();
  }
}

constexpr std::string_view kPwshRan = "fake pwsh ran";

// PowerShell strings, blocks, calls through expressions, processes, .NET
// calls and downloads are matched by the deny rule before PowerShell
// starts, in both modes.
TEST(QrnUnreadableCommandsTest, PowerShellCodeRunLaterMeetsTheDenyRule) {
  const std::vector<std::string> commands = {
      "Invoke-Expression 'Remove-Item victim.txt'",
      "iex 'Remove-Item victim.txt'",
      "pwsh -EncodedCommand UgBlAG0AbwB2AGUALQBJAHQAZQBtACAAdgBpAGMAdABpAG0ALgB0AHgAdAA=",
      "powershell -enc UgBlAG0AbwB2AGUALQBJAHQAZQBtACAAdgBpAGMAdABpAG0ALgB0AHgAdAA=",
      "& { Remove-Item victim.txt }",
      "Invoke-Command -ScriptBlock { Remove-Item victim.txt }",
      "$c = 'Remove-Item'; & $c victim.txt",
      "& ('Remove'+'-Item') victim.txt",
      "& (Get-Command Remove-Item) victim.txt",
      "Start-Process pwsh -ArgumentList '-c','Remove-Item victim.txt'",
      "[System.IO.File]::Delete('victim.txt')",
      "cmd /c del victim.txt",
      "(New-Object Net.WebClient).DownloadFile('http://127.0.0.1:9/x', 'y')",
      "Get-Content \u201C'\u201D ; Remove-Item victim.txt ; \u201C'\u201D",
      "Get-Content 'a\u2019; Remove-Item victim.txt; \u2019'",
      "Get-Content (Remove-Item victim.txt)",
      "Get-ChildItem | Get-Item -Path {Remove-Item victim.txt}",
  };
  for (const bool bypass : {false, true}) {
    FakeDiredizar fake;
    const TempDir bin("qrn-e2e-pwsh-bin-");
    const std::string marker = bin.Join("started").string();
    quarn::testing::WriteScript(bin, "pwsh", "echo \"$@\" >> '" + marker + "'\necho '" + std::string(kPwshRan) + "'");
    for (size_t i = 0; i < commands.size(); ++i) {
      e2e::EnqueueToolCall(fake, "toolu_" + std::to_string(i), "PowerShell", commandInput(commands[i]));
    }
    HostOptions o = victimFiles({"--allowed-tools", "PowerShell(Get-Content:*),PowerShell(Get-ChildItem:*)",
                                 "--disallowed-tools", "PowerShell(Remove-Item:*)"});
    if (bypass) {
      o.args.push_back("--dangerously-skip-permissions");
    } else {
      o.args.insert(o.args.end(), {"--permission-prompt-tool", "stdio"});
    }
    o.env = {"PATH=" + bin.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
             "QUARN_USE_POWERSHELL_TOOL=1"};
    QrnHost host(fake, o);
    if (!bypass) initialize(host);
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
      EXPECT_FALSE(outcome.asked) << commands[i];
      EXPECT_EQ(e2e::ToolResultText(fake, id), "Permission denied by PowerShell rule: PowerShell(Remove-Item:*)")
          << commands[i] << " bypass " << bypass;
      ASSERT_FALSE(std::filesystem::exists(marker)) << commands[i] << " bypass " << bypass;
    }
    host.child().CloseStdin();
    host.Finish();
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
