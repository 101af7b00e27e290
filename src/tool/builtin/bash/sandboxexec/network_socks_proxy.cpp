// The runtime's SOCKS5 proxy: no authentication, CONNECT only.

#include <fmt/format.h>

#include <cerrno>

#include "tool/builtin/bash/sandboxexec/network_runtime_internal.h"

namespace quarn::sandboxexec {

namespace {

constexpr unsigned char kSocksVersion = 0x05;
constexpr unsigned char kSocksNoAuthentication = 0x00;
constexpr unsigned char kSocksNoAcceptableMethod = 0xFF;
constexpr unsigned char kSocksConnect = 0x01;
constexpr unsigned char kSocksBind = 0x02;
constexpr unsigned char kSocksUDPAssociate = 0x03;
constexpr unsigned char kSocksIPv4 = 0x01;
constexpr unsigned char kSocksDomain = 0x03;
constexpr unsigned char kSocksIPv6 = 0x04;
constexpr unsigned char kSocksCommandNotSupported = 0x07;
constexpr unsigned char kSocksNotAllowed = 0x02;
constexpr int kSocksMaxMethods = 128;

// Builds the ten-byte reply: version, code, a reserved zero, address type IPv4, then a zero
// address and port. The initializer list keeps the zero bytes, which a C string literal would cut
// off. Code 0x02 gives 05 02 00 01 and six zeros.
std::string socksReply(unsigned char code) {
  return std::string({static_cast<char>(kSocksVersion), static_cast<char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0});
}

// Consumes the address and nothing after it, so the caller's next read starts at the port. The
// result is text in each case, the form in which the target is both checked and dialled.
platform::Result<std::string> readSocksHost(BufferedNetConn& client, unsigned char addressType) {
  switch (addressType) {
    case kSocksIPv4: {
      auto bytes = client.ReadExact(4);
      if (!bytes) return platform::Fail(bytes.error());
      const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
      return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    case kSocksDomain: {
      auto length = client.ReadExact(1);
      if (!length) return platform::Fail(length.error());
      // The length byte goes through unsigned char because plain char may be signed: 200 would
      // otherwise turn negative and then into a huge size.
      return client.ReadExact(static_cast<unsigned char>((*length)[0]));
    }
    case kSocksIPv6: {
      auto bytes = client.ReadExact(16);
      if (!bytes) return platform::Fail(bytes.error());
      const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
      // Full form, eight groups of four digits: only a pattern written so matches.
      std::string host;
      for (int group = 0; group < 8; ++group) {
        if (group > 0) host += ':';
        // Zeros are neither shortened nor dropped, so ::1 comes out as seven groups of "0000" and
        // then "0001".
        host += fmt::format("{:02x}{:02x}", b[2 * group], b[2 * group + 1]);
      }
      return host;
    }
    default:
      return platform::Fail(fmt::format("unsupported SOCKS address type {}", addressType));
  }
}

}  // namespace

// Chooses the reply code for a failed dial: 0x05 refused, 0x03 network unreachable, 0x04 host
// unreachable, 0x01 general failure. The errno decides first; failures that it does not settle are
// then matched by kind.
unsigned char socksReplyCodeForDialError(const platform::Error& error) {
  switch (platform::ErrnoOf(error)) {
    case ECONNREFUSED:
      return 0x05;
    case ENETUNREACH:
      return 0x03;
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EINVAL:
    case ENOENT:
      return 0x04;
    default:
      break;
  }
  if (error.Is(platform::net::ErrHostNotFound()) || error.Is(platform::DeadlineExceeded()) ||
      error.Is(platform::net::ErrDialTimeout())) {
    return 0x04;
  }
  return 0x01;
}

// Serves one client from greeting to relay: agree on a method, read the request, check the target,
// dial it, then copy both ways. The steps sit in a lambda so that each early return still reaches
// the client's Shutdown at the end.
void NetworkRuntime::State::ServeSocks(std::shared_ptr<platform::net::Conn> client) {
  TrackedConn tracked(this, client);
  if (!tracked.live()) return;
  // Handshake reads all go through this buffer, which may take in more than was asked for; reading
  // the connection directly would lose those bytes.
  BufferedNetConn buffered(client);
  auto handle = [&]() {
    auto greeting = buffered.ReadExact(2);
    if (!greeting || static_cast<unsigned char>((*greeting)[0]) != kSocksVersion) return;
    const int methodCount = static_cast<unsigned char>((*greeting)[1]);
    if (methodCount < 1 || methodCount > kSocksMaxMethods) return;
    auto methods = buffered.ReadExact(static_cast<size_t>(methodCount));
    if (!methods) return;
    // The offered methods are raw bytes, so this looks for a zero byte among them.
    const bool noAuthentication = methods->find(static_cast<char>(kSocksNoAuthentication)) != std::string::npos;
    const char choice[] = {static_cast<char>(kSocksVersion),
                           static_cast<char>(noAuthentication ? kSocksNoAuthentication : kSocksNoAcceptableMethod)};
    // The choice is sent even when nothing offered is acceptable, so the client receives 05 FF
    // before the connection ends.
    if (!client->WriteAll(std::string_view(choice, 2)) || !noAuthentication) return;

    auto head = buffered.ReadExact(4);
    if (!head) return;
    const unsigned char command = static_cast<unsigned char>((*head)[1]);
    if (command != kSocksConnect && command != kSocksBind && command != kSocksUDPAssociate) return;
    auto host = readSocksHost(buffered, static_cast<unsigned char>((*head)[3]));
    if (!host) return;
    auto portBytes = buffered.ReadExact(2);
    if (!portBytes) return;
    // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443. The casts keep bytes
    // above 0x7F from being sign-extended.
    const int port = (static_cast<unsigned char>((*portBytes)[0]) << 8) | static_cast<unsigned char>((*portBytes)[1]);
    if (command != kSocksConnect) {
      const char unsupported[] = {static_cast<char>(kSocksVersion), static_cast<char>(kSocksCommandNotSupported)};
      platform::IgnoreResult(client->WriteAll(std::string_view(unsupported, 2)));
      return;
    }
    // Close cancels this context, so an ask that waits on it cannot outlive the runtime.
    if (!TargetAllowed(lifetime.ctx, *host, port)) {
      platform::IgnoreResult(client->WriteAll(socksReply(kSocksNotAllowed)));
      return;
    }
    // Reached only after the check has passed, and with the same host text and port that were
    // checked.
    auto dialled = DialDirectTarget(lifetime.ctx, *host, port);
    if (!dialled) {
      platform::IgnoreResult(client->WriteAll(socksReply(socksReplyCodeForDialError(dialled.error()))));
      return;
    }
    std::shared_ptr<platform::net::Conn> target = std::move(*dialled);
    TrackedConn trackedTarget(this, target);
    if (!trackedTarget.live()) return;
    // Success is reported only once the target is connected, and before any relayed byte, since
    // the client reads this reply first.
    if (!client->WriteAll(socksReply(0x00))) return;
    // Bytes the client sent right behind its request may already sit in the buffer; they are
    // handed over so that the target receives them.
    proxyBidirectional(this, *client, *target, buffered.TakeBuffered(), "");
    target->Shutdown();
  };
  handle();
  client->Shutdown();
}

}  // namespace quarn::sandboxexec
