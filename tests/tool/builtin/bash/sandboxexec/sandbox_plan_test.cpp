// The seccomp filter, the bubblewrap plan and the per-command decision, run
// against the installed bwrap and the built qrn as the seccomp helper.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "platform/context/context.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/linux_sandbox.h"
#include "tool/builtin/bash/sandboxexec/search_ahead.h"
#include "tool/builtin/bash/sandboxexec/seccomp_filter.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

namespace quarn::sandboxexec {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::TempDir;

struct RunOutput {
  std::string Stdout;
  int ExitCode = -1;
  std::string Stderr;
  std::string Note;  // what settling the plan after the run said
};

RunOutput runArgv(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
                  std::string dir = {}) {
  Child child(std::move(argv), ChildOptions{.env = std::move(env), .dir = std::move(dir)});
  child.CloseStdin();
  RunOutput out;
  while (auto line = child.ReadLine(20s)) out.Stdout += *line + "\n";
  out.ExitCode = child.Wait(20s).value_or(-1);
  out.Stderr = child.ReadAllStderr(5s);
  return out;
}

// Runs |plan| as the shell tools do (its extra descriptors included), then
// settles it.
RunOutput runPlan(const ShellExecution& plan, const std::string& dir) {
  platform::Command cmd;
  cmd.args = {plan.Shell};
  cmd.args.insert(cmd.args.end(), plan.Args.begin(), plan.Args.end());
  cmd.env = plan.Env;
  cmd.dir = dir;
  cmd.extra_fds = plan.ExtraFiles;
  cmd.std_in = platform::Stdio::Null();
  cmd.timeout = 60s;
  RunOutput out;
  auto ran = platform::Run(platform::Context::Background(), cmd);
  if (!ran) {
    out.Stderr = ran.error().message();
  } else {
    out.Stdout = ran->std_out;
    out.ExitCode = ran->status.code;
    out.Stderr = ran->std_err;
  }
  out.Note = plan.SettleAfterExit();
  return out;
}

// Skips the test when bwrap cannot make namespaces on this machine.
#define REQUIRE_BWRAP()                                                                              \
  do {                                                                                               \
    static const RunOutput probe =                                                                   \
        runArgv({"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "true"});       \
    if (probe.ExitCode != 0) GTEST_SKIP() << "bwrap cannot create namespaces here: " << probe.Stderr; \
  } while (0)

// Runs a filter program over one call the way the kernel does; the action
// it returns.
uint32_t runSeccompProgram(std::string_view program, uint32_t arch, uint32_t nr, uint64_t firstArg) {
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(program[at + i]);
    return v;
  };
  uint32_t acc = 0;
  for (size_t pc = 0; pc * 8 < program.size(); ++pc) {
    const size_t at = pc * 8;
    const uint16_t code = static_cast<uint16_t>(static_cast<unsigned char>(program[at]) |
                                                (static_cast<unsigned char>(program[at + 1]) << 8));
    const uint8_t jt = static_cast<unsigned char>(program[at + 2]), jf = static_cast<unsigned char>(program[at + 3]);
    const uint32_t k = word(at + 4);
    switch (code) {
      case 0x20:  // load a word of the call's data
        acc = k == 0    ? nr
              : k == 4  ? arch
              : k == 16 ? static_cast<uint32_t>(firstArg)
              : k == 20 ? static_cast<uint32_t>(firstArg >> 32)
                        : 0xDEADBEEF;
        break;
      case 0x15: pc += acc == k ? jt : jf; break;
      case 0x35: pc += acc >= k ? jt : jf; break;
      case 0x45: pc += (acc & k) != 0 ? jt : jf; break;
      case 0x06: return k;
      default: ADD_FAILURE() << "instruction " << code; return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

TEST(SeccompFilterTest, ProgramActionsByCall) {
  constexpr uint32_t kAllowAction = 0x7FFF0000, kEPERM = 0x00050001, kENOSYS = 0x00050026, kKillAction = 0x80000000;
  constexpr uint64_t kNewUserNs = 0x10000000, kNewNs = 0x00020000, kThreadFlags = 0x003D0F00;
  struct Call {
    std::string_view name;
    uint32_t amd64, arm64;
    uint64_t arg;
    uint32_t action;
    uint32_t withAllUnixSockets;
  } calls[] = {
      {"socket(AF_UNIX)", 41, 198, 1, kEPERM, kAllowAction},
      {"socket(AF_INET)", 41, 198, 2, kAllowAction, kAllowAction},
      {"io_uring_setup", 425, 425, 0, kEPERM, kEPERM},
      {"io_uring_register", 427, 427, 0, kEPERM, kEPERM},
      {"mount", 165, 40, 0, kEPERM, kEPERM},
      {"umount2", 166, 39, 0, kEPERM, kEPERM},
      {"pivot_root", 155, 41, 0, kEPERM, kEPERM},
      {"setns", 308, 268, 0, kEPERM, kEPERM},
      {"open_tree", 428, 428, 0, kEPERM, kEPERM},
      {"move_mount", 429, 429, 0, kEPERM, kEPERM},
      {"fsopen", 430, 430, 0, kEPERM, kEPERM},
      {"fsconfig", 431, 431, 0, kEPERM, kEPERM},
      {"fsmount", 432, 432, 0, kEPERM, kEPERM},
      {"fspick", 433, 433, 0, kEPERM, kEPERM},
      {"mount_setattr", 442, 442, 0, kEPERM, kEPERM},
      {"open_tree_attr", 467, 467, 0, kEPERM, kEPERM},
      // The container baseline: other processes' memory, the kernel's own
      // state, keyrings, BPF, performance events, the clock.
      {"process_vm_readv", 310, 270, 0, kEPERM, kEPERM},
      {"process_vm_writev", 311, 271, 0, kEPERM, kEPERM},
      {"pidfd_getfd", 438, 438, 0, kEPERM, kEPERM},
      {"kcmp", 312, 272, 0, kEPERM, kEPERM},
      {"bpf", 321, 280, 0, kEPERM, kEPERM},
      {"perf_event_open", 298, 241, 0, kEPERM, kEPERM},
      {"userfaultfd", 323, 282, 0, kEPERM, kEPERM},
      {"keyctl", 250, 219, 0, kEPERM, kEPERM},
      {"add_key", 248, 217, 0, kEPERM, kEPERM},
      {"open_by_handle_at", 304, 265, 0, kEPERM, kEPERM},
      {"init_module", 175, 105, 0, kEPERM, kEPERM},
      {"finit_module", 313, 273, 0, kEPERM, kEPERM},
      {"kexec_load", 246, 104, 0, kEPERM, kEPERM},
      {"reboot", 169, 142, 0, kEPERM, kEPERM},
      {"swapon", 167, 224, 0, kEPERM, kEPERM},
      {"syslog", 103, 116, 0, kEPERM, kEPERM},
      {"settimeofday", 164, 170, 0, kEPERM, kEPERM},
      {"clock_settime", 227, 112, 0, kEPERM, kEPERM},
      {"sethostname", 170, 161, 0, kEPERM, kEPERM},
      {"set_mempolicy", 238, 237, 0, kEPERM, kEPERM},
      {"iopl (x86 only)", 172, 0xFFFF, 0, kEPERM, kEPERM},
      // Every unshare is refused; a new namespace through clone too.
      {"unshare(NEWUSER|NEWNS)", 272, 97, kNewUserNs | kNewNs, kEPERM, kEPERM},
      {"unshare(NEWNET)", 272, 97, 0x40000000, kEPERM, kEPERM},
      {"unshare(FILES)", 272, 97, 0x400, kEPERM, kEPERM},
      {"clone(NEWNS)", 56, 220, kNewNs | 17, kEPERM, kEPERM},
      {"clone(fork)", 56, 220, 17, kAllowAction, kAllowAction},
      {"clone(thread)", 56, 220, kThreadFlags, kAllowAction, kAllowAction},
      {"clone3", 435, 435, 0, kENOSYS, kENOSYS},
      // personality: the default domain and its 32-bit and old-uname forms,
      // and the query; anything else (no address randomisation, say) not.
      {"personality(query)", 135, 92, 0xFFFFFFFF, kAllowAction, kAllowAction},
      {"personality(PER_LINUX)", 135, 92, 0, kAllowAction, kAllowAction},
      {"personality(PER_LINUX32)", 135, 92, 0x8, kAllowAction, kAllowAction},
      {"personality(UNAME26)", 135, 92, 0x20000, kAllowAction, kAllowAction},
      {"personality(UNAME26|PER_LINUX32)", 135, 92, 0x20008, kAllowAction, kAllowAction},
      {"personality(ADDR_NO_RANDOMIZE)", 135, 92, 0x0040000, kEPERM, kEPERM},
      {"personality(READ_IMPLIES_EXEC)", 135, 92, 0x0400000, kEPERM, kEPERM},
      {"personality(high word)", 135, 92, 0x100000000ull, kEPERM, kEPERM},
      {"x32 socket", 0x40000000 | 41, 0x40000000 | 41, 1, kEPERM, kEPERM},
      {"read", 0, 63, 0, kAllowAction, kAllowAction},
      {"execve", 59, 221, 0, kAllowAction, kAllowAction},
      // Allowed as the baseline allows them: tracing one's own children
      // (checked against their filter after the tracer's changes on every
      // kernel this runs on), chroot, reading the clock's state.
      {"ptrace", 101, 117, 0, kAllowAction, kAllowAction},
      {"chroot", 161, 51, 0, kAllowAction, kAllowAction},
      {"adjtimex", 159, 171, 0, kAllowAction, kAllowAction},
  };
  for (auto [arch, audit] : {std::pair{"amd64", 0xC000003Eu}, std::pair{"arm64", 0xC00000B7u}}) {
    auto strict = linuxSandboxSeccompProgram(arch, true);
    auto loose = linuxSandboxSeccompProgram(arch, false);
    ASSERT_TRUE(strict && loose) << arch;
    for (const auto& c : calls) {
      const uint32_t nr = std::string_view(arch) == "amd64" ? c.amd64 : c.arm64;
      if (nr == 0xFFFF) continue;
      EXPECT_EQ(runSeccompProgram(*strict, audit, nr, c.arg), c.action) << arch << " " << c.name;
      EXPECT_EQ(runSeccompProgram(*loose, audit, nr, c.arg), c.withAllUnixSockets) << arch << " " << c.name;
    }
    // A call of another architecture (i386 on x86-64) is killed.
    EXPECT_EQ(runSeccompProgram(*strict, 0x40000003, 0, 0), kKillAction) << arch;
  }
  EXPECT_FALSE(linuxSandboxSeccompProgram("riscv64", true));
}

TEST(SeccompFilterTest, ConfiguredFiltersAndTheTempFile) {
  TempDir dir;
  // A missing configured file falls back to the built-in program.
  auto fallback = createLinuxSandboxSeccompFilter("amd64", dir.Join("missing.bpf").string(), true);
  ASSERT_TRUE(fallback && *fallback) << (fallback ? "" : fallback.error().message());
  const std::string path = (**fallback).Path;
  EXPECT_TRUE(platform::Base(path).starts_with("quarn-sandbox-seccomp-")) << path;
  EXPECT_TRUE(path.ends_with(".bpf"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), linuxSandboxSeccompProgram("amd64", true)->size());
  ::unlink(path.c_str());

  // A directory is a read error; a bad length a validation error; a valid
  // file is copied.
  auto asDir = createLinuxSandboxSeccompFilter("amd64", dir.str(), true);
  ASSERT_FALSE(asDir);
  EXPECT_TRUE(asDir.error().message().starts_with("读取 seccomp filter \"" + dir.str() + "\": ")) << asDir.error().message();
  dir.WriteFile("bad.bpf", std::string(12, '\0'));
  auto bad = createLinuxSandboxSeccompFilter("amd64", dir.Join("bad.bpf").string(), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"" + dir.Join("bad.bpf").string() + "\": seccomp filter 格式无效");
  dir.WriteFile("ok.bpf", std::string(8, '\x06'));
  auto ok = createLinuxSandboxSeccompFilter("riscv64", dir.Join("ok.bpf").string(), true);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(std::filesystem::file_size((**ok).Path), 8u);
  ::unlink((**ok).Path.c_str());
  auto unknown = createLinuxSandboxSeccompFilter("riscv64", "", true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(SeccompFilterTest, HelperAvailability) {
  EXPECT_TRUE(sandboxIsQRNRuntimeWithEnvironment(env::Map{{"QUARN_RUNTIME_KIND", "  QRN "}}));
  EXPECT_TRUE(sandboxIsQRNRuntimeWithEnvironment(env::Map{{"QUARN_RUNTIME_KIND", ""}, {"QUARN_ENTRYPOINT", "qrn"}}));
  // An embedding program: no kind, no entry point, no helper.
  const env::Map embedding{{"QUARN_RUNTIME_KIND", ""}, {"QUARN_ENTRYPOINT", ""}, {"QUARN_SANDBOX_SECCOMP_HELPER", ""}};
  EXPECT_FALSE(sandboxSeccompHelperAvailableWithEnvironment(embedding));
  EXPECT_EQ(sandboxSeccompHelperCommandWithEnvironment(embedding), "");
  const env::Map helper{{"QUARN_SANDBOX_SECCOMP_HELPER", QRN_BINARY}};
  EXPECT_TRUE(sandboxSeccompHelperAvailableWithEnvironment(helper));
  EXPECT_EQ(sandboxSeccompHelperCommandWithEnvironment(helper), QRN_BINARY);
  EXPECT_FALSE(sandboxSeccompHelperAvailableWithEnvironment(env::Map{{"QUARN_SANDBOX_SECCOMP_HELPER", "/tmp"}}));
}

// The small helper beside qrn, and qrn itself re-entered with the helper
// flag, install the filter and become the probe.
class HelperFiltersTheProbe : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(SeccompFilterTest, HelperFiltersTheProbe, ::testing::Values(QRN_BINARY, SECCOMP_HELPER),
                         [](const auto& info) { return info.index == 0 ? "QrnReentered" : "SmallHelper"; });

TEST_P(HelperFiltersTheProbe, CallsAnswerAsTheBaselineSays) {
  const RunOutput bare = runArgv({SECCOMP_PROBE});
  EXPECT_NE(bare.Stdout.find("unix ok\n"), std::string::npos) << bare.Stdout;
  auto file = writeSandboxSeccompTempFile(*linuxSandboxSeccompProgram(sandboxMachineArchitecture(), true));
  ASSERT_TRUE(file);
  const RunOutput filtered =
      runArgv({GetParam(), std::string(kSeccompHelperFlag), file->Path, SECCOMP_PROBE, "namespaces"});
  ::unlink(file->Path.c_str());
  EXPECT_EQ(filtered.ExitCode, 0) << filtered.Stderr;
  for (std::string_view line : {"process_vm_readv EPERM\n", "bpf EPERM\n", "perf_event_open EPERM\n",
                                "keyctl EPERM\n", "userfaultfd EPERM\n", "open_by_handle_at EPERM\n",
                                "personality_no_randomize EPERM\n", "personality_query ok\n", "ptrace_child ok\n",
                                // Whoever starts it, the command holds no capability.
                                "capabilities none\n"}) {
    EXPECT_NE(filtered.Stdout.find(line), std::string::npos) << line << filtered.Stdout;
  }
  EXPECT_NE(filtered.Stdout.find("unix EPERM\n"), std::string::npos) << filtered.Stdout;
  EXPECT_NE(filtered.Stdout.find("inet ok\n"), std::string::npos) << filtered.Stdout;
  EXPECT_NE(filtered.Stdout.find("io_uring_setup EPERM\n"), std::string::npos) << filtered.Stdout;
  // The mount and namespace calls are refused; clone3 looks unknown, and a
  // plain fork still works.
  for (std::string_view line : {"mount EPERM\n", "umount2 EPERM\n", "setns EPERM\n", "open_tree EPERM\n",
                                "fsopen EPERM\n", "clone3 ENOSYS\n", "clone_newns EPERM\n", "fork ok\n",
                                "unshare EPERM\n"}) {
    EXPECT_NE(filtered.Stdout.find(line), std::string::npos) << line << filtered.Stdout;
  }
#if defined(__x86_64__)
  EXPECT_NE(bare.Stdout.find("x32_socket ENOSYS\n"), std::string::npos) << bare.Stdout;
  EXPECT_NE(filtered.Stdout.find("x32_socket EPERM\n"), std::string::npos) << filtered.Stdout;
#endif
  const RunOutput missing = runArgv({GetParam(), std::string(kSeccompHelperFlag), "/x"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Stderr.find("qrn sandbox helper: --quarn-sandbox-apply-seccomp requires filter path and executable"),
            std::string::npos)
      << missing.Stderr;
}

// Builder input with no network runtime and every path existing unless
// listed as missing.
LinuxSandboxArgsInput builderInput(RuntimeConfig config, std::vector<std::string> missing = {}) {
  LinuxSandboxArgsInput in;
  in.TempDirectory = "/w/.quarn/sandbox-tmp";
  in.Config = std::move(config);
  // The kernel's own files are left out: which of them exist depends on the
  // machine (KernelFileBaseline covers them).
  in.Exists = [missing](std::string_view p) {
    return !p.starts_with("/proc/") && !p.starts_with("/sys/") &&
           std::find(missing.begin(), missing.end(), std::string(p)) == missing.end();
  };
  in.Environment = env::Map{};
  return in;
}

TEST(LinuxSandboxArgsTest, GoldenArgumentList) {
  RuntimeConfig c;
  c.Network.AllowedDomainsConfigured = true;
  c.AllowWrite = {"/dev/null", "/usr"};
  c.DenyWrite = {"/usr/lib", "/etc/passwd"};
  c.EnableWeakerNestedSandbox = true;
  auto in = builderInput(c);
  std::vector<std::string> args = {"-c", "echo hi"};
  auto built = linuxSandboxArgsWithExecutableWithEnvironment("/bin/bash", "/bin/bash", args, "/usr", in);
  const std::vector<std::string> want = {
      "--new-session", "--die-with-parent", "--unshare-net", "--ro-bind", "/", "/", "--bind", "/usr", "/usr",
      "--ro-bind", "/usr/lib", "/usr/lib", "--dev", "/dev", "--unshare-pid", "--as-pid-1", "--cap-drop", "ALL",
      "--chdir", "/usr",
      "--setenv", "TMPDIR", "/w/.quarn/sandbox-tmp", "--setenv", "QUARN_TMPDIR", "/w/.quarn/sandbox-tmp",
      "--setenv", "TMPPREFIX", "/w/.quarn/sandbox-tmp/zsh", "--", "/bin/bash", "-c", "echo hi"};
  std::vector<std::string> got = built.Args;
  // The host's ssh client fragments are always hidden; drop them to compare.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i] == "--tmpfs" && got[i + 1] == "/etc/ssh/ssh_config.d") got.erase(got.begin() + i, got.begin() + i + 2);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(built.Watch.Empty());

  // With a filter the command goes through the helper of the map.
  in.FilterPath = "/tmp/f.bpf";
  in.Environment = env::Map{{"QUARN_SANDBOX_SECCOMP_HELPER", QRN_BINARY}};
  in.Config.EnableWeakerNestedSandbox = false;
  built = linuxSandboxArgsWithExecutableWithEnvironment("/bin/bash", "/bin/bash", args, "/usr", in);
  ASSERT_GE(built.Args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(built.Args.end() - 3, built.Args.end()),
            (std::vector<std::string>{"/bin/bash", "-c",
                                      std::string(QRN_BINARY) + " --quarn-sandbox-apply-seccomp /tmp/f.bpf /bin/bash -c 'echo hi'"}));
  EXPECT_NE(std::find(built.Args.begin(), built.Args.end(), "--proc"), built.Args.end());
  // The launcher keeps one capability, which the helper drops: the command
  // cannot trace or write the memory of a process its filter does not bind.
  const std::vector<std::string> capabilities = {"--cap-drop", "ALL", "--cap-add", "CAP_NET_BIND_SERVICE"};
  EXPECT_NE(std::search(built.Args.begin(), built.Args.end(), capabilities.begin(), capabilities.end()),
            built.Args.end());
  EXPECT_EQ(std::count(built.Args.begin(), built.Args.end(), "--cap-add"), 1);
}

TEST(LinuxSandboxArgsTest, KernelFileBaseline) {
  // Read-only: bound onto itself; hidden: a read-only empty folder over a
  // folder, the null device over a file. What the machine lacks is skipped.
  if (!std::filesystem::is_directory("/sys/firmware")) GTEST_SKIP() << "no /sys/firmware folder here";
  std::vector<std::string> args;
  appendLinuxKernelFileBaseline(&args, [](std::string_view p) {
    return p == "/proc/sys" || p == "/proc/sysrq-trigger" || p == "/proc/keys" || p == "/sys/firmware";
  });
  const std::vector<std::string> want = {"--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind", "/proc/sysrq-trigger",
                                         "/proc/sysrq-trigger", "--ro-bind", "/dev/null", "/proc/keys", "--tmpfs",
                                         "/sys/firmware", "--remount-ro", "/sys/firmware"};
  EXPECT_EQ(args, want);
}

TEST(LinuxSandboxArgsTest, MissingProtectedPathsAreWatchedNotMounted) {
  TempDir dir;
  dir.MakeDir("w/.git/hooks");
  dir.MakeDir("w/src");
  const std::string w = std::filesystem::canonical(dir.Join("w")).string();
  std::filesystem::create_directory_symlink("/etc", w + "/etc-link");
  auto argsFor = [&](std::vector<std::string> deny, std::vector<std::string> allow) {
    RuntimeConfig c;
    c.AllowWrite = std::move(allow);
    c.DenyWrite = std::move(deny);
    LinuxSandboxArgsInput in;
    in.Config = c;
    in.Exists = [](std::string_view p) { return std::filesystem::exists(std::string(p)); };
    in.TempDirectory = w;
    return linuxSandboxArgsWithExecutableWithEnvironment("sh", "sh", {}, w, in);
  };
  auto has = [](const std::vector<std::string>& a, std::vector<std::string> seq) {
    return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
  };
  auto mentions = [](const std::vector<std::string>& a, const std::string& p) {
    return std::find(a.begin(), a.end(), p) != a.end();
  };
  // Existing: bound onto itself. Missing: nothing is mounted (a mount point
  // would itself be left in the tree), nothing made on disk; it is watched
  // below the writable path it lies in.
  auto built = argsFor({w + "/.git/hooks", w + "/src/.bashrc", w + "/.git/commondir"}, {w});
  EXPECT_TRUE(has(built.Args, {"--ro-bind", w + "/.git/hooks", w + "/.git/hooks"}));
  EXPECT_FALSE(mentions(built.Args, w + "/src/.bashrc"));
  EXPECT_FALSE(mentions(built.Args, w + "/.git/commondir"));
  EXPECT_FALSE(std::filesystem::exists(w + "/.git/commondir"));
  ASSERT_EQ(built.Watch.Missing.size(), 2u);
  EXPECT_EQ(built.Watch.Missing[0].Root, w);
  EXPECT_EQ(built.Watch.Missing[0].Path, w + "/src/.bashrc");
  EXPECT_EQ(built.Watch.Missing[1].Path, w + "/.git/commondir");
  // Below a missing folder, and outside every writable path (read-only
  // already): watched, respectively ignored.
  built = argsFor({w + "/.idea/a", w + "/.idea/b", "/opt/outside"}, {w});
  EXPECT_EQ(built.Watch.Missing.size(), 2u);
  for (size_t i = 0; i + 2 < built.Args.size(); ++i) {
    if (built.Args[i] == "--ro-bind") {
      EXPECT_FALSE(built.Args[i + 2].starts_with(w)) << built.Args[i + 2];
    }
  }
  EXPECT_FALSE(mentions(built.Args, "/opt/outside"));

  // A git HEAD stays writable (branches are made and switched through it)
  // and is kept by its content; one that already names neither a ref nor a
  // commit is bound read-only like any other file.
  dir.WriteFile("w/.git/HEAD", "ref: refs/heads/main\n");
  built = argsFor({w + "/.git/HEAD", w + "/.git/hooks"}, {w});
  EXPECT_FALSE(mentions(built.Args, w + "/.git/HEAD"));
  ASSERT_EQ(built.Watch.Contents.size(), 1u);
  EXPECT_EQ(built.Watch.Contents[0].Path, w + "/.git/HEAD");
  EXPECT_EQ(built.Watch.Contents[0].Content, "ref: refs/heads/main\n");
  dir.WriteFile("w/.git/HEAD", "garbage\n");
  built = argsFor({w + "/.git/HEAD"}, {w});
  EXPECT_TRUE(has(built.Args, {"--ro-bind", w + "/.git/HEAD", w + "/.git/HEAD"}));
  EXPECT_TRUE(built.Watch.Contents.empty());

  // The folders between a writable root and a protected path are bound onto
  // themselves before the protections (a mount point cannot be renamed away
  // and made again); a writable path inside a read-only folder is bound again
  // after it.
  dir.MakeDir("w/.quarn/sandbox-tmp");
  const std::string tmp = w + "/.quarn/sandbox-tmp";
  built = argsFor({w + "/.git/hooks", w + "/.quarn"}, {w, tmp});
  auto first = [&](std::vector<std::string> seq) {
    return std::search(built.Args.begin(), built.Args.end(), seq.begin(), seq.end()) - built.Args.begin();
  };
  auto last = [&](std::vector<std::string> seq) {
    return std::find_end(built.Args.begin(), built.Args.end(), seq.begin(), seq.end()) - built.Args.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(built.Args.size());
  ASSERT_LT(first({"--bind", w + "/.git", w + "/.git"}), end);
  EXPECT_LT(first({"--bind", w + "/.git", w + "/.git"}), first({"--ro-bind", w + "/.git/hooks", w + "/.git/hooks"}));
  ASSERT_LT(first({"--ro-bind", w + "/.quarn", w + "/.quarn"}), end);
  EXPECT_GT(last({"--bind", tmp, tmp}), first({"--ro-bind", w + "/.quarn", w + "/.quarn"}));

  // Writable paths below /dev/, missing, or a link out of place are not bound.
  built = argsFor({}, {"/dev/shm", w + "/missing", w + "/etc-link", w});
  EXPECT_EQ(std::count(built.Args.begin(), built.Args.end(), "--bind"), 1);
  EXPECT_TRUE(has(built.Args, {"--bind", w, w}));
}

TEST(LinuxSandboxArgsTest, ReadRestrictionsAndPowerShell) {
  TempDir dir;
  dir.MakeDir("secret/open");
  dir.WriteFile("pub/key", "k");
  const std::string d = std::filesystem::canonical(dir.path()).string();
  RuntimeConfig c;
  c.DenyRead = {d + "/secret", d + "/pub/key", d + "/none"};
  c.AllowRead = {d + "/secret/open", d + "/pub"};
  std::vector<std::string> args;
  appendLinuxReadRestrictions(&args, [](std::string_view p) { return std::filesystem::exists(std::string(p)); }, c);
  std::vector<std::string> want = {"--tmpfs", d + "/secret", "--ro-bind", d + "/secret/open", d + "/secret/open"};
  ASSERT_GE(args.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5), want);
  EXPECT_EQ(std::find(args.begin(), args.end(), d + "/pub/key"), args.end());

  const std::vector<std::string> ps = {"-NoProfile", "-NonInteractive", "-Command", "echo é"};
  EXPECT_EQ(sandboxPowerShellArgs("/usr/bin/pwsh", ps),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "ZQBjAGgAbwAgAOkA"}));
  const std::vector<std::string> encoded = {"-EncodedCommand", "x", "-Command", "y"};
  EXPECT_EQ(sandboxPowerShellArgs("PowerShell.EXE", encoded), encoded);
  EXPECT_EQ(sandboxPowerShellArgs("/bin/bash", ps), ps);
  EXPECT_EQ(powerShellUTF16LE("\xF0\x9F\x98\x80"), std::string("\x3d\xd8\x00\xde", 4));
}

// A project with the sandbox enabled, a temp home, and the process's PATH.
class SandboxDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("home/.quarn");
    dir_.MakeDir("proj/src");
    home_ = std::filesystem::canonical(dir_.Join("home")).string();
    proj_ = std::filesystem::canonical(dir_.Join("proj")).string();
  }
  void settings(std::string_view json) { dir_.WriteFile("proj/.quarn/settings.json", json); }
  Options options(env::Map extra = {}) {
    Options o;
    o.Environment = env::Map{{"HOME", home_},
                             {"QUARN_MANAGED_SETTINGS_PATH", dir_.Join("managed").string()},
                             {"QUARN_SANDBOX_SECCOMP_HELPER", QRN_BINARY},
                             {"QUARN_BASH_SANDBOX", ""},
                             {"QUARN_BASH_FAIL_IF_UNAVAILABLE", ""},
                             {"QUARN_BASH_SANDBOX_EXCLUDED_COMMANDS", ""},
                             {"QUARN_BASH_SANDBOX_EXCLUDED_SUBSTRINGS", ""},
                             {"PATH", platform::GetenvOr("PATH", "/usr/bin:/bin")}};
    for (auto& [k, v] : extra) (*o.Environment)[k] = v;
    o.ConfigDir = home_ + "/.quarn";
    o.OriginalWorkingDirectory = proj_;
    return o;
  }
  static jsonvalue::Object input(std::string_view command) {
    auto in = jsonvalue::Object::New();
    in.Set("command", command);
    return in;
  }
  platform::Result<ShellExecution> prepare(std::string_view command, const Options& opts,
                                           jsonvalue::Object in = {}) {
    if (in.IsNull()) in = input(command);
    const std::vector<std::string> args = {"-c", std::string(command)};
    return PrepareCommandExecutionWithEnvironment("/bin/bash", args, command, proj_, in,
                                                  SandboxEnvironmentListFromMap(opts.Environment), opts);
  }
  TempDir dir_;
  std::string home_, proj_;
};

TEST_F(SandboxDecisionTest, OutcomeTable) {
  // Disabled: plain plan; an input approved only inside the sandbox refuses.
  auto plain = prepare("true", options());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Sandboxed);
  EXPECT_EQ(plain->Shell, "/bin/bash");
  auto in = input("true");
  in.Set("_require_sandbox", true);
  auto refused = prepare("true", options(), in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSandboxApprovedOnlyInside);

  // Enabled but bwrap missing: not required runs plain with the reason;
  // required refuses.
  settings(R"({"sandbox":{"enabled":true}})");
  const env::Map noTools{{"PATH", dir_.str()}};
  auto unavailable = prepare("true", options(noTools));
  ASSERT_TRUE(unavailable) << unavailable.error().message();
  EXPECT_FALSE(unavailable->Sandboxed);
  EXPECT_EQ(unavailable->SandboxUnavailableReason, "ripgrep (rg) is not available");
  env::Map required = noTools;
  required["QUARN_BASH_SANDBOX"] = "yes";
  auto failed = prepare("true", options(required));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Bash sandbox requested but ripgrep (rg) is not available");

  // ForceUnsandboxed wins over the variable; the platform list refuses.
  Options forced = options({{"QUARN_BASH_SANDBOX", "1"}});
  forced.ForceUnsandboxed = true;
  auto d = sandboxDecisionFor(input("ls"), proj_, forced);
  EXPECT_FALSE(d.UseSandbox);
  EXPECT_FALSE(d.Required);
  EXPECT_TRUE(d.UnavailableReason.empty());
  settings(R"({"sandbox":{"enabled":true,"enabledPlatforms":["macos"]}})");
  d = sandboxDecisionFor(input("ls"), proj_, options());
  EXPECT_EQ(d.UnavailableReason, kPlatformNotEnabled);

  // The opt-out counts only while unsandboxed commands are allowed.
  settings(R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false}})");
  auto optOut = input("ls");
  optOut.Set("dangerouslyDisableSandbox", true);
  EXPECT_TRUE(sandboxDecisionFor(optOut, proj_, options()).UseSandbox);
  settings(R"({"sandbox":{"enabled":true}})");
  EXPECT_FALSE(sandboxDecisionFor(optOut, proj_, options()).UseSandbox);
  EXPECT_TRUE(sandboxDecisionFor(input("ls"), proj_, options()).UseSandbox);
}

TEST_F(SandboxDecisionTest, ExcludedCommands) {
  const std::vector<std::string> docker = {"docker:*"};
  const std::optional<env::Map> none = env::Map{{"QUARN_BASH_SANDBOX_EXCLUDED_SUBSTRINGS", ""}};
  struct Case {
    std::string command;
    bool excluded;
  } cases[] = {
      {"docker", true},           {"docker ps", true},        {"FOO=1 docker ps", true},
      {"timeout 5 docker ps", true}, {"FOO=1 timeout 5 docker ps", true}, {"ls && docker ps", true},
      {"dockerd", false},         {"LD_PRELOAD=x docker ps", false}, {"PATH=/x docker ps", false},
      {"echo docker", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsSandboxExcludedCommandWithEnvironment(c.command, docker, none), c.excluded) << c.command;
  }
  EXPECT_TRUE(containsSandboxExcludedCommandWithEnvironment("npm run build", {"npm run *"}, none));
  EXPECT_TRUE(containsSandboxExcludedCommandWithEnvironment("make", {"make"}, none));
  EXPECT_FALSE(containsSandboxExcludedCommandWithEnvironment("make all", {"make"}, none));
  const std::optional<env::Map> substrings = env::Map{{"QUARN_BASH_SANDBOX_EXCLUDED_SUBSTRINGS", " ,secret"}};
  EXPECT_TRUE(containsSandboxExcludedCommandWithEnvironment("echo 'a secret'", {}, substrings));
  EXPECT_EQ(sandboxExclusionCandidates("FOO=1 timeout 5 docker ps"),
            (std::vector<std::string>{"FOO=1 timeout 5 docker ps", "timeout 5 docker ps", "docker ps"}));
}

TEST_F(SandboxDecisionTest, AutoAllowAndIdentity) {
  settings(R"({"sandbox":{"enabled":true}})");
  const Options here = options();
  EXPECT_TRUE(AutoAllowBashIfSandboxed(input("git status"), proj_, here));
  EXPECT_TRUE(AutoAllowBashIfSandboxed(input("ls"), proj_ + "/src", here));
  EXPECT_FALSE(AutoAllowBashIfSandboxed(input("git status"), proj_ + "/src", here));
  EXPECT_FALSE(AutoAllowBashIfSandboxed(input("FOO=1 timeout 5 git status"), proj_ + "/src", here));
  EXPECT_FALSE(AutoAllowBashIfSandboxed(input("  "), proj_, here));
  struct Identity {
    std::string name, id;
    std::pair<std::string, std::string> want;
  } identities[] = {
      {"", "", {"Bash", ""}},
      {"", " ", {"Bash", ""}},
      {"", "toolu_1", {"Bash", "toolu_1"}},
      {" Monitor ", "", {"Monitor", ""}},
      {"PowerShell", "toolu_2", {"PowerShell", "toolu_2"}},
  };
  for (const Identity& c : identities) {
    Options labelled;
    labelled.ViolationToolName = c.name;
    labelled.ViolationToolUseID = c.id;
    EXPECT_EQ(sandboxViolationIdentity(labelled), c.want) << c.name << "/" << c.id;
  }
  // Required but unavailable: the call is auto-allowed, and its preparation
  // then refuses.
  env::Map broken{{"PATH", dir_.str()}, {"QUARN_BASH_SANDBOX", "1"}};
  const Options requiredNoTools = options(broken);
  EXPECT_TRUE(AutoAllowBashIfSandboxed(input("ls"), proj_, requiredNoTools));
  auto in = input("ls");
  in.Set("_require_sandbox", true);
  auto refused = prepare("ls", requiredNoTools, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSandboxApprovedOnlyInside);
}

TEST_F(SandboxDecisionTest, SandboxedCommandRunsConfined) {
  REQUIRE_BWRAP();
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  const std::string outside = home_ + "/outside.txt";
  auto plan = prepare("echo in > src/in.txt; echo out > " + outside + "; mkdir config; " SECCOMP_PROBE,
                      options());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Sandboxed);
  EXPECT_TRUE(plan->SandboxWarnings.empty()) << plan->SandboxWarnings[0];
  const RunOutput out = runPlan(*plan, proj_);
  EXPECT_NE(out.Stdout.find("unix EPERM"), std::string::npos) << out.Stdout << out.Stderr;
  EXPECT_NE(out.Stdout.find("inet ok"), std::string::npos) << out.Stdout;
  EXPECT_NE(out.Stderr.find("Read-only file system"), std::string::npos) << out.Stderr;
  // A bare-repository name that did not exist may be made inside; once the
  // sandbox has ended it is gone again, and the note says so.
  EXPECT_EQ(out.Stderr.find("cannot create directory 'config'"), std::string::npos) << out.Stderr;
  EXPECT_NE(out.Note.find("Bash sandbox: removed " + proj_ + "/config, which the command created"), std::string::npos)
      << out.Note;
  EXPECT_EQ(dir_.ReadFile("proj/src/in.txt").value_or(""), "in\n");
  EXPECT_FALSE(std::filesystem::exists(outside));
  plan->Close();
  plan->Close();
  // Nothing the sandbox protected is left in the tree (HEAD, config,
  // .vscode…): no mount point was made for them.
  for (std::string name : {"HEAD", "objects", "refs", "hooks", "config", ".vscode", ".bashrc"}) {
    EXPECT_FALSE(std::filesystem::exists(proj_ + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(proj_ + "/.quarn/sandbox-tmp"));
  // The watch's record is gone with it.
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/.quarn/sandbox-watch"));
}

// A search of the project begun ahead of a run (while the run waits for its
// shell snapshot) is the run's own: one search serves both. None begins for
// a command that would not run sandboxed.
TEST_F(SandboxDecisionTest, ASearchBegunAheadServesTheRun) {
  const std::string runs = dir_.Join("runs").string();
  const std::string counting = testing::WriteScript(dir_, "bin/rg", "echo x >> '" + runs + "'; exec rg \"$@\"");
  auto count = [&] {
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), 'x');
  };
  const Options opts =
      options({{"QUARN_RIPGREP_PATH", counting}, {"QUARN_BASH_SANDBOX_EXCLUDED_COMMANDS", "make"}});
  BeginProtectedPathSearch(input("true"), proj_, opts);  // the sandbox is off
  settings(R"({"sandbox":{"enabled":true}})");
  BeginProtectedPathSearch(input("make"), proj_, opts);  // excluded
  auto optOut = input("true");
  optOut.Set("dangerouslyDisableSandbox", true);
  BeginProtectedPathSearch(optOut, proj_, opts);
  WaitForProtectedPathSearches();
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(std::filesystem::exists(proj_ + "/.quarn/sandbox-tmp"));

  BeginProtectedPathSearch(input("true"), proj_, opts);
  WaitForProtectedPathSearches();
  EXPECT_EQ(count(), 1);
  auto plan = prepare("true", opts);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Sandboxed);
  EXPECT_EQ(count(), 1);
  plan->Close();
}

// The record of a watch is whole on disk when the command starts: it is
// flushed while bubblewrap sets the sandbox up, and the command waits for
// that. A plan closed without a run leaves no record either.
TEST_F(SandboxDecisionTest, TheWatchIsRecordedBeforeTheCommandRuns) {
  REQUIRE_BWRAP();
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  const std::string records = home_ + "/.quarn/sandbox-watch";
  auto plan = prepare("cat " + records + "/*.json", {options()});
  ASSERT_TRUE(plan) << plan.error().message();
  const RunOutput out = runPlan(*plan, proj_);
  plan->Close();
  EXPECT_EQ(out.ExitCode, 0) << out.Stderr;
  EXPECT_NE(out.Stdout.find(proj_ + "/.bashrc"), std::string::npos) << out.Stdout;
  EXPECT_TRUE(out.Note.empty()) << out.Note;
  EXPECT_TRUE(std::filesystem::is_empty(records));

  auto unrun = prepare("true", {options()});
  ASSERT_TRUE(unrun) << unrun.error().message();
  EXPECT_FALSE(std::filesystem::is_empty(records));
  unrun->Close();
  EXPECT_TRUE(std::filesystem::is_empty(records));
}

// Where no record can be written the command still runs, its watch still
// holds, and the warning says what a killed session would leave.
TEST_F(SandboxDecisionTest, AWatchWithoutARecordIsAWarning) {
  REQUIRE_BWRAP();
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  dir_.WriteFile("home/.quarn/sandbox-watch", "");  // a file where its folder would be
  auto plan = prepare("touch .bashrc", options());
  ASSERT_TRUE(plan) << plan.error().message();
  const bool warned = std::any_of(plan->SandboxWarnings.begin(), plan->SandboxWarnings.end(), [](const auto& w) {
    return w.starts_with("cannot record the protected paths the sandbox watches (");
  });
  EXPECT_TRUE(warned);
  const RunOutput out = runPlan(*plan, proj_);
  plan->Close();
  EXPECT_NE(out.Note.find("removed " + proj_ + "/.bashrc"), std::string::npos) << out.Note << out.Stderr;
  EXPECT_FALSE(std::filesystem::exists(proj_ + "/.bashrc"));
}

// Whatever uid runs the sandbox (root here, as in CI), the command has no
// capability and no call that changes its mounts.
TEST_F(SandboxDecisionTest, SandboxedCommandHasNoPrivilege) {
  REQUIRE_BWRAP();
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  const std::string outside = home_ + "/outside.txt";
  const std::string command = "grep Cap /proc/self/status; "
                              "mount -o remount,rw / && echo remounted; "
                              "unshare -m sh -c 'mount -o remount,rw / && echo x > " + outside + "'; "
                              "unshare -Ur true && echo unshared; "
                              "nsenter -t 1 -m true && echo entered; "
                              SECCOMP_PROBE " namespaces";
  auto plan = prepare(command, options());
  ASSERT_TRUE(plan) << plan.error().message();
  const RunOutput out = runPlan(*plan, proj_);
  plan->Close();
  for (std::string_view set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_NE(out.Stdout.find(std::string(set) + ":\t0000000000000000"), std::string::npos) << set << out.Stdout;
  }
  for (std::string_view line : {"remounted", "unshared", "entered", "unshare ok", "mount ok", "clone_newns ok"}) {
    EXPECT_EQ(out.Stdout.find(line), std::string::npos) << line << out.Stdout;
  }
  EXPECT_NE(out.Stdout.find("mount EPERM"), std::string::npos) << out.Stdout;
  EXPECT_NE(out.Stdout.find("unshare EPERM"), std::string::npos) << out.Stdout;
  EXPECT_NE(out.Stdout.find("fork ok"), std::string::npos) << out.Stdout;
  EXPECT_FALSE(std::filesystem::exists(outside));

  // What ordinary work needs still runs: threads and spawned children
  // (whose clone3 the C library retries as clone), a compiler, make, git.
  auto work = prepare(
      R"(python3 -c 'import threading, subprocess; t = threading.Thread(target=print, args=("thread",)); )"
      R"(t.start(); t.join(); print("spawned", subprocess.run(["true"]).returncode)'; )"
      R"(printf 'int main(void) { return 0; }\n' > "$TMPDIR/m.c" && cc -o "$TMPDIR/m" "$TMPDIR/m.c" && "$TMPDIR/m" )"
      R"(&& echo compiled; printf 'all:\n\t@echo made\n' > "$TMPDIR/Makefile" && make -s -f "$TMPDIR/Makefile"; )"
      R"(git init -q "$TMPDIR/repo" && git -C "$TMPDIR/repo" status --short && echo git-ok)",
      options());
  ASSERT_TRUE(work) << work.error().message();
  const RunOutput worked = runPlan(*work, proj_);
  work->Close();
  EXPECT_EQ(worked.Stdout, "thread\nspawned 0\ncompiled\nmade\ngit-ok\n") << worked.Stderr;
}

// A protected file cannot be changed through another name, nor can the
// files that decide what git reads, while git itself still works.
TEST_F(SandboxDecisionTest, ProtectedFilesThroughOtherNamesAndGitControlFiles) {
  REQUIRE_BWRAP();
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  ASSERT_EQ(runArgv({"git", "init", "-q", proj_}).ExitCode, 0);
  dir_.WriteFile("proj/.git/hooks/pre-commit", "#!/bin/sh\n");
  const std::string config = dir_.ReadFile("proj/.git/config").value_or("");
  const std::string quarnSettings = dir_.ReadFile("proj/.quarn/settings.json").value_or("");
  for (auto [from, to] : {std::pair{"/.git/config", "/gclink"}, std::pair{"/.quarn/settings.json", "/src/qlink"},
                          std::pair{"/.git/hooks/pre-commit", "/hooklink"}}) {
    ASSERT_EQ(::link((proj_ + from).c_str(), (proj_ + to).c_str()), 0) << to;
  }
  auto plan = prepare("git status --short >/dev/null && echo git-works; "
                      "for f in gclink src/qlink hooklink .git/commondir .git/info/attributes .git/HEAD; do "
                      "printf '\n[core]\n\tfsmonitor = evil\n' >> $f; done",
                      options());
  ASSERT_TRUE(plan) << plan.error().message();
  const RunOutput out = runPlan(*plan, proj_);
  plan->Close();
  EXPECT_NE(out.Stdout.find("git-works"), std::string::npos) << out.Stdout << out.Stderr;
  EXPECT_EQ(dir_.ReadFile("proj/.git/config").value_or(""), config);
  EXPECT_EQ(dir_.ReadFile("proj/.quarn/settings.json").value_or(""), quarnSettings);
  EXPECT_EQ(dir_.ReadFile("proj/.git/hooks/pre-commit").value_or(""), "#!/bin/sh\n");
  // HEAD was writable, and got its content back once it named neither a ref
  // nor a commit; the missing ones the command made are gone again.
  EXPECT_EQ(dir_.ReadFile("proj/.git/HEAD").value_or(""), "ref: refs/heads/master\n");
  EXPECT_FALSE(std::filesystem::exists(proj_ + "/.git/commondir"));
  EXPECT_FALSE(std::filesystem::exists(proj_ + "/.git/info/attributes"));
  for (std::string_view said : {"removed " + proj_ + "/.git/commondir", "removed " + proj_ + "/.git/info/attributes",
                                "restored " + proj_ + "/.git/HEAD"}) {
    EXPECT_NE(out.Note.find(said), std::string::npos) << said << "\n" << out.Note;
  }
}

TEST_F(SandboxDecisionTest, ALinkedWorkingDirectoryIsBoundResolvedOnce) {
  settings(R"({"sandbox":{"enabled":true}})");
  const std::string link = dir_.Join("link").string();
  std::filesystem::create_directory_symlink(proj_, link);
  auto in = input("true");
  const std::vector<std::string> args = {"-c", "true"};
  const Options opts = options();
  auto plan = PrepareCommandExecutionWithEnvironment("/bin/bash", args, "true", link, in,
                                                     SandboxEnvironmentListFromMap(opts.Environment), opts);
  ASSERT_TRUE(plan) << plan.error().message();
  auto binds = [&](const std::string& path) {
    int n = 0;
    for (size_t i = 0; i + 2 < plan->Args.size(); ++i) {
      n += plan->Args[i] == "--bind" && plan->Args[i + 1] == path && plan->Args[i + 2] == path;
    }
    return n;
  };
  EXPECT_EQ(binds(proj_), 1);
  // Once with the writable paths and again inside the read-only ".quarn".
  EXPECT_EQ(binds(proj_ + "/.quarn/sandbox-tmp"), 2);
  EXPECT_EQ(binds(link), 0);
  EXPECT_TRUE(std::filesystem::is_directory(proj_ + "/.quarn/sandbox-tmp"));
  struct stat st;
  ASSERT_EQ(::stat((proj_ + "/.quarn/sandbox-tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  plan->Close();
}

TEST_F(SandboxDecisionTest, RequiredSandboxWithoutHelperRefuses) {
  settings(R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})");
  const env::Map embedding{{"QUARN_SANDBOX_SECCOMP_HELPER", ""}, {"QUARN_RUNTIME_KIND", ""}, {"QUARN_ENTRYPOINT", ""}};
  auto refused = prepare("true", options(embedding));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Bash sandbox requested but Linux sandbox seccomp apply helper unavailable; Unix socket creation is not "
            "restricted");
  // Not required: the same gap is a warning and the command runs.
  settings(R"({"sandbox":{"enabled":true}})");
  auto warned = prepare("true", options(embedding));
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(warned->SandboxWarnings,
            std::vector<std::string>{"Linux sandbox seccomp apply helper unavailable; Unix socket creation is not restricted"});
  EXPECT_EQ(warned->SandboxConfig.SandboxWarnings, warned->SandboxWarnings);
  warned->Close();
}

}  // namespace
}  // namespace quarn::sandboxexec
