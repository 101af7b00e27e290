/*
 * Tests the public MCP types: status and set-servers results in their JSON form, and server
 * configurations as plain values. The status tests decode JSON into structs and turn them back
 * with ToMap, which shows what is omitted, kept or rejected. The config test copies a list holding
 * every transport kind and calls the SDK server through the copy.
 */
#include <gtest/gtest.h>

#include "platform/context/context.h"
#include "quarn/mcp/config.h"
#include "quarn/mcp/status.h"
#include "support/json.h"

namespace quarn::mcp {
namespace {

using quarn::testing::Parse;

using jsonvalue::Object;
using jsonvalue::Value;

std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

TEST(MCPStatusTest, WireFormRoundTrips) {
  // Three documents: an empty one, a full one and a failed server. The empty one must stay "{}",
  // so unset fields may not be written out as blanks.
  const char* texts[] = {
      R"({})",
      R"({"name":"gh","status":"ready","serverInfo":{"name":"github","version":"1.2"},"scope":"project",)"
      R"("config":{"type":"http","url":"https://x"},"instructions":"use it",)"
      R"("tools":[{"name":"search","description":"d","inputSchema":{"type":"object"},"_meta":{"k":1},)"
      R"("annotations":{"readOnlyHint":true,"openWorld":true}},{"name":"bare","annotations":{}}],"raw":{"x":1}})",
      R"({"name":"bad","status":"failed","error":"boom"})",
  };
  for (const char* text : texts) {
    auto s = DecodeServerStatus(Parse(text));
    ASSERT_TRUE(s.has_value()) << text;
    // The source text is parsed and printed again before comparing, so its spacing plays no part.
    EXPECT_EQ(JSON(ToMap(*s)), jsonvalue::Stringify(Parse(text))) << text;
  }
  // Empty annotations count as present, with ReadOnlyHint false. Losing that difference would drop
  // the "annotations":{} of the "bare" tool above.
  auto s = DecodeServerStatus(Parse(R"({"tools":[{"annotations":{}}]})"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Tools[0].Annotations.has_value());
  EXPECT_FALSE(s->Tools[0].Annotations->ReadOnlyHint);

  // Decoding is strict about types: tools given as an object or a numeric version fails the whole
  // status.
  EXPECT_FALSE(DecodeServerStatus(Parse(R"({"tools":{}})")).has_value());
  EXPECT_FALSE(DecodeServerStatus(Parse(R"({"serverInfo":{"version":2}})")).has_value());
}

TEST(MCPStatusTest, SetServersResult) {
  SetServersResult r;
  EXPECT_EQ(JSON(ToMap(r)), "{}");
  r.Added = {"a"};
  r.Errors = {{"b", "bad config"}};
  std::string text = JSON(ToMap(r));
  EXPECT_EQ(text, R"({"added":["a"],"errors":{"b":"bad config"}})");
  auto back = DecodeSetServersResult(Parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Errors.at("b"), "bad config");
  // Error texts must be strings, so the number 1 makes the decode fail.
  EXPECT_FALSE(DecodeSetServersResult(Parse(R"({"errors":{"b":1}})")).has_value());
}

class EchoServer final : public SDKMCPServer {
 public:
  platform::Result<Object> HandleMessage(const platform::Context& ctx, const Object& message) override {
    // Err is dereferenced after Done has returned true, when the context has an error to give.
    // Otherwise the reply carries the id of the request, which lets the test match the two.
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    return Object{{"jsonrpc", Value("2.0")}, {"id", message.Get("id")}, {"result", Value(Object::New())}};
  }
};

TEST(MCPConfigTest, ConfigurationsAreValues) {
  auto server = std::make_shared<EchoServer>();
  std::vector<ServerConfig> configs = {
      StdioServerConfig{"npx", {"srv"}, {{"TOKEN", "t"}}},
      SSEServerConfig{"https://a/sse", {}, "", std::nullopt},
      HTTPServerConfig{"https://a/mcp", {{"Authorization", "x"}}, "get-headers", OAuthConfig{"cid", 8123, "", true}},
      SDKServerConfig{"local", server},
  };
  std::vector<ServerConfig> copies = configs;
  // Changes the copy and then checks the original still has one argument. The SDK instance is the
  // exception, since both lists point to the same server object.
  std::get<StdioServerConfig>(copies[0]).Args.push_back("--more");
  EXPECT_EQ(std::get<StdioServerConfig>(configs[0]).Args.size(), 1u);
  EXPECT_EQ(std::get<SDKServerConfig>(copies[3]).Instance, server);
  EXPECT_EQ(std::get<HTTPServerConfig>(configs[2]).OAuth->CallbackPort, 8123);

  auto reply = std::get<SDKServerConfig>(copies[3]).Instance->HandleMessage(
      platform::Context::Background(), Object{{"id", Value(1)}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Get("id"), Value(1));
}

}  // namespace
}  // namespace quarn::mcp
