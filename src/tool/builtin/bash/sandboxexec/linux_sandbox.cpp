#include "tool/builtin/bash/sandboxexec/linux_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/leftovers_internal.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/protected_links.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"
#include "tool/builtin/bash/sandboxexec/seccomp_filter.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

constexpr std::string_view kFilterUnavailable = "Linux sandbox seccomp filter unavailable";
constexpr std::string_view kHelperUnavailable = "Linux sandbox seccomp apply helper unavailable";
constexpr std::string_view kUnixSocketsUnrestricted = "Unix socket creation is not restricted";
constexpr std::string_view kNamespacesUnrestricted = "mount and namespace calls are not refused";
constexpr std::string_view kSSHConfigFragments = "/etc/ssh/ssh_config.d";

// The container runtimes' baseline for the kernel's own files, which uid 0
// may write without any capability: read-only mounts of their own ...
constexpr std::string_view kReadOnlyKernelPaths[] = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys",
                                                     "/proc/sysrq-trigger"};
// ... and hidden: an empty read-only folder over a directory, the null
// device over a file.
constexpr std::string_view kMaskedKernelPaths[] = {
    "/proc/acpi",      "/proc/asound",    "/proc/kcore",       "/proc/keys",    "/proc/latency_stats",
    "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware", "/proc/scsi"};
// The one capability the sandbox's own processes (the launcher and the
// network bridges) keep, and the command gives up in the seccomp helper: a
// process may not trace, or read or write the memory of, one that holds a
// capability it lacks, so the command cannot take over a process its filter
// does not bind. It lets the launcher bind ports below 1024, which it does
// not do.
constexpr std::string_view kBridgeCapability = "CAP_NET_BIND_SERVICE";

bool isDeviceSubpath(std::string_view path) { return platform::Clean(path).starts_with("/dev/"); }

bool existsBy(const sandboxPathTest& exists, std::string_view path) { return !exists || exists(path); }

void appendAll(std::vector<std::string>* out, std::initializer_list<std::string_view> items) {
  for (auto i : items) out->emplace_back(i);
}

// The writable path a protected path lies in: the innermost one.
std::string enclosingWritablePath(const std::string& path, const std::vector<std::string>& writable) {
  std::string best;
  for (const auto& w : writable) {
    if (sandboxPathWithin(path, w) && w.size() > best.size()) best = w;
  }
  return best;
}

// The pid bubblewrap wrote on its info descriptor; nothing when it wrote
// none (it failed before starting the sandbox).
std::optional<pid_t> sandboxInitPid(int infoFd) {
  std::string text;
  const int flags = ::fcntl(infoFd, F_GETFL);
  if (flags < 0 || ::fcntl(infoFd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  char buf[512];
  for (ssize_t n; (n = ::read(infoFd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  const size_t key = text.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  const size_t digits = text.find_first_of("0123456789", key);
  if (digits == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(text.c_str() + digits, nullptr, 10));
}

std::string pidNamespaceOf(const std::string& pid) {
  std::string link(256, '\0');
  const ssize_t n = ::readlink(("/proc/" + pid + "/ns/pid").c_str(), link.data(), link.size());
  return n > 0 ? link.substr(0, static_cast<size_t>(n)) : std::string();
}

// Waits until the sandbox's init has ended, when it still runs: bubblewrap
// may be killed before it, and a process of the sandbox could still make a
// protected path. Bounded, for a pid that went to another process meanwhile.
void waitForSandboxEnd(int infoFd) {
  constexpr int kSandboxEndWaitMs = 10'000;
  const std::optional<pid_t> init = sandboxInitPid(infoFd);
  if (!init || *init <= 0) return;
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *init, 0)));
  if (!pidfd) return;  // gone (or too old a kernel to tell)
  const std::string ns = pidNamespaceOf(std::to_string(*init));
  if (!ns.empty() && ns == pidNamespaceOf("self")) return;  // not the sandbox's any more
  pollfd p{pidfd.get(), POLLIN, 0};
  while (::poll(&p, 1, kSandboxEndWaitMs) < 0 && errno == EINTR) {
  }
}

std::string unrecordedWatchWarning(std::string_view reason) {
  return fmt::format(
      "cannot record the protected paths the sandbox watches ({}): a session killed while the command runs leaves "
      "what it made there",
      reason);
}

// The sandbox's block descriptor's writing end, and a copy of its reading
// end held until the byte is written: a plan dropped meanwhile still leaves
// the write a reader.
struct BlockRelease {
  platform::UniqueFd Writer, Reader;
};

// The flush of a watch's record to the disk, on a thread of its own while
// bubblewrap sets the sandbox up; the command starts once it is done (the
// byte on the sandbox's block descriptor), so a record that a later session
// must find is durable before the command can make anything. |flushed| is
// given why it failed, empty when it did not.
void flushRecordThenRelease(const std::string& record, BlockRelease& release, std::promise<std::string>& flushed) {
  std::string failure;
  if (auto synced = platform::SyncFile(record); !synced) failure = synced.error().message();
  const char go = 1;
  while (::write(release.Writer.get(), &go, 1) < 0 && errno == EINTR) {
  }
  release.Writer.reset();
  release.Reader.reset();
  flushed.set_value(std::move(failure));
}

// What a plan keeps from its preparation to its clean-up.
struct SandboxRunState {
  platform::UniqueFd InfoRead, InfoWrite;
  platform::UniqueFd BlockRead;          // the sandbox's block descriptor; set with Flush
  std::shared_future<std::string> Flush;  // invalid: no record to flush
  ProtectedPathWatch Watch;
  std::string Record;
  std::optional<SeccompFilterFile> Filter;
  std::once_flag Settled;

  std::string settle() {
    std::string note;
    std::call_once(Settled, [&] {
      if (Flush.valid()) {
        if (const std::string& failure = Flush.get(); !failure.empty()) {
          note += unrecordedWatchWarning(failure) + "\n";
        }
      }
      waitForSandboxEnd(InfoRead.get());
      for (const std::string& line : settleProtectedPathWatch(Watch)) note += line + "\n";
      removeProtectedPathRecord(Record);
    });
    return note;
  }

  // Starts the record's flush; the command waits for it on |BlockRead|.
  // False when no descriptor could be made: the record is flushed here.
  bool beginFlush() {
    int block[2];
    if (::pipe2(block, O_CLOEXEC) != 0) return false;
    BlockRead = platform::UniqueFd(block[0]);
    auto release = std::make_shared<BlockRelease>();
    release->Writer = platform::UniqueFd(block[1]);
    release->Reader = platform::UniqueFd(::fcntl(block[0], F_DUPFD_CLOEXEC, 0));
    auto flushed = std::make_shared<std::promise<std::string>>();
    Flush = flushed->get_future().share();
    try {
      std::thread([record = Record, release, flushed] { flushRecordThenRelease(record, *release, *flushed); })
          .detach();
    } catch (const std::system_error&) {
      flushRecordThenRelease(Record, *release, *flushed);
    }
    return true;
  }
};

}  // namespace

void appendLinuxDenyWriteRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                      ProtectedPathWatch* watch, const std::vector<std::string>& denyWrite,
                                      const std::vector<std::string>& writable) {
  // What each protected path inside the writable paths gets: a cover over a
  // link on its way, a read-only bind of itself, or a watch (it is missing,
  // or kept by its content).
  std::vector<std::string> bound;
  std::vector<std::string> links;
  for (const auto& p : dedupeNormalizedSandboxPaths(denyWrite)) {
    if (p.empty() || isDeviceSubpath(p)) continue;
    if (std::string link = sandboxSymlinkInAllowedPath(p, writable); !link.empty()) {
      links.push_back(std::move(link));
      continue;
    }
    const std::string root = enclosingWritablePath(p, writable);
    if (root.empty()) continue;  // outside them everything is read-only already
    if (!existsBy(exists, p)) {
      watch->Missing.push_back({root, p});
      continue;
    }
    if (sandboxProtectedByContent(p)) {
      auto content = platform::ReadRegularFile(p, 4096, {.noFollow = true});
      if (content && gitHeadContentValid(*content)) {
        watch->Contents.push_back({root, p, std::move(*content)});
        continue;
      }
    }
    bound.push_back(p);
  }
  // A protected path whose parent directory could be renamed away and made
  // again would lose its protection: every directory between a writable root
  // and a bound protected path is bound onto itself first, which keeps it
  // writable but makes it a mount point that cannot be renamed or removed.
  std::set<std::string, std::less<>> pinned;
  for (const auto& p : bound) {
    for (const auto& w : writable) {
      if (!sandboxPathWithin(p, w)) continue;
      std::vector<std::string> chain;
      for (std::string a = platform::Dir(p); a != w && sandboxPathWithin(a, w); a = platform::Dir(a)) {
        chain.push_back(a);
        if (a == "/") break;
      }
      for (auto a = chain.rbegin(); a != chain.rend(); ++a) {
        if (!filesystem::IsDirectory(*a) || !pinned.insert(*a).second) continue;
        appendAll(args, {"--bind", *a, *a});
      }
    }
  }
  for (const auto& link : links) appendAll(args, {"--ro-bind", "/dev/null", link});
  for (const auto& p : bound) {
    appendAll(args, {"--ro-bind", p, p});
    // A writable path named inside a read-only directory stays writable.
    for (const auto& w : writable) {
      if (w != p && sandboxPathWithin(w, p)) appendAll(args, {"--bind", w, w});
    }
  }
}

void appendLinuxReadRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                 const RuntimeConfig& config) {
  std::vector<std::string> denied = dedupeNormalizedSandboxPaths(config.DenyRead);
  if (sandboxPathExists(kSSHConfigFragments)) denied.emplace_back(kSSHConfigFragments);
  for (const auto& p : denied) {
    if (p.empty() || !existsBy(exists, p)) continue;
    if (sandboxPathIsDirectory(p)) {
      appendAll(args, {"--tmpfs", p});
      for (const auto& a : config.AllowRead) {
        if (!a.empty() && existsBy(exists, a) && sandboxPathWithin(a, p)) appendAll(args, {"--ro-bind", a, a});
      }
    } else if (!sandboxPathAllowedByRead(p, config.AllowRead)) {
      appendAll(args, {"--ro-bind", "/dev/null", p});
    }
  }
}

void appendLinuxKernelFileBaseline(std::vector<std::string>* args, const sandboxPathTest& exists) {
  for (std::string_view p : kReadOnlyKernelPaths) {
    if (existsBy(exists, p)) appendAll(args, {"--ro-bind", p, p});
  }
  for (std::string_view p : kMaskedKernelPaths) {
    if (!existsBy(exists, p)) continue;
    if (sandboxPathIsDirectory(p)) {
      appendAll(args, {"--tmpfs", p, "--remount-ro", p});
    } else {
      appendAll(args, {"--ro-bind", "/dev/null", p});
    }
  }
}

std::string powerShellUTF16LE(std::string_view text) {
  std::string out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    i += size == 0 ? 1 : size;
    if (r > 0xFFFF) {
      const uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<uint32_t>(r));
    }
  }
  return out;
}

std::vector<std::string> sandboxPowerShellArgs(std::string_view executable, std::span<const std::string> args) {
  std::vector<std::string> out(args.begin(), args.end());
  if (!IsPowerShellExecutable(executable) || out.size() < 2) return out;
  auto is = [&](size_t i, std::string_view flag) { return platform::EqualFold(platform::TrimSpace(out[i]), flag); };
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (is(i, "-EncodedCommand")) return out;
  }
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (is(i, "-Command")) {
      out[i] = "-EncodedCommand";
      out[i + 1] = platform::Base64Encode(powerShellUTF16LE(out[i + 1]));
      break;
    }
  }
  return out;
}

LinuxSandboxArgs linuxSandboxArgsWithExecutableWithEnvironment(std::string_view launcher,
                                                               std::string_view executable,
                                                               std::span<const std::string> rawArgs,
                                                               std::string_view workingDirectory,
                                                               const LinuxSandboxArgsInput& input) {
  const std::vector<std::string> cmdArgs = sandboxPowerShellArgs(executable, rawArgs);
  const RuntimeConfig config =
      normalizeSandboxRuntimePathsForPlatform(workingDirectory, input.Environment, "linux", input.Config);
  const NetworkRuntime* net = input.Network;
  LinuxSandboxArgs out;
  auto& a = out.Args;
  appendAll(&a, {"--new-session", "--die-with-parent"});
  if (config.Network.AllowedDomainsConfigured) a.emplace_back("--unshare-net");
  if (net != nullptr) {
    if (!net->HTTPSocketPath().empty()) appendAll(&a, {"--bind", net->HTTPSocketPath(), net->HTTPSocketPath()});
    if (!net->SocksSocketPath().empty()) appendAll(&a, {"--bind", net->SocksSocketPath(), net->SocksSocketPath()});
    if (!net->HTTPSocketPath().empty() && !net->SocksSocketPath().empty()) {
      // "QUARN_TMPDIR" of these rows comes from the process environment.
      for (const auto& entry : SandboxProxyEnvironmentWithEnvironment(kSandboxHTTPProxyPort, kSandboxSocksProxyPort,
                                                                      std::nullopt)) {
        const auto eq = entry.find('=');
        appendAll(&a, {"--setenv", std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1)});
      }
    }
    if (net->HTTPProxyPort() > 0) {
      appendAll(&a, {"--setenv", "QUARN_HOST_HTTP_PROXY_PORT", std::to_string(net->HTTPProxyPort())});
    }
    if (net->SocksProxyPort() > 0) {
      appendAll(&a, {"--setenv", "QUARN_HOST_SOCKS_PROXY_PORT", std::to_string(net->SocksProxyPort())});
    }
  }
  appendAll(&a, {"--ro-bind", "/", "/"});
  std::vector<std::string> writable;
  for (const auto& w : config.AllowWrite) {
    if (w.empty() || isDeviceSubpath(w) || !existsBy(input.Exists, w) || sandboxWritePathEscapesBoundary(w)) {
      continue;
    }
    appendAll(&a, {"--bind", w, w});
    writable.push_back(w);
  }
  // The bare-repository names that do not exist yet get read-only
  // placeholders like every other missing deny-write path.
  std::vector<std::string> denyWrite = config.DenyWrite;
  denyWrite.insert(denyWrite.end(), config.BareGitScrubPaths.begin(), config.BareGitScrubPaths.end());
  // Another name of a protected file is protected like the file.
  if (input.ProtectedLinks) {
    auto links = input.ProtectedLinks(dedupeNormalizedSandboxPaths(denyWrite), writable);
    if (!links) {
      out.Refusal = links.error().message();
      return out;
    }
    denyWrite.insert(denyWrite.end(), links->begin(), links->end());
  }
  appendLinuxDenyWriteRestrictions(&a, input.Exists, &out.Watch, denyWrite, writable);
  RuntimeConfig readConfig = config;
  readConfig.AllowWrite = writable;
  appendLinuxReadRestrictions(&a, input.Exists, readConfig);
  // No capability inside, whatever uid starts the sandbox: as root,
  // bubblewrap would otherwise keep them all, and with them the mounts. The
  // launcher is the namespace's first process, so no process of
  // bubblewrap's own stays inside; with a filter to keep, the launcher and
  // the bridges hold the one capability above, which the helper drops for
  // the command.
  appendAll(&a, {"--dev", "/dev", "--unshare-pid", "--as-pid-1", "--cap-drop", "ALL"});
  if (!input.FilterPath.empty()) appendAll(&a, {"--cap-add", kBridgeCapability});
  if (!config.EnableWeakerNestedSandbox) appendAll(&a, {"--proc", "/proc"});
  appendLinuxKernelFileBaseline(&a, input.Exists);
  appendAll(&a, {"--chdir", workingDirectory});
  const std::string& t = input.TempDirectory;
  const std::string helper =
      input.FilterPath.empty() ? std::string() : sandboxSeccompHelperCommandWithEnvironment(input.Environment);
  appendAll(&a, {"--setenv", "TMPDIR", t, "--setenv", "QUARN_TMPDIR", t, "--setenv", "TMPPREFIX",
                 platform::Join(t, "zsh"), "--"});
  if (net != nullptr) {
    appendAll(&a, {launcher, "-c",
                   LinuxSandboxBridgeCommandForExecutableWithEnvironment(executable, cmdArgs, *net, input.FilterPath,
                                                                         config.Seccomp.ApplyPath, helper)});
  } else if (!input.FilterPath.empty()) {
    appendAll(&a, {launcher, "-c",
                   shellenv::ShellQuoteArgs(LinuxSandboxSeccompCommandForExecutableWithEnvironment(
                       executable, cmdArgs, input.FilterPath, config.Seccomp.ApplyPath, helper))});
  } else {
    a.emplace_back(executable);
    a.insert(a.end(), cmdArgs.begin(), cmdArgs.end());
  }
  return out;
}

platform::Result<ShellExecution> prepareLinuxSandboxExecution(const LinuxSandboxRequest& request) {
  const std::optional<env::Map> map = EnvironmentMapFromList(request.Env);
  const env::Map* mapPtr = map ? &*map : nullptr;
  auto bwrap = shellenv::LookPathWithEnvironment("bwrap", mapPtr);
  if (!bwrap) return platform::Fail(std::string(kBwrapUnavailable));
  if (const NetworkRuntime* net = request.Network.get()) {
    for (auto [name, path] : {std::pair<std::string_view, const std::string*>{"HTTP", &net->HTTPSocketPath()},
                              {"SOCKS", &net->SocksSocketPath()}}) {
      if (platform::IsBlank(*path) || !sandboxPathExists(*path)) {
        return platform::Fail(fmt::format(
            "Linux {} bridge socket does not exist: {}. The bridge process may have died; try reinitializing the sandbox",
            name, *path));
      }
    }
  }
  RuntimeConfig config = request.Config;

  // Each missing piece of the Unix-socket restriction is a warning, or the
  // refusal of the command when confinement is required.
  std::vector<std::string> warnings;
  std::optional<SeccompFilterFile> filter;
  auto shortfall = [&](std::string text) -> std::optional<platform::Error> {
    if (request.Required) return platform::Error(std::string(kSandboxRequestedBut) + text);
    warnings.push_back(std::move(text));
    return std::nullopt;
  };
  // The filter is wanted even when every Unix socket is allowed: it also
  // refuses the mount and namespace calls.
  const std::string_view unrestricted =
      config.Network.AllowAllUnixSockets ? kNamespacesUnrestricted : kUnixSocketsUnrestricted;
  auto made = createLinuxSandboxSeccompFilter(sandboxMachineArchitecture(), config.Seccomp.BPFPath,
                                              !config.Network.AllowAllUnixSockets);
  if (!made) {
    if (auto err = shortfall(fmt::format("{}; {}: {}", kFilterUnavailable, unrestricted, made.error().message()))) {
      return std::unexpected(*err);
    }
  } else if (!*made) {
    if (auto err = shortfall(fmt::format("{}; {}", kFilterUnavailable, unrestricted))) return std::unexpected(*err);
  } else {
    filter = std::move(**made);
    std::string apply = platform::TrimSpace(config.Seccomp.ApplyPath);
    if (!apply.empty()) {
      if (auto abs = platform::Abs(apply)) apply = *abs;
      if (!SandboxExecutablePathAvailable(apply)) apply.clear();
    }
    config.Seccomp.ApplyPath = apply;
    if (apply.empty() && !sandboxSeccompHelperAvailableWithEnvironment(map)) {
      filter->File.reset();
      ::unlink(filter->Path.c_str());
      filter.reset();
      if (auto err = shortfall(fmt::format("{}; {}", kHelperUnavailable, unrestricted))) {
        return std::unexpected(*err);
      }
    }
  }
  auto dropFilter = [&] {
    if (!filter) return;
    filter->File.reset();
    ::unlink(filter->Path.c_str());
  };

  const std::string launcher = SandboxLauncherShellWithEnvironment(request.Executable, map);
  if (IsPowerShellExecutable(request.Executable) && launcher.empty()) {
    dropFilter();
    return platform::Fail("Bash sandbox requires a POSIX sh launcher for PowerShell, but sh was not found in PATH");
  }
  LinuxSandboxArgsInput input;
  input.TempDirectory = request.TempDirectory;
  input.Config = config;
  input.Exists = [](std::string_view p) { return sandboxPathExists(p); };
  input.Network = request.Network.get();
  input.FilterPath = filter ? filter->Path : std::string();
  input.Environment = map;
  input.ProtectedLinks = [](const std::vector<std::string>& protectedPaths, const std::vector<std::string>& writable) {
    return sandboxProtectedFileLinks(protectedPaths, writable);
  };
  LinuxSandboxArgs built = linuxSandboxArgsWithExecutableWithEnvironment(launcher, request.Executable, request.Args,
                                                                         request.WorkingDirectory, input);
  if (!built.Refusal.empty()) {
    dropFilter();
    return platform::Fail(built.Refusal);
  }
  // Recorded before the command starts, so that a session that ends without
  // settling the watch leaves it to the next one. Without a record the watch
  // still holds for a session that ends normally.
  std::string record;
  if (!built.Watch.Empty() && !request.RecordDirectory.empty()) {
    if (auto written = writeProtectedPathRecord(request.RecordDirectory, built.Watch)) {
      record = std::move(*written);
    } else {
      warnings.push_back(unrecordedWatchWarning(written.error().message()));
    }
  }
  // bubblewrap names the first process of the sandbox on descriptor 3; it is
  // the namespace's init, so once it is gone every process of the sandbox is.
  int info[2];
  if (::pipe2(info, O_CLOEXEC) != 0) {
    dropFilter();
    removeProtectedPathRecord(record);
    return platform::Fail(platform::MakeSysError("Bash sandbox: pipe", errno));
  }
  auto state = std::make_shared<SandboxRunState>();
  state->InfoRead = platform::UniqueFd(info[0]);
  state->InfoWrite = platform::UniqueFd(info[1]);
  state->Watch = std::move(built.Watch);
  state->Record = std::move(record);
  state->Filter = std::move(filter);

  ShellExecution plan;
  plan.Shell = *bwrap;
  plan.Args = {"--info-fd", "3"};
  plan.ExtraFiles = {state->InfoWrite.get()};
  if (!state->Record.empty()) {
    if (state->beginFlush()) {
      plan.Args.insert(plan.Args.end(), {"--block-fd", "4"});
      plan.ExtraFiles.push_back(state->BlockRead.get());
    } else if (auto synced = platform::SyncFile(state->Record); !synced) {
      warnings.push_back(unrecordedWatchWarning(synced.error().message()));
    }
  }
  plan.Args.insert(plan.Args.end(), built.Args.begin(), built.Args.end());
  plan.Env = WithSandboxTmpEnv(request.Env, request.TempDirectory);
  plan.SandboxWarnings = config.SandboxWarnings;
  plan.SandboxWarnings.insert(plan.SandboxWarnings.end(), warnings.begin(), warnings.end());
  plan.ViolationToolName = config.ViolationToolName;
  plan.ViolationToolUseID = config.ViolationToolUseID;
  plan.Settle = [state] { return state->settle(); };
  // The watch is settled (when no one did it yet), then the filter file is
  // closed and deleted. Every step tolerates a second run.
  plan.Cleanup = [state] {
    state->settle();
    state->InfoWrite.reset();
    state->BlockRead.reset();
    if (state->Filter) {
      state->Filter->File.reset();
      if (!state->Filter->Path.empty()) ::unlink(state->Filter->Path.c_str());
      state->Filter.reset();
    }
  };
  return plan;
}

}  // namespace quarn::sandboxexec
