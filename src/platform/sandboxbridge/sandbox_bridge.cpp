#include "platform/sandboxbridge/sandbox_bridge.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quarn::platform {
namespace {

// socat's own figures: the listen backlog, the block it moves at once, and
// how long the other direction may stay quiet once one side has ended.
constexpr int kBacklog = 5;
constexpr size_t kBlock = 8192;
constexpr int kClosingQuietMs = 500;

struct Route {
  int listener = -1;
  std::string path;
};

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Moves bytes both ways until both directions have ended, or until the one
// left has been quiet for half a second after the other ended.
void relay(int client, int server) {
  const int fds[2] = {client, server};
  bool reading[2] = {true, true};
  int timeout = -1;
  char block[kBlock];
  while (reading[0] || reading[1]) {
    pollfd polled[2];
    int which[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!reading[i]) continue;
      polled[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    const int ready = ::poll(polled, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int from = which[k], to = 1 - which[k];
      ssize_t n;
      do {
        n = ::recv(fds[from], block, sizeof block, 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        if (!sendAll(fds[to], block, static_cast<size_t>(n))) return;
        continue;
      }
      reading[from] = false;
      ::shutdown(fds[to], SHUT_WR);
      timeout = kClosingQuietMs;
    }
  }
}

void serve(int client, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return;
  int connected;
  do {
    connected = ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected == 0) relay(client, server);
  ::close(server);
}

Result<int> listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("sandboxbridge: socket: " + ErrnoText(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("sandboxbridge: listen on port " + std::to_string(port) + ": " + ErrnoText(err));
  }
  return fd;
}

int parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

SandboxBridgeOutcome RunSandboxBridge(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSandboxBridgeFlag) return {};
  if (args.size() < 3 || args.size() % 2 != 1) {
    return {true, Error(std::string(kSandboxBridgeFlag) + " requires pairs of a port and a socket path")};
  }
  std::vector<Route> routes;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const int port = parsePort(args[i]);
    if (port == 0) return {true, Error("sandboxbridge: bad port " + args[i])};
    auto listener = listenOn(port);
    if (!listener) return {true, listener.error()};
    routes.push_back({*listener, args[i + 1]});
  }
  // Each connection's process is reaped by the kernel.
  ::signal(SIGCHLD, SIG_IGN);
  std::vector<pollfd> polled;
  for (const Route& r : routes) polled.push_back({r.listener, POLLIN, 0});
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return {true, Error("sandboxbridge: poll: " + ErrnoText(errno))};
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const int client = ::accept4(routes[i].listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const pid_t child = ::fork();
      if (child == 0) {
        for (const Route& r : routes) ::close(r.listener);
        serve(client, routes[i].path);
        ::_exit(0);
      }
      ::close(client);
    }
  }
}

}  // namespace quarn::platform
