/*
 * Chooses the proxy for a target URL from values read out of the environment. ProxyFor picks the
 * value by scheme, rules out local hosts and those that Exempt finds in the exception list, and
 * only then parses the proxy itself. Hosts and list entries that are IP addresses are compared in
 * binary form, so different spellings of one address match; other names are compared as lower-case
 * domain suffixes.
 */
#include "platform/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/text/secrets.h"
#include "platform/text/text.h"

namespace quarn::platform::http {
namespace {

// Only an empty upper-case value falls through. One made of spaces is returned as it is, and
// ProxyFor trims it to nothing, which means a direct connection.
std::string EnvEither(std::string_view upper, std::string_view lower) {
  if (std::optional<std::string> v = Getenv(upper); v && !v->empty()) return *v;
  return GetenvOr(lower, "");
}

// An IPv4 address uses just the first four bytes. The rest may hold leftovers of a mapped IPv6
// address, so comparisons must stop at IPLength.
struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as the IPv4 one.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

std::size_t IPLength(const IP& ip) { return ip.family == AF_INET ? 4 : 16; }

bool SameIP(const IP& a, const IP& b) {
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), IPLength(a)) == 0;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kLoop6, 16) == 0;
}

// Needs |bits| between 0 and the address length in bits, which Exempt checks; 0 matches every
// address of the family.
bool InPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.family != net.family) return false;
  for (int i = 0; i < bits / 8; ++i) {
    if (ip.bytes[i] != net.bytes[i]) return false;
  }
  if (int rest = bits % 8; rest != 0) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((ip.bytes[bits / 8] & mask) != (net.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split at the last colon; false without a port.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  std::size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as ::1, whose last group
  // must not be taken for a port.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Lets an entry like "host:443" match an https URL that names no port. ProxyFor gets here only
// with http or https targets.
std::string DefaultPort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

// Whether a NO_PROXY list exempts |host| (lower-case, no brackets) on |port|.
bool Exempt(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IP> hostIP = ParseIP(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    std::string_view raw = noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One past the size ends the loop after the last entry. A trailing comma gives |start| equal
    // to the size, hence one more, empty entry that is skipped.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    std::string entry = ToLower(TrimSpaceView(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IP> net = ParseIP(std::string_view(entry).substr(0, slash));
      IntParse bits = ParseInt(std::string_view(entry).substr(slash + 1));
      if (net && bits.ok() && bits.value >= 0 && static_cast<std::size_t>(bits.value) <= IPLength(*net) * 8) {
        if (hostIP && InPrefix(*hostIP, *net, static_cast<int>(bits.value))) return true;
      }
      // An entry with a slash is a CIDR block or nothing; a malformed one is ignored instead of
      // being tried as a domain.
      continue;
    }
    std::string_view entryHost = entry;
    std::string_view entryPort;
    std::string_view h, p;
    if (SplitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      entryHost = h;
      entryPort = p;
    }
    if (std::optional<IP> ip = ParseIP(entryHost)) {
      if (hostIP && SameIP(*hostIP, *ip) && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    if (entryHost.empty()) continue;
    std::string domain(entryHost);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    bool matchHost = domain.front() != '.';
    // The leading dot ties the suffix to a label boundary: "example.com" becomes ".example.com",
    // which matches api.example.com but not badexample.com. The host itself is compared without
    // the dot, and only if the entry had no "." or "*." in front.
    if (matchHost) domain.insert(domain.begin(), '.');
    if (host.ends_with(domain) || (matchHost && host == std::string_view(domain).substr(1))) {
      if (entryPort.empty() || entryPort == port) return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = EnvEither("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = EnvEither("HTTPS_PROXY", "https_proxy");
  c.NoProxy = EnvEither("NO_PROXY", "no_proxy");
  return c;
}

Result<std::string> ProxyConfig::ProxyFor(const URL& target) const {
  // For other schemes this is an empty temporary, which the reference keeps alive until the
  // function returns; such targets connect directly.
  const std::string& proxy = target.scheme == "https" ? HTTPSProxy
                             : target.scheme == "http" ? HTTPProxy
                                                       : std::string();
  std::string trimmed = TrimSpace(proxy);
  if (trimmed.empty()) return std::string();
  std::string host = ToLower(target.Hostname());
  if (host == "localhost" || host.ends_with(".localhost")) return std::string();
  if (std::optional<IP> ip = ParseIP(host); ip && IsLoopback(*ip)) return std::string();
  // Exemptions are settled before the proxy is parsed, so a malformed proxy value does not fail
  // requests that would not use it.
  if (Exempt(NoProxy, host, DefaultPort(target))) return std::string();

  auto invalid = [&] { return Fail(fmt::format("http: invalid proxy URL {}", Quote(RedactURL(trimmed)))); };
  Result<URL> parsed = ParseURL(trimmed);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    // A value like "proxy:3128" has no scheme, and its host part may be taken for one, so a
    // missing host also leads to this second try.
    parsed = ParseURL("http://" + trimmed);
    if (!parsed || parsed->host.empty()) return invalid();
  }
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return invalid();
  }
  // A proxy or server that quotes the request must not show its password.
  if (parsed->user && parsed->user->hasPassword) RememberSecret(parsed->user->password);
  return parsed->String();
}

}  // namespace quarn::platform::http
