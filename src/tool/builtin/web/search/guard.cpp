// Every exchange with a search provider: the base URL check, connections
// only to public addresses that the guard resolved itself (pinned, so a name
// cannot resolve again to another address), a redirect policy that stays on
// the configured host and scheme, a 4 MiB reply cap and error texts without
// the API key.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/io/io.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/host.h"
#include "tool/builtin/web/fetch/address_guard.h"
#include "tool/builtin/web/fetch/rules.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

namespace {

constexpr size_t kProviderReplyLimit = 4194304;
constexpr size_t kProviderErrorTextLimit = 2000;
// Counts requests, not redirects: the first request plus two followed redirects. A third redirect
// fails.
constexpr int kProviderMaxRequests = 3;

struct ParsedIP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // also an IPv4-mapped IPv6 address
};

// Accepts literal addresses only and returns nothing for a host name. The copy into a string
// supplies the terminating zero that inet_pton needs.
std::optional<ParsedIP> parseIP(std::string_view text) {
  std::string s(text);
  ParsedIP ip;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

// True for private, loopback, link-local, multicast, unspecified and shared carrier ranges. The
// IPv4 branch returns by itself, so mapped addresses never reach the IPv6 rules.
bool privateIP(const ParsedIP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    const uint8_t a = b[12], c = b[13], d = b[14], e = b[15];
    if (a == 10 || a == 127) return true;
    // Covers 172.16 to 172.31: masking 31 with 0xF0 leaves 16, while 32 leaves 32 and does not
    // match.
    if (a == 172 && (c & 0xF0) == 16) return true;
    if (a == 192 && c == 168) return true;
    if (a == 169 && c == 254) return true;
    if (a >= 224 && a <= 239) return true;  // multicast, link-local multicast included
    if (a == 0 && c == 0 && d == 0 && e == 0) return true;
    if (a == 100 && c >= 64 && c <= 127) return true;
    return false;
  }
  bool zero = true;
  for (size_t i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                // fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFF) return true;                         // multicast
  return false;
}

// A 303 turns any method into GET, and 301 and 302 do so only for POST. 307 and 308 keep the
// method, and with it the body that DoJSON would otherwise clear.
std::string redirectMethodAfter(int code, std::string method) {
  if (code == 303 || ((code == 301 || code == 302) && method == "POST")) return "GET";
  return method;
}

}  // namespace

// Text that is not an address counts as private, so callers refuse what cannot be parsed.
bool isPrivateOrLocalIP(std::string_view address) {
  auto ip = parseIP(address);
  return !ip || privateIP(*ip);
}

// Unlike isPrivateOrLocalIP, this answers false for text that is not an address.
bool isCarrierGradeNAT(std::string_view address) {
  auto ip = parseIP(address);
  return ip && ip->v4 && ip->bytes[12] == 100 && ip->bytes[13] >= 64 && ip->bytes[13] <= 127;
}

bool isPrivateOrLocalHost(std::string_view hostText) {
  std::string host = platform::ToLower(hostText);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  // Judged as the resolver reads it: "127.1", "0x7f.0.0.1", "localhost."
  // and the names below "localhost" are this machine.
  host = platform::CanonicalHost(host);
  // A name without a dot, such as "intranet", counts as local. A dotted name that is not an
  // address gives false here without being resolved, so callers must still check the addresses it
  // resolves to.
  if (host == "localhost" || host.ends_with(".localhost") || host.find('.') == std::string::npos) return true;
  if (parseIP(host)) return isPrivateOrLocalIP(host);
  return false;
}

platform::Result<platform::URL> validateProviderBaseURL(std::string_view raw, bool allowPrivateNetwork) {
  auto u = platform::ParseURL(platform::TrimSpace(raw));
  if (!u || u->scheme.empty() || u->Hostname().empty()) return platform::Fail("必须是包含 host 的绝对 URL");
  const std::string scheme = platform::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return platform::Fail("只支持 http 或 https");
  if (u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty()) {
    return platform::Fail("不能包含用户信息、查询参数或 fragment");
  }
  if (allowPrivateNetwork) return *u;
  if (scheme != "https") return platform::Fail("公共 provider 必须使用 https");
  // Judges the host as written, without a lookup. SearchHTTPClient::send checks the resolved
  // addresses when a request is made.
  if (isPrivateOrLocalHost(u->Hostname())) return platform::Fail("公共 provider 不允许指向本机或私有网络");
  return *u;
}

// Replaces each occurrence of each secret before a text is shown. Secrets are trimmed first, and a
// blank one is skipped because an empty search string matches everywhere and the loop would not
// end.
std::string sanitizeProviderText(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& raw : secrets) {
    const std::string secret = platform::TrimSpace(raw);
    if (secret.empty()) continue;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
      text.replace(pos, secret.size(), "[REDACTED]");
      // Steps over the 10 characters of the marker just written. Without this, a secret such as
      // "RED" would be found again inside the marker and replaced forever.
      pos += 10;
    }
  }
  return text;
}

// Checks a page URL meant for a provider's content extraction and returns it without its fragment.
// It hands back a URL rather than a pinned address, so every resolved address has to be public,
// whereas send only needs one.
platform::Result<std::string> validateProviderExtractURL(const platform::Context& ctx, std::string_view raw,
                                                         const HostResolver& resolver) {
  auto u = webfetch::ValidateFetchURL(raw);
  if (!u) return platform::Fail("内容提取 URL 无效");
  const std::string host = u->Hostname();
  if (isPrivateOrLocalHost(host)) return platform::Fail("内容提取不允许访问本机或私有网络 URL");
  // A literal address was already judged by the host check above, so only names are resolved.
  if (!platform::CanonicalIPAddress(host)) {
    auto addresses = webfetch::ResolveHostAddresses(ctx, host, resolver);
    if (!addresses) return platform::Fail(platform::Error::Wrap("解析内容提取 host 失败: ", addresses.error()));
    for (const std::string& a : *addresses) {
      if (isPrivateOrLocalIP(a)) return platform::Fail("内容提取 host 解析到私有或本机地址");
    }
  }
  u->fragment.clear();
  u->rawFragment.clear();
  return u->String();
}

namespace {

// Never through a proxy; a pool of 8 idle connections, 4 per destination,
// each closed after 30 s unused; 10 s to connect; the system's roots.
platform::http::ClientOptions providerClientOptions() {
  platform::http::ClientOptions options;
  options.Proxy = platform::http::ProxyConfig{};
  // The client must not follow redirects itself: DoJSON does so, and each hop then passes its host
  // and scheme checks and the address check in send.
  options.MaxRedirects = 0;
  options.MaxIdleConnections = 8;
  options.MaxIdleConnectionsPerHost = 4;
  options.IdleTimeout = std::chrono::seconds(30);
  options.ConnectTimeout = std::chrono::seconds(10);
  options.KeepAlive = std::chrono::seconds(30);
  options.TLS.RootCAs = platform::http::CertPool::SharedSystem();
  return options;
}

}  // namespace

SearchHTTPClient::SearchHTTPClient(const platform::URL& base, std::chrono::seconds timeout, bool allowPrivateNetwork,
                                   HostResolver resolver)
    : host_(platform::ToLower(base.Hostname())),
      timeout_(timeout),
      allowPrivate_(allowPrivateNetwork),
      resolver_(std::move(resolver)),
      client_(std::make_shared<platform::http::Client>(providerClientOptions())) {}

// One request on a connection to the address the guard chose: a pinned
// public address of the host, or the host itself where private networks are
// allowed. The host is resolved and checked for every request; the pool
// keys connections by the pinned address, so a kept connection serves only
// a request that the check pinned to that same address.
platform::Result<platform::http::Response> SearchHTTPClient::send(const platform::Context& ctx,
                                                                  platform::http::Request request) const {
  auto u = platform::ParseURL(request.URL);
  if (!u) return platform::Fail(u.error());
  // With private networks allowed, neither the lookup nor the pinning takes place, and the client
  // connects by the URL's own host.
  if (allowPrivate_) return client_->Do(ctx, request);
  auto addresses = webfetch::ResolveHostAddresses(ctx, u->Hostname(), resolver_);
  if (!addresses) return platform::Fail(platform::Error::Wrap("解析 provider host 失败: ", addresses.error()));
  // Takes the first public address and passes over private ones; the request fails only when none
  // is public.
  auto chosen =
      std::find_if(addresses->begin(), addresses->end(), [](const std::string& a) { return !isPrivateOrLocalIP(a); });
  if (chosen == addresses->end()) return platform::Fail("provider host 解析到私有或本机地址");
  webfetch::PinRequestAddress(request, *u, *chosen);
  return client_->Do(ctx, request);
}

// Sends one JSON exchange, following redirects within the policy, and decodes the reply. A null
// body sends none. A null result discards the value, but the reply must still be valid JSON. The
// result is written only on success, so on failure the caller's value is untouched.
platform::Result<void> SearchHTTPClient::DoJSON(const platform::Context& ctx, std::string_view method,
                                                const std::string& url,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const jsonvalue::Value* body, jsonvalue::Value* result,
                                                const std::vector<std::string>& secrets) const {
  platform::http::Request request;
  request.Method = platform::ToUpper(method);
  request.URL = url;
  if (body != nullptr) {
    auto encoded = jsonvalue::Encode(*body);
    if (!encoded) return platform::Fail(platform::Error::Wrap("编码请求失败: ", encoded.error()));
    request.Body = std::move(*encoded);
  }
  for (const auto& [name, value] : headers) {
    // Blank values are dropped, so callers can list optional headers without testing them first.
    if (platform::IsBlank(value)) continue;
    request.Header.Set(platform::http::CanonicalHeaderKey(name), value);
  }
  // One time limit covers all hops and the reading of the reply, not each request. The scope guard
  // cancels it on every return path, and it must not run earlier because the body is read under
  // this context.
  auto limited = platform::WithTimeout(ctx, timeout_);
  platform::ScopeExit release([&] { limited.cancel(); });
  auto failed = [&](const platform::Error& cause) {
    return platform::Fail(platform::Error(sanitizeProviderText("请求失败: " + cause.message(), secrets), cause));
  };
  auto first = platform::ParseURL(url);
  if (!first) return platform::Fail(platform::Error::Wrap("创建请求失败: ", first.error()));
  std::optional<platform::http::Response> response;
  for (int made = 1;; ++made) {
    auto got = send(limited.ctx, request);
    if (!got) return failed(got.error());
    const int code = got->StatusCode;
    const std::string location = got->Header.Get("Location");
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A redirect status without a Location is treated as the final reply and goes on to the status
    // and JSON checks.
    if (!redirect || location.empty()) {
      response = std::move(*got);
      break;
    }
    auto current = platform::ParseURL(request.URL);
    auto next = current ? webfetch::ResolveFetchLocation(*current, location) : std::nullopt;
    if (!next) {
      response = std::move(*got);
      break;
    }
    const std::string where = fmt::format("{} {}", request.Method, platform::RedactURL(next->String()));
    if (made >= kProviderMaxRequests) {
      return failed(platform::Error(fmt::format("{}: provider 重定向次数超过 {}", where, kProviderMaxRequests)));
    }
    // The headers set above stay on the request from hop to hop, so a redirect to another host
    // would send them there too.
    if (!platform::EqualFold(next->Hostname(), host_)) {
      return failed(platform::Error(where + ": provider 重定向到未配置的 host"));
    }
    // Compared with the scheme of the first URL, so https cannot drop to http.
    if (!platform::EqualFold(next->scheme, first->scheme)) {
      return failed(platform::Error(where + ": provider 不允许跨协议重定向"));
    }
    request.Method = redirectMethodAfter(code, request.Method);
    if (request.Method == "GET") request.Body.clear();
    request.URL = next->String();
  }
  // Asks for one byte more than the limit, so that a reply of exactly 4194304 bytes passes and a
  // longer one is refused instead of being cut unnoticed.
  auto text = platform::ReadAtMost(*response->Body, kProviderReplyLimit + 1);
  if (!text) return platform::Fail(platform::Error(sanitizeProviderText("读取响应失败: " + text.error().message(), secrets)));
  if (text->size() > kProviderReplyLimit) return platform::Fail(fmt::format("provider 响应超过 {} 字节", kProviderReplyLimit));
  if (response->StatusCode >= 400) {
    // Secrets are replaced before the text is shortened; cutting first could leave part of a key
    // that no longer matches.
    std::string shown = sanitizeProviderText(platform::TrimSpace(*text), secrets);
    if (shown.size() > kProviderErrorTextLimit) {
      // Moves the cut back past UTF-8 continuation bytes so that no character is split. With a
      // three-byte character at offsets 1999 to 2001, the cut moves from 2000 to 1999 and the
      // character is left out whole.
      size_t end = kProviderErrorTextLimit;
      while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
      shown = shown.substr(0, end) + "...";
    }
    return platform::Fail(fmt::format("provider 返回 {}: {}", response->Status, shown));
  }
  auto decoded = jsonvalue::DecodeStrict(*text);
  if (!decoded) return platform::Fail(platform::Error::Wrap("解析 provider JSON 失败: ", decoded.error()));
  if (result != nullptr) *result = std::move(*decoded);
  return {};
}

}  // namespace quarn::websearch
