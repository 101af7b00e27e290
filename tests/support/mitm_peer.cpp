/*
 * Runs a small scripted proxy with one accepting thread and one handler thread per connection.
 * Handlers record the request's first line, answer it, and shut the connection down. The threads
 * hold a raw pointer to Impl, so the destructor has to stop and join them all before Impl is
 * freed.
 */
#include "support/mitm_peer.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "platform/net/net.h"

namespace quarn::testing {

struct UnixMitmPeer::Impl {
  // Set before the acceptor starts and not changed afterwards, so handlers read it without the
  // lock.
  std::string statusLine;
  std::unique_ptr<platform::net::Listener> listener;
  std::thread acceptor;
  // Guards lines, conns and handlers.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<platform::net::Conn>> conns;
  std::vector<std::thread> handlers;

  void serve(std::shared_ptr<platform::net::Conn> conn) {
    std::string head;
    char byte;
    // Reading single bytes stops exactly at the blank line, leaving anything the client sent after
    // a CONNECT for the echo loop.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->Read(&byte, 1);
      if (!n) return;
      head.push_back(byte);
    }
    const std::string first = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the reply, so a client that has its answer will find its line in
      // RequestLines().
      std::lock_guard lock(mutex);
      lines.push_back(first);
    }
    if (first.starts_with("CONNECT ")) {
      const bool accepted = statusLine.find(" 200") != std::string::npos;
      if (!conn->WriteAll(statusLine + "\r\nX-Mitm: yes\r\n\r\n" + (accepted ? "mitm-greeting\n" : ""))) return;
      if (!accepted) return;
      char chunk[4096];
      while (auto n = conn->Read(chunk, sizeof(chunk))) {
        if (!conn->WriteAll(std::string_view(chunk, *n))) break;
      }
      return;
    }
    const std::string body = "via mitm: " + first;
    char size[32];
    // Chunk sizes are hexadecimal: "GET / HTTP/1.1" makes a 24-byte body, written as 18.
    std::snprintf(size, sizeof(size), "%zx", body.size());
    platform::IgnoreResult(conn->WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Mitm: yes\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n" +
                                          std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"));
  }
};

UnixMitmPeer::UnixMitmPeer(std::string socketPath, std::string connectStatusLine) : impl_(std::make_unique<Impl>()) {
  impl_->statusLine = std::move(connectStatusLine);
  auto listener = platform::net::Listener::ListenUnix(socketPath, 0600);
  // On failure the listener stays null, no thread starts, and the destructor has nothing to stop.
  if (!listener) return;
  impl_->listener = std::move(*listener);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (true) {
      auto accepted = impl->listener->Accept();
      if (!accepted) return;
      std::shared_ptr<platform::net::Conn> conn = std::move(*accepted);
      std::lock_guard lock(impl->mutex);
      impl->conns.push_back(conn);
      impl->handlers.emplace_back([impl, conn] {
        impl->serve(conn);
        conn->Shutdown();
      });
    }
  });
}

UnixMitmPeer::~UnixMitmPeer() {
  if (!impl_->listener) return;
  // Closing ends the accept loop, and joining it ensures no new handler appears. Shutting the
  // connections down then releases handlers blocked in a read.
  impl_->listener->Close();
  impl_->acceptor.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& conn : impl_->conns) conn->Shutdown();
    handlers.swap(impl_->handlers);
  }
  // Joined outside the lock, since a handler may still need the mutex to record its line.
  for (auto& handler : handlers) handler.join();
}

std::vector<std::string> UnixMitmPeer::RequestLines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace quarn::testing
