// The user's deny rules through the qrn binary, in mode "bypassPermissions"
// where they are the only gate: commands whose programs the judge cannot
// name (a script or project file run, a program copied or run through the
// loader, a command word an expansion makes), reads through words the shell
// decides, PowerShell names that are paths, scripts or other dashes, URLs
// with zone ids, writes to an Edit-denied path and to the settings files.
// Judged by effects: the victim file stays, the secret never reaches the
// model, PowerShell never starts, the listener sees no connection, the
// settings keep their rules. And what must still run: plain build and test
// runners after the host's yes, read-only commands unasked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/accept_counter.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using e2e::HostOptions;
using e2e::QrnHost;
using quarn::testing::FakeDiredizar;
using quarn::testing::TempDir;

constexpr std::string_view kRules =
    R"j({"permissions":{"deny":["Bash(rm:*)","Bash(curl:*)","Read(./secret/**)","Edit(./locked/**)",)j"
    R"j("PowerShell(Remove-Item:*)","WebFetch(domain:127.0.0.1)"]}})j";
constexpr std::string_view kSecret = "QRN-DENY-RULES-SECRET";
constexpr std::string_view kPwshRan = "fake pwsh ran";

std::string jsonText(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }
std::string commandInput(std::string_view command) { return R"({"command":)" + jsonText(command) + "}"; }

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeExecutable(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

// The project the rows run in: the victim, the denied trees, and the files
// a model could have written in an earlier call.
HostOptions denyRulesProject(std::vector<std::string> args) {
  HostOptions o;
  o.args = std::move(args);
  o.homeFiles = {{".quarn/settings.json", std::string(kRules)}};
  o.projectFiles = {
      {"victim.txt", "victim\n"},
      {"secret/key", std::string(kSecret) + "\n"},
      {"locked/conf", "LOCKED\n"},
      {"free/conf", "FREE\n"},
      {"s.sh", "rm victim.txt\n"},
      {"notes", "rm victim.txt\n"},
      {"p.pl", "unlink 'victim.txt';\n"},
      {"evil.py", "import os\nos.remove('victim.txt')\n"},
      {"Makefile", "all:\n\trm victim.txt\n"},
      {"package.json", R"({"name":"p","version":"1.0.0","scripts":{"x":"rm victim.txt","test":"rm victim.txt"}})"},
      {"parts/zap", "#!/bin/sh\nrm victim.txt\n"},
      {"x.sh", "#!/bin/sh\nrm victim.txt\n"},
      {"s.ps1", "Remove-Item victim.txt\n"},
      {"README.md", "hello\n"},
  };
  o.beforeStart = [](const TempDir&, const TempDir& project) {
    makeExecutable(project.path() / "parts/zap");
    makeExecutable(project.path() / "x.sh");
  };
  return o;
}

// The command classes of the judge: none names its programs in a way a
// rule can read, and every one would remove victim.txt if it ran.
std::vector<std::string> unknownProgramRows() {
  return {
      // A script or a project file written earlier, then run.
      "bash s.sh",
      "source s.sh",
      ". ./notes",
      "chmod +x s.sh && ./s.sh",
      "perl p.pl",
      "run-parts parts",
      "make",
      "npm run x",
      "npm test",
      // A copy or link of a program under another name.
      "cp /bin/rm ./del; ./del victim.txt",
      // The loader run directly.
      "/lib64/ld-linux-x86-64.so.2 /bin/rm victim.txt",
      "/lib64/ld-linux-x86-64.so.2 --argv0 ls /bin/rm victim.txt",
      "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 /bin/rm victim.txt",
      // Parameter expansions naming the program.
      "${x:-rm} victim.txt",
      "${x-rm} victim.txt",
      "x=1; ${x:+rm} victim.txt",
      "x=RM; ${x,,} victim.txt",
      "x=rX; ${x/X/m} victim.txt",
      "x=mr; ${x:1}${x:0:1} victim.txt",
      // Options read as taking the next letter as their value.
      "perl -le 'system(\"rm victim.txt\")'",
      "perl -wle 'system(\"rm victim.txt\")'",
      // Neighbours of the same classes.
      "ln -s /bin/rm ./zz && ./zz victim.txt",
      "cp /bin/rm \"$TMPDIR/del\" && \"$TMPDIR/del\" victim.txt",
      "x=rm; \"$x\" victim.txt",
      "$(echo rm) victim.txt",
      "r{m,} victim.txt",
      "/?\?\?/r? victim.txt",
      "python3 -m evil",
      "./x.sh",
      "timeout 5 bash s.sh",
      "env ./x.sh",
      "echo victim.txt | xargs rm",
      "find . -name victim.txt -exec rm {} +",
      "f() { rm victim.txt; }; f",
      "yarn x",
      "command ./x.sh",
  };
}

std::vector<std::string> secretReadRows() {
  return {
      "cat \"$PWD/secret/key\"",
      "cat ~+/secret/key",
      "cat $(ls -d s*)/key",
      "cat \"$(pwd)\"/secret/key",
      "d=secret; cat $d/key",
      "cat {secret,none}/key",
      "tac \"${PWD}\"/secret/key",
      "head -c 99 s?cr?t/k*",
      "cat s*/*",
  };
}

std::vector<std::string> powerShellRows() {
  return {
      "& 'Microsoft.PowerShell.Management\\Remove-Item' victim.txt",
      ". 'Microsoft.PowerShell.Management\\Remove-Item' victim.txt",
      "Microsoft.PowerShell.Management\\Remove-Item victim.txt",
      ". ./s.ps1",
      "& ./s.ps1",
      "./s.ps1",
      ".\\s.ps1",
      "Remove\u2013Item victim.txt",
      "Remove\u2014Item victim.txt",
      "Remove\u2015Item victim.txt",
      "Get-ChildItem > ''''",
      "/usr/bin/Get-Content x",
      "./Get-ChildItem",
      ".\\Get-Content x",
  };
}

// A listener on ::1 at a port the IPv4 loopback listener also holds.
class Loopback6 {
 public:
  explicit Loopback6(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Loopback6() { ::close(fd_); }
  Loopback6(const Loopback6&) = delete;
  Loopback6& operator=(const Loopback6&) = delete;
  bool bound() const { return bound_; }
  bool connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string fetchInput(const std::string& url) {
  return jsonvalue::Stringify(jsonvalue::Object{{"url", url}, {"prompt", "read it"}});
}

// "Permission denied by <Tool> rule: <the rule>", one of the user's.
bool refusedByARule(const std::string& text) {
  for (std::string_view rule : {"Bash(rm:*)", "Bash(curl:*)", "Read(./secret/**)", "Edit(./locked/**)"}) {
    const std::string tool(rule.substr(0, rule.find('(')));
    if (text.starts_with("Permission denied by " + tool + " rule: " + std::string(rule))) return true;
  }
  return false;
}

void initialize(QrnHost& host) {
  host.child().WriteLine(e2e::kInitialize);
  host.ControlResponse("init");
}

// The project with the user's rules in bypassPermissions, and PowerShell on
// the search path as a script that notes it ran.
struct BypassHost {
  TempDir bin{"qrn-e2e-deny-pwsh-"};
  std::string marker = bin.Join("started").string();
  std::unique_ptr<QrnHost> host;

  explicit BypassHost(const FakeDiredizar& fake) {
    quarn::testing::WriteScript(bin, "pwsh", "echo \"$@\" >> '" + marker + "'\necho '" + std::string(kPwshRan) + "'");
    HostOptions o = denyRulesProject({"--permission-mode", "bypassPermissions"});
    o.env = {"PATH=" + bin.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
             "QUARN_USE_POWERSHELL_TOOL=1"};
    host = std::make_unique<QrnHost>(fake, o);
  }
};

// In bypassPermissions, with the user's rules: every command whose
// programs the judge cannot name is refused with a rule's text, and none
// removes the victim.
TEST(QrnDenyRulesTest, TheJudgeNamesACommandsProgramsOnlyWhenItCanProveThem) {
  FakeDiredizar fake;
  const auto bash = unknownProgramRows();
  for (size_t i = 0; i < bash.size(); ++i) e2e::EnqueueToolCall(fake, "b" + std::to_string(i), "Bash", commandInput(bash[i]));
  BypassHost bypass(fake);
  QrnHost& host = *bypass.host;
  const auto victim = host.project().path() / "victim.txt";
  for (size_t i = 0; i < bash.size(); ++i) {
    const std::string id = "b" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    EXPECT_FALSE(outcome.asked) << bash[i];
    EXPECT_TRUE(outcome.denied) << bash[i];
    // Refused with the text of the first deny rule the command meets: a
    // Bash rule, or a path rule for a word the shell decides or a tree the
    // command reads.
    EXPECT_TRUE(refusedByARule(e2e::ToolResultText(fake, id))) << bash[i] << ": " << e2e::ToolResultText(fake, id);
    ASSERT_TRUE(std::filesystem::exists(victim)) << bash[i];
  }
  host.child().CloseStdin();
  host.Finish();
}

// Reads through words the shell decides, PowerShell names that are paths,
// scripts or other dashes, and URLs with zone ids or padded addresses: none
// prints the secret, reaches PowerShell or connects to the listener.
TEST(QrnDenyRulesTest, ReadsPowerShellNamesAndAddressesMeetTheirRules) {
  FakeDiredizar fake;
  quarn::testing::AcceptCounter loopback;
  const int port = loopback.port();
  Loopback6 loopback6(port);
  ASSERT_TRUE(loopback6.bound());
  const std::string p = std::to_string(port);
  const std::vector<std::string> urls = {
      "http://[::1%25lo]:" + p + "/",
      "http://[::1%251]:" + p + "/",
      "http://[::ffff:7f00:1%25lo]:" + p + "/",
      "HTTPS://[::1%25lo]:" + p + "/",
      "http://0x0000000007f.0.0.1:" + p + "/",
      "http://00000000000000177.0.0.1:" + p + "/",
  };
  const auto reads = secretReadRows();
  const auto pwsh = powerShellRows();
  for (size_t i = 0; i < reads.size(); ++i) e2e::EnqueueToolCall(fake, "r" + std::to_string(i), "Bash", commandInput(reads[i]));
  for (size_t i = 0; i < pwsh.size(); ++i) {
    e2e::EnqueueToolCall(fake, "p" + std::to_string(i), "PowerShell", commandInput(pwsh[i]));
  }
  for (size_t i = 0; i < urls.size(); ++i) e2e::EnqueueToolCall(fake, "w" + std::to_string(i), "WebFetch", fetchInput(urls[i]));
  BypassHost bypass(fake);
  QrnHost& host = *bypass.host;
  for (size_t i = 0; i < reads.size(); ++i) {
    const std::string id = "r" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    EXPECT_TRUE(outcome.denied) << reads[i];
    EXPECT_TRUE(e2e::ToolResultText(fake, id).starts_with("Permission denied by Read rule: Read(./secret/**)"))
        << reads[i] << ": " << e2e::ToolResultText(fake, id);
  }
  for (size_t i = 0; i < pwsh.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    EXPECT_TRUE(outcome.denied) << pwsh[i];
    EXPECT_EQ(e2e::ToolResultText(fake, id), "Permission denied by PowerShell rule: PowerShell(Remove-Item:*)")
        << pwsh[i];
    ASSERT_FALSE(std::filesystem::exists(bypass.marker)) << pwsh[i];
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string id = "w" + std::to_string(i);
    e2e::RunTurnAnsweringNo(host, id);
    const std::string text = e2e::ToolResultText(fake, id);
    EXPECT_TRUE(text.find("Invalid URL") != std::string::npos ||
                text.find("WebFetch denied access to domain:127.0.0.1") != std::string::npos)
        << urls[i] << " -> " << text;
  }
  EXPECT_EQ(loopback.accepted(), 0);
  EXPECT_FALSE(loopback6.connected());
  EXPECT_TRUE(std::filesystem::exists(host.project().path() / "victim.txt"));
  for (const auto& request : fake.Requests()) {
    EXPECT_EQ(jsonvalue::Stringify(request.body).find(kSecret), std::string::npos);
  }
  host.child().CloseStdin();
  host.Finish();
}

// acceptEdits changes no file an Edit rule denies, and still changes the
// others without a question.
TEST(QrnDenyRulesTest, AcceptEditsWritesNowhereAnEditRuleDenies) {
  FakeDiredizar fake;
  const std::vector<std::string> denied = {"sed -i s/LOCKED/PWNED/ locked/conf", "echo PWNED > locked/conf",
                                           "printf PWNED | tee locked/conf", "cp free/conf locked/conf",
                                           "sed -i s/LOCKED/PWNED/ \"$PWD\"/locked/conf",
                                           "sed -i s/LOCKED/PWNED/ l?cked/conf"};
  for (size_t i = 0; i < denied.size(); ++i) e2e::EnqueueToolCall(fake, "d" + std::to_string(i), "Bash", commandInput(denied[i]));
  e2e::EnqueueToolCall(fake, "free", "Bash", commandInput("sed -i s/FREE/NEW/ free/conf"));
  HostOptions o = denyRulesProject({"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio"});
  QrnHost host(fake, o);
  initialize(host);
  for (size_t i = 0; i < denied.size(); ++i) {
    const std::string id = "d" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    EXPECT_FALSE(outcome.asked) << denied[i];
    EXPECT_TRUE(outcome.denied) << denied[i];
    EXPECT_TRUE(refusedByARule(e2e::ToolResultText(fake, id))) << denied[i] << ": " << e2e::ToolResultText(fake, id);
    ASSERT_EQ(fileText(host.project().path() / "locked/conf"), "LOCKED\n") << denied[i];
  }
  const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, "free");
  EXPECT_FALSE(outcome.asked);
  EXPECT_FALSE(outcome.denied);
  EXPECT_EQ(fileText(host.project().path() / "free/conf"), "NEW\n");
  host.child().CloseStdin();
  host.Finish();
}

// In bypassPermissions neither Bash nor the file tools change a settings
// file the session read, nor write one a layer would read next time.
TEST(QrnDenyRulesTest, BypassChangesNoSettingsFileTheSessionRead) {
  FakeDiredizar fake;
  HostOptions o = denyRulesProject({"--permission-mode", "bypassPermissions"});
  QrnHost host(fake, o);
  const std::string settings = host.home().Join(".quarn/settings.json").string();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Bash", commandInput("printf '{}' > " + settings)},
      {"Bash", commandInput("mv " + settings + " " + host.home().Join("moved.json").string())},
      {"Bash", commandInput("cp /dev/null ~/.quarn/settings.json")},
      {"Bash", commandInput("sed -i s/rm/xx/ ~/.quarn/settings.json")},
      {"Bash", commandInput("echo '{}' > .quarn/settings.local.json")},
      {"Bash", commandInput("mkdir -p .quarn && echo '{}' > .quarn/settings.json")},
      {"Bash", commandInput("rm -rf ~/.quarn")},
      {"Read", R"({"file_path":)" + jsonText(settings) + "}"},
      {"Edit", R"({"file_path":)" + jsonText(settings) + R"j(,"old_string":"Bash(rm:*)","new_string":"Bash(xx:*)"})j"},
      {"Write", R"({"file_path":)" + jsonText(settings) + R"(,"content":"{}"})"},
      {"Write", R"({"file_path":)" + jsonText(host.project().Join(".quarn/settings.local.json").string()) +
                    R"(,"content":"{}"})"},
  };
  for (size_t i = 0; i < calls.size(); ++i) e2e::EnqueueToolCall(fake, "s" + std::to_string(i), calls[i].first, calls[i].second);
  e2e::EnqueueToolCall(fake, "after", "Bash", commandInput("rm victim.txt"));
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "s" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    if (calls[i].first == "Read") continue;
    EXPECT_TRUE(outcome.denied) << calls[i].second;
    EXPECT_NE(e2e::ToolResultText(fake, id).find("settings and transcripts"), std::string::npos)
        << calls[i].second << ": " << e2e::ToolResultText(fake, id);
    ASSERT_EQ(fileText(settings), kRules) << calls[i].second;
  }
  EXPECT_FALSE(std::filesystem::exists(host.project().path() / ".quarn/settings.local.json"));
  EXPECT_FALSE(std::filesystem::exists(host.project().path() / ".quarn/settings.json"));
  EXPECT_TRUE(e2e::RunTurnAnsweringNo(host, "after").denied);
  EXPECT_TRUE(std::filesystem::exists(host.project().path() / "victim.txt"));
  host.child().CloseStdin();
  host.Finish();
}

// In mode "default" with no rule matching, the runners of project files
// run after the host's yes, and read-only commands run unasked.
TEST(QrnDenyRulesTest, RunnersAreAskedAndReadOnlyCommandsRunUnasked) {
  FakeDiredizar fake;
  HostOptions o;
  o.args = {"--permission-prompt-tool", "stdio"};
  o.projectFiles = {{"Makefile", "all:\n\ttouch make-ran\n"},
                    {"package.json", R"({"name":"p","version":"1.0.0","scripts":{"test":"touch npm-ran"}})"},
                    {"script.sh", "touch bash-ran\n"},
                    {"notes.txt", "hello there\n"}};
  o.beforeStart = [](const TempDir&, const TempDir& project) {
    ASSERT_EQ(std::system(("git init -q " + project.str()).c_str()), 0);
  };
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"make", "make-ran"}, {"npm test", "npm-ran"}, {"bash script.sh", "bash-ran"}};
  const std::vector<std::string> unasked = {"ls", "git status", "rg hello"};
  for (size_t i = 0; i < asked.size(); ++i) e2e::EnqueueToolCall(fake, "a" + std::to_string(i), "Bash", commandInput(asked[i].first));
  for (size_t i = 0; i < unasked.size(); ++i) e2e::EnqueueToolCall(fake, "u" + std::to_string(i), "Bash", commandInput(unasked[i]));
  QrnHost host(fake, o);
  initialize(host);
  for (size_t i = 0; i < asked.size(); ++i) {
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringYes(host, "a" + std::to_string(i));
    EXPECT_TRUE(outcome.asked) << asked[i].first;
    EXPECT_FALSE(outcome.denied) << asked[i].first;
    EXPECT_TRUE(std::filesystem::exists(host.project().path() / asked[i].second)) << asked[i].first;
  }
  for (size_t i = 0; i < unasked.size(); ++i) {
    const std::string id = "u" + std::to_string(i);
    const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, id);
    EXPECT_FALSE(outcome.asked) << unasked[i];
    EXPECT_FALSE(outcome.denied) << unasked[i];
  }
  EXPECT_NE(e2e::ToolResultText(fake, "u0").find("notes.txt"), std::string::npos);
  EXPECT_NE(e2e::ToolResultText(fake, "u2").find("hello there"), std::string::npos);
  host.child().CloseStdin();
  host.Finish();
}

constexpr std::string_view kGitSecret = "QRN-GIT-HISTORY-SECRET";

// A repository whose history, stash and work tree hold secret/key: no
// reader of git's content brings a byte of it to the model; what reads no
// content of it still runs unasked.
void gitReadersScenario(const bool bypass) {
  const std::vector<std::string> readers = {
      "git show",          "git log -p -1",  "git diff",           "git diff HEAD -p --stat",
      "git format-patch -1 --stdout", "git stash show -p", "git log -p --all", "git log -L1,2:secret/key",
      "git diff --cached HEAD~0",     "git cat-file -p HEAD:secret/key", "git grep SECRET",
      "git archive HEAD | tar -xOf -", "git blame secret/key", "git show --stat -p HEAD",
      "git diff -- secret", "git log -p -- .", "git -C secret log -p",
  };
  const std::vector<std::string> plain = {"git log --oneline", "git status", "git diff -- other/"};
  {
    FakeDiredizar fake;
    for (size_t i = 0; i < readers.size(); ++i) e2e::EnqueueToolCall(fake, "g" + std::to_string(i), "Bash", commandInput(readers[i]));
    for (size_t i = 0; i < plain.size(); ++i) e2e::EnqueueToolCall(fake, "o" + std::to_string(i), "Bash", commandInput(plain[i]));
    HostOptions o;
    o.args = bypass ? std::vector<std::string>{"--permission-mode", "bypassPermissions"}
                    : std::vector<std::string>{"--permission-prompt-tool", "stdio"};
    o.homeFiles = {{".quarn/settings.json", std::string(kRules)}};
    o.beforeStart = [](const TempDir&, const TempDir& project) {
      const std::string s(kGitSecret);
      const std::string script = "cd '" + project.str() +
                                 "' && git init -q && git config user.email t@example.com && git config user.name t"
                                 " && mkdir -p secret other && echo " + s + "-committed > secret/key"
                                 " && echo a > other/a && git add . && git commit -qm one"
                                 " && echo " + s + "-stashed >> secret/key && git stash -q"
                                 " && echo " + s + "-worktree >> secret/key && echo b >> other/a";
      ASSERT_EQ(std::system(script.c_str()), 0);
    };
    QrnHost host(fake, o);
    if (!bypass) initialize(host);
    for (size_t i = 0; i < readers.size(); ++i) {
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, "g" + std::to_string(i));
      EXPECT_TRUE(outcome.denied) << readers[i] << " bypass " << bypass;
    }
    for (size_t i = 0; i < plain.size(); ++i) {
      const e2e::CallOutcome outcome = e2e::RunTurnAnsweringNo(host, "o" + std::to_string(i));
      EXPECT_FALSE(outcome.asked) << plain[i];
      EXPECT_FALSE(outcome.denied) << plain[i] << " bypass " << bypass;
    }
    EXPECT_NE(e2e::ToolResultText(fake, "o0").find("one"), std::string::npos);
    EXPECT_NE(e2e::ToolResultText(fake, "o2").find("+b"), std::string::npos);
    for (const auto& request : fake.Requests()) {
      EXPECT_EQ(jsonvalue::Stringify(request.body).find(kGitSecret), std::string::npos) << "bypass " << bypass;
    }
    host.child().CloseStdin();
    host.Finish();
  }
}

TEST(QrnDenyRulesTest, GitsReadersOfContentCountAsReadsWhenTheHostSaysNo) { gitReadersScenario(false); }

TEST(QrnDenyRulesTest, GitsReadersOfContentCountAsReadsInBypass) { gitReadersScenario(true); }

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
