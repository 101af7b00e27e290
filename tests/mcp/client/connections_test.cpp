/*
 * Checks how the registry connects its servers, recovers from errors that end a connection, and
 * passes elicitation requests to a handler. Connectors are lambdas that choose an outcome by
 * server name and return fake servers, so no network or process is used. The registry may call
 * them from several threads, so what they share with the test is guarded by a mutex or atomic.
 * Results are read back from the status, error and discovery in the registry's snapshot.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "mcp/client/registry.h"
#include "platform/file/file.h"
#include "protocol/jsonvalue/codec.h"
#include "support/mcp_fakes.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::FakeLocalServer;
using testing::TempDir;

// Holds a temporary config directory and a registry built over it. The directory is declared
// first, so it is destroyed only after the fixture has released its pointer to the registry.
struct ConnectFixture {
  TempDir config;
  std::shared_ptr<Registry> registry;
  // A name in marked is written to the needs-auth cache before the registry is built, so the entry
  // is already on disk whenever the registry first looks for it.
  explicit ConnectFixture(const std::string& servers, ConnectClientFunc connector = nullptr,
                          ElicitationHandler elicitation = nullptr, std::string_view marked = "") {
    if (!marked.empty()) markNeedsAuth(marked);
    RegistryOptions options;
    options.ConfigDir = config.str();
    options.Connector = std::move(connector);
    options.ElicitationHandler = std::move(elicitation);
    options.Serialized = jsonvalue::DecodeStrict(servers)->AsObject();
    registry = NewRegistry(std::move(options));
  }
  // at() throws for a name the registry does not know, so a misspelt name fails the test instead
  // of comparing an empty status.
  std::string status(std::string_view name) const { return registry->Snapshot().at(std::string(name)).Status; }
  void markNeedsAuth(std::string_view name) const {
    // The registry gets no clock of its own in this fixture, so the stamp must be the real current
    // time to count as fresh.
    int64_t now = platform::Now().UnixMilli();
    config.WriteFile("mcp-needs-auth-cache.json", fmt::format(R"({{"{}":{{"timestamp":{}}}}})", name, now));
  }
};

// Gives the discovery exactly one tool, which lets tests tell a kept discovery from a lost one by
// its size.
Discovery connectedTool(std::string server) {
  Discovery d;
  d.Tools.push_back(ToolDescriptor{.Name = "mcp__" + server + "__t", .RawName = "t", .ServerName = server});
  return d;
}

// Builds 20 local servers, l00 to l19, and 20 remote ones, r00 to r19, more than either group may
// connect at once. The first letter tells the connector which group a call belongs to.
TEST(MCPConnectionsTest, DefaultLimitsHoldPerGroup) {
  std::string servers = "{";
  for (int i = 0; i < 20; ++i) {
    servers += fmt::format(R"({}"l{:02}":{{"command":"x"}},"r{:02}":{{"type":"http","url":"http://h/{}"}})",
                           i == 0 ? "" : ",", i, i, i);
  }
  servers += "}";
  std::mutex mu;
  std::condition_variable cv;
  // Index 0 counts local servers and index 1 remote ones. All three arrays are changed only while
  // mu is held.
  int active[2] = {0, 0}, started[2] = {0, 0}, peak[2] = {0, 0};
  const int wave[2] = {4, 12};
  ConnectClientFunc connector = [&](const platform::Context&, std::string_view name, const ServerConfig&)
      -> platform::Result<ConnectedServer> {
    int g = name.starts_with("l") ? 0 : 1;
    std::unique_lock lock(mu);
    ++active[g];
    ++started[g];
    peak[g] = std::max(peak[g], active[g]);
    cv.notify_all();
    // The first wave waits until it is whole: more at once would show above the limit.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return started[g] >= wave[g]; });
    --active[g];
    return ConnectedServer{std::make_shared<FakeLocalServer>(), connectedTool(std::string(name))};
  };
  ConnectFixture f(servers, connector);
  // Neither 0 nor -1 is taken as a limit; both leave the defaults, seen below as peaks of 4 and
  // 12. The null connector means that the one from the registry's options is used.
  ASSERT_TRUE(f.registry->RefreshConnections(platform::Context::Background(), 0, -1, nullptr, nullptr).has_value());
  EXPECT_EQ(peak[0], 4);
  EXPECT_EQ(peak[1], 12);
  for (const auto& [name, snapshot] : f.registry->Snapshot()) EXPECT_EQ(snapshot.Status, "ready") << name;
  EXPECT_NE(f.registry->Server("r07"), nullptr);
}

TEST(MCPConnectionsTest, DecidedServersAndOutcomes) {
  std::atomic<int> calls{0};
  // Each name stands for one outcome: a plain failure, a wrapped need for authentication, a
  // connection without a client, or a full connection. "off" and "web" should not get here in
  // these refreshes, as their status is decided beforehand.
  ConnectClientFunc connector = [&](const platform::Context&, std::string_view name, const ServerConfig& config)
      -> platform::Result<ConnectedServer> {
    ++calls;
    if (name == "bad") return platform::Fail("  refused  ");
    if (name == "auth") return std::unexpected(testing::WrappedLifecycleError(NeedsAuthLifecycle{true}, 2));
    if (name == "plain") return ConnectedServer{};
    // Only "io" reaches this line, so the check shows that configured headers arrive at the
    // connector.
    EXPECT_EQ(config.Headers.at("X"), "1");
    return ConnectedServer{std::make_shared<FakeLocalServer>(), connectedTool(std::string(name))};
  };
  ConnectFixture f(R"({"off": {"command": "x", "disabled": true}, "web": {"type": "http", "url": "http://h"},
                       "io": {"command": "x", "headers": {"X": "1"}}, "bad": {"type": "http", "url": "http://b"},
                       "auth": {"type": "http", "url": "http://a"}, "plain": {"command": "y"}})",
                   connector, nullptr, "web");
  // An ended context records only what needs no connection.
  auto [ended, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // The ended context is still reported as an error, although the statuses that need no connection
  // were recorded.
  auto refused = f.registry->RefreshConnections(ended, 0, 0, nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(platform::Canceled()));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(f.status("off"), "disabled");
  EXPECT_EQ(f.status("web"), "needs-auth");
  EXPECT_EQ(f.status("io"), "configured");

  std::vector<std::string> seen;
  std::mutex seenMu;
  auto done = f.registry->RefreshConnections(platform::Context::Background(), 0, 0, nullptr,
                                             [&](const ConnectionAttempt& a) {
                                               // Reports may come from several connecting threads,
                                               // hence the lock.
                                               std::lock_guard lock(seenMu);
                                               seen.push_back(a.Name + "=" + a.Status);
                                             });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Six reports for six servers: the disabled one and the marked one are reported too, although
  // they are not connected.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(f.status("io"), "ready");
  EXPECT_EQ(f.status("bad"), "failed");
  // The connector's message is stored without its outer blanks.
  EXPECT_EQ(f.registry->Snapshot().at("bad").Error, "refused");
  EXPECT_EQ(f.status("auth"), "needs-auth");
  // A connection that brings no client is not a failure, but it does not make the server ready
  // either.
  EXPECT_EQ(f.status("plain"), "configured");
  EXPECT_EQ(f.status("web"), "needs-auth");

  // An empty discovery keeps the old one; a fresh mark on a local server does not hold it back.
  ConnectClientFunc empty = [&](const platform::Context&, std::string_view, const ServerConfig&)
      -> platform::Result<ConnectedServer> { return ConnectedServer{std::make_shared<FakeLocalServer>(), {}}; };
  // The padded name still finds "io", and the connector passed here is used in place of the
  // registry's own.
  auto again = f.registry->ReconnectServer(platform::Context::Background(), " io ", empty);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(f.status("io"), "ready");
  EXPECT_EQ(f.registry->Snapshot().at("io").Discovery.Tools.size(), 1u);
  f.registry->MarkNeedsAuth("io");
  EXPECT_EQ(f.status("io"), "needs-auth");
  ASSERT_TRUE(f.registry->RefreshConnections(platform::Context::Background(), 0, 0, empty, nullptr).has_value());
  EXPECT_EQ(f.status("io"), "ready");

  EXPECT_EQ(f.registry->ReconnectServer(platform::Context::Background(), "nope", empty).error().message(),
            "mcp: server \"nope\" not found");
  EXPECT_EQ(f.registry->ReconnectServer(platform::Context::Background(), " ", empty).error().message(),
            "mcp: server name is empty");
  // Reconnecting a disabled server succeeds and returns its snapshot, so callers have to look at
  // the status and not only for an error.
  auto off = f.registry->ReconnectServer(platform::Context::Background(), "off", empty);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Status, "disabled");
  ConnectFixture none(R"({"a": {"command": "x"}})");
  // With no connector in the options and none in the call, the refresh fails as a whole.
  EXPECT_EQ(none.registry->RefreshConnections(platform::Context::Background(), 0, 0, nullptr, nullptr).error().message(),
            "mcp: connector is not configured");
}

TEST(MCPConnectionsTest, LifecycleErrorsReconnectOrMark) {
  auto fresh = std::make_shared<FakeLocalServer>();
  ConnectClientFunc connector = [&](const platform::Context&, std::string_view name, const ServerConfig&)
      -> platform::Result<ConnectedServer> {
    if (name == "off") return ConnectedServer{};
    return ConnectedServer{fresh, connectedTool(std::string(name))};
  };
  ConnectFixture f(R"({"s": {"type": "http", "url": "http://s"}, "off": {"command": "x", "disabled": true}})",
                   connector);
  auto ctx = platform::Context::Background();
  // With no error to handle, the result is a success holding a null client, so a caller must check
  // both the result and the pointer.
  auto none = f.registry->handleOperationLifecycleError(ctx, "s", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  // An expired session is repaired within the call: the registry connects again and returns the
  // new client for the caller to use.
  auto reconnected =
      f.registry->handleOperationLifecycleError(ctx, "s", testing::WrappedLifecycleError(SessionExpiredLifecycle{true}, 1));
  ASSERT_TRUE(reconnected.has_value()) << reconnected.error().message();
  EXPECT_EQ(*reconnected, fresh);
  EXPECT_NE(*reconnected, nullptr);
  EXPECT_EQ(f.status("s"), "ready");

  // The server is disabled, so the reconnect yields no client. That becomes an error here, because
  // the caller needs a client to go on.
  auto offErr =
      f.registry->handleOperationLifecycleError(ctx, "off", testing::WrappedLifecycleError(ReconnectLifecycle{true}, 0));
  EXPECT_EQ(offErr.error().message(), "mcp: server \"off\" reconnect did not return an active client");

  // This call only records the failure and does not reconnect: the client is dropped, the status
  // falls back to "configured" and the trimmed message is kept.
  f.registry->syncOperationFailureState("s", testing::WrappedLifecycleError(ReconnectLifecycle{true}, 0, " gone "));
  EXPECT_EQ(f.status("s"), "configured");
  EXPECT_EQ(f.registry->Snapshot().at("s").Error, "gone");
  EXPECT_EQ(f.registry->Server("s"), nullptr);

  // Connecting again cannot help here, so the error is returned and the server is marked, even
  // with the cause wrapped three levels deep.
  auto auth = f.registry->handleOperationLifecycleError(
      ctx, "s", testing::WrappedLifecycleError(NeedsAuthLifecycle{true}, 3));
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(f.status("s"), "needs-auth");
  // A later reconnect error must not overwrite "needs-auth", or the need for authentication would
  // be lost from the status.
  f.registry->syncOperationFailureState("s", testing::WrappedLifecycleError(ReconnectLifecycle{true}, 0));
  EXPECT_EQ(f.status("s"), "needs-auth");
}

TEST(MCPConnectionsTest, Elicitations) {
  protocol::ElicitationRequest request{.ServerName = "s", .Message = "m", .Mode = "url", .URL = "http://u",
                                       .ElicitationID = "e1"};
  // Nothing can answer without a handler: declined at once, nothing filed.
  ConnectFixture bare(R"({})");
  auto declined = bare.registry->RequestElicitation(platform::Context::Background(), request);
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(declined->Action, "decline");
  EXPECT_EQ(bare.registry->pendingElicitations(), 0u);

  // A handler that never answers ends with the call's context.
  std::atomic<bool> waiting{false};
  // Sets the flag before it blocks, so the other thread knows that the handler has been entered.
  ElicitationHandler silent = [&](const platform::Context& ctx, const protocol::ElicitationRequest&)
      -> platform::Result<protocol::ElicitationResponse> {
    waiting = true;
    ctx.Wait();
    return std::unexpected(ctx.Err().value_or(platform::Canceled()));
  };
  ConnectFixture f(R"({})", nullptr, silent);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancels only once the handler is running and the request is filed. A count of zero afterwards
  // then shows that the request was removed, not that it was never there.
  std::thread canceller([&, cancel = cancel] {
    while (!waiting || f.registry->pendingElicitations() == 0) std::this_thread::yield();
    cancel();
  });
  auto ended = f.registry->RequestElicitation(ctx, request);
  // The thread uses locals of this test by reference, so it has to end before they do.
  canceller.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "context canceled");
  EXPECT_EQ(f.registry->pendingElicitations(), 0u);

  ConnectFixture loud(R"({})", nullptr,
                      [](const platform::Context&, const protocol::ElicitationRequest&)
                          -> platform::Result<protocol::ElicitationResponse> {
                        return protocol::ElicitationResponse{.Action = " ACCEPT "};
                      });
  // The padded, upper-case word is not taken as consent; the caller gets "decline".
  EXPECT_EQ(loud.registry->RequestElicitation(platform::Context::Background(), request)->Action, "decline");
}

}  // namespace
}  // namespace quarn::mcpclient
