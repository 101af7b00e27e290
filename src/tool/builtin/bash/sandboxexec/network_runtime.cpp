/*
 * Runs the network side of the sandbox: it starts or bridges to an HTTP and a SOCKS proxy, applies
 * the domain policy to each target, and relays connections. PrepareSandboxNetwork builds a shared
 * State; its accept loops run on a task pool and hand each client to a serving task, which asks
 * TargetAllowed before dialling. On Linux, proxies configured by port are reached through socat
 * processes listening on Unix sockets. CloseOnce undoes everything in a fixed order, as tasks and
 * threads hold plain pointers into State. The last part builds the shell script that runs inside
 * the sandbox.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <latch>

#include "config/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/network_rules.h"
#include "tool/builtin/bash/sandboxexec/network_runtime_internal.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// The names serve both our own listeners and the socat bridges. They do not collide, because for
// each protocol either a port is configured and bridged or our own proxy listens.
constexpr std::string_view kHTTPSocketName = "http.sock";
constexpr std::string_view kSocksSocketName = "socks.sock";
constexpr mode_t kProxySocketMode = 0600;
constexpr int kBridgeReadyAttempts = 5;
constexpr auto kBridgePollInterval = std::chrono::milliseconds(2);

platform::Result<int> parseProxyPort(std::string_view text) {
  // The five-character cap keeps the sum far below the int limit, so "99999" is computed without
  // overflow and then fails the range test. Signs and blanks are refused as non-digits.
  if (text.empty() || text.size() > 5) return platform::Fail("bad port");
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return platform::Fail("bad port");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return platform::Fail("bad port");
  return port;
}

// Splits "host:port" with an IPv6 host in brackets; false when it cannot.
bool splitSandboxHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  // For "[::1]:443" the bracket closes at index 4 and index 5 must be the colon, which gives host
  // "::1" and port "443".
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return port->find(':') == std::string_view::npos;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = text.substr(0, colon);
  if (host->find(':') != std::string_view::npos) return false;  // an IPv6 host needs brackets
  *port = text.substr(colon + 1);
  return true;
}

}  // namespace

// --- buffered connection -------------------------------------------------

platform::Result<void> BufferedNetConn::fill() {
  // The storage is reset only once every byte has been consumed; otherwise new data is appended
  // behind the unread part, so unread bytes are never dropped.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  char chunk[kProxyReadBuffer];
  auto n = conn_->Read(chunk, sizeof(chunk));
  if (!n) return platform::Fail(n.error());
  buffer_.append(chunk, *n);
  return {};
}

// The returned line includes its line feed. On failure offset_ does not move, so a partial line
// stays in the buffer.
platform::Result<std::string> BufferedNetConn::ReadLine(size_t limit) {
  while (true) {
    size_t newline = buffer_.find('\n', offset_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(offset_, newline + 1 - offset_);
      offset_ = newline + 1;
      return line;
    }
    if (buffer_.size() - offset_ > limit) return platform::Fail("line too long");
    if (auto filled = fill(); !filled) return platform::Fail(filled.error());
  }
}

platform::Result<std::string> BufferedNetConn::ReadExact(size_t count) {
  // Nothing is consumed until all |count| bytes are there; a failed read leaves what arrived in
  // the buffer.
  while (buffer_.size() - offset_ < count) {
    if (auto filled = fill(); !filled) return platform::Fail(filled.error());
  }
  std::string bytes = buffer_.substr(offset_, count);
  offset_ += count;
  return bytes;
}

platform::Result<size_t> BufferedNetConn::ReadSome(char* data, size_t size) {
  // Goes to the network only when the buffer is empty, so bytes left behind by ReadLine are handed
  // out first and without waiting. The result may be shorter than |size|.
  if (offset_ == buffer_.size()) {
    if (auto filled = fill(); !filled) return platform::Fail(filled.error());
  }
  size_t n = std::min(size, buffer_.size() - offset_);
  std::copy_n(buffer_.data() + offset_, n, data);
  offset_ += n;
  return n;
}

// Used when a connection passes to the byte relay, which reads the raw connection and would
// otherwise miss what was already buffered here.
std::string BufferedNetConn::TakeBuffered() {
  std::string rest = buffer_.substr(offset_);
  buffer_.clear();
  offset_ = 0;
  return rest;
}

// --- refusals, tracking, tasks ---------------------------------------------

void RefusalLog::Record(const std::string& host, int port) {
  std::lock_guard lock(mutex);
  for (const SandboxNetworkRefusal& known : entries) {
    // A program that retries the same host and port leaves one entry, in the place of its first
    // refusal.
    if (known.Host == host && known.Port == port) return;
  }
  entries.push_back(SandboxNetworkRefusal{host, port});
}

std::vector<SandboxNetworkRefusal> RefusalLog::Snapshot() const {
  std::lock_guard lock(mutex);
  return entries;
}

bool SandboxBridge::Exited() {
  // The waiter thread sets done under this mutex, so callers must not already hold it.
  std::lock_guard lock(mutex);
  return done;
}

bool NetworkRuntime::State::Track(const std::shared_ptr<platform::net::Conn>& conn) {
  std::lock_guard lock(connectionsMutex);
  // Tested under the same mutex with which CloseOnce sets closing and walks the set. A connection
  // is thus either in the set when that walk happens or shut down here; none slips between.
  if (closing) {
    conn->Shutdown();
    return false;
  }
  connections.insert(conn);
  return true;
}

void NetworkRuntime::State::Untrack(const std::shared_ptr<platform::net::Conn>& conn) {
  std::lock_guard lock(connectionsMutex);
  connections.erase(conn);
}

// False means the task will not run, and the caller has to clean up: AcceptLoop shuts the client
// down, startOwnProxy reports an error and proxyBidirectional returns without relaying.
bool NetworkRuntime::State::Spawn(platform::TaskPool::Task task) {
  if (!tasks) return false;
  return tasks->TrySubmit(std::move(task)).has_value();
}

// --- policy and dialling -----------------------------------------------------

bool NetworkRuntime::State::TargetAllowed(const platform::Context& ctx, const std::string& rawHost, int port) {
  const std::string host = NormalizeHost(rawHost);
  // Starts from refusal, and the order of the tests is the policy: empty host, denied, allowed,
  // then the question. A host on no list is refused when there is nobody to ask. Unlike
  // NetworkHostAllowed, an empty host is refused here, as a connection needs a name.
  bool allowed = false;
  if (host.empty()) {
    allowed = false;
  } else if (std::ranges::any_of(network.DeniedDomains,
                                 [&](const std::string& p) { return sandboxDomainMatches(host, p); })) {
    allowed = false;  // deny wins over allow
  } else if (std::ranges::any_of(network.AllowedDomains,
                                 [&](const std::string& p) { return sandboxDomainMatches(host, p); })) {
    allowed = true;
  } else if (ask) {
    // An error counts as a refusal; its text never reaches the client.
    auto answer = ask(ctx, host, port);
    allowed = answer.has_value() && *answer;
  }
  // Each refusal passes this one line, whichever branch caused it, under the normalised host name.
  if (!allowed) refusals->Record(host, port);
  return allowed;
}

std::string sandboxDialAddress(std::string_view host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 443 give "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

platform::Result<std::unique_ptr<platform::net::Conn>> NetworkRuntime::State::DialDirectTarget(
    const platform::Context& ctx, const std::string& host, int port) {
  return platform::net::DialTCP(ctx, host, port, kDirectDialTimeout);
}

const SandboxMITMProxyConfig* NetworkRuntime::State::MITMForHost(const std::string& host) const {
  if (!network.MITMProxy) return nullptr;
  for (const std::string& domain : network.MITMProxy->Domains) {
    // The pointer leads into this State's own configuration, so it is valid only while the State
    // lives. The caller must not free it.
    if (sandboxDomainMatches(host, domain)) return &*network.MITMProxy;
  }
  return nullptr;
}

// The string in the result holds bytes the target side has already sent; the caller must deliver
// them to the client before anything else. A direct connection has none.
platform::Result<std::pair<std::shared_ptr<platform::net::Conn>, std::string>> NetworkRuntime::State::DialTarget(
    const platform::Context& ctx, const std::string& host, int port) {
  const SandboxMITMProxyConfig* mitm = MITMForHost(host);
  if (mitm == nullptr) {
    auto conn = DialDirectTarget(ctx, host, port);
    if (!conn) return platform::Fail(conn.error());
    return std::pair{std::shared_ptr<platform::net::Conn>(std::move(*conn)), std::string()};
  }
  auto dialled = platform::net::DialUnix(ctx, mitm->SocketPath, kMITMDialTimeout);
  if (!dialled) return platform::Fail(dialled.error());
  BufferedNetConn proxy(std::move(*dialled));
  const std::string address = sandboxDialAddress(host, port);
  if (auto written = proxy.conn().WriteAll(fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", address, address));
      !written) {
    return platform::Fail(written.error());
  }
  auto status = proxy.ReadLine(kProxyReadBuffer);
  if (!status) return platform::Fail(status.error());
  if (status->find(" 200 ") == std::string::npos) {
    return platform::Fail(fmt::format("MITM proxy rejected CONNECT: {}", platform::TrimSpaceView(*status)));
  }
  // The rest of the reply head is skipped up to its empty line, so that header lines do not enter
  // the tunnel as data.
  while (true) {
    auto line = proxy.ReadLine(kProxyReadBuffer);
    if (!line || platform::TrimSpaceView(*line).empty()) break;
  }
  // Target bytes may arrive in the same read as the reply head. They are taken out before the
  // buffered wrapper goes out of scope, while shared() keeps the connection itself.
  std::string pending = proxy.TakeBuffered();
  return std::pair{proxy.shared(), std::move(pending)};
}

// --- relay -------------------------------------------------------------------

namespace {

void copyNetDirection(platform::net::Conn& from, platform::net::Conn& to, std::string pending) {
  // Pending bytes were read before the relay began, so they must precede anything read now.
  bool ok = pending.empty() || to.WriteAll(pending).has_value();
  char chunk[32 * 1024];
  while (ok) {
    auto n = from.Read(chunk, sizeof(chunk));
    if (!n) break;
    ok = to.WriteAll(std::string_view(chunk, *n)).has_value();
  }
  // Closes only the writing side: the receiver learns that no more data comes, while the other
  // direction can still finish.
  to.CloseWrite();
}

}  // namespace

void proxyBidirectional(NetworkRuntime::State* state, platform::net::Conn& client, platform::net::Conn& target,
                        std::string pendingForTarget, std::string pendingForClient) {
  std::latch finished(1);
  // One direction runs on the pool and the other on the calling thread. The task captures locals
  // by reference, so this function must not return before the task has finished with them.
  const bool spawned = state->Spawn([&](const platform::Context&) {
    copyNetDirection(target, client, std::move(pendingForClient));
    finished.count_down();
  });
  // Without the task nobody would count the latch down, and the wait below would never end.
  if (!spawned) return;
  copyNetDirection(client, target, std::move(pendingForTarget));
  finished.wait();
}

// --- target parsing ------------------------------------------------------------

platform::Result<SandboxTarget> parseSandboxConnectTarget(std::string_view text) {
  text = platform::TrimSpaceView(text);
  if (text.empty()) return platform::Fail("empty CONNECT target");
  std::string_view host, port;
  // The port is compulsory and has no default: "example.com:443" passes, "example.com" does not.
  if (!splitSandboxHostPort(text, &host, &port) || platform::TrimSpaceView(host).empty() ||
      platform::TrimSpaceView(port).empty()) {
    return platform::Fail("CONNECT target must be host:port");
  }
  auto number = parseProxyPort(platform::TrimSpaceView(port));
  if (!number) return platform::Fail("invalid CONNECT port");
  std::string_view bare = platform::TrimSpaceView(host);
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  return SandboxTarget{std::string(bare), *number};
}

// Gives the host and port that forwardProxyRequest submits to the policy. A port written in the
// URL must be valid; a bad one is an error and does not fall back to the default.
platform::Result<SandboxTarget> sandboxHTTPURLHostPort(std::string_view url) {
  auto parsed = platform::ParseURL(url);
  if (!parsed || parsed->scheme.empty()) return platform::Fail("absolute URL required");
  std::string host = platform::TrimSpace(parsed->Hostname());
  if (host.empty()) return platform::Fail("URL host is empty");
  const std::string port = parsed->Port();
  if (!port.empty()) {
    auto number = parseProxyPort(port);
    if (!number) return platform::Fail("invalid URL port");
    return SandboxTarget{std::move(host), *number};
  }
  return SandboxTarget{std::move(host), platform::ToLower(parsed->scheme) == "https" ? 443 : 80};
}

// --- construction ----------------------------------------------------------------

void NetworkRuntime::State::AcceptLoop(platform::net::Listener* listener, bool http) {
  while (true) {
    auto accepted = listener->Accept();
    // A failed Accept ends the loop; CloseOnce closes the listener before it stops the pool that
    // runs this task.
    if (!accepted) return;
    std::shared_ptr<platform::net::Conn> client = std::move(*accepted);
    // The client is captured by value, so the task shares ownership and the connection outlives
    // this loop iteration.
    const bool spawned = Spawn([this, client, http](const platform::Context&) {
      if (http) {
        ServeHTTP(client);
      } else {
        ServeSocks(client);
      }
    });
    // With no task to serve it, the client is disconnected at once instead of waiting for an
    // answer.
    if (!spawned) client->Shutdown();
  }
}

namespace {

platform::Result<std::string> makeBridgeDirectory() {
  std::error_code ignored;
  std::string base = std::filesystem::temp_directory_path(ignored).string();
  if (base.empty()) base = "/tmp";
  std::string pattern = platform::Join(base, "quarn-sandbox-bridge-XXXXXX");
  // mkdtemp overwrites the X characters in place, so after success |pattern| is the path of the
  // new directory.
  if (::mkdtemp(pattern.data()) == nullptr) return platform::Fail(platform::MakePathError("mkdtemp", pattern, errno));
  // mkdtemp creates it owner-only already; the mode is stated, not inherited.
  ::chmod(pattern.c_str(), 0700);
  return pattern;
}

platform::Result<void> ensureBridgeDirectory(NetworkRuntime::State& state) {
  // The first caller creates the directory and later ones reuse it, so all sockets share one place
  // that CloseOnce can remove as a whole.
  if (!state.bridgeDirectory.empty()) return {};
  auto directory = makeBridgeDirectory();
  if (!directory) return platform::Fail(directory.error());
  state.bridgeDirectory = *directory;
  return {};
}

platform::Result<void> startOwnProxy(NetworkRuntime::State& state, bool http) {
  if (auto made = ensureBridgeDirectory(state); !made) return made;
  const std::string path =
      platform::Join(state.bridgeDirectory, http ? kHTTPSocketName : kSocksSocketName);
  auto listener = platform::net::Listener::ListenUnix(path, kProxySocketMode);
  if (!listener) return platform::Fail(listener.error());
  // The accept task works with this plain pointer after ownership has moved into State. That holds
  // because CloseOnce resets the listeners only after the pool has stopped.
  platform::net::Listener* raw = listener->get();
  (http ? state.httpListener : state.socksListener) = std::move(*listener);
  (http ? state.httpSocketPath : state.socksSocketPath) = path;
  if (!state.Spawn([&state, raw, http](const platform::Context&) { state.AcceptLoop(raw, http); })) {
    return platform::Fail("cannot start the proxy task");
  }
  return {};
}

bool sandboxBridgeSocketsExist(const std::vector<SandboxBridge*>& bridges) {
  for (SandboxBridge* bridge : bridges) {
    struct stat info{};
    if (::stat(bridge->socketPath.c_str(), &info) != 0) return false;
  }
  return true;
}

bool anySandboxBridgeExited(const std::vector<SandboxBridge*>& bridges) {
  for (SandboxBridge* bridge : bridges) {
    if (bridge->Exited()) return true;
  }
  return false;
}

// Looks for the socket files up to five times and fails early when a bridge process has ended,
// since its socket would never become usable.
platform::Result<void> waitForSandboxBridges(const std::vector<SandboxBridge*>& bridges) {
  for (int attempt = 0; attempt < kBridgeReadyAttempts; ++attempt) {
    bool ready = true;
    for (SandboxBridge* bridge : bridges) {
      if (bridge->Exited()) return platform::Fail(fmt::format("{} proxy bridge process exited", bridge->name));
      struct stat info{};
      // The loop goes on after a missing socket, so that a later bridge that has exited is still
      // noticed in the same pass.
      if (::stat(bridge->socketPath.c_str(), &info) != 0) ready = false;
    }
    // An empty list returns here as ready, which is why front() below always has an element.
    if (ready) return {};
    if (attempt + 1 < kBridgeReadyAttempts) {
      // The pause ends as soon as every socket is there or a bridge has
      // exited: a socket usually appears within a few milliseconds.
      SandboxBridge* first = bridges.front();
      // The first pause is 0 ms, then 100, 200 and 300 ms; the last attempt has none, so the
      // pauses come to about 600 ms at most.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * attempt);
      std::unique_lock lock(first->mutex);
      while (!first->done && std::chrono::steady_clock::now() < until) {
        // Released because anySandboxBridgeExited locks the same mutex through Exited(); holding
        // it here would deadlock.
        lock.unlock();
        if (sandboxBridgeSocketsExist(bridges) || anySandboxBridgeExited(bridges)) break;
        lock.lock();
        // Only the first bridge's exit wakes this wait directly. The others are noticed by the
        // checks above, after at most one poll interval or so.
        first->exited.wait_for(lock, kBridgePollInterval, [&] { return first->done; });
      }
    }
  }
  return platform::Fail(
      fmt::format("Linux sandbox proxy bridges were not ready after {} attempts", kBridgeReadyAttempts));
}

platform::Result<void> startLinuxBridges(NetworkRuntime::State& state, const std::optional<env::Map>& environment) {
  // Looked up before the ports are tested, so it is required even when no bridge is started here:
  // the script run inside the sandbox calls socat as well.
  auto socat = shellenv::LookPathWithEnvironment("socat", environment ? &*environment : nullptr);
  if (!socat) return platform::Fail("socat is not available");
  if (state.httpProxyPort <= 0 && state.socksProxyPort <= 0) return {};
  if (auto made = ensureBridgeDirectory(state); !made) return made;
  std::vector<SandboxBridge*> started;
  const std::pair<const char*, int> outside[] = {{"http", state.httpProxyPort}, {"socks", state.socksProxyPort}};
  for (const auto& [name, port] : outside) {
    if (port <= 0) continue;
    auto bridge = std::make_unique<SandboxBridge>();
    bridge->name = name;
    bridge->port = port;
    bridge->socketPath =
        platform::Join(state.bridgeDirectory, std::string_view(name) == "http" ? kHTTPSocketName : kSocksSocketName);
    platform::Command command;
    // The bridge listens on the Unix socket and forwards each connection to the configured port on
    // localhost; "fork" lets one process serve many connections.
    command.args = {*socat, fmt::format("UNIX-LISTEN:{},fork,reuseaddr,perm=0600", bridge->socketPath),
                    fmt::format("TCP:localhost:{},keepalive,keepidle=10,keepintvl=5,keepcnt=3", port)};
    // An empty map leaves the runtime's own environment; either way without
    // the credentials children never see.
    command.env = environment && !environment->empty()
                      ? quarn::env::FilterSubprocessEnvironmentWithOverrides(SandboxEnvironmentListFromMap(environment),
                                                                      *environment)
                      : quarn::env::SubprocessEnvironment();
    command.interrupt_signal = SIGTERM;
    command.kill_grace = std::chrono::seconds(5);
    auto process = platform::Spawn(command);
    if (!process) return platform::Fail(process.error());
    bridge->process = std::move(*process);
    // Built on the background context, so the wait ends when the process exits or when CloseOnce
    // calls stop, and not with some other context.
    auto [stopContext, stop] = platform::WithCancel(platform::Context::Background());
    bridge->stop = stop;
    SandboxBridge* raw = bridge.get();
    // The thread keeps a plain pointer. Moving the unique_ptr into State leaves the object where
    // it is, and CloseOnce joins the thread before the bridges go away.
    bridge->waiter = std::thread([raw, stopContext] {
      platform::IgnoreResult(raw->process.Wait(stopContext));
      std::lock_guard lock(raw->mutex);
      raw->done = true;
      raw->exited.notify_all();
    });
    (std::string_view(name) == "http" ? state.httpSocketPath : state.socksSocketPath) = bridge->socketPath;
    // Handed to State before the readiness wait, so a bridge that fails to come up is still
    // stopped and joined by the caller's Close.
    state.bridges.push_back(std::move(bridge));
    started.push_back(raw);
  }
  return waitForSandboxBridges(started);
}

}  // namespace

void NetworkRuntime::State::CloseOnce() {
  // Held for the whole shutdown: a second caller waits until the first has finished and then finds
  // closed set.
  std::lock_guard closeLock(closeMutex);
  if (closed) return;
  closed = true;
  // Listeners go first, so that no new clients arrive while the existing ones are being shut down.
  if (httpListener) httpListener->Close();
  if (socksListener) socksListener->Close();
  // Connections end before the handlers' context, so a handler released
  // from a waiting ask finds its client gone and sends nothing more.
  {
    std::lock_guard lock(connectionsMutex);
    closing = true;
    for (const auto& conn : connections) conn->Shutdown();
  }
  lifetime.cancel();
  if (tasks) tasks->Stop();
  // Every bridge is told to stop before any is waited for.
  for (auto& bridge : bridges) bridge->stop();
  for (auto& bridge : bridges) {
    if (bridge->waiter.joinable()) bridge->waiter.join();
  }
  // Destroyed only now, after tasks->Stop(), because the accept loops use them through plain
  // pointers.
  httpListener.reset();
  socksListener.reset();
  // Removed last, once the listeners and bridges that use the sockets inside are gone.
  if (!bridgeDirectory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(bridgeDirectory, ignored);
  }
}

NetworkRuntime::NetworkRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

NetworkRuntime::~NetworkRuntime() { Close(); }

void NetworkRuntime::Close() {
  if (state_) state_->CloseOnce();
}

const std::string& NetworkRuntime::HTTPSocketPath() const { return state_->httpSocketPath; }
const std::string& NetworkRuntime::SocksSocketPath() const { return state_->socksSocketPath; }
const std::string& NetworkRuntime::BridgeDirectory() const { return state_->bridgeDirectory; }
int NetworkRuntime::HTTPProxyPort() const { return state_->httpProxyPort; }
int NetworkRuntime::SocksProxyPort() const { return state_->socksProxyPort; }

std::vector<SandboxNetworkRefusal> NetworkRuntime::Refusals() const { return state_->refusals->Snapshot(); }

SandboxNetworkRefusals NetworkRuntime::RefusalsReader() const {
  // The reader shares the log and not the State, so it can still be called after the runtime has
  // been destroyed.
  return [log = state_->refusals] { return log->Snapshot(); };
}

platform::Result<std::shared_ptr<NetworkRuntime>> PrepareSandboxNetwork(std::span<const Options> options,
                                                                       const std::optional<env::Map>& environment,
                                                                       const NetworkConfig& network) {
  // A null pointer without an error means that no allow-list is configured and no proxy is needed;
  // callers must test for it.
  if (!network.AllowedDomainsConfigured) return std::shared_ptr<NetworkRuntime>();
  auto state = std::make_shared<NetworkRuntime::State>();
  state->network = network;
  for (const Options& option : options) {
    // The first option that carries a question handler decides, and the rest are not looked at.
    if (!option.NetworkAsk) continue;
    if (network.AllowManagedDomainsOnly) {
      // Replaces the handler, so unlisted hosts are refused without the user being asked.
      state->ask = [](const platform::Context&, const std::string&, int) -> platform::Result<bool> { return false; };
    } else {
      state->ask = option.NetworkAsk;
    }
    break;
  }
  state->onLinux = runtimeGOOSIsLinuxWithEnvironment(environment);
  // Each accept loop occupies a worker for the runtime's whole life, each client needs one, and a
  // tunnel takes a second for its other direction.
  state->tasks = std::make_unique<platform::TaskPool>(platform::TaskPool::Options{
      .maxWorkers = 4096, .maxQueued = 64, .idleTimeout = std::chrono::seconds(10)});
  // Created before anything is started, so each failure below can call Close() and release
  // whatever already runs.
  auto runtime = std::make_shared<NetworkRuntime>(state);

  // A configured port means that a proxy already exists outside, so none is started here; on Linux
  // it gets a bridge further down.
  if (network.HTTPProxyPort > 0) {
    state->httpProxyPort = network.HTTPProxyPort;
  } else if (auto started = startOwnProxy(*state, true); !started) {
    runtime->Close();
    return platform::Fail(platform::Error::Wrap("启动 sandbox HTTP proxy: ", started.error()));
  }
  if (network.SocksProxyPort > 0) {
    state->socksProxyPort = network.SocksProxyPort;
  } else if (auto started = startOwnProxy(*state, false); !started) {
    runtime->Close();
    return platform::Fail(platform::Error::Wrap("启动 sandbox SOCKS proxy: ", started.error()));
  }
  if (state->onLinux) {
    if (auto bridged = startLinuxBridges(*state, environment); !bridged) {
      runtime->Close();
      return platform::Fail(platform::Error::Wrap("启动 Linux sandbox proxy bridge: ", bridged.error()));
    }
  }
  return runtime;
}

// --- launcher ----------------------------------------------------------------------

std::vector<std::string> LinuxSandboxSeccompCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view filterPath,
    std::string_view applyPath, std::string_view helperPath) {
  // Wraps the program when a filter is given. The apply program takes the filter path first and
  // then the command; the helper needs its flag in front of the filter path. The executable and
  // its arguments always come last and unchanged.
  std::vector<std::string> command;
  if (!filterPath.empty()) {
    if (SandboxExecutablePathAvailable(applyPath)) {
      command = {std::string(applyPath), std::string(filterPath)};
    } else if (!helperPath.empty()) {
      command = {std::string(helperPath), std::string(kSeccompHelperFlag), std::string(filterPath)};
    }
  }
  command.emplace_back(executable);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string LinuxSandboxBridgeCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, const NetworkRuntime& runtime,
    std::string_view filterPath, std::string_view applyPath, std::string_view helperPath) {
  std::vector<std::string> lines;
  // The inner half of the path: inside the sandbox a fixed TCP port is forwarded to the Unix
  // socket, which leads out to the proxy. The pid line must directly follow its socat line,
  // because "$!" names the latest background process.
  auto bridgeLine = [&](int port, const std::string& path, std::string_view pidName) {
    const std::string quoted[] = {path};
    lines.push_back(fmt::format("socat TCP-LISTEN:{},fork,reuseaddr UNIX-CONNECT:{} >/dev/null 2>&1 &", port,
                                shellenv::ShellQuoteArgs(quoted)));
    lines.push_back(fmt::format("{}=$!", pidName));
  };
  if (!runtime.HTTPSocketPath().empty()) bridgeLine(kSandboxHTTPProxyPort, runtime.HTTPSocketPath(), "http_pid");
  if (!runtime.SocksSocketPath().empty()) bridgeLine(kSandboxSocksProxyPort, runtime.SocksSocketPath(), "socks_pid");
  if (!lines.empty()) {
    // The trap stops the background socat processes when the script ends. With only one bridge the
    // other variable is empty, which the -n test skips.
    lines.emplace_back(
        "trap 'for pid in $http_pid $socks_pid; do if [ -n \"$pid\" ]; then kill \"$pid\" 2>/dev/null || true; "
        "fi; done' EXIT");
  }
  // The command comes last and runs without exec, so the shell is still there to run the trap.
  lines.push_back(shellenv::ShellQuoteArgs(
      LinuxSandboxSeccompCommandForExecutableWithEnvironment(executable, args, filterPath, applyPath, helperPath)));
  std::string script;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line feeds join the parts because "&" already ends a command, and a ";" after it would be a
    // syntax error.
    if (i > 0) script += '\n';
    script += lines[i];
  }
  return script;
}

bool IsPowerShellExecutable(std::string_view path) {
  std::string base = platform::ToLower(platform::Base(platform::TrimSpace(path)));
  // Cuts the four characters of ".exe" after lower-casing, so "PWSH.EXE" is recognised as "pwsh".
  if (std::string_view(base).ends_with(".exe")) base.resize(base.size() - 4);
  return base == "pwsh" || base == "powershell";
}

// The bridge script is written in sh syntax, which PowerShell cannot run, so for PowerShell an sh
// is searched in the given environment and then at two fixed paths. An empty result means none was
// found.
std::string SandboxLauncherShellWithEnvironment(std::string_view shell,
                                                const std::optional<env::Map>& environment) {
  if (!IsPowerShellExecutable(shell)) return std::string(shell);
  if (auto found = shellenv::LookPathWithEnvironment("sh", environment ? &*environment : nullptr)) return *found;
  for (const char* candidate : {"/bin/sh", "/usr/bin/sh"}) {
    if (shellenv::IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

}  // namespace quarn::sandboxexec
