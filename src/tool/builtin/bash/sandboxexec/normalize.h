#pragma once

// The repair of an assembled sandbox configuration: values that cannot work
// are dropped or replaced by safe ones, each repair leaving a warning in
// SandboxWarnings, never an error.

#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

// Blank paths dropped; invalid domain patterns dropped; unusable proxy
// ports, a MITM proxy without a socket path or a valid domain, a search
// depth outside 1..10 and an empty ripgrep command replaced. Nothing for null.
void normalizeSandboxRuntimeConfig(RuntimeConfig* config);

// A domain pattern the proxies can match: "localhost", a name with a dot
// inside ("a.b"), or "*." and at least two labels ("*.a.b"); never a scheme,
// path or port.
bool sandboxDomainPatternValid(std::string_view pattern);

// The valid patterns of |list| in order; a warning for each other one when
// |warnings| is not null.
std::vector<std::string> normalizeSandboxDomainList(const std::vector<std::string>& list,
                                                    std::string_view label,
                                                    std::vector<std::string>* warnings);

}  // namespace quarn::sandboxexec
