#include "client/session_mcp.h"

#include <gtest/gtest.h>

#include "agent/runtime/runtime.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::client {
namespace {

using testing::Json;
using testing::Obj;

TEST(MCPStatusTest, ServersInNameOrderWithTheirConfigAndTools) {
  std::map<std::string, mcpclient::ServerSnapshot, std::less<>> snapshot;
  snapshot["zeta"] = mcpclient::ServerSnapshot{
      .Config = {.Command = "run", .Disabled = true, .Name = "zeta", .Scope = "user", .Type = "stdio"},
      .Discovery = {.Tools = {{.Annotations = Obj(R"({"readOnlyHint":"true","destructiveHint":true,"openWorld":1})"),
                               .Description = "d",
                               .InputSchema = Obj(R"({"type":"object"})"),
                               .Name = "t1"}}},
      .Error = "boom",
      .Status = "failed"};
  snapshot["alpha"] = mcpclient::ServerSnapshot{
      .Config = {.Name = "alpha", .Scope = "project", .Raw = Obj(R"({"type":"http","url":"https://x"})")},
      .Status = "configured"};
  MCPStatusReport report = mcpStatusFromSnapshot(snapshot);
  ASSERT_EQ(report.Servers.size(), 2u);
  EXPECT_EQ(report.Servers[0].Name, "alpha");
  EXPECT_EQ(report.Servers[1].Name, "zeta");
  EXPECT_EQ(Json(report.Raw),
            R"({"mcpServers":[)"
            R"({"config":{"type":"http","url":"https://x"},"name":"alpha","scope":"project","status":"configured","tools":[]},)"
            R"({"config":{"command":"run","disabled":true,"name":"zeta","scope":"user","type":"stdio"},)"
            R"("error":"boom","name":"zeta","scope":"user","status":"failed","tools":[{"annotations":{"destructiveHint":true},)"
            R"("description":"d","inputSchema":{"type":"object"},"name":"t1"}]}]})");
  ASSERT_EQ(report.Servers[1].Tools.size(), 1u);
  ASSERT_TRUE(report.Servers[1].Tools[0].Annotations.has_value());
  EXPECT_FALSE(report.Servers[1].Tools[0].Annotations->ReadOnlyHint);
  EXPECT_TRUE(report.Servers[1].Tools[0].Annotations->DestructiveHint);
}

class FakeSDKServer final : public mcp::SDKMCPServer {
 public:
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object&) override {
    return jsonvalue::Object::New();
  }
};

struct MCPFixture {
  testing::TempDir dir;
  std::shared_ptr<runtime::Runtime> runtime;
  bool active = true;
  bool withRuntime = true;
  std::string token = "tok";
  std::unique_ptr<SessionMCP> mcp;

  MCPFixture() {
    runtime::Config config;
    config.ConfigDir = dir.Join("config").string();
    config.Project.ConfigDir = config.ConfigDir;
    config.Project.CWD = dir.Join("project").string();
    config.Tools.Workspace.WorkingDirectory = dir.str();
    config.MCPSerialized = Obj(R"({"old":{"type":"stdio","command":"x","scope":"dynamic"}})");
    config.OAuthTokenHandler = [this](const platform::Context&) -> platform::Result<std::string> { return token; };
    auto built = runtime::Runtime::New(std::move(config));
    EXPECT_TRUE(built.has_value());
    if (built) runtime = *built;
    mcp = newSessionMCPOver(MCPSessionView{.Active = [this] { return active; },
                                           .Runtime = [this] { return withRuntime ? runtime : nullptr; }});
  }
  ~MCPFixture() {
    if (runtime) runtime->Close();
  }
};

std::string outcome(const platform::Result<jsonvalue::Object>& r) { return r ? Json(*r) : r.error().message(); }
std::string outcome(const platform::Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(SessionMCPTest, SetServersReportsAddedAndRemovedNames) {
  MCPFixture f;
  platform::Context ctx = platform::Context::Background();
  auto sdk = std::make_shared<FakeSDKServer>();
  MCPServerConfigs next;
  next["new"] = mcp::StdioServerConfig{.Command = "run"};
  next["host"] = mcp::SDKServerConfig{.Name = "host", .Instance = sdk};
  auto result = f.mcp->SetServers(ctx, next);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Added, (std::vector<std::string>{"host", "new"}));
  EXPECT_EQ(result->Removed, (std::vector<std::string>{"old"}));
  EXPECT_EQ(Json(result->Raw), R"({"added":["host","new"],"removed":["old"]})");
  EXPECT_EQ(f.runtime->mcpServers().Registry()->LocalServerNames(), (std::vector<std::string>{"host"}));
  auto status = f.mcp->Status(ctx);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->Servers.size(), 2u);
  EXPECT_EQ(status->Servers[0].Name, "host");

  auto same = f.mcp->SetServers(ctx, next);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->Added.empty());
  EXPECT_TRUE(same->Removed.empty());

  MCPServerConfigs bad;
  bad["broken"] = mcp::StdioServerConfig{};
  EXPECT_FALSE(f.mcp->SetServers(ctx, bad).has_value());
  EXPECT_EQ(f.runtime->mcpServers().Registry()->Snapshot().size(), 2u);  // nothing changed
}

TEST(SessionMCPTest, AuthenticationAndServerSwitches) {
  MCPFixture f;
  platform::Context ctx = platform::Context::Background();
  EXPECT_EQ(outcome(f.mcp->Authenticate(ctx, "  ")), kErrMCPServerNameRequired);
  EXPECT_EQ(outcome(f.mcp->Authenticate(ctx, " old ")), R"({"message":"MCP OAuth token refreshed","status":"authenticated"})");
  f.token = "  ";
  EXPECT_EQ(outcome(f.mcp->Authenticate(ctx, "old")), R"({"message":"MCP OAuth token is not available","status":"needs-auth"})");
  EXPECT_EQ(f.runtime->mcpServers().Registry()->Snapshot().at("old").Status, "needs-auth");
  EXPECT_EQ(outcome(f.mcp->ClearAuth(ctx, "old")), R"({"cleared":true})");
  EXPECT_EQ(f.runtime->mcpServers().Registry()->Snapshot().at("old").Status, "configured");
  EXPECT_EQ(outcome(f.mcp->SubmitOAuthCallbackURL(ctx, "old", "http://cb")),
            R"({"accepted":false,"message":"MCP OAuth callback URL submission is not supported by the native SDK runtime","status":"unsupported"})");

  // Disabling never reconnects (an unknown server shows it); enabling does.
  EXPECT_EQ(outcome(f.mcp->SetEnabled(ctx, "ghost", false)), "ok");
  EXPECT_EQ(outcome(f.mcp->SetEnabled(ctx, "ghost", true)), R"(mcp: server "ghost" not found)");
  EXPECT_EQ(outcome(f.mcp->SetEnabled(ctx, "old", false)), "ok");
  EXPECT_TRUE(f.runtime->mcpServers().Registry()->Snapshot().at("old").Config.Disabled);
  EXPECT_EQ(outcome(f.mcp->SetEnabled(ctx, " ", true)), kErrMCPServerNameRequired);
  EXPECT_EQ(outcome(f.mcp->Reconnect(ctx, "")), kErrMCPServerNameRequired);
  EXPECT_EQ(outcome(f.mcp->Reconnect(ctx, "old")), "ok");
}

TEST(SessionMCPTest, WithoutRuntimeOrSession) {
  MCPFixture f;
  platform::Context ctx = platform::Context::Background();
  f.withRuntime = false;
  EXPECT_EQ(outcome(f.mcp->ClearAuth(ctx, "any")), R"({"cleared":true})");
  auto status = f.mcp->Status(ctx);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Servers.empty());
  auto set = f.mcp->SetServers(ctx, {});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->Added.empty());
  const std::string closed = ErrSessionClosed().message();
  EXPECT_EQ(outcome(f.mcp->Authenticate(ctx, "old")), closed);
  EXPECT_EQ(outcome(f.mcp->Reconnect(ctx, "old")), closed);
  EXPECT_EQ(outcome(f.mcp->SetEnabled(ctx, "old", true)), closed);
  f.withRuntime = true;
  f.active = false;
  EXPECT_EQ(outcome(f.mcp->ClearAuth(ctx, "old")), closed);
  EXPECT_FALSE(f.mcp->Status(ctx).has_value());
}

TEST(SessionMCPTest, RegistryFromOptionsPrefersTheConfiguredInstance) {
  auto explicitServer = std::make_shared<FakeSDKServer>();
  auto configured = std::make_shared<FakeSDKServer>();
  Options options;
  options.MCP.SDKServers["both"] = explicitServer;
  options.MCP.SDKServers["only"] = explicitServer;
  options.MCP.SDKServers["absent"] = nullptr;
  options.MCP.Servers["both"] = mcp::SDKServerConfig{.Name = "both", .Instance = configured};
  SDKMCPServers servers = sdkMCPServerRegistry(options);
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at("both"), configured);
  EXPECT_EQ(servers.at("only"), explicitServer);

  SDKMCPServerRegistry registry;
  registry.replace(servers);
  SDKMCPServers copy = registry.snapshot();
  copy.erase("only");
  EXPECT_EQ(registry.snapshot().size(), 2u);  // a copy of the table, the same instances
  EXPECT_EQ(registry.snapshot().at("both"), configured);
}

}  // namespace
}  // namespace quarn::client
