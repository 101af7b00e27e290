#include "tool/builtin/bash/sandboxexec/seccomp_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
constexpr uint32_t kFirstArgHighOffset = kFirstArgOffset + 4;

struct SeccompArch {
  uint32_t Audit;
  uint32_t Socket, Clone, Personality, Ptrace;
};

std::optional<SeccompArch> seccompArchFor(std::string_view architecture) {
  if (architecture == "amd64") return SeccompArch{0xC000003E, 41, 56, 135, 101};
  if (architecture == "arm64") return SeccompArch{0xC00000B7, 198, 220, 92, 117};
  return std::nullopt;
}

// The baseline: the calls the container engines' default seccomp profile
// refuses a container that holds only the engine's default capabilities
// (kernel modules, keyrings, BPF, performance events, the clock, swap,
// reboot, quotas, memory policy, other processes' memory, file handles,
// mounts and namespaces, ...), with their numbers on x86-64 and 64-bit Arm
// (0: the call does not exist there). One row per call; the calls whose
// answer depends on their arguments follow in the program itself.
struct RefusedCall {
  std::string_view Name;
  uint32_t Amd64, Arm64;
};
constexpr RefusedCall kRefusedCalls[] = {
    {"syslog", 103, 116},
    {"uselib", 134, 0},
    {"ustat", 136, 0},
    {"sysfs", 139, 0},
    {"vhangup", 153, 58},
    {"pivot_root", 155, 41},
    {"_sysctl", 156, 0},
    {"acct", 163, 89},
    {"settimeofday", 164, 170},
    {"mount", 165, 40},
    {"umount2", 166, 39},
    {"swapon", 167, 224},
    {"swapoff", 168, 225},
    {"reboot", 169, 142},
    {"sethostname", 170, 161},
    {"setdomainname", 171, 162},
    {"iopl", 172, 0},
    {"ioperm", 173, 0},
    {"create_module", 174, 0},
    {"init_module", 175, 105},
    {"delete_module", 176, 106},
    {"get_kernel_syms", 177, 0},
    {"query_module", 178, 0},
    {"quotactl", 179, 60},
    {"nfsservctl", 180, 42},
    {"getpmsg", 181, 0},
    {"putpmsg", 182, 0},
    {"afs_syscall", 183, 0},
    {"tuxcall", 184, 0},
    {"security", 185, 0},
    {"lookup_dcookie", 212, 18},
    {"clock_settime", 227, 112},
    {"vserver", 236, 0},
    {"mbind", 237, 235},
    {"set_mempolicy", 238, 237},
    {"get_mempolicy", 239, 236},
    {"kexec_load", 246, 104},
    {"add_key", 248, 217},
    {"request_key", 249, 218},
    {"keyctl", 250, 219},
    {"migrate_pages", 256, 238},
    {"unshare", 272, 97},
    {"move_pages", 279, 239},
    {"perf_event_open", 298, 241},
    {"fanotify_init", 300, 262},
    {"name_to_handle_at", 303, 264},
    {"open_by_handle_at", 304, 265},
    {"setns", 308, 268},
    {"process_vm_readv", 310, 270},
    {"process_vm_writev", 311, 271},
    {"kcmp", 312, 272},
    {"finit_module", 313, 273},
    {"kexec_file_load", 320, 294},
    {"bpf", 321, 280},
    {"userfaultfd", 323, 282},
    {"pkey_mprotect", 329, 288},
    {"pkey_alloc", 330, 289},
    {"pkey_free", 331, 290},
    {"open_tree", 428, 428},
    {"move_mount", 429, 429},
    {"fsopen", 430, 430},
    {"fsconfig", 431, 431},
    {"fsmount", 432, 432},
    {"fspick", 433, 433},
    {"pidfd_getfd", 438, 438},
    {"process_madvise", 440, 440},
    {"mount_setattr", 442, 442},
    {"quotactl_fd", 443, 443},
    {"set_mempolicy_home_node", 450, 450},
    // Newer than the profile, of its mount family.
    {"open_tree_attr", 467, 467},
    // Refused here beyond the profile: io_uring does its work outside the
    // calls this filter sees.
    {"io_uring_setup", 425, 425},
    {"io_uring_enter", 426, 426},
    {"io_uring_register", 427, 427},
};
constexpr uint32_t kClone3 = 435;
// The execution domains personality() may set (or query, 0xffffffff): the
// default, PER_LINUX32 and UNAME26 with either.
constexpr uint32_t kAllowedPersonalities[] = {0x0, 0x8, 0x20000, 0x20008, 0xFFFFFFFF};

// From 4.8 on the kernel checks a traced call against the tracee's filter
// after the tracer has changed it, so a command may trace its own children
// (which carry its filter); before, a tracer could rewrite a call past it.
bool tracingKeepsFilters() {
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  unsigned major = 0, minor = 0;
  if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 4 || (major == 4 && minor >= 8);
}

// A program whose jumps name labels; the targets are resolved as it is
// written out, so a rule can be added without counting offsets by hand.
class SeccompAssembler {
 public:
  enum Label : int {
    next = -1,
    kill = 0,
    eperm,
    enosys,
    allow,
    socketFamily,
    namespaceFlags,
    personalityDomain,
    labelCount
  };

  void load(uint32_t offset) { code_.push_back({kLoadWord, next, next, offset}); }
  void jump(uint16_t op, uint32_t k, Label onTrue, Label onFalse = next) { code_.push_back({op, onTrue, onFalse, k}); }
  void ret(uint32_t action) { code_.push_back({kReturn, next, next, action}); }
  void mark(Label l) { labels_[l] = code_.size(); }

  // Nothing when a jump reaches further than an instruction can say.
  std::optional<std::string> bytes() const {
    std::string out;
    for (size_t i = 0; i < code_.size(); ++i) {
      const auto& c = code_[i];
      bool fits = true;
      auto offset = [&](Label l) -> uint8_t {
        if (l == next) return 0;
        const size_t distance = labels_[l] - i - 1;
        fits = fits && labels_[l] > i && distance <= 0xFF;
        return static_cast<uint8_t>(distance);
      };
      const uint8_t jt = offset(c.OnTrue), jf = offset(c.OnFalse);
      if (!fits) return std::nullopt;
      appendInstruction(&out, c.Code, jt, jf, c.K);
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
  const bool amd64 = architecture == "amd64";
  using A = SeccompAssembler;
  A p;
  p.load(kArchOffset);
  p.jump(kJumpEqual, arch->Audit, A::next, A::kill);
  p.load(kNumberOffset);
  p.jump(kJumpAtLeast, kX32SyscallBit, A::eperm);
  if (restrictUnixSockets) p.jump(kJumpEqual, arch->Socket, A::socketFamily);
  p.jump(kJumpEqual, arch->Clone, A::namespaceFlags);
  p.jump(kJumpEqual, arch->Personality, A::personalityDomain);
  // clone3 keeps its flags in memory a filter cannot read: it is refused as
  // unknown, and the C library falls back to clone, whose flags are seen.
  p.jump(kJumpEqual, kClone3, A::enosys);
  for (const RefusedCall& call : kRefusedCalls) {
    const uint32_t nr = amd64 ? call.Amd64 : call.Arm64;
    if (nr != 0) p.jump(kJumpEqual, nr, A::eperm);
  }
  if (!tracingKeepsFilters()) p.jump(kJumpEqual, arch->Ptrace, A::eperm);
  p.ret(kAllow);
  p.mark(A::namespaceFlags);
  p.load(kFirstArgOffset);
  p.jump(kJumpAnyBit, kNewNamespaceFlags, A::eperm, A::allow);
  p.mark(A::personalityDomain);
  p.load(kFirstArgHighOffset);
  p.jump(kJumpEqual, 0, A::next, A::eperm);
  p.load(kFirstArgOffset);
  for (uint32_t domain : kAllowedPersonalities) p.jump(kJumpEqual, domain, A::allow);
  p.ret(kErrnoEPERM);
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
  if (auto valid = platform::ValidateSeccompFilter(*bytes); !valid) {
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
// the small helper installed beside the running qrn executable, else that
// executable itself (re-entered with the helper flag); empty when none
// applies.
std::string seccompHelperCandidate(const std::optional<env::Map>& environment) {
  std::string h = platform::TrimSpace(EnvironmentValue(environment, "QUARN_SANDBOX_SECCOMP_HELPER"));
  if (h.empty()) {
    if (!sandboxIsQRNRuntimeWithEnvironment(environment)) return {};
    auto self = platform::ExecutablePath();
    if (!self || self->empty()) return {};
    h = *self;
    if (std::string beside = platform::Join(platform::Dir(h), kSeccompHelperProgram);
        shellenv::IsExecutableFile(beside)) {
      h = std::move(beside);
    }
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
