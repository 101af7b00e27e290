#pragma once

// The seccomp program of the sandbox: the container engines' baseline (the
// calls their default profile refuses a container without added
// capabilities), io_uring, every call of the x32 ABI and (unless all are
// allowed) Unix-domain sockets; the private filter file that carries it,
// and whether (and how) a helper can install it before the command runs.

#include <optional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kSeccompFileNamePrefix = "quarn-sandbox-seccomp-";
// The small helper program built beside qrn, which runs the helper step
// without a second start of qrn.
inline constexpr std::string_view kSeccompHelperProgram = "qrn-sandbox-seccomp";

// An open private filter file; the plan closes and deletes it.
struct SeccompFilterFile {
  platform::UniqueFd File;
  std::string Path;
};

// The little-endian program for "amd64" or "arm64"; nullopt for any other
// architecture. Refused with EPERM: every call of the baseline table,
// io_uring, clone with any CLONE_NEW* flag, personality() other than the
// default domains, ptrace before kernel 4.8, x32 calls and, with
// |restrictUnixSockets|, socket(AF_UNIX). clone3 gets ENOSYS. Another
// architecture is killed.
std::optional<std::string> linuxSandboxSeccompProgram(std::string_view architecture, bool restrictUnixSockets);
// "amd64" or "arm64" for the machine this runs on; empty for others.
std::string sandboxMachineArchitecture();

// A configured filter (when |configuredPath| is not blank and the file
// exists) or the built-in program, as a private copy; nullopt (and no error)
// for an architecture without a built-in program.
platform::Result<std::optional<SeccompFilterFile>> createLinuxSandboxSeccompFilter(
    std::string_view architecture, std::string_view configuredPath, bool restrictUnixSockets);
// The validated content of |path| in a private copy.
platform::Result<SeccompFilterFile> copyLinuxSeccompFilter(std::string_view path);
// A new "quarn-sandbox-seccomp-*.bpf" (0600) in the temporary directory
// holding |bytes|, positioned at its start.
platform::Result<SeccompFilterFile> writeSandboxSeccompTempFile(std::string_view bytes);

// "QUARN_RUNTIME_KIND" (else "QUARN_ENTRYPOINT") says "qrn", any case.
bool sandboxIsQRNRuntimeWithEnvironment(const std::optional<env::Map>& environment);
// "QUARN_SANDBOX_SECCOMP_HELPER", else kSeccompHelperProgram beside the
// running qrn executable, else that executable, is an executable file.
bool sandboxSeccompHelperAvailableWithEnvironment(const std::optional<env::Map>& environment);
// The helper's absolute path when it is available; empty otherwise.
std::string sandboxSeccompHelperCommandWithEnvironment(const std::optional<env::Map>& environment);

}  // namespace quarn::sandboxexec
