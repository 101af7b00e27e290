/*
 * Resolves a host to canonical addresses and ties a request to one of them. ResolveHostAddresses
 * supplies the list, AddressesReachedBy widens an entry to what a connection to it reaches, and
 * PinRequestAddress writes the chosen address into the request. Both the lookup and the pinning
 * pass names through CanonicalHost, so they work on the same spelling of a host.
 */
#include "tool/builtin/web/fetch/address_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/url/host.h"

namespace quarn::webfetch {

namespace {

// getaddrinfo on a thread of its own, so that a cancelled call returns at
// once; the thread finishes the lookup by itself.
platform::Result<std::vector<std::string>> systemResolve(const platform::Context& ctx, std::string_view hostText) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int code = 0;
    std::vector<std::string> addresses;
  };
  // Shared ownership, because the detached thread can outlive this call. For the same reason the
  // thread takes its own copy of the host text, which is only a view here.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = std::string(hostText)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      // AF_UNSPEC allows both families in one list, and the address bytes lie in a different field
      // of each family's structure.
      const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr &&
          std::find(addresses.begin(), addresses.end(), buf) == addresses.end()) {
        addresses.emplace_back(buf);
      }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    // The lock is taken only to publish the outcome, so a waiting caller is not blocked by the
    // lookup itself.
    std::lock_guard lock(lookup->mu);
    lookup->code = code;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  auto wake = ctx.OnDone([lookup] {
    // Taking the lock before notifying keeps a cancellation from falling between the waiter's test
    // and its sleep, where the wake-up would be lost.
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.Done(); });
  // A finished lookup wins over a cancellation that arrives at the same time.
  if (!lookup->done) return platform::Fail(ctx.Err().value_or(platform::Canceled()));
  if (lookup->code != 0) return platform::Fail(fmt::format("lookup {}: {}", hostText, ::gai_strerror(lookup->code)));
  if (lookup->addresses.empty()) return platform::Fail(fmt::format("lookup {}: no such host", hostText));
  return lookup->addresses;
}

// The host part of a URL for |canonical|: an IPv6 address in brackets.
std::string urlHostPart(const std::string& canonical, const std::string& port) {
  // The brackets keep the address apart from the port: "::1" with port 8080 becomes "[::1]:8080".
  std::string out = canonical.find(':') != std::string::npos ? "[" + canonical + "]" : canonical;
  if (!port.empty()) out += ":" + port;
  return out;
}

}  // namespace

platform::Result<std::vector<std::string>> ResolveHostAddresses(const platform::Context& ctx, std::string_view host,
                                                                const HostResolver& resolver) {
  // A host that spells an address is returned at once, without calling any resolver.
  if (auto address = platform::CanonicalIPAddress(host)) return std::vector<std::string>{*address};
  const std::string name = platform::CanonicalHost(host);
  auto resolved = resolver ? resolver(ctx, name) : systemResolve(ctx, name);
  if (!resolved) return platform::Fail(resolved.error());
  std::vector<std::string> out;
  for (const std::string& a : *resolved) {
    // Made canonical before the comparison, so two spellings of one address are kept once, at the
    // place of the first.
    std::string canonical = platform::CanonicalHost(a);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

// The comparison is on text, so |address| must already be in canonical form.
std::vector<std::string> AddressesReachedBy(std::string_view address) {
  std::vector<std::string> out{std::string(address)};
  if (address == "0.0.0.0") out.emplace_back("127.0.0.1");
  if (address == "::") out.emplace_back("::1");
  return out;
}

std::string WithCanonicalHost(platform::URL url) {
  url.host = urlHostPart(platform::CanonicalHost(url.Hostname()), url.Port());
  return url.String();
}

void PinRequestAddress(platform::http::Request& request, platform::URL url, std::string_view address) {
  std::string port = url.Port();
  const std::string host = platform::CanonicalHost(url.Hostname());
  request.URL = WithCanonicalHost(url);
  // The override needs explicit ports. An https URL without one gets 443 on both sides, and "http"
  // gets 80.
  if (port.empty()) port = url.scheme == "http" ? "80" : "443";
  const int portNumber = static_cast<int>(platform::ParseInt(port).value);
  request.ConnectTo = platform::http::ConnectOverride{host, portNumber, std::string(address), portNumber};
}

}  // namespace quarn::webfetch
