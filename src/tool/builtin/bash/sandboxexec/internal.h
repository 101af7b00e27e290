#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/bash/sandboxexec/network_rules.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

namespace quarn::sandboxexec {

// A filter file holds a non-empty multiple of 8 bytes and at most 4096
// instructions.
platform::Result<void> validateSandboxSeccompFilter(std::string_view bytes);
// Reads and validates |filterPath|, sets no_new_privs, installs the filter
// and execs |program| (exact path, no PATH search) with |args| after it and
// the current environment. Returns only on failure.
platform::Error applySandboxSeccompAndExec(const std::string& filterPath, const std::string& program,
                                           std::span<const std::string> args);

// "*.suffix" names the strict subdomains of suffix; anything else one host.
// An optional "domain:" in front of the pattern is ignored.
bool sandboxDomainMatches(std::string_view host, std::string_view pattern);
// One of the network programs, by the part after the last "/", any case.
bool sandboxNetworkCommand(std::string_view word);
// The hosts a command text names: URLs, remote paths and the arguments of
// network programs, deduplicated in first-seen order.
std::vector<std::string> extractSandboxNetworkHosts(std::string_view command);
// The first extracted host the policy refuses; nothing examined when the
// policy names no domain at all.
std::optional<NetworkPreflightError> sandboxNetworkPreflight(std::string_view command,
                                                             const RuntimeConfig& config);

}  // namespace quarn::sandboxexec
