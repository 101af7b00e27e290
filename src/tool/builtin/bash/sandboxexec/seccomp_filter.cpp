#include "tool/builtin/bash/sandboxexec/seccomp_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

using platform::Error;
using platform::Result;

namespace {

constexpr uint16_t kLoadWord = 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr uint16_t kJumpEqual = 0x15;  // BPF_JMP | BPF_JEQ | BPF_K
constexpr uint16_t kJumpAtLeast = 0x35;  // BPF_JMP | BPF_JGE | BPF_K
constexpr uint16_t kJumpAnyBit = 0x45;  // BPF_JMP | BPF_JSET | BPF_K
constexpr uint16_t kReturn = 0x06;  // BPF_RET | BPF_K
constexpr uint32_t kKill = 0x80000000;
constexpr uint32_t kErrnoEPERM = 0x00050001;
constexpr uint32_t kErrnoENOSYS = 0x00050026;
constexpr uint32_t kAllow = 0x7FFF0000;
// Calls of the x32 ABI carry this bit in their number.
constexpr uint32_t kX32SyscallBit = 0x40000000;
constexpr size_t kSeccompFileLimit = kMaxSeccompInstructions * kSeccompInstructionSize;
// Offsets in struct seccomp_data: the number, the architecture, the low
// word of the first argument (little-endian).
constexpr uint32_t kNumberOffset = 0, kArchOffset = 4, kFirstArgOffset = 16;
// Every CLONE_NEW* flag: a new namespace of any kind.
constexpr uint32_t kNewNamespaceFlags = 0x00000080 | 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 |
                                        0x10000000 | 0x20000000 | 0x40000000;

struct SeccompArch {
  uint32_t Audit;
  uint32_t Socket, Mount, Umount2, PivotRoot, Unshare, Setns, Clone;
};

std::optional<SeccompArch> seccompArchFor(std::string_view architecture) {
  if (architecture == "amd64") return SeccompArch{0xC000003E, 41, 165, 166, 155, 272, 308, 56};
  if (architecture == "arm64") return SeccompArch{0xC00000B7, 198, 40, 39, 41, 97, 268, 220};
  return std::nullopt;
}

// The calls that change mounts, numbered alike on both architectures:
// open_tree, move_mount, fsopen, fsconfig, fsmount, fspick, mount_setattr,
// open_tree_attr.
constexpr std::array<uint32_t, 8> kNewMountCalls = {428, 429, 430, 431, 432, 433, 442, 467};
constexpr std::array<uint32_t, 3> kIOUringCalls = {425, 426, 427};
constexpr uint32_t kClone3 = 435;

// A program whose jumps name labels; the targets are resolved as it is
// written out, so a rule can be added without counting offsets by hand.
class SeccompAssembler {
 public:
  enum Label : int { next = -1, kill = 0, eperm, enosys, allow, socketFamily, namespaceFlags, labelCount };

  void load(uint32_t offset) { code_.push_back({kLoadWord, next, next, offset}); }
  void jump(uint16_t op, uint32_t k, Label onTrue, Label onFalse = next) { code_.push_back({op, onTrue, onFalse, k}); }
  void ret(uint32_t action) { code_.push_back({kReturn, next, next, action}); }
  void mark(Label l) { labels_[l] = code_.size(); }

  std::string bytes() const {
    std::string out;
    for (size_t i = 0; i < code_.size(); ++i) {
      const auto& c = code_[i];
      auto offset = [&](Label l) { return l == next ? 0 : static_cast<uint8_t>(labels_[l] - i - 1); };
      appendInstruction(&out, c.Code, offset(c.OnTrue), offset(c.OnFalse), c.K);
    }
    return out;
  }

 private:
  static void appendInstruction(std::string* out, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
    out->push_back(static_cast<char>(code & 0xFF));
    out->push_back(static_cast<char>(code >> 8));
    out->push_back(static_cast<char>(jt));
    out->push_back(static_cast<char>(jf));
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((k >> shift) & 0xFF));
  }
  struct FilterInstruction {
    uint16_t Code;
    Label OnTrue, OnFalse;
    uint32_t K;
  };
  std::vector<FilterInstruction> code_;
  std::array<size_t, labelCount> labels_{};
};

}  // namespace

std::string sandboxTempDirectory() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  return dir.empty() ? std::string("/tmp") : dir;
}

std::optional<std::string> linuxSandboxSeccompProgram(std::string_view architecture, bool restrictUnixSockets) {
  const auto arch = seccompArchFor(architecture);
  if (!arch) return std::nullopt;
  using A = SeccompAssembler;
  A p;
  p.load(kArchOffset);
  p.jump(kJumpEqual, arch->Audit, A::next, A::kill);
  p.load(kNumberOffset);
  p.jump(kJumpAtLeast, kX32SyscallBit, A::eperm);
  if (restrictUnixSockets) p.jump(kJumpEqual, arch->Socket, A::socketFamily);
  for (uint32_t nr : kIOUringCalls) p.jump(kJumpEqual, nr, A::eperm);
  // Mounts and namespaces: a command gets no view of the file system but
  // the one it was given, whatever its privilege.
  for (uint32_t nr : {arch->Mount, arch->Umount2, arch->PivotRoot, arch->Setns}) p.jump(kJumpEqual, nr, A::eperm);
  for (uint32_t nr : kNewMountCalls) p.jump(kJumpEqual, nr, A::eperm);
  p.jump(kJumpEqual, arch->Unshare, A::namespaceFlags);
  p.jump(kJumpEqual, arch->Clone, A::namespaceFlags);
  // clone3 keeps its flags in memory a filter cannot read: it is refused as
  // unknown, and the C library falls back to clone, whose flags are seen.
  p.jump(kJumpEqual, kClone3, A::enosys);
  p.ret(kAllow);
  p.mark(A::namespaceFlags);
  p.load(kFirstArgOffset);
  p.jump(kJumpAnyBit, kNewNamespaceFlags, A::eperm, A::allow);
  p.mark(A::socketFamily);
  p.load(kFirstArgOffset);
  p.jump(kJumpEqual, 1, A::eperm, A::allow);  // AF_UNIX
  p.mark(A::kill);
  p.ret(kKill);
  p.mark(A::eperm);
  p.ret(kErrnoEPERM);
  p.mark(A::enosys);
  p.ret(kErrnoENOSYS);
  p.mark(A::allow);
  p.ret(kAllow);
  return p.bytes();
}

std::string sandboxMachineArchitecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string_view m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return {};
}

Result<SeccompFilterFile> writeSandboxSeccompTempFile(std::string_view bytes) {
  std::string path = platform::Join(sandboxTempDirectory(), std::string(kSeccompFileNamePrefix) + "XXXXXX.bpf");
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::MakePathError("open", path, errno));
  SeccompFilterFile out{platform::UniqueFd(fd), path};
  auto fail = [&](std::string_view op) -> Result<SeccompFilterFile> {
    Error err = platform::MakePathError(op, path, errno);
    out.File.reset();
    ::unlink(path.c_str());
    return std::unexpected(err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("seek");
  return out;
}

Result<SeccompFilterFile> copyLinuxSeccompFilter(std::string_view path) {
  auto bytes = platform::ReadRegularFile(path, kSeccompFileLimit);
  const std::string quoted = platform::Quote(path);
  if (!bytes) return std::unexpected(Error("读取 seccomp filter " + quoted + ": " + bytes.error().message(), bytes.error()));
  if (auto valid = validateSandboxSeccompFilter(*bytes); !valid) {
    return std::unexpected(Error(quoted + ": " + valid.error().message(), valid.error()));
  }
  return writeSandboxSeccompTempFile(*bytes);
}

Result<std::optional<SeccompFilterFile>> createLinuxSandboxSeccompFilter(std::string_view architecture,
                                                                         std::string_view configuredPath,
                                                                         bool restrictUnixSockets) {
  const std::string configured = platform::TrimSpace(configuredPath);
  if (!configured.empty()) {
    auto copy = copyLinuxSeccompFilter(configured);
    if (copy) return std::optional<SeccompFilterFile>(std::move(*copy));
    if (!platform::IsNotExist(copy.error())) return std::unexpected(copy.error());
  }
  auto program = linuxSandboxSeccompProgram(architecture, restrictUnixSockets);
  if (!program) return std::optional<SeccompFilterFile>();
  auto file = writeSandboxSeccompTempFile(*program);
  if (!file) return std::unexpected(file.error());
  return std::optional<SeccompFilterFile>(std::move(*file));
}

namespace {

bool saysQRN(std::string value) { return platform::ToLower(platform::TrimSpace(value)) == "qrn"; }

// The helper the availability test examines: the configured program, else
// the running qrn executable; empty when neither applies.
std::string seccompHelperCandidate(const std::optional<env::Map>& environment) {
  std::string h = platform::TrimSpace(EnvironmentValue(environment, "QUARN_SANDBOX_SECCOMP_HELPER"));
  if (h.empty()) {
    if (!sandboxIsQRNRuntimeWithEnvironment(environment)) return {};
    auto self = platform::ExecutablePath();
    if (!self || self->empty()) return {};
    h = *self;
  }
  auto abs = platform::Abs(h);
  return abs ? *abs : h;
}

}  // namespace

bool sandboxIsQRNRuntimeWithEnvironment(const std::optional<env::Map>& environment) {
  return saysQRN(EnvironmentValue(environment, "QUARN_RUNTIME_KIND")) ||
         saysQRN(EnvironmentValue(environment, "QUARN_ENTRYPOINT"));
}

bool sandboxSeccompHelperAvailableWithEnvironment(const std::optional<env::Map>& environment) {
  const std::string h = seccompHelperCandidate(environment);
  return !h.empty() && shellenv::IsExecutableFile(h);
}

std::string sandboxSeccompHelperCommandWithEnvironment(const std::optional<env::Map>& environment) {
  const std::string h = seccompHelperCandidate(environment);
  return !h.empty() && shellenv::IsExecutableFile(h) ? h : std::string();
}

}  // namespace quarn::sandboxexec
