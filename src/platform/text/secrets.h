#pragma once

// The credential values of this process (provider keys and tokens, custom
// header values, proxy passwords), remembered where they are configured or
// sent, so that a text a remote server wrote can be cleaned of them before
// it reaches a result, a message, a log line or a file: a server may quote
// the request it refuses.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::platform {

inline constexpr std::string_view kRedactedSecret = "[redacted]";
// Shorter values are not remembered: they are ordinary words as often as
// keys ("true", a port, a user name), and replacing them would mangle the
// texts while hiding nothing worth hiding.
inline constexpr std::size_t kMinRedactedSecret = 8;

// Remembers |value|, trimmed, for every later RedactSecrets; an
// authorization value ("Bearer <token>") also remembers its token.
void RememberSecret(std::string_view value);

// |text| with every remembered value replaced by "[redacted]", the longest
// first.
std::string RedactSecrets(std::string_view text);

}  // namespace quarn::platform
