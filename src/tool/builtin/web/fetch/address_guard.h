#pragma once

// Connections of the web tools to addresses their own checks chose: a host
// is resolved here, each of its addresses judged, and the request pinned to
// one of them, so the name cannot resolve again to another address between
// the check and the connection.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/url/url.h"

namespace quarn::webfetch {

// Every address a host name resolves to, in the resolver's order.
using HostResolver =
    std::function<platform::Result<std::vector<std::string>>(const platform::Context&, std::string_view host)>;

// What a connection to |host| reaches: the address it spells in any form,
// or every address |resolver| gives for the name (the system's resolver
// when empty); each canonical.
platform::Result<std::vector<std::string>> ResolveHostAddresses(const platform::Context& ctx, std::string_view host,
                                                                const HostResolver& resolver = {});

// The addresses a connection to |address| lands on: itself, and for the
// unspecified address of either family ("0.0.0.0", "::") the loopback one,
// since the system connects those to this machine.
std::vector<std::string> AddressesReachedBy(std::string_view address);

// |url| with its host written canonically (what the resolver and the HTTP
// engine both read alike), and the request for it sent to |address| with
// the URL's host kept for TLS and the Host header.
void PinRequestAddress(platform::http::Request& request, platform::URL url, std::string_view address);

// |url| with its host written canonically.
std::string WithCanonicalHost(platform::URL url);

}  // namespace quarn::webfetch
