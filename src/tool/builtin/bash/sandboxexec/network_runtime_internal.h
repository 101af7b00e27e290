#pragma once

// What the network runtime's files share: the runtime's state, the
// buffered connection both proxies read through, the target check and the
// relay.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/task/task_pool.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"

namespace quarn::sandboxexec {

inline constexpr std::chrono::seconds kDirectDialTimeout{10};
inline constexpr std::chrono::seconds kMITMDialTimeout{5};
inline constexpr size_t kProxyReadBuffer = 4096;

// A connection and the bytes already received from it but not yet used.
class BufferedNetConn {
 public:
  explicit BufferedNetConn(std::shared_ptr<platform::net::Conn> conn) : conn_(std::move(conn)) {}
  platform::net::Conn& conn() { return *conn_; }
  const std::shared_ptr<platform::net::Conn>& shared() const { return conn_; }
  // One line up to and including its line feed; EndOfInput when the
  // connection ends first; fails when the line grows past |limit|.
  platform::Result<std::string> ReadLine(size_t limit);
  platform::Result<std::string> ReadExact(size_t count);
  // Buffered bytes first, then one read of the connection.
  platform::Result<size_t> ReadSome(char* data, size_t size);
  // The buffered bytes, handed over.
  std::string TakeBuffered();

 private:
  platform::Result<void> fill();
  std::shared_ptr<platform::net::Conn> conn_;
  std::string buffer_;
  size_t offset_ = 0;
};

// The refusals of one runtime, kept apart so a reader outlives the runtime.
struct RefusalLog {
  mutable std::mutex mutex;
  std::vector<SandboxNetworkRefusal> entries;
  void Record(const std::string& host, int port);
  std::vector<SandboxNetworkRefusal> Snapshot() const;
};

// One host-side socat bridge to an outside proxy port.
struct SandboxBridge {
  std::string name;  // "http" or "socks"
  int port = 0;
  std::string socketPath;
  platform::Process process;
  platform::CancelFunc stop;  // ends the process: TERM, then KILL after the grace
  std::mutex mutex;
  std::condition_variable exited;
  bool done = false;
  std::thread waiter;  // joined by Close
  bool Exited();
};

struct NetworkRuntime::State {
  NetworkConfig network;
  NetworkAskHandler ask;  // may be absent
  bool onLinux = true;
  int httpProxyPort = 0;   // an outside port; 0 for the runtime's own proxy
  int socksProxyPort = 0;
  std::string httpSocketPath;
  std::string socksSocketPath;
  std::string bridgeDirectory;
  std::unique_ptr<platform::net::Listener> httpListener;
  std::unique_ptr<platform::net::Listener> socksListener;
  std::vector<std::unique_ptr<SandboxBridge>> bridges;
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();

  // Every handler runs on |tasks| under |context|, which Close cancels.
  platform::WithCancelResult lifetime = platform::WithCancel(platform::Context::Background());
  std::unique_ptr<platform::TaskPool> tasks;

  std::mutex connectionsMutex;
  std::set<std::shared_ptr<platform::net::Conn>> connections;
  bool closing = false;

  std::mutex closeMutex;
  bool closed = false;

  // Keeps |conn| known to Close, which shuts it down; false (and |conn| shut
  // down) once Close has begun.
  bool Track(const std::shared_ptr<platform::net::Conn>& conn);
  void Untrack(const std::shared_ptr<platform::net::Conn>& conn);
  // Runs |task| on the runtime's pool; false when the runtime is closing.
  bool Spawn(platform::TaskPool::Task task);

  // The policy decision for one target; a refusal (or a failed ask) is
  // recorded in |refusals|.
  bool TargetAllowed(const platform::Context& ctx, const std::string& host, int port);
  platform::Result<std::unique_ptr<platform::net::Conn>> DialDirectTarget(const platform::Context& ctx,
                                                                          const std::string& host, int port);
  // Directly, or through the MITM proxy that selects |host|; the second
  // value holds bytes the MITM proxy sent after its answer.
  platform::Result<std::pair<std::shared_ptr<platform::net::Conn>, std::string>> DialTarget(
      const platform::Context& ctx, const std::string& host, int port);
  const SandboxMITMProxyConfig* MITMForHost(const std::string& host) const;

  void ServeHTTP(std::shared_ptr<platform::net::Conn> client);
  void ServeSocks(std::shared_ptr<platform::net::Conn> client);
  void AcceptLoop(platform::net::Listener* listener, bool http);

  void CloseOnce();
};

// Tracks a connection for the scope of a handler.
class TrackedConn {
 public:
  TrackedConn(NetworkRuntime::State* state, std::shared_ptr<platform::net::Conn> conn)
      : state_(state), conn_(std::move(conn)), live_(state_->Track(conn_)) {}
  ~TrackedConn() { state_->Untrack(conn_); }
  TrackedConn(const TrackedConn&) = delete;
  TrackedConn& operator=(const TrackedConn&) = delete;
  bool live() const { return live_; }

 private:
  NetworkRuntime::State* state_;
  std::shared_ptr<platform::net::Conn> conn_;
  bool live_;
};

// Relays both ways until both directions ended, half-closing each
// destination when its source ends. |pendingForTarget| goes to |target|
// before anything read from |client|; |pendingForClient| to |client|.
void proxyBidirectional(NetworkRuntime::State* state, platform::net::Conn& client,
                        platform::net::Conn& target, std::string pendingForTarget, std::string pendingForClient);

// The SOCKS5 reply code for a failed connection to the target.
unsigned char socksReplyCodeForDialError(const platform::Error& error);

// "host:port", the host bracketed when it holds a colon.
std::string sandboxDialAddress(std::string_view host, int port);
struct SandboxTarget {
  std::string host;
  int port = 0;
};
platform::Result<SandboxTarget> parseSandboxConnectTarget(std::string_view text);
platform::Result<SandboxTarget> sandboxHTTPURLHostPort(std::string_view url);

}  // namespace quarn::sandboxexec
