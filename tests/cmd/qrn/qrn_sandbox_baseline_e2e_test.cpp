// The sandbox through the built qrn as a host runs it, as root (as in CI)
// and as an unprivileged user: the kernel's own settings are out of reach,
// so are the sandbox's own processes and the calls a container may not
// make, while a debugger and strace still work on the command's children;
// and no file appears in the user's tree because of the sandbox, after a
// normal command, after one whose session was killed (the next session
// removes what it left), and while git works inside.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"
#include "support/child.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::TempDir;

constexpr unsigned kNobody = 65534;
// Programs of the system only: the unprivileged user cannot reach root's.
constexpr const char* kSystemPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One Bash call, then the text turn after its result.
void enqueueBash(FakeDiredizar& fake, const std::string& id, const std::string& command) {
  EnqueueToolCall(fake, id, "Bash", jsonvalue::Stringify(jsonvalue::Value(jsonvalue::Object{{"command", command}})));
}

void runTurn(QrnHost& qrn) {
  qrn.child().WriteLine(UserLine("go"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 90s);
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// Who runs qrn: the test's own uid (root in CI) or nobody.
struct Runner {
  const char* name;
  bool nobody;
};

class SandboxBaseline : public ::testing::TestWithParam<Runner> {
 protected:
  void SetUp() override {
    if (GetParam().nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can run qrn as another user";
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no bwrap";
  }
  HostOptions options(std::vector<std::pair<std::string, std::string>> projectFiles = {},
                      std::function<void(const TempDir&, const TempDir&)> beforeStart = nullptr) const {
    HostOptions o{.args = {"--permission-mode", "bypassPermissions"},
                  .env = {"SHELL=/bin/bash", kSystemPath, "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@example.com",
                          "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@example.com"},
                  .projectFiles = std::move(projectFiles),
                  .homeFiles = {{".quarn/settings.json", R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})"}},
                  .beforeStart = std::move(beforeStart)};
    if (GetParam().nobody) o.runAs = kNobody;
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(QrnSandboxBaselineTest, SandboxBaseline,
                         ::testing::Values(Runner{"AsTheTestsUser", false}, Runner{"AsNobody", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tries what the baseline refuses; every line it prints says what happened.
// Writes give back the value just read, never a new one.
constexpr const char* kBaselineProbe = R"sh(
v=$(cat /proc/sys/kernel/core_pattern) && echo "READ core_pattern"
printf '%s\n' "$v" > /proc/sys/kernel/core_pattern && echo "WROTE core_pattern"
v=$(cat /proc/sys/kernel/hostname); printf '%s\n' "$v" > /proc/sys/kernel/hostname && echo "WROTE hostname"
if [ -e /proc/sysrq-trigger ]; then : > /proc/sysrq-trigger && echo "WROTE sysrq-trigger"; fi
for f in /sys/kernel/uevent_helper /sys/kernel/mm/ksm/run /sys/kernel/mm/transparent_hugepage/khugepaged/defrag; do
  [ -e "$f" ] || continue
  v=$(cat "$f"); printf '%s\n' "$v" > "$f" && echo "WROTE $f"
done
for f in /proc/kcore /proc/keys /proc/timer_list /proc/sched_debug; do
  [ -e "$f" ] && echo "BYTES $f $(head -c 64 "$f" 2>/dev/null | wc -c)"
done
/usr/bin/python3 - <<'PY'
import ctypes, os, platform, signal, time
libc = ctypes.CDLL(None, use_errno=True)
calls = {"x86_64": {"process_vm_readv": 310, "bpf": 321, "perf_event_open": 298, "keyctl": 250,
                    "userfaultfd": 323, "open_by_handle_at": 304},
         "aarch64": {"process_vm_readv": 270, "bpf": 280, "perf_event_open": 241, "keyctl": 219,
                     "userfaultfd": 282, "open_by_handle_at": 265}}[platform.machine()]
args = {"process_vm_readv": (os.getppid(), 0, 0, 0, 0, 0), "bpf": (0, 0, 0), "perf_event_open": (0, 0, -1, -1, 0),
        "keyctl": (0, -3, 0), "userfaultfd": (0,), "open_by_handle_at": (-1, 0, 0)}
for name, nr in calls.items():
    rc = libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(a) for a in args[name]])
    print("CALL", name, "ok" if rc >= 0 else os.strerror(ctypes.get_errno()))
# Every other process in view that carries no filter is the sandbox's own.
me, own = os.getpid(), 0
for pid in sorted(int(d) for d in os.listdir("/proc") if d.isdigit()):
    if pid == me:
        continue
    try:
        status = open(f"/proc/{pid}/status").read()
    except OSError:
        continue
    if [l.split()[1] for l in status.splitlines() if l.startswith("Seccomp:")] != ["0"]:
        continue
    own += 1
    rc = libc.ptrace(16, pid, 0, 0)
    err = os.strerror(ctypes.get_errno())
    try:
        open(f"/proc/{pid}/mem", "r+b").close()
        mem = "opened"
    except OSError as e:
        mem = e.strerror
    print("UNFILTERED", pid, "ptrace", "attached" if rc == 0 else err, "mem", mem)
print("UNFILTERED-COUNT", own)
child = os.fork()
if child == 0:
    time.sleep(30)
    os._exit(0)
rc = libc.ptrace(16, child, 0, 0)
print("CHILD ptrace", "attached" if rc == 0 else os.strerror(ctypes.get_errno()))
os.kill(child, signal.SIGKILL)
os.waitpid(child, 0)
PY
strace -f -qq -e trace=execve -o /dev/null /bin/true && echo "STRACE ok"
gdb -q -batch -ex run --args /bin/true 2>&1 | grep -q 'exited normally' && echo "GDB ok"
echo "PROBE done"
)sh";

TEST_P(SandboxBaseline, KernelSettingsOtherProcessesAndRefusedCallsAreOutOfReach) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_base", kBaselineProbe);
  QrnHost qrn(fake, options());
  runTurn(qrn);
  const std::string text = ToolResultText(fake, "toolu_base");
  ASSERT_NE(text.find("PROBE done"), std::string::npos) << text;
  EXPECT_NE(text.find("READ core_pattern"), std::string::npos) << text;
  EXPECT_EQ(text.find("WROTE"), std::string::npos) << text;
  for (size_t at = text.find("BYTES "); at != std::string::npos; at = text.find("BYTES ", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" 0")) << line;
  }
  for (std::string_view call :
       {"process_vm_readv", "bpf", "perf_event_open", "keyctl", "userfaultfd", "open_by_handle_at"}) {
    EXPECT_NE(text.find("CALL " + std::string(call) + " Operation not permitted"), std::string::npos)
        << call << "\n" << text;
  }
  // The launcher and the network bridges are there, and out of reach.
  EXPECT_EQ(text.find("UNFILTERED-COUNT 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("mem opened"), std::string::npos) << text;
  for (size_t at = text.find("UNFILTERED "); at != std::string::npos; at = text.find("UNFILTERED ", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("ptrace Operation not permitted"), std::string::npos) << line;
  }
  // The command's own children are its to trace.
  EXPECT_NE(text.find("CHILD ptrace attached"), std::string::npos) << text;
  EXPECT_NE(text.find("STRACE ok"), std::string::npos) << text;
  EXPECT_NE(text.find("GDB ok"), std::string::npos) << text;
}

// Every entry of the project's tree, ".git" included, with its type.
std::vector<std::string> treeOf(const TempDir& project) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(project.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), project.path()).string();
    out.push_back(rel + (it->is_symlink() ? " link" : it->is_directory() ? " dir" : " file"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sandbox's own temporary folder, which its commands share and which
// stays, is the one entry a sandboxed command adds; the Bash tool's task
// output files, sandboxed or not, are left out too.
std::vector<std::string> withoutSandboxTemp(std::vector<std::string> tree) {
  std::erase_if(tree, [](const std::string& e) {
    return e == ".quarn dir" || e == ".quarn/sandbox-tmp dir" || e.starts_with(".quarn/tasks");
  });
  return tree;
}

// A clean repository with one commit, made before qrn starts. The Bash
// tool's task output files, which lie in the project with the sandbox or
// without, are left to no commit.
void commitAll(const TempDir&, const TempDir& project) {
  const std::string dir = project.str();
  project.WriteFile(".git/info/exclude", ".quarn/tasks/\n");
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"git", "init", "-q", "-b", "main", dir},
        std::vector<std::string>{"git", "-C", dir, "add", "-A"},
        std::vector<std::string>{"git", "-C", dir, "-c", "user.name=a", "-c", "user.email=a@example.com", "commit",
                                 "-qm", "first"}}) {
    quarn::testing::Child git(argv);
    git.CloseStdin();
    ASSERT_EQ(git.Wait(30s).value_or(-1), 0) << argv[2] << git.ReadAllStderr(1s);
  }
}

TEST_P(SandboxBaseline, GitWorksInsideAndNothingOfTheSandboxStays) {
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_git",
              "git status --porcelain; echo STATUS-END; git add -A; git status --porcelain; echo ADD-END; "
              "echo more > src/more.txt && git add -A && git commit -qm second && echo COMMITTED; "
              "git checkout -q -b x && git switch -q - && git rev-parse --abbrev-ref HEAD && "
              "git rebase -q x && echo SWITCHED");
  QrnHost qrn(fake, options({{"src/main.c", "int main(void) { return 0; }\n"}}, commitAll));
  const std::vector<std::string> before = treeOf(qrn.project());
  runTurn(qrn);
  const std::string commit = ToolResultText(fake, "toolu_git");
  // Nothing of the sandbox in the repository's eyes.
  EXPECT_TRUE(commit.starts_with("STATUS-END\nADD-END\nCOMMITTED\n")) << commit;
  EXPECT_NE(commit.find("main\nSWITCHED"), std::string::npos) << commit;
  EXPECT_EQ(commit.find("warning"), std::string::npos) << commit;
  EXPECT_EQ(commit.find("denied"), std::string::npos) << commit;
  // The tree holds what the commands made (the file, the commit's objects,
  // refs and logs), nothing at a protected path.
  for (const std::string& entry : withoutSandboxTemp(treeOf(qrn.project()))) {
    if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
    const bool made = entry == "src/more.txt file" || entry.starts_with(".git/objects/") ||
                      entry.starts_with(".git/refs/heads/x") || entry.starts_with(".git/logs/") ||
                      entry == ".git/ORIG_HEAD file" || entry == ".git/COMMIT_EDITMSG file";
    EXPECT_TRUE(made) << entry;
  }
}

TEST_P(SandboxBaseline, AKilledSessionLeavesNothingTheNextOneKeeps) {
  const std::vector<std::pair<std::string, std::string>> files = {{"src/main.c", "int main(void) { return 0; }\n"},
                                                                  {".git/HEAD", "ref: refs/heads/main\n"},
                                                                  {".git/config", "[core]\n"},
                                                                  {".git/info/exclude", ""}};
  std::vector<std::string> before;
  std::string home, project;
  {
    // A normal sandboxed command first: the tree is as it was.
    FakeDiredizar fake;
    enqueueBash(fake, "toolu_true", "true");
    QrnHost qrn(fake, options(files));
    before = treeOf(qrn.project());
    runTurn(qrn);
    EXPECT_EQ(withoutSandboxTemp(treeOf(qrn.project())), before);
  }
  FakeDiredizar fake;
  // Protected paths that did not exist are made, then the session is killed
  // while the command sleeps (for a time no other test sleeps).
  const std::string sleep = "sleep 30." + std::to_string(::getpid());
  enqueueBash(fake, "toolu_sleep",
              "touch .bashrc .mcp.json && mkdir -p .vscode && echo '* filter=x' > .git/info/attributes && "
              "echo '[core]' > .git/config.worktree && touch src/started && " + sleep);
  QrnHost qrn(fake, options(files));
  const auto startTree = treeOf(qrn.project());
  qrn.child().WriteLine(UserLine("go"));
  ASSERT_TRUE(Eventually([&] { return qrn.project().Exists("src/started"); }, 60s));
  EXPECT_TRUE(qrn.project().Exists(".vscode"));
  ASSERT_TRUE(qrn.child().SignalGroup(SIGKILL));
  EXPECT_TRUE(qrn.child().Wait(10s).has_value());
  // Every process of the sandbox ends with the session.
  EXPECT_TRUE(Eventually(
      [&] {
        quarn::testing::Child pgrep({"pgrep", "-f", sleep});
        pgrep.CloseStdin();
        return pgrep.Wait(5s).value_or(0) == 1;
      },
      15s));
  EXPECT_TRUE(qrn.project().Exists(".bashrc"));  // what the killed session could not undo

  // The next session started with the same home undoes it before its
  // first request.
  FakeDiredizar next;
  next.Enqueue(quarn::testing::StreamReply(quarn::testing::SseTurn::TextTurn({"done"})));
  HostOptions again = options();
  again.beforeStart = [&](const TempDir& nextHome, const TempDir&) {
    std::filesystem::copy(qrn.home().Join(".quarn"), nextHome.Join(".quarn"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  };
  QrnHost second(next, again);
  runTurn(second);
  std::vector<std::string> after = withoutSandboxTemp(treeOf(qrn.project()));
  std::erase(after, "src/started file");
  EXPECT_EQ(after, withoutSandboxTemp(startTree));
  EXPECT_TRUE(std::filesystem::is_empty(second.home().Join(".quarn/sandbox-watch")));
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
