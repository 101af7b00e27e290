#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

namespace quarn::sandboxexec {

SeccompHelperOutcome HandleSandboxSeccompHelper(std::span<const std::string> args) {
  return platform::RunSeccompHelper(args);
}

}  // namespace quarn::sandboxexec
