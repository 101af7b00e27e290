#pragma once

// Domain rules of the sandbox's network policy and the Bash network
// preflight: host normalisation, pattern matching, the static allow test,
// and the hosts a command text names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kPreflightReasonDenied =
    "host is blocked by sandbox.network.deniedDomains";
inline constexpr std::string_view kPreflightReasonNotAllowed =
    "host is not in sandbox.network.allowedDomains";

// A command refused before it ran because it names a host the policy refuses.
struct NetworkPreflightError {
  RuntimeConfig Config;
  std::string Host;    // normalised
  std::string Reason;  // one of the two reasons above
  // "Bash sandbox blocked network access to <host>: <reason>"
  std::string Error() const;
};
// The refusal as an error value whose detail As<NetworkPreflightError>() finds.
platform::Error MakeNetworkPreflightError(NetworkPreflightError refusal);

// Trimmed, lower-cased, quotes and brackets removed from both ends; a
// trailing dot stays.
std::string NormalizeHost(std::string_view host);
// "*.suffix" names the strict subdomains of suffix; anything else one host.
// An optional "domain:" in front of the pattern is ignored.
bool sandboxDomainMatches(std::string_view host, std::string_view pattern);
// Never asks anyone: an empty host is allowed, a denied one refused, and
// with neither the allow-list mark nor allowed domains everything else passes.
bool NetworkHostAllowed(std::string_view host, const NetworkConfig& network);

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
