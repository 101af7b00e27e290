/*
 * Checks the registry's record of each server: its status, last error, discovery and active
 * client, and the needs-auth cache file that outlives a registry. Tests build a registry from JSON
 * config, change it through its methods and read the outcome from a snapshot, from Server() or
 * from the file itself. Most use a fixed clock, so the timestamps written to the cache can be
 * compared as exact text. No server is contacted; fakes stand in for the clients.
 */
#include "mcp/client/internal.h"
#include "mcp/client/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/codec.h"
#include "support/mcp_fakes.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::FakeLocalServer;
using testing::TempDir;

// Milliseconds since the Unix epoch, the unit in which the cache file stores its timestamps.
constexpr int64_t kStart = 1'800'000'000'000;
constexpr int64_t kMinute = 60'000;

// Returns a marker for a file that cannot be read, so a comparison fails with a clear text instead
// of the test crashing on an empty result.
std::string readWhole(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string("<unreadable>");
}

// Bad JSON is recorded as a failure and the test goes on with an empty object.
jsonvalue::Object parseObject(std::string_view text) {
  auto v = jsonvalue::DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? v->AsObject() : jsonvalue::Object();
}

// The registry's clock reads nowMillis through this object, so a Fixture must stay in place and
// outlive the registries it makes. Tests declare it first for that reason.
struct Fixture {
  TempDir dir;
  int64_t nowMillis = kStart;

  std::string cachePath() const { return (dir.path() / "mcp-needs-auth-cache.json").string(); }

  // Can be called more than once; all registries made by one fixture share the directory and so
  // the cache file.
  std::shared_ptr<Registry> make(std::string_view config) {
    return NewRegistry(RegistryOptions{.ConfigDir = dir.str(),
                                       .Serialized = parseObject(config),
                                       .Now = [this] { return platform::FromUnixMilli(nowMillis); }});
  }
};

// Returns a reference into the map, so with a temporary snapshot it is valid only until the end of
// the full expression. Callers that need it longer copy it into a plain auto variable. A missing
// name fails the check and yields an empty snapshot.
const ServerSnapshot& at(const std::map<std::string, ServerSnapshot, std::less<>>& snap, std::string_view name) {
  auto it = snap.find(name);
  EXPECT_NE(it, snap.end()) << name;
  static const ServerSnapshot none;
  return it == snap.end() ? none : it->second;
}

Discovery oneTool(std::string_view server) {
  return Discovery{.Tools = {{.Name = "mcp__" + std::string(server) + "__t", .RawName = "t",
                              .ServerName = std::string(server)}}};
}

TEST(MCPRegistryTest, NewServersStartConfiguredOrDisabled) {
  Fixture f;
  auto reg = f.make(R"({"web":{"type":"http","url":"http://127.0.0.1:1/"},"off":{"command":"x","disabled":true},"local":{"command":"srv"}})");
  auto snap = reg->Snapshot();
  EXPECT_EQ(at(snap, "web").Status, "configured");
  EXPECT_EQ(at(snap, "off").Status, "disabled");
  EXPECT_EQ(at(snap, "local").Status, "configured");
  // A server given only a command, without a type, is filled in as "stdio".
  EXPECT_EQ(at(snap, "local").Config.Type, "stdio");
  // A server that has never been changed carries the zero time, not the time at which it was
  // loaded.
  EXPECT_EQ(at(snap, "web").LastUpdated.UnixMilli(), platform::Time().UnixMilli());
  // Without a setting, results are kept for 86400 seconds, which is one day.
  EXPECT_EQ(reg->ResultTTL().Seconds(), 86400.0);
  auto empty = f.make("{}");
  EXPECT_TRUE(empty->Snapshot().empty());
  EXPECT_TRUE(empty->Serialized().IsNull() || empty->Serialized().empty());
}

TEST(MCPRegistryTest, ReplaceKeepsWhatDidNotChange) {
  Fixture f;
  const char* base = R"({"s":{"command":"run","args":["a"],"headers":{"k":"v"},"note":"one"}})";
  struct Case {
    const char* name;
    const char* next;
    bool kept;
  };
  // Only a change that affects the connection resets a server. A new "note" leaves args and
  // headers alone and keeps the state, while one changed argument or header value drops it.
  for (const Case& c : std::vector<Case>{
           {"same", base, true},
           {"raw only", R"({"s":{"command":"run","args":["a"],"headers":{"k":"v"},"note":"two"}})", true},
           {"args", R"({"s":{"command":"run","args":["b"],"headers":{"k":"v"}}})", false},
           {"headers", R"({"s":{"command":"run","args":["a"],"headers":{"k":"w"}}})", false},
       }) {
    auto reg = f.make(base);
    auto client = std::make_shared<FakeLocalServer>();
    reg->UpdateDiscovery("s", oneTool("s"));
    // The message is trimmed when stored, and it survives the later discovery and client updates,
    // although the status is "ready".
    reg->SetServerStatus("s", "ready", "  old failure ");
    reg->UpdateDiscovery("s", oneTool("s"));
    reg->SetActiveClient("s", client);
    // Taken once all the set-up is done, so that its time is the one Replace has to preserve.
    auto before = reg->Snapshot();
    reg->Replace(parseObject(c.next), {});
    auto after = at(reg->Snapshot(), "s");
    if (c.kept) {
      EXPECT_EQ(after.Status, "ready") << c.name;
      EXPECT_EQ(after.Error, "old failure") << c.name;
      EXPECT_EQ(after.Discovery.Tools.size(), 1u) << c.name;
      // Equality to the nanosecond shows that the entry was left alone, not written again with the
      // same contents.
      EXPECT_EQ(after.LastUpdated.UnixNano(), at(before, "s").LastUpdated.UnixNano()) << c.name;
      EXPECT_EQ(reg->Server("s"), client) << c.name;
    } else {
      EXPECT_EQ(after.Status, "configured") << c.name;
      EXPECT_EQ(after.Error, "") << c.name;
      EXPECT_TRUE(after.Discovery.Tools.empty()) << c.name;
      EXPECT_EQ(reg->Server("s"), nullptr) << c.name;
    }
  }
}

TEST(MCPRegistryTest, ReplaceDisablesDropsAndReEnables) {
  Fixture f;
  auto reg = f.make(R"({"s":{"command":"run"},"gone":{"command":"x"}})");
  reg->SetActiveClient("gone", std::make_shared<FakeLocalServer>());
  reg->UpdateDiscovery("s", oneTool("s"));
  // Disables one server and leaves the other out. The one left out must lose its active client
  // along with its entry.
  reg->Replace(parseObject(R"({"s":{"command":"run","disabled":true}})"), {});
  EXPECT_EQ(at(reg->Snapshot(), "s").Status, "disabled");
  EXPECT_FALSE(reg->Snapshot().contains("gone"));
  EXPECT_EQ(reg->Server("gone"), nullptr);
  // Enabling through the config starts again at "configured"; the server is not ready until it has
  // been connected.
  reg->Replace(parseObject(R"({"s":{"command":"run"}})"), {});
  EXPECT_EQ(at(reg->Snapshot(), "s").Status, "configured");
}

// The number is how deeply the lifecycle error is wrapped, so the search has to follow the whole
// chain. A kind whose flag is false does not count, and an expired session counts as a reason to
// reconnect.
TEST(MCPRegistryTest, LifecycleKindsAreFoundAlongTheChain) {
  EXPECT_TRUE(isNeedsAuthLifecycleError(testing::WrappedLifecycleError(NeedsAuthLifecycle{true}, 3)));
  EXPECT_FALSE(isNeedsAuthLifecycleError(testing::WrappedLifecycleError(NeedsAuthLifecycle{false}, 3)));
  EXPECT_FALSE(isNeedsAuthLifecycleError(platform::Error("plain")));
  EXPECT_TRUE(isReconnectLifecycleError(testing::WrappedLifecycleError(ReconnectLifecycle{true}, 2)));
  EXPECT_TRUE(isReconnectLifecycleError(testing::WrappedLifecycleError(SessionExpiredLifecycle{true}, 1)));
  EXPECT_FALSE(isReconnectLifecycleError(testing::WrappedLifecycleError(ReconnectLifecycle{false}, 1)));
  // The connector's error surfaces unchanged to whoever calls it.
  auto connector = testing::FailingConnector(testing::WrappedLifecycleError(NeedsAuthLifecycle{true}, 2));
  auto result = connector(platform::Context::Background(), "s", ServerConfig{});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isNeedsAuthLifecycleError(result.error()));
}

TEST(MCPRegistryTest, StatusOperations) {
  Fixture f;
  auto reg = f.make(R"({"s":{"command":"run"},"off":{"command":"x","disabled":true}})");
  // A disabled server can still receive a discovery; it is stored without enabling the server.
  reg->UpdateDiscovery("off", oneTool("off"));
  auto off = at(reg->Snapshot(), "off");
  EXPECT_EQ(off.Status, "disabled");
  EXPECT_EQ(off.Discovery.Tools.size(), 1u);

  reg->SetActiveClient("s", std::make_shared<FakeLocalServer>());
  reg->SetActiveClient("  ", std::make_shared<FakeLocalServer>());
  // A failed server must not hand out its old client, so this also clears what Server() returns.
  reg->SetServerStatus("s", "failed", " boom \n");
  auto s = at(reg->Snapshot(), "s");
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Error, "boom");
  // Any status change stamps the entry, so the time is no longer zero.
  EXPECT_NE(s.LastUpdated.UnixNano(), platform::Time().UnixNano());
  EXPECT_EQ(reg->Server("s"), nullptr);

  // Switching off keeps the last error for display, while switching on clears it, so that an old
  // failure does not look current.
  reg->ToggleServer("s", false);
  EXPECT_EQ(at(reg->Snapshot(), "s").Status, "disabled");
  EXPECT_EQ(at(reg->Snapshot(), "s").Error, "boom");
  reg->ToggleServer("s", true);
  EXPECT_EQ(at(reg->Snapshot(), "s").Status, "configured");
  EXPECT_EQ(at(reg->Snapshot(), "s").Error, "");

  // An unknown name gets an entry that the next Replace drops.
  reg->SetServerStatus("ghost", "failed", "x");
  EXPECT_TRUE(reg->Snapshot().contains("ghost"));
  reg->Replace(reg->Serialized(), {});
  EXPECT_FALSE(reg->Snapshot().contains("ghost"));
}

TEST(MCPRegistryTest, NeedsAuthCacheMarksAndClears) {
  Fixture f;
  auto reg = f.make(R"({"a":{"type":"http","url":"http://127.0.0.1:1/"},"b":{"command":"x"}})");
  reg->MarkNeedsAuth("a");
  // The second mark must add to the file, not replace it, so the text below holds both servers.
  reg->MarkNeedsAuth("b");
  EXPECT_EQ(at(reg->Snapshot(), "a").Status, "needs-auth");
  auto text = readWhole(f.cachePath());
  // The fixed clock gives both entries the same stamp, so {0} is used twice. Doubled braces stand
  // for single ones in the output.
  EXPECT_EQ(text, fmt::format(R"({{"a":{{"timestamp":{0}}},"b":{{"timestamp":{0}}}}})", kStart));
  struct stat st{};
  ASSERT_EQ(::stat(f.cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second registry over the same directory sees the fresh entries.
  auto other = f.make(R"({"a":{"type":"http","url":"http://127.0.0.1:1/"}})");
  EXPECT_EQ(at(other->Snapshot(), "a").Status, "needs-auth");

  // Clearing one server keeps the file, because "b" still has an entry in it.
  reg->ClearNeedsAuth("a");
  EXPECT_EQ(at(reg->Snapshot(), "a").Status, "configured");
  EXPECT_TRUE(std::filesystem::exists(f.cachePath()));
  // An empty name clears every server, and the file is removed, not left behind empty.
  reg->ClearNeedsAuth("");
  EXPECT_EQ(at(reg->Snapshot(), "b").Status, "configured");
  EXPECT_FALSE(std::filesystem::exists(f.cachePath()));
}

TEST(MCPRegistryTest, CacheFreshnessAndBadFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // An entry counts for a limited time: at 14 minutes it still holds, at 16 it no longer does. A
  // stamp an hour ahead counts as fresh. "null" and broken JSON are treated as no entries and do
  // not stop the registry from being built.
  for (const Case& c : std::vector<Case>{
           {"14 minutes", fmt::format(R"({{"web":{{"timestamp":{}}}}})", kStart - 14 * kMinute), "needs-auth"},
           {"16 minutes", fmt::format(R"({{"web":{{"timestamp":{}}}}})", kStart - 16 * kMinute), "configured"},
           {"future", fmt::format(R"({{"web":{{"timestamp":{}}}}})", kStart + 60 * kMinute), "needs-auth"},
           {"null", "null", "configured"},
           {"broken", "{", "configured"},
       }) {
    Fixture f;
    f.dir.WriteFile("mcp-needs-auth-cache.json", c.file);
    auto reg = f.make(R"({"web":{"type":"http","url":"http://127.0.0.1:1/"}})");
    EXPECT_EQ(at(reg->Snapshot(), "web").Status, c.want) << c.name;
    EXPECT_EQ(readWhole(f.cachePath()), c.file) << c.name;  // stale entries stay
  }
  // The next stamp replaces a broken file.
  Fixture f;
  f.dir.WriteFile("mcp-needs-auth-cache.json", "{");
  auto reg = f.make(R"({"web":{"type":"http"}})");
  // Marking has to work when the old contents cannot be parsed; the file then holds just the new
  // entry.
  reg->MarkNeedsAuth("web");
  EXPECT_EQ(readWhole(f.cachePath()), fmt::format(R"({{"web":{{"timestamp":{}}}}})", kStart));
}

TEST(MCPRegistryTest, AnUnwritableCacheStillChangesTheStatus) {
  TempDir dir;
  dir.WriteFile("plain", "a file where the directory would be");
  // The parent of the config directory is a plain file, so neither the directory nor the cache can
  // be created. This registry uses the real clock, as no time is compared here.
  auto reg = NewRegistry(RegistryOptions{.ConfigDir = (dir.path() / "plain" / "config").string(),
                                         .Serialized = parseObject(R"({"web":{"type":"http"}})")});
  reg->MarkNeedsAuth("web");
  // The status lives in memory too, so a failed write must not keep a server from being marked or
  // cleared.
  EXPECT_EQ(at(reg->Snapshot(), "web").Status, "needs-auth");
  reg->ClearNeedsAuth("web");
  EXPECT_EQ(at(reg->Snapshot(), "web").Status, "configured");
  reg->MarkNeedsAuth("web");
  // Clearing all servers has to reset the status even though there is no cache file to remove.
  reg->ClearNeedsAuth("");
  EXPECT_EQ(at(reg->Snapshot(), "web").Status, "configured");
}

}  // namespace
}  // namespace quarn::mcpclient
