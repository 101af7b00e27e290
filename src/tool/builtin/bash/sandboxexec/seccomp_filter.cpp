#include "tool/builtin/bash/sandboxexec/seccomp_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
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
constexpr uint16_t kReturn = 0x06;  // BPF_RET | BPF_K
constexpr uint32_t kKill = 0x80000000;
constexpr uint32_t kErrnoEPERM = 0x00050001;
constexpr uint32_t kAllow = 0x7FFF0000;
// Calls of the x32 ABI carry this bit in their number.
constexpr uint32_t kX32SyscallBit = 0x40000000;
constexpr size_t kSeccompFileLimit = kMaxSeccompInstructions * kSeccompInstructionSize;

void appendInstruction(std::string* out, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  out->push_back(static_cast<char>(code & 0xFF));
  out->push_back(static_cast<char>(code >> 8));
  out->push_back(static_cast<char>(jt));
  out->push_back(static_cast<char>(jf));
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((k >> shift) & 0xFF));
}

}  // namespace

std::string sandboxTempDirectory() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  return dir.empty() ? std::string("/tmp") : dir;
}

std::optional<std::string> linuxUnixSocketSeccompProgram(std::string_view architecture) {
  uint32_t audit = 0, socketNr = 0;
  if (architecture == "amd64") {
    audit = 0xC000003E;
    socketNr = 41;
  } else if (architecture == "arm64") {
    audit = 0xC00000B7;
    socketNr = 198;
  } else {
    return std::nullopt;
  }
  std::string p;
  appendInstruction(&p, kLoadWord, 0, 0, 4);              // 0: architecture
  appendInstruction(&p, kJumpEqual, 1, 0, audit);         // 1: own one: go to 3
  appendInstruction(&p, kReturn, 0, 0, kKill);            // 2
  appendInstruction(&p, kLoadWord, 0, 0, 0);              // 3: system-call number
  appendInstruction(&p, kJumpAtLeast, 4, 0, kX32SyscallBit);  // 4: x32: go to 9
  appendInstruction(&p, kJumpEqual, 4, 0, socketNr);      // 5: socket: go to 10
  appendInstruction(&p, kJumpEqual, 2, 0, 425);           // 6: io_uring_setup
  appendInstruction(&p, kJumpEqual, 1, 0, 426);           // 7: io_uring_enter
  appendInstruction(&p, kJumpEqual, 0, 4, 427);           // 8: io_uring_register, else go to 13
  appendInstruction(&p, kReturn, 0, 0, kErrnoEPERM);      // 9
  appendInstruction(&p, kLoadWord, 0, 0, 16);             // 10: address family
  appendInstruction(&p, kJumpEqual, 0, 1, 1);             // 11: AF_UNIX
  appendInstruction(&p, kReturn, 0, 0, kErrnoEPERM);      // 12
  appendInstruction(&p, kReturn, 0, 0, kAllow);           // 13
  return p;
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

Result<std::optional<SeccompFilterFile>> createLinuxUnixSocketSeccompFilter(std::string_view architecture,
                                                                           std::string_view configuredPath) {
  const std::string configured = platform::TrimSpace(configuredPath);
  if (!configured.empty()) {
    auto copy = copyLinuxSeccompFilter(configured);
    if (copy) return std::optional<SeccompFilterFile>(std::move(*copy));
    if (!platform::IsNotExist(copy.error())) return std::unexpected(copy.error());
  }
  auto program = linuxUnixSocketSeccompProgram(architecture);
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
