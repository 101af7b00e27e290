/*
 * Checks how MCP servers turn into tools the model can call, and how a tool's answer is decoded
 * into content blocks. A helper builds a runtime with three configured servers: one in-process,
 * one remote and one command. The tests connect them, change a server's status, and assemble the
 * tool pool again to see which definitions appear or vanish and what permission and concurrency
 * flags they carry. The last test needs no runtime and feeds payloads straight to the decoder.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/runtime/mcp_tools_internal.h"
#include "agent/runtime/runtime.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using testing::Json;
using testing::Obj;

// An in-process server with a tool of its own called ListMcpResourcesTool,
// another tool and one resource.
class ResourceServer final : public mcpclient::LocalServer {
 public:
  // A method other than the two lists gets an empty result instead of an error, so the other
  // requests made while connecting succeed. The request's id is echoed because JSON-RPC matches
  // answers to requests by it.
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object& message) override {
    std::string method = jsonvalue::StringValue(message.Get("method"));
    jsonvalue::Object result = jsonvalue::Object::New();
    if (method == "tools/list") {
      result = Obj(R"j({"tools":[{"name":"ListMcpResourcesTool","inputSchema":{"type":"object"}},
                                 {"name":"look","annotations":{"readOnlyHint":"true"}}]})j");
    } else if (method == "resources/list") {
      result = Obj(R"j({"resources":[{"uri":"file:///a","name":"a"}]})j");
    }
    return jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", message.Get("id")}, {"result", result}};
  }
};

// Returns null after recording a failure when the runtime cannot be built, so callers assert the
// pointer before using it. The config and project directories lie under the temporary directory,
// which keeps a developer's own settings out of the test.
std::shared_ptr<Runtime> mcpRuntime(const testing::TempDir& dir) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.Tools.Workspace.WorkingDirectory = dir.str();
  config.MCPSerialized = Obj(R"j({"local":{"type":"sdk"},"web":{"type":"streamable-http","url":"http://127.0.0.1:9/mcp"},
                                  "cmd":{"type":"stdio","command":"true"}})j");
  // The key matches the "local" entry of the serialized configuration and supplies the instance
  // for it. The "cmd" entry gets none.
  config.LocalMCPServers = {{"local", std::make_shared<ResourceServer>()}};
  auto built = Runtime::New(std::move(config));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  return built ? *built : nullptr;
}

// Assembles the pool anew on each call, so a test calls it again after changing a server. A map
// from an earlier call keeps its old definitions.
std::map<std::string, tool::Definition> mcpDefinitions(const Runtime& rt) {
  std::map<std::string, tool::Definition> out;
  for (tool::Definition& d : rt.Tools()->catalog().AssemblePool(executor::PermissionContext{})) {
    if (d.Source == tool::kSourceMCP) out.emplace(d.Name, std::move(d));
  }
  return out;
}

// Walks one runtime through its kinds of MCP tools: a server's own tools, the shared resource
// tools and the authenticate tool. A server's own tool is prefixed with mcp__ and the server name,
// which lets the server's ListMcpResourcesTool stand beside the shared one without a clash.
TEST(MCPToolsTest, EachDescriptorKindGetsItsHandler) {
  testing::TempDir dir;
  auto rt = mcpRuntime(dir);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->mcpServers().ConnectMCPServers(platform::Context::Background()).has_value());
  rt->mcpServers().MarkMCPNeedsAuth("web");
  auto tools = mcpDefinitions(*rt);
  // The server's own tool of that name is an ordinary tool; the registry's
  // resource tools beside it read without a permission step.
  ASSERT_TRUE(tools.contains("mcp__local__ListMcpResourcesTool"));
  const tool::Definition& own = tools.at("mcp__local__ListMcpResourcesTool");
  EXPECT_TRUE(own.RequiresPermission);
  EXPECT_TRUE(own.StreamingHandler);
  for (std::string_view name : {"ListMcpResourcesTool", "ReadMcpResourceTool"}) {
    ASSERT_TRUE(tools.contains(std::string(name)));
    const tool::Definition& resource = tools.at(std::string(name));
    EXPECT_FALSE(resource.RequiresPermission);
    EXPECT_FALSE(resource.StreamingHandler);
    EXPECT_TRUE(resource.ConcurrencySafe);
  }
  // A string "true" is not the boolean the concurrency rule wants.
  EXPECT_FALSE(tools.at("mcp__local__look").ConcurrencySafe);
  // A needs-auth server offers only its authenticate tool, without a permission step.
  ASSERT_TRUE(tools.contains("mcp__web__authenticate"));
  // Goes through the whole pool because finding the authenticate tool does not prove that the
  // server offers nothing else.
  for (const auto& [name, d] : tools) {
    if (name.starts_with("mcp__web__")) {
      EXPECT_EQ(name, "mcp__web__authenticate");
    }
  }
  const tool::Definition& auth = tools.at("mcp__web__authenticate");
  EXPECT_FALSE(auth.RequiresPermission);
  EXPECT_FALSE(auth.StreamingHandler);
  // Without a host callback the flow cannot start; "streamable-http" takes OAuth like "http".
  auto answered = auth.Handler(platform::Context::Background(), tool::Request{});
  // The failure to start comes back as an ordinary answer whose structured output has the status
  // "error". The call itself succeeds and IsError stays false, so the model can read the advice
  // and pass it on.
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(Json(answered->StructuredOutput),
            R"({"message":"Failed to start OAuth flow for web: MCP authentication handler is not configured. Ask the user to run /mcp and authenticate manually.","status":"error"})");
  EXPECT_FALSE(answered->IsError);

  // A stdio server without an instance never connects and has no tools.
  EXPECT_EQ(rt->mcpServers().Registry()->Snapshot().at("cmd").Status, "configured");
  // Toggling a server off withdraws its tools at once.
  rt->mcpServers().ToggleMCPServer("local", false);
  EXPECT_FALSE(mcpDefinitions(*rt).contains("mcp__local__look"));
  // A server name made only of spaces is refused with an error.
  EXPECT_FALSE(rt->mcpServers().ReconnectMCPServer(platform::Context::Background(), "  ").has_value());
  rt->Close();
}

// The handler's answer decides the server's status: "failed" and its error text are copied to the
// registry entry. The server then no longer needs authentication, so the authenticate tool is gone
// from the next pool.
TEST(MCPToolsTest, AuthenticationAnswersMoveTheServerStatus) {
  testing::TempDir dir;
  auto rt = mcpRuntime(dir);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->mcpServers().ConnectMCPServers(platform::Context::Background()).has_value());
  rt->mcpServers().MarkMCPNeedsAuth("web");
  rt->mcpServers().SetMCPAuthenticateHandler([](const platform::Context&, std::string_view) -> platform::Result<jsonvalue::Object> {
    return Obj(R"j({"status":"failed","error":"denied by the user"})j");
  });
  auto tools = mcpDefinitions(*rt);
  ASSERT_TRUE(tools.contains("mcp__web__authenticate"));
  auto answered = tools.at("mcp__web__authenticate").Handler(platform::Context::Background(), tool::Request{});
  ASSERT_TRUE(answered.has_value());
  auto servers = rt->mcpServers().Registry()->Snapshot();
  EXPECT_EQ(servers.at("web").Status, "failed");
  EXPECT_EQ(servers.at("web").Error, "denied by the user");
  EXPECT_FALSE(mcpDefinitions(*rt).contains("mcp__web__authenticate"));
  rt->Close();
}

// Each payload is decoded and flattened to a short string. A star marks a block that carries the
// flag for preserving the content array.
TEST(MCPToolsTest, ContentBlocksOfAPayload) {
  struct Case {
    std::string payload;
    std::string blocks;  // type:text|... per block
  };
  // In the first payload the bare string and the empty object are dropped, while the entry without
  // a type becomes text and its number 7 becomes "7". Both blocks are starred because they came
  // from an array. A single object as content, a toolResult or a top-level text gives one block
  // without a star. An empty content array falls through to the text field, which is trimmed from
  // " t " to "t".
  const std::vector<Case> cases = {
      {R"j({"content":[{"type":"text","text":"a"},"skip",{},{"text":7}]})j", "text:a*|text:7*"},
      {R"j({"content":{"type":"  image ","data":"x"}})j", "image:"},
      {R"j({"toolResult":"done"})j", "text:done"},
      {R"j({"content":[],"text":" t "})j", "text:t"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string got;
    for (const protocol::ResultContentBlock& b : decodeMCPResultContentBlocks(Obj(c.payload))) {
      if (!got.empty()) got += "|";
      got += b.Type + ":" + b.Text;
      const jsonvalue::Value& marker = b.Additional.Get("_quarn_preserve_tool_result_content_array");
      // The type is checked before the value is read, since the marker is absent on blocks that
      // did not come from an array.
      if (marker.IsBool() && marker.AsBool()) got += "*";
    }
    EXPECT_EQ(got, c.blocks);
  }
}

}  // namespace
}  // namespace quarn::runtime
