/*
 * Opens stream sockets from both ends and hands each back as an owned object or an error. The
 * listen functions bind a socket and wrap it in a Listener, whose Accept yields Conn objects.
 * Dialling goes through connectAddress, which connects in non-blocking mode, lets awaitNetConnect
 * bound the wait by time limit and context, then restores blocking mode for Conn. Blocked calls
 * are ended by shutdown while closing is left to destruction, so a descriptor number stays taken
 * as long as its object lives. Accept and Close share the closed_ flag between threads.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace quarn::platform::net {

// Built on first use and the same object on every call, so it can serve as the wrapped cause of
// many errors.
const Error& ErrHostNotFound() {
  static const Error kError("no such host");
  return kError;
}

const Error& ErrDialTimeout() {
  static const Error kError("i/o timeout");
  return kError;
}

Result<size_t> Conn::Read(char* data, size_t size) {
  // A recv of zero bytes returns 0, which the code below would take for the end of input.
  if (size == 0) return size_t{0};
  while (true) {
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(EndOfInput());
    if (errno == EINTR) continue;
    return Fail(MakeSysError("read", errno));
  }
}

Result<void> Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data: of 10 bytes it may accept 4, and the loop then
    // sends the remaining 6. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the data may already be sent by now; the error does not say how much.
      return Fail(MakeSysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Conn::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void Conn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

Result<std::unique_ptr<Listener>> Listener::ListenUnix(std::string_view path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below the array's, not equal it, to leave room for the terminating zero. An
  // empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Fail(MakePathError("listen unix", path, ENAMETOOLONG));
  }
  // No terminator is copied: the zero-initialized address already supplies it.
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(MakeSysError("socket", errno));
  // unlink and chmod need a terminated string, which a string_view does not promise.
  const std::string pathText(path);
  ::unlink(pathText.c_str());
  // Nobody can connect before listen, so the mode is set in between.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail(MakePathError("listen unix", path, errno));
  }
  if (::chmod(pathText.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first because the unlink may overwrite errno.
    const int failure = errno;
    ::unlink(pathText.c_str());
    return Fail(MakePathError("listen unix", path, failure));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Listener> listener(new Listener(std::move(fd)));
  // From here on the destructor removes the socket file.
  listener->path_ = pathText;
  return listener;
}

Result<std::unique_ptr<Listener>> Listener::ListenLoopbackTCP() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(MakeSysError("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(MakeSysError("listen tcp 127.0.0.1:0", errno));
  }
  // The bind used port 0, left by the zero-initialized address, so the kernel picked a port;
  // getsockname writes it back into the same structure.
  socklen_t length = sizeof(address);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(MakeSysError("getsockname", errno));
  }
  std::unique_ptr<Listener> listener(new Listener(std::move(fd)));
  listener->port_ = ntohs(address.sin_port);
  return listener;
}

// Runs Close for owners that did not, then removes the Unix socket file. The descriptor is closed
// after this body, with the members, so no thread may still be inside Accept by then.
Listener::~Listener() {
  Close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  while (true) {
    if (closed_.load()) return Fail(MakeSysError("accept", EINVAL));
    int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      // Close may have run between the check above and accept4 returning. Such a late client is
      // dropped, and the caller gets the same EINVAL as for a listener closed earlier.
      if (closed_.load()) {
        ::close(client);
        return Fail(MakeSysError("accept", EINVAL));
      }
      return std::make_unique<Conn>(UniqueFd(client));
    }
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(MakeSysError("accept", errno));
  }
}

void Listener::Close() {
  // The exchange lets one caller through, so a second Close, such as the destructor's, does
  // nothing.
  if (closed_.exchange(true)) return;
  // Wakes a blocked accept (it then fails with EINVAL); the descriptor is
  // closed with the listener, so no other thread can see it reused.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

namespace {

// Waits for a non-blocking connect on |fd| within |timeout| or until |ctx|
// is done; the socket's own error afterwards.
Result<void> awaitNetConnect(const Context& ctx, int fd, Clock::duration timeout) {
  // Shared with the callback below, so the eventfd stays open for as long as the callback object
  // exists, even past this function's return.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return Fail(MakeSysError("eventfd", errno));
  Context::Registration registration;
  if (ctx.Cancelable()) {
    registration = ctx.OnDone([wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake->get(), &one, sizeof(one));
    });
  }
  const TimePoint deadline = Clock::now() + timeout;
  while (true) {
    // Checked on every pass, before the time limit, so a context that has ended is reported as
    // such even when the time is up too.
    if (auto err = ctx.Err()) return Fail(*err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(ErrDialTimeout());
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->get(), POLLIN, 0}};
    // The remaining time was cut down to whole milliseconds, so one is added: 2.7 ms left becomes
    // 2, and poll waits up to 3 rather than waking early.
    int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSysError("poll", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported above
    if (fds[0].revents == 0) continue;
    // A failed connect also makes the socket ready, so readiness alone proves nothing; SO_ERROR
    // tells success (0) from the actual failure.
    int socketError = 0;
    socklen_t length = sizeof(socketError);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length);
    if (socketError != 0) return Fail(MakeSysError("connect", socketError));
    return {};
  }
}

Result<std::unique_ptr<Conn>> connectAddress(const Context& ctx, const sockaddr* address, socklen_t length,
                                             Clock::duration timeout) {
  // Non-blocking, since a blocking connect could be stopped neither by the timeout nor by the
  // context.
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(MakeSysError("socket", errno));
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(MakeSysError("connect", errno));
    if (auto waited = awaitNetConnect(ctx, fd.get(), timeout); !waited) return Fail(waited.error());
  }
  // Conn expects a blocking socket: its Read and WriteAll would return EAGAIN as an error.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<Conn>(std::move(fd));
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host, int port,
                                      Clock::duration timeout) {
  const std::string hostText(host);
  const std::string portText = std::to_string(port);
  // A colon in the host marks an IPv6 literal, bracketed for messages only: "::1" with port 80
  // reads "[::1]:80", while the lookup gets the bare host.
  const std::string addressText =
      (hostText.find(':') != std::string::npos ? "[" + hostText + "]" : hostText) + ":" + portText;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup could list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found);
  if (resolved != 0) {
    return Fail(Error("dial tcp " + addressText + ": lookup " + hostText + ": " + ::gai_strerror(resolved),
                      ErrHostNotFound()));
  }
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  Error last("dial tcp " + addressText + ": no address");
  // Tries the addresses in the resolver's order; the first connection wins, and otherwise the last
  // failure is reported.
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    auto conn = connectAddress(ctx, entry->ai_addr, entry->ai_addrlen, timeout);
    if (conn) return conn;
    last = Error::Wrap("dial tcp " + addressText + ": ", conn.error());
    // With the context ended, a further attempt has no use.
    if (ctx.Done()) break;
  }
  return Fail(last);
}

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path, Clock::duration timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The same length limit as in ListenUnix, for the same terminating zero.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Fail(MakePathError("dial unix", path, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  auto conn = connectAddress(ctx, reinterpret_cast<const sockaddr*>(&address), sizeof(address), timeout);
  if (!conn) return Fail(Error::Wrap("dial unix " + std::string(path) + ": ", conn.error()));
  return conn;
}

}  // namespace quarn::platform::net
