#pragma once

// Which proxy a request goes through, decided from the process environment.

#include <string>

#include "platform/error/error.h"
#include "platform/url/url.h"

namespace quarn::platform::http {

struct ProxyConfig {
  std::string HTTPProxy;   // for http:// targets
  std::string HTTPSProxy;  // for https:// targets
  std::string NoProxy;     // comma-separated exceptions

  // HTTP_PROXY or http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or
  // no_proxy, the upper-case name first; a set but empty upper-case name
  // falls through to the lower-case one.
  static ProxyConfig FromEnvironment();

  // The proxy URL for |target|, "" for a direct connection. localhost and
  // loopback addresses are never proxied. NO_PROXY entries: "*" (nothing is
  // proxied), an IP address or CIDR block, "host" (the host and its
  // subdomains), ".host" or "*.host" (subdomains only), each optionally with
  // ":port". A proxy without a scheme is taken as http://; a proxy that does
  // not parse, or has a scheme other than http, https, socks5 or socks5h,
  // fails with `http: invalid proxy URL "<value>"`.
  Result<std::string> ProxyFor(const URL& target) const;
};

}  // namespace quarn::platform::http
