#pragma once

// Host names and addresses as the system's resolver reads them, so that
// every spelling of one host compares equal wherever a rule names it.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::platform {

// |host| (without port, brackets allowed) in the one form the resolver
// reads it as:
// - an IPv4 address as the URL standard reads one (a host whose last part,
//   a trailing dot aside, is a number: "127.1", "0177.0.0.1", "0x7f.0.0.1",
//   "0x0000000007f.0.0.1", "2130706433", "127.000.000.001") as four decimal
//   parts;
// - an IPv6 address in its shortest lower-case form, without brackets and
//   without a zone id ("%lo", "%25lo"), and an IPv4-mapped one
//   ("::ffff:7f00:1") as the IPv4 address it reaches;
// - a name lower-cased without its trailing dots (unless what remains would
//   read as an address), its compatibility forms and case folded and each
//   label that is not ASCII written in punycode ("xn--...").
// The result is its own canonical form.
std::string CanonicalHost(std::string_view host);

// The IPv4 or IPv6 address |host| spells in any of those forms, canonical,
// or nothing for a name.
std::optional<std::string> CanonicalIPAddress(std::string_view host);

}  // namespace quarn::platform
