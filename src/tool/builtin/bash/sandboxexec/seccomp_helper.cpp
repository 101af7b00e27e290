#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

#include "platform/env/env.h"

namespace quarn::sandboxexec {

SeccompHelperOutcome HandleSandboxSeccompHelper(std::span<const std::string> args) {
  // The process's environment as qrn holds it (the C library's own list
  // lacks what qrn has set since it started).
  return platform::RunSeccompHelper(args, platform::Environ());
}

}  // namespace quarn::sandboxexec
