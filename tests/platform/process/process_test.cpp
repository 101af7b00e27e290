#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qrn-process-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(p).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name, const std::string& content, fs::perms mode) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    fs::permissions(p, mode);
    return p;
  }

 private:
  std::string path_;
};

Command Sh(std::string script) { return Command{.args = {"/bin/sh", "-c", std::move(script)}}; }

// The state and process group of |pid| from /proc, or false when it is gone.
bool ProcStat(pid_t pid, char* state, pid_t* pgid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  pid_t ppid;
  rest >> *state >> ppid >> *pgid;
  return static_cast<bool>(rest);
}

// How long a wait for a process to end may take: a killed process ends when
// it next gets a core, which on a loaded machine can take seconds; only a
// real fault waits this long.
constexpr auto kEndBound = 30s;

// True once |pid| has ended. A zombie has ended: its new parent may take a
// while to reap it, and it can run nothing any more.
bool ProcessGone(pid_t pid) {
  for (const auto deadline = Clock::now() + kEndBound; Clock::now() < deadline;) {
    char state;
    pid_t pgid;
    if (!ProcStat(pid, &state, &pgid) || state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for process |pid| to end (a zombie has ended), told by the kernel.
bool WaitForEnd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd ended{fd, POLLIN, 0};
  const int n = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kEndBound).count()));
  ::close(fd);
  return n == 1;
}

// True once no member of the process group is left running.
bool GroupGone(pid_t pgid) {
  for (const auto deadline = Clock::now() + kEndBound; Clock::now() < deadline;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    bool live = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      char state;
      pid_t group;
      if (ProcStat(std::stoi(name), &state, &group) && group == pgid && state != 'Z') live = true;
    }
    if (!live) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

RunOutput MustRun(Command cmd, RunOptions options = {}) {
  auto r = platform::Run(Context::Background(), std::move(cmd), std::move(options));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : RunOutput{};
}

TEST(ProcessTest, ExitStatuses) {
  struct Case {
    Command cmd;
    ExitStatus want;
    std::string text;
  };
  const Case cases[] = {
      {{.args = {"/bin/true"}}, {0, 0}, "exit status 0"},
      {{.args = {"false"}}, {1, 0}, "exit status 1"},
      {Sh("exit 7"), {7, 0}, "exit status 7"},
      {Sh("exit 255"), {255, 0}, "exit status 255"},
      {Sh("kill -TERM $$"), {-1, SIGTERM}, "signal: terminated"},
      {Sh("kill -KILL $$"), {-1, SIGKILL}, "signal: killed"},
      {Sh("kill -INT $$"), {-1, SIGINT}, "signal: interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.args.back());
    auto p = Spawn(c.cmd);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_GT(p->Pid(), 0);
    EXPECT_EQ(p->Status(), std::nullopt);
    ExitStatus st = p->Wait();
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(st.String(), c.text);
    EXPECT_EQ(st.Success(), c.want.code == 0);
    EXPECT_EQ(p->Status(), c.want);
    EXPECT_EQ(p->Wait(), c.want) << "a second wait returns the first outcome";
  }
}

TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    ExitStatus st;
    const char* text;
  };
  const Case cases[] = {
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, SIGPIPE}, "signal: broken pipe"},
      {{-1, SIGHUP}, "signal: hangup"},
      {{-1, 40}, "signal: signal 40"},
      {{2, 0}, "exit status 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.String(), c.text);
}

TEST(ProcessTest, StartFailuresAreErrors) {
  TempDir dir;
  std::string plain = dir.File("plain", "echo hi\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string notDir = dir.File("file", "", fs::perms::owner_read);
  struct Case {
    Command cmd;
    std::string want;
  };
  Case cases[] = {
      {{.args = {}}, "exec: no command"},
      {{.args = {"qrn-no-such-program"}}, "exec: \"qrn-no-such-program\": executable file not found in $PATH"},
      {{.args = {""}}, "exec: \"\": executable file not found in $PATH"},
      {{.args = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.args = {plain}}, "fork/exec " + plain + ": permission denied"},
      {{.args = {dir.path()}}, "fork/exec " + dir.path() + ": permission denied"},
      {{.args = {"/bin/true"}, .dir = "/nonexistent/dir"}, "chdir /nonexistent/dir: no such file or directory"},
      {{.args = {"/bin/true"}, .dir = notDir}, "chdir " + notDir + ": not a directory"},
      {{.args = {"/bin/true"}, .env = std::vector<std::string>{std::string("A=x\0y", 5)}},
       "exec: environment variable contains NUL"},
      {{.args = {"/bin/echo", std::string("a\0b", 3)}}, "fork/exec /bin/echo: invalid argument"},
      {{.args = {"/bin/true"}, .std_in = Stdio::File("/nonexistent/in")},
       "open /nonexistent/in: no such file or directory"},
      {{.args = {"/bin/true"}, .extra_fds = {987654}}, "process: descriptor 987654: bad file descriptor"},
      {{.args = {"/bin/true"}, .std_in = Stdio::Fd(-1)}, "process: descriptor -1: bad file descriptor"},
  };
  MustRun({.args = {"/bin/true"}});  // the first start opens the child guard's socket, kept for good
  const int before = OpenFdCount();
  for (Case& c : cases) {
    auto p = Spawn(c.cmd);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
    auto r = platform::Run(Context::Background(), c.cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(ProcessTest, ExecutablePathIsThisProgram) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
  EXPECT_EQ(fs::path(*self).filename(), "platform_process_test");
}

TEST(ProcessTest, LookPath) {
  TempDir dir;
  dir.File("prog", "#!/bin/sh\necho found\n", fs::perms::owner_all);
  dir.File("plain", "", fs::perms::owner_read);
  fs::create_directory(dir.path() + "/sub");
  fs::create_directory(dir.path() + "/sub/prog2");  // a directory is never a match
  dir.File("prog2", "#!/bin/sh\n", fs::perms::owner_all);

  // A relative PATH entry: the match is refused rather than run from the cwd.
  const std::string rel = "qrn-lookpath-" + std::to_string(::getpid());
  fs::create_directory(rel);
  std::ofstream(rel + "/relprog") << "#!/bin/sh\n";
  fs::permissions(rel + "/relprog", fs::perms::owner_all);

  struct Case {
    std::string file, path;
    std::string want;  // the result, or the error text
    bool ok;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"prog", "/nonexistent:" + d, d + "/prog", true},
      {"prog", d + "//", d + "/prog", true},
      {"prog2", d + "/sub:" + d, d + "/prog2", true},
      {"plain", d, "exec: \"plain\": executable file not found in $PATH", false},
      {"prog", "", "exec: \"prog\": executable file not found in $PATH", false},
      {"", d, "exec: \"\": executable file not found in $PATH", false},
      {"relprog", rel, "exec: \"relprog\": cannot run executable found relative to current directory", false},
      {d + "/prog", "", d + "/prog", true},
      {"./qrn-nope", d, "exec: \"./qrn-nope\": stat ./qrn-nope: no such file or directory", false},
      {d + "/sub", d, "exec: \"" + d + "/sub\": is a directory", false},
      {d + "/plain", d, "exec: \"" + d + "/plain\": permission denied", false},
  };
  for (const Case& c : cases) {
    auto r = LookPath(c.file, c.path);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.file;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  fs::remove_all(rel);

  // The child's own PATH decides where a bare name is found.
  RunOutput out = MustRun({.args = {"prog"}, .env = std::vector<std::string>{"PATH=" + d}});
  EXPECT_EQ(out.std_out, "found\n");
  auto p = Spawn({.args = {"prog"}, .env = std::vector<std::string>{"PATH=" + d}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Path(), d + "/prog");
  p->Wait();
  // Without PATH in the child's environment the process PATH is searched.
  out = MustRun({.args = {"sh", "-c", "echo $A"}, .env = std::vector<std::string>{"A=1"}});
  EXPECT_EQ(out.std_out, "1\n");
}

TEST(ProcessTest, RunCapturesBigOutputsWithoutDeadlock) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);

  RunOutput echo = MustRun({.args = {"cat"}}, {.input = input});
  EXPECT_EQ(echo.status, (ExitStatus{0, 0}));
  EXPECT_EQ(echo.std_out.size(), input.size());
  EXPECT_TRUE(echo.std_out == input);

  // Stderr fills first: reading only stdout until its end would hang.
  RunOutput both = MustRun(Sh("head -c 1048576 /dev/zero >&2; head -c 3000000 /dev/zero; echo done >&2"));
  EXPECT_EQ(both.std_err.size(), 1048576u + 5);
  EXPECT_TRUE(both.std_err.ends_with("done\n"));
  EXPECT_EQ(both.std_out.size(), 3000000u);

  // A child that never reads its input neither hangs nor kills the server.
  RunOutput ignored = MustRun(Sh("exit 3"), {.input = input});
  EXPECT_EQ(ignored.status.code, 3);

  RunOutput limited = MustRun(Sh("head -c 100000 /dev/zero; echo err >&2"), {.output_limit = 1000});
  EXPECT_EQ(limited.std_out.size(), 1000u);
  EXPECT_TRUE(limited.out_truncated);
  EXPECT_EQ(limited.std_err, "err\n");
  EXPECT_FALSE(limited.err_truncated);

  RunOutput empty = MustRun({.args = {"cat"}}, {.input = ""});
  EXPECT_EQ(empty.std_out, "");
  // A stdin pipe asked for without input is closed, not left hanging.
  EXPECT_EQ(MustRun({.args = {"cat"}, .std_in = Stdio::Pipe()}).std_out, "");
}

TEST(ProcessTest, PipesOnASpawnedProcess) {
  auto p = Spawn({.args = {"cat"}, .std_in = Stdio::Pipe(), .std_out = Stdio::Pipe(), .std_err = Stdio::Pipe()});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->Stdin().valid() && p->Stdout().valid() && p->Stderr().valid());
  ASSERT_EQ(::write(p->Stdin().get(), "hello\n", 6), 6);
  p->Stdin().reset();
  EXPECT_EQ(ReadAll(p->Stdout().get()), "hello\n");
  EXPECT_EQ(ReadAll(p->Stderr().get()), "");
  EXPECT_EQ(p->Wait().code, 0);

  auto q = Spawn({.args = {"/bin/true"}});
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->Stdin().valid()) << "no pipe unless asked for";
  q->Wait();
}

TEST(ProcessTest, StdioToFilesAndDescriptors) {
  TempDir dir;
  std::string in = dir.File("in", "from file\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string out = dir.path() + "/out";
  std::ofstream(out) << "old content\n";

  EXPECT_EQ(MustRun({.args = {"cat"}, .std_in = Stdio::File(in)}).std_out, "from file\n");

  ASSERT_TRUE(Spawn({.args = {"/bin/sh", "-c", "echo one"}, .std_out = Stdio::File(out)})->Wait().Success());
  ASSERT_TRUE(Spawn({.args = {"/bin/sh", "-c", "echo two >&2"}, .std_err = Stdio::File(out, true)})->Wait().Success());
  std::ifstream f(out);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one\ntwo\n") << "truncated, then appended";

  // One pipe shared by stdout and stderr, given as a descriptor.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  auto p = Spawn({.args = {"/bin/sh", "-c", "echo a; echo b >&2"}, .std_out = Stdio::Fd(w.get()),
                  .std_err = Stdio::Fd(w.get())});
  ASSERT_TRUE(p.has_value());
  w.reset();
  EXPECT_EQ(ReadAll(r.get()), "a\nb\n");
  p->Wait();

  // Stdin defaults to the null device, never the server's own stdin.
  EXPECT_EQ(MustRun({.args = {"cat"}}).std_out, "");
}

TEST(ProcessTest, EnvironmentIsPassedExactly) {
  RunOutput out = MustRun({.args = {"/usr/bin/env"},
                           .env = std::vector<std::string>{"A=1", "B=two words", "A=3", "C="}});
  EXPECT_EQ(out.std_out, "B=two words\nA=3\nC=\n");
  EXPECT_EQ(MustRun({.args = {"/usr/bin/env"}, .env = std::vector<std::string>{}}).std_out, "");

  // Without an explicit list the child gets the current process environment.
  ASSERT_TRUE(Setenv("QUARN_PROCESS_TEST_VAR", "inherited value").has_value());
  out = MustRun(Sh("printf %s \"$QUARN_PROCESS_TEST_VAR\""));
  EXPECT_EQ(::getenv("QUARN_PROCESS_TEST_VAR"), nullptr) << "the C library's environment is left alone";
  ASSERT_TRUE(Unsetenv("QUARN_PROCESS_TEST_VAR").has_value());
  EXPECT_EQ(out.std_out, "inherited value");
}

TEST(ProcessTest, WorkingDirectoryAndArgv0) {
  TempDir dir;
  EXPECT_EQ(MustRun({.args = {"/bin/pwd"}, .dir = dir.path()}).std_out, dir.path() + "\n");
  // A relative program path is taken from the child's directory.
  dir.File("local", "#!/bin/sh\necho local\n", fs::perms::owner_all);
  EXPECT_EQ(MustRun({.args = {"./local"}, .dir = dir.path()}).std_out, "local\n");
  EXPECT_EQ(MustRun({.args = {"/bin/sh", "-c", "echo $0"}, .argv0 = "renamed"}).std_out, "renamed\n")
      << "the child sees argv0 as its name";
  EXPECT_EQ(MustRun({.args = {"/bin/sh", "-c", "echo $0", "zero"}}).std_out, "zero\n");
}

TEST(ProcessTest, ExtraDescriptorsAndNothingElse) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  UniqueFd ar(a[0]), aw(a[1]), br(b[0]), bw(b[1]);
  ASSERT_EQ(::write(aw.get(), "A", 1), 1);
  ASSERT_EQ(::write(bw.get(), "B", 1), 1);
  aw.reset();
  bw.reset();
  // A descriptor that does not close on exec must still not reach the child.
  UniqueFd leaky(::dup(ar.get()));
  ASSERT_TRUE(leaky.valid());

  // No pipeline in the script: while one runs, the shell itself holds its
  // pipe, and the listing would see it.
  RunOutput out = MustRun({.args = {"/bin/sh", "-c", "cat <&3; cat <&4; ls /proc/$$/fd"},
                           .extra_fds = {br.get(), ar.get()}});
  EXPECT_EQ(out.std_out, "BA0\n1\n2\n3\n4\n");
}

// With many extra descriptors, some sources sit on the numbers that other
// sources go to; no source may be overwritten before it is placed.
TEST(ProcessTest, ExtraDescriptorsThatCollideWithTargets) {
  constexpr int kCount = 12;
  std::vector<UniqueFd> readEnds;
  std::vector<int> extra;
  std::string want, script;
  for (int i = 0; i < kCount; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    readEnds.emplace_back(p[0]);
    UniqueFd w(p[1]);
    char letter = static_cast<char>('a' + i);
    ASSERT_EQ(::write(w.get(), &letter, 1), 1);
  }
  for (int i = kCount - 1; i >= 0; --i) {
    extra.push_back(readEnds[static_cast<size_t>(i)].get());
    want += static_cast<char>('a' + i);
  }
  ASSERT_LT(*std::min_element(extra.begin(), extra.end()), 3 + kCount) << "the case needs a collision";
  // The shell redirects only descriptors below 10; cat opens the rest itself.
  for (int fd = 3; fd < 3 + kCount; ++fd) script += "cat /dev/fd/" + std::to_string(fd) + "; ";
  RunOutput out = MustRun({.args = {"/bin/sh", "-c", script}, .extra_fds = extra});
  EXPECT_EQ(out.std_out, want);
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    Clock::duration grace;
    int signal;  // what ends the shell
  };
  const Case cases[] = {
      {"terminates", "sleep 100 & echo $!; sleep 100", 100ms, SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 100 & echo $!; sleep 100", 100ms, SIGKILL},
      {"no grace", "sleep 100 & echo $!; sleep 100", 0ms, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Sh(c.script);
    cmd.std_out = Stdio::Pipe();
    cmd.kill_grace = c.grace;
    auto p = Spawn(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    std::string line;
    char ch;
    while (::read(p->Stdout().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    pid_t background = std::stoi(line);

    auto [ctx, cancel] = WithCancel(Context::Background());
    Error cause("user-cancel");
    std::jthread canceller([cancel, cause] {
      std::this_thread::sleep_for(20ms);
      cancel(cause);
    });
    auto start = Clock::now();
    auto r = p->Wait(ctx);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(Canceled()));
    EXPECT_TRUE(r.error().Is(cause));
    EXPECT_EQ(r.error().message(), "context canceled");
    const ExitStatus* st = r.error().As<ExitStatus>();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->code, -1);
    if (c.signal == SIGKILL && c.grace > 0ms) {
      EXPECT_GE(took, c.grace);
    }
    EXPECT_TRUE(GroupGone(p->Pid()));
    EXPECT_TRUE(ProcessGone(background));
    EXPECT_EQ(p->Status(), *st);
    auto again = p->Wait(Context::Background());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(Canceled()));
  }
}

TEST(ProcessTest, RunCancellationKeepsPartialOutput) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TempDir dir;
  const std::string marker = dir.path() + "/started";
  // Cancel only once the child has written what the test expects to keep.
  std::jthread canceller([cancel, marker] {
    for (int i = 0; i < 1000 && ::access(marker.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  Command cmd = Sh("echo $$; echo started; echo note >&2; : > '" + marker + "'; sleep 100 & sleep 100");
  cmd.kill_grace = 100ms;
  auto r = platform::Run(ctx, cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Canceled()));
  const RunOutput* out = r.error().As<RunOutput>();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->std_out.ends_with("\nstarted\n")) << out->std_out;
  EXPECT_EQ(out->std_err, "note\n");
  EXPECT_EQ(out->status.signal, SIGTERM);
  EXPECT_TRUE(GroupGone(std::stoi(out->std_out)));

  // An already-finished context starts nothing.
  auto done = platform::Run(ctx, {.args = {"/bin/true"}});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(Canceled()));
}

TEST(ProcessTest, TimeLimits) {
  // The command's own time limit, through Run and through Wait.
  Command cmd = Sh("echo $$; echo started; sleep 100");
  cmd.timeout = 1s;  // long enough for the echoes on a loaded machine
  cmd.kill_grace = 100ms;
  auto r = platform::Run(Context::Background(), cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  const RunOutput* out = r.error().As<RunOutput>();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->std_out.ends_with("\nstarted\n"));
  EXPECT_EQ(out->status.signal, SIGTERM);
  EXPECT_TRUE(GroupGone(std::stoi(out->std_out)));

  cmd = Sh("sleep 100");
  cmd.timeout = 50ms;
  cmd.kill_grace = 0ms;
  auto p = Spawn(cmd);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Wait(), (ExitStatus{-1, SIGKILL}));

  // A deadline on the context behaves the same.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto q = Spawn({.args = {"sleep", "100"}, .kill_grace = 100ms});
  ASSERT_TRUE(q.has_value());
  auto w = q->Wait(ctx);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(DeadlineExceeded()));

  // A process that ends in time is not an error.
  cmd = Sh("exit 4");
  cmd.timeout = 10s;
  auto fast = platform::Run(Context::Background(), cmd);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->status.code, 4);
}

TEST(ProcessTest, NormalExitLeavesBackgroundChildrenUntilTheGroupIsKilled) {
  Command cmd = Sh("sleep 100 >/dev/null 2>&1 & echo $!");
  cmd.std_out = Stdio::Pipe();
  auto p = Spawn(cmd);
  ASSERT_TRUE(p.has_value());
  std::string line = ReadAll(p->Stdout().get());
  pid_t background = std::stoi(line);
  EXPECT_EQ(p->Wait().code, 0);
  EXPECT_EQ(::kill(background, 0), 0) << "a process that ends by itself leaves its children alone";
  // The group outlives its reaped leader and can still be killed as a whole.
  ASSERT_TRUE(p->KillGroup(SIGKILL).has_value());
  EXPECT_TRUE(ProcessGone(background));
  EXPECT_TRUE(GroupGone(p->Pid()));
  auto again = p->Signal(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "process: process already finished");
}

TEST(ProcessTest, SignalsAndGroupKill) {
  struct Case {
    bool group;
    int sig;
  };
  for (Case c : {Case{false, SIGUSR1}, Case{true, SIGKILL}, Case{true, SIGHUP}}) {
    auto p = Spawn({.args = {"sleep", "100"}});
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((c.group ? p->KillGroup(c.sig) : p->Signal(c.sig)).has_value());
    EXPECT_EQ(p->Wait(), (ExitStatus{-1, c.sig}));
  }
}

TEST(ProcessTest, DestroyingARunningProcessKillsItsGroup) {
  pid_t pgid;
  {
    auto p = Spawn(Sh("sleep 100 & sleep 100"));
    ASSERT_TRUE(p.has_value());
    pgid = p->Pid();
    Process moved = std::move(*p);
    EXPECT_FALSE(p->valid());
    EXPECT_EQ(moved.Pid(), pgid);
  }
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(ProcessTest, WaitDelayStopsReadingPipesHeldByBackgroundChildren) {
  // The background sleep keeps stdout open after the shell has exited.
  Command cmd = Sh("sleep 100 & echo $$; echo out");
  cmd.wait_delay = 100ms;
  auto start = Clock::now();
  RunOutput out = MustRun(cmd);
  // Only a wait for the background sleep gets near this.
  EXPECT_LT(Clock::now() - start, kEndBound);
  EXPECT_EQ(out.status.code, 0);
  ASSERT_TRUE(out.std_out.ends_with("\nout\n"));
  pid_t pgid = std::stoi(out.std_out);
  EXPECT_EQ(::kill(-pgid, SIGKILL), 0);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(ProcessTest, WaitDelayCanKillTheRestOfTheGroupAndStdoutIsSeenAsItComes) {
  Command cmd = Sh("sleep 100 & echo $$; echo out");
  cmd.wait_delay = 100ms;
  cmd.kill_group_after_wait_delay = true;
  std::string seen;
  RunOptions options;
  options.on_stdout = [&seen](std::string_view chunk) { seen.append(chunk); };
  auto out = platform::Run(Context::Background(), cmd, options);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(seen, out->std_out);
  pid_t pgid = std::stoi(out->std_out);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(ProcessTest, StdoutSinkSeesEveryByteAndNoneIsKept) {
  // Far past the pipe's buffer and the output limit, which do not apply.
  Command cmd = Sh("head -c 3000000 /dev/zero; echo end; echo err >&2");
  size_t seen = 0;
  std::string tail;
  RunOptions options;
  options.output_limit = 10;
  options.stdout_sink = [&](std::string_view chunk) {
    seen += chunk.size();
    tail.append(chunk);
    if (tail.size() > 4) tail.erase(0, tail.size() - 4);
  };
  auto out = platform::Run(Context::Background(), cmd, options);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(seen, 3000004u);
  EXPECT_EQ(tail, "end\n");
  EXPECT_EQ(out->std_out, "");
  EXPECT_FALSE(out->out_truncated);
  EXPECT_EQ(out->std_err, "err\n");
}

TEST(ProcessTest, NoDescriptorLeaks) {
  MustRun({.args = {"/bin/true"}});  // let lazily opened descriptors settle
  const int before = OpenFdCount();
  for (int i = 0; i < 3; ++i) {
    MustRun({.args = {"cat"}}, {.input = "x"});
    auto p = Spawn({.args = {"cat"}, .std_in = Stdio::Pipe(), .std_out = Stdio::Pipe(), .std_err = Stdio::Pipe()});
    ASSERT_TRUE(p.has_value());
    p->Stdin().reset();
    p->Wait();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto q = Spawn({.args = {"sleep", "100"}, .kill_grace = 0ms});
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(q->Wait(ctx).has_value());
    auto t = platform::Run(Context::Background(), {.args = {"sleep", "100"}, .timeout = 10ms, .kill_grace = 0ms});
    EXPECT_FALSE(t.has_value());
    EXPECT_FALSE(Spawn({.args = {"qrn-no-such-program"}}).has_value());
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(ProcessTest, ConcurrentSetenvWhileSpawning) {
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      ASSERT_TRUE(Setenv("QUARN_PROCESS_RACE_" + std::to_string(i % 64), std::string(i % 200, 'v')).has_value());
      if (i % 5 == 0) {
        ASSERT_TRUE(Unsetenv("QUARN_PROCESS_RACE_" + std::to_string((i / 5) % 64)).has_value());
      }
    }
  });
  std::vector<std::jthread> spawners;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = platform::Run(Context::Background(), Sh("echo $PATH"));
        if (r && r->status.code == 0 && !r->std_out.empty()) ++ok;
      }
    });
  }
  spawners.clear();
  stop = true;
  writer.join();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Unsetenv("QUARN_PROCESS_RACE_" + std::to_string(i)).has_value());
  EXPECT_EQ(ok.load(), 8 * 15);
}

// Reads a pid that a helper wrote to |path|, waiting for it to appear.
pid_t WaitForPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> p;
  std::thread([&] {
    auto spawned = Spawn({.args = {"sleep", "100"}});
    ASSERT_TRUE(spawned.has_value());
    p = std::move(*spawned);
  }).join();
  ASSERT_TRUE(p.has_value());
  // A parent-death signal tied to the spawning thread would have killed it.
  std::this_thread::sleep_for(50ms);
  char state;
  pid_t pgid;
  ASSERT_TRUE(ProcStat(p->Pid(), &state, &pgid));
  EXPECT_NE(state, 'Z');
  ASSERT_TRUE(p->KillGroup(SIGKILL).has_value());
  EXPECT_EQ(p->Wait().signal, SIGKILL);
}

// Run as its own process by ChildrenDieWithTheProcessThatStartedThem: starts
// a child whose group holds a second process, writes both pids, and waits to
// be killed.
TEST(ProcessHelper, StartChildrenAndWait) {
  const char* dir = std::getenv("QRN_PROCESS_TEST_HELPER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by another test";
  auto p = Spawn(Sh(std::string("sleep 100 & echo $! > '") + dir + "/member.tmp'; mv '" + dir + "/member.tmp' '" +
                    dir + "/member'; exec sleep 101"));
  ASSERT_TRUE(p.has_value());
  std::ofstream(std::string(dir) + "/leader.tmp") << p->Pid();
  fs::rename(std::string(dir) + "/leader.tmp", std::string(dir) + "/leader");
  p->Wait();
}

TEST(ProcessTest, ChildrenDieWithTheProcessThatStartedThem) {
  TempDir dir;
  auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  std::vector<std::string> env = Environ();
  env.push_back("QRN_PROCESS_TEST_HELPER_DIR=" + dir.path());
  auto helper = Spawn({.args = {*self, "--gtest_filter=ProcessHelper.StartChildrenAndWait"}, .env = env});
  ASSERT_TRUE(helper.has_value());
  const pid_t leader = WaitForPidFile(dir.path() + "/leader");
  const pid_t member = WaitForPidFile(dir.path() + "/member");
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  // However the starting process dies, its child and the child's group go.
  ASSERT_TRUE(helper->Signal(SIGKILL).has_value());
  EXPECT_EQ(helper->Wait().signal, SIGKILL);
  EXPECT_TRUE(ProcessGone(leader));
  EXPECT_TRUE(ProcessGone(member));
  EXPECT_TRUE(GroupGone(leader));
}

TEST(ProcessTest, OrphansComeBackAndEndWithEndOrphanedChildren) {
  ASSERT_TRUE(BecomeChildSubreaper().has_value());
  auto owned = Spawn({.args = {"sleep", "100"}});
  ASSERT_TRUE(owned.has_value());
  // One leaves the group, one ignores SIGTERM, one lives in a subshell, one
  // has ended already and waits to be reaped. That one ends only once it has
  // come back to this process, so no shell before it can reap it.
  const std::string self = std::to_string(::getpid());
  Command cmd = Sh("setsid sleep 100 >/dev/null 2>&1 & echo $!; (trap '' TERM; exec sleep 101) >/dev/null 2>&1 & "
                   "echo $!; ( nohup sleep 102 >/dev/null 2>&1 & echo $! ); ( sh -c 'until grep -q \"^PPid:[[:space:]]*" +
                   self + "$\" /proc/$$/status; do sleep 0.01; done' >/dev/null 2>&1 & echo $! )");
  RunOutput out = MustRun(cmd);
  std::istringstream pids(out.std_out);
  std::vector<pid_t> orphans;
  for (pid_t pid; pids >> pid;) orphans.push_back(pid);
  ASSERT_EQ(orphans.size(), 4u) << out.std_out;
  for (pid_t pid : orphans) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    pid_t ppid = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    EXPECT_EQ(ppid, ::getpid()) << pid;
  }
  char ended = 0;
  pid_t endedGroup = 0;
  EXPECT_TRUE(WaitForEnd(orphans.back()));
  EXPECT_TRUE(ProcStat(orphans.back(), &ended, &endedGroup));
  EXPECT_EQ(ended, 'Z');
  EndOrphanedChildren(200ms);
  for (pid_t pid : orphans) {
    char state;
    pid_t pgid;
    EXPECT_FALSE(ProcStat(pid, &state, &pgid)) << pid << " still there, not reaped";
  }
  // A child a Process owns is left to its owner.
  char state;
  pid_t pgid;
  ASSERT_TRUE(ProcStat(owned->Pid(), &state, &pgid));
  EXPECT_NE(state, 'Z');
  { Process done = std::move(*owned); }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A left-over group can keep a member that is not this process's to reap:
// one that ended under a parent that left the group and never waits. Ending
// that group once is all there is to do; the children that left their group
// are still ended, and the member with its parent.
TEST(ProcessTest, AMemberOfAnotherParentDoesNotHoldUpTheOrphans) {
  TempDir dir;
  // Ends once its parent leads a session of its own (has left the group).
  dir.File("member", "until [ \"$(cut -d' ' -f6 /proc/$PPID/stat)\" = \"$PPID\" ]; do sleep 0.01; done\n",
           fs::perms::owner_all);
  dir.File("parent",
           "sh \"$(dirname \"$0\")/member\" >/dev/null 2>&1 & echo \"member $!\"\n"
           "exec setsid sleep 100 >/dev/null 2>&1\n",
           fs::perms::owner_all);
  ASSERT_TRUE(BecomeChildSubreaper().has_value());
  RunOutput out = MustRun(Sh("sh '" + dir.path() + "/parent' & echo \"parent $!\""));
  std::istringstream words(out.std_out);
  pid_t parent = 0;
  pid_t member = 0;
  for (std::string word; words >> word;) {
    if (word == "parent") {
      words >> parent;
    } else {
      words >> member;
    }
  }
  ASSERT_GT(parent, 0) << out.std_out;
  ASSERT_GT(member, 0) << out.std_out;
  ASSERT_TRUE(WaitForEnd(member));
  char state;
  pid_t pgid;
  ASSERT_TRUE(ProcStat(member, &state, &pgid));
  EXPECT_EQ(state, 'Z');
  EndOrphanedChildren(200ms);
  EXPECT_FALSE(ProcStat(parent, &state, &pgid)) << "the parent is still there, not reaped";
  EXPECT_FALSE(ProcStat(member, &state, &pgid)) << "the member is still there, not reaped";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Run by the next test in a process of its own: a subreaper from the start,
// whose first command also starts the guard. What it finds goes to a file,
// since the test kills it.
TEST(ProcessHelper, SubreaperStartsItsFirstChild) {
  const char* dir = std::getenv("QRN_PROCESS_TEST_SUBREAPER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by another test";
  ASSERT_TRUE(BecomeChildSubreaper().has_value());
  const bool ran = MustRun(Sh("exit 0")).status.Success();
  int subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
  // The guard is no child of this process: with the command reaped, no child
  // is left, so the end of a session needs no look for orphans.
  siginfo_t info{};
  const bool noChild = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  std::ofstream(std::string(dir) + "/found") << "ran " << ran << " subreaper " << subreaper << " no child " << noChild;
  // A member that only the guard ends: the parent-death signal is the leader's.
  auto p = Spawn(Sh(std::string("sleep 100 & echo $! > '") + dir + "/member.tmp'; mv '" + dir + "/member.tmp' '" +
                    dir + "/member'; exec sleep 101"));
  ASSERT_TRUE(p.has_value());
  p->Wait();
}

TEST(ProcessTest, TheGuardIsNoChildOfASubreaperAndStillGuards) {
  TempDir dir;
  auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  std::vector<std::string> env = Environ();
  env.push_back("QRN_PROCESS_TEST_SUBREAPER_DIR=" + dir.path());
  auto helper = Spawn({.args = {*self, "--gtest_filter=ProcessHelper.SubreaperStartsItsFirstChild"}, .env = env});
  ASSERT_TRUE(helper.has_value());
  const pid_t member = WaitForPidFile(dir.path() + "/member");
  ASSERT_GT(member, 0);
  std::ifstream found(dir.path() + "/found");
  std::string text;
  std::getline(found, text);
  // Starting the guard left the subreaper role in place.
  EXPECT_EQ(text, "ran 1 subreaper 1 no child 1");
  // However the process dies, the guard kills the group it left running.
  ASSERT_TRUE(helper->Signal(SIGKILL).has_value());
  EXPECT_EQ(helper->Wait().signal, SIGKILL);
  EXPECT_TRUE(ProcessGone(member));
}

}  // namespace
}  // namespace quarn::platform
