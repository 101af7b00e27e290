#include "tool/builtin/bash/sandboxexec/linux_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/core.h>

#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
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

bool isDeviceSubpath(std::string_view path) { return platform::Clean(path).starts_with("/dev/"); }

bool existsBy(const sandboxPathTest& exists, std::string_view path) { return !exists || exists(path); }

void appendAll(std::vector<std::string>* out, std::initializer_list<std::string_view> items) {
  for (auto i : items) out->emplace_back(i);
}

// An empty directory in the temporary directory, or empty on failure.
std::string makeEmptyPlaceholderDirectory() {
  std::string pattern = platform::Join(sandboxTempDirectory(), std::string(kSandboxEmptyPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// What a placeholder for a missing protected file holds: an empty file,
// except where git reads an empty one otherwise than a missing one (an
// empty "commondir" stops git; "." names the git directory itself).
std::string_view placeholderContent(std::string_view path) {
  return platform::Base(path) == "commondir" ? std::string_view(".\n") : std::string_view();
}

// 0, or the errno of the failure (EEXIST: something is there by now).
int writeNewPlaceholder(const std::string& path, std::string_view content) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return errno;
  if (::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size())) return 0;
  const int failure = errno == 0 ? EIO : errno;
  ::unlink(path.c_str());
  return failure;
}

bool isUnchangedPlaceholder(const std::string& path, const struct stat& st) {
  if (st.st_size == 0) return true;
  const std::string_view content = placeholderContent(path);
  if (content.empty() || static_cast<size_t>(st.st_size) != content.size()) return false;
  auto bytes = platform::ReadRegularFile(path, content.size());
  return bytes && *bytes == content;
}

void appendLinuxMissingDenyMount(std::vector<std::string>* args, std::string_view denied, std::string_view missing,
                                 std::vector<std::string>* mountPoints) {
  const std::string m = platform::Clean(missing);
  if (missing.empty() || m == "/") return;
  if (m == platform::Clean(denied)) {
    if (const std::string_view content = placeholderContent(m); !content.empty()) {
      const int failure = writeNewPlaceholder(m, content);
      if (failure == 0 || failure == EEXIST) {
        // Made here, or by someone else meanwhile: read-only as it is.
        appendAll(args, {"--ro-bind", m, m});
        if (failure == 0) mountPoints->push_back(m);
        return;
      }
    }
    appendAll(args, {"--ro-bind", "/dev/null", m});
    mountPoints->push_back(m);
    return;
  }
  const std::string empty = makeEmptyPlaceholderDirectory();
  if (empty.empty()) return;
  appendAll(args, {"--ro-bind", empty, m});
  mountPoints->push_back(empty);
  mountPoints->push_back(m);
}

}  // namespace

std::optional<std::string> firstMissingSandboxPath(std::string_view path, const sandboxPathTest& exists) {
  std::string current = platform::Clean(path);
  if (path.empty() || !exists || exists(current)) return std::nullopt;
  for (;;) {
    std::string parent = platform::Dir(current);
    if (parent == current) return std::nullopt;
    if (exists(parent)) return current;
    current = std::move(parent);
  }
}

void appendLinuxDenyWriteRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                      std::vector<std::string>* mountPoints,
                                      const std::vector<std::string>& denyWrite,
                                      const std::vector<std::string>& writable) {
  const std::vector<std::string> denied = dedupeNormalizedSandboxPaths(denyWrite);
  // A protected path whose parent directory could be renamed away and made
  // again would lose its protection: every directory between a writable root
  // and a protected path is bound onto itself first, which keeps it writable
  // but makes it a mount point that cannot be renamed or removed.
  std::set<std::string, std::less<>> pinned;
  for (const auto& p : denied) {
    if (p.empty() || isDeviceSubpath(p)) continue;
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
  std::set<std::string, std::less<>> mountedMissing;
  for (const auto& p : denied) {
    if (p.empty() || isDeviceSubpath(p)) continue;
    if (std::string link = sandboxSymlinkInAllowedPath(p, writable); !link.empty()) {
      appendAll(args, {"--ro-bind", "/dev/null", link});
      continue;
    }
    const bool present = existsBy(exists, p);
    if (!present && sandboxHasFileAncestor(p)) continue;
    bool inside = false;
    for (const auto& w : writable) inside = inside || sandboxPathWithin(p, w);
    if (!inside) continue;
    if (present) {
      appendAll(args, {"--ro-bind", p, p});
      // A writable path named inside a read-only directory stays writable.
      for (const auto& w : writable) {
        if (w != p && sandboxPathWithin(w, p)) appendAll(args, {"--bind", w, w});
      }
      continue;
    }
    auto missing = firstMissingSandboxPath(p, exists);
    if (!missing || *missing == "/" || !mountedMissing.insert(*missing).second) continue;
    appendLinuxMissingDenyMount(args, p, *missing, mountPoints);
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

void cleanupSandboxMountPoints(const std::vector<std::string>& mountPoints) {
  for (const auto& p : dedupePaths(mountPoints)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && isUnchangedPlaceholder(p, st)) {
      ::unlink(p.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      ::rmdir(p.c_str());  // refused unless empty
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
  appendLinuxDenyWriteRestrictions(&a, input.Exists, &out.MountPoints, denyWrite, writable);
  RuntimeConfig readConfig = config;
  readConfig.AllowWrite = writable;
  appendLinuxReadRestrictions(&a, input.Exists, readConfig);
  // No capability inside, whatever uid starts the sandbox: as root,
  // bubblewrap would otherwise keep them all, and with them the mounts.
  appendAll(&a, {"--dev", "/dev", "--unshare-pid", "--cap-drop", "ALL"});
  if (!config.EnableWeakerNestedSandbox) appendAll(&a, {"--proc", "/proc"});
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
    cleanupSandboxMountPoints(built.MountPoints);
    return platform::Fail(built.Refusal);
  }

  ShellExecution plan;
  plan.Shell = *bwrap;
  plan.Args = std::move(built.Args);
  plan.Env = WithSandboxTmpEnv(request.Env, request.TempDirectory);
  plan.SandboxWarnings = config.SandboxWarnings;
  plan.SandboxWarnings.insert(plan.SandboxWarnings.end(), warnings.begin(), warnings.end());
  plan.ViolationToolName = config.ViolationToolName;
  plan.ViolationToolUseID = config.ViolationToolUseID;
  // The filter file is closed and deleted, then the placeholders that are
  // still empty go; nothing else is removed, so whatever a command created
  // stays. Every step tolerates a second run.
  auto file = std::make_shared<std::optional<SeccompFilterFile>>(std::move(filter));
  std::vector<std::string> mountPoints = std::move(built.MountPoints);
  plan.Cleanup = [file, mountPoints] {
    if (*file) {
      (*file)->File.reset();
      if (!(*file)->Path.empty()) ::unlink((*file)->Path.c_str());
    }
    cleanupSandboxMountPoints(mountPoints);
  };
  return plan;
}

}  // namespace quarn::sandboxexec
