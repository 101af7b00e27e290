#pragma once

// Stream sockets: Unix-socket and loopback TCP listeners, TCP and Unix
// connections with connect time limits, half-close, and a shut-down that
// another thread may call to wake a blocked read, write or accept.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::platform::net {

// Wrapped by a dial whose host name did not resolve.
const Error& ErrHostNotFound();
// Wrapped by a dial that ran out of its time limit (errno ETIMEDOUT).
const Error& ErrDialTimeout();

class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At least one byte, or EndOfInput() once the peer closed its side.
  Result<size_t> Read(char* data, size_t size);
  Result<void> WriteAll(std::string_view data);
  // Ends the writing direction; the peer reads the end of input.
  void CloseWrite();
  // Ends both directions; blocked reads and writes on other threads return.
  // The descriptor itself is closed by the destructor.
  void Shutdown();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class Listener {
 public:
  // A Unix socket at |path| (an old socket file there is replaced) with the
  // file's mode set to |mode| before the first connection can arrive.
  static Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, mode_t mode);
  // TCP on 127.0.0.1 with a port the system chooses.
  static Result<std::unique_ptr<Listener>> ListenLoopbackTCP();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Blocks for the next connection; fails once Close was called.
  Result<std::unique_ptr<Conn>> Accept();
  // Stops accepting (a blocked Accept returns); safe from any thread.
  void Close();
  int Port() const { return port_; }              // TCP only
  const std::string& Path() const { return path_; }  // Unix only

 private:
  explicit Listener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  int port_ = 0;
  std::string path_;
};

// Connects to |host|:|port| (a name, an IPv4 or IPv6 literal without
// brackets) within |timeout|; a done |ctx| ends the attempt with its error.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host, int port,
                                      Clock::duration timeout);
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path, Clock::duration timeout);

}  // namespace quarn::platform::net
