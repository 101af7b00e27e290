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
// Never asks anyone: an empty host is allowed, a denied one refused, and
// with neither the allow-list mark nor allowed domains everything else passes.
bool NetworkHostAllowed(std::string_view host, const NetworkConfig& network);

}  // namespace quarn::sandboxexec
