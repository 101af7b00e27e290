// MCP tool calls and tool publishing. BM_MCPToolCall: one call of an echo
// tool over loopback streamable HTTP, with the loopback server's own round
// trip for the same request reported beside it ("fake_us"); goal: under 1 ms
// above it. BM_MCPToolSync500: publishing the tools of 10 ready servers of 50
// tools each (one of them also offering the two resource tools) and the
// authenticate tool of a server that needs authentication to the tool
// executor, and assembling the tool pool once; goal: under 5 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agent/runtime/runtime.h"
#include "mcp/client/remote.h"
#include "mcp/client/tool_calls.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "protocol/jsonvalue/codec.h"
#include "support/fake_mcp.h"

namespace {

using namespace quarn;

struct BenchDir {
  std::string dir;
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~BenchDir() { std::filesystem::remove_all(dir); }
};

double fakeRoundTripMicros(const std::string& url, int rounds) {
  platform::http::Client client;
  platform::http::Request request;
  request.Method = "POST";
  request.URL = url;
  request.Header.Set("Content-Type", "application/json");
  request.Body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto response = client.Do(platform::Context::Background(), request);
    if (response) (void)platform::ReadAtMost(*response->Body, 1 << 20);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

void BM_MCPToolCall(benchmark::State& state) {
  BenchDir dir;
  testing::FakeMCPServer fake;
  fake.AddTool({"echo", "Echoes", {}, testing::FakeMCPServer::Echo()});
  mcpclient::RegistryOptions options;
  options.ConfigDir = dir.dir;
  options.Serialized = jsonvalue::Object{{"fake", jsonvalue::Object{{"type", "http"}, {"url", fake.url()}}}};
  options.Connector = [](const platform::Context& ctx, std::string_view name, const mcpclient::ServerConfig& config) {
    return mcpclient::ConnectRemoteServer(ctx, name, config);
  };
  auto registry = mcpclient::NewRegistry(std::move(options));
  if (!registry->RefreshConnections(platform::Context::Background(), 0, 0, nullptr, nullptr)) {
    state.SkipWithError("connect failed");
    return;
  }
  jsonvalue::Object args{{"text", "hi"}};
  jsonvalue::Object meta{{"rodavazore/toolUseId", "toolu_bench"}};
  for (auto _ : state) {
    auto out = registry->CallToolWithMetaAndScope(platform::Context::Background(), dir.dir, "fake", "mcp__fake__echo",
                                                  args, meta, "owner", "session");
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["fake_us"] = fakeRoundTripMicros(fake.url(), 200);
}
BENCHMARK(BM_MCPToolCall)->Unit(benchmark::kMicrosecond);

// Fifty tools per server, answered in process.
class ToolListServer final : public mcpclient::LocalServer {
 public:
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object& message) override {
    jsonvalue::Object result = jsonvalue::Object::New();
    if (jsonvalue::StringValue(message.Get("method")) == "tools/list") {
      jsonvalue::List tools = jsonvalue::List::New(50);
      for (int i = 0; i < 50; ++i) {
        tools.Append(jsonvalue::Object{
            {"name", fmt::format("tool_{:02}", i)},
            {"description", std::string(400, 'd')},
            {"inputSchema", jsonvalue::Object{{"type", "object"},
                                              {"properties", jsonvalue::Object{{"q", jsonvalue::Object{{"type", "string"}}}}}}},
            {"annotations", jsonvalue::Object{{"readOnlyHint", true}}}});
      }
      result.Set("tools", tools);
    } else if (jsonvalue::StringValue(message.Get("method")) == "resources/list") {
      result.Set("resources", jsonvalue::List{jsonvalue::Object{{"uri", "file:///notes"}, {"name", "notes"}}});
    }
    return jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", message.Get("id")}, {"result", result}};
  }
};

void BM_MCPToolSync500(benchmark::State& state) {
  BenchDir dir;
  runtime::Config config;
  config.ConfigDir = dir.dir + "/config";
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.dir;
  config.Tools.Workspace.WorkingDirectory = dir.dir;
  jsonvalue::Object serialized = jsonvalue::Object::New();
  mcpclient::LocalServers servers;
  for (int i = 0; i < 10; ++i) {
    std::string name = fmt::format("s{}", i);
    serialized.Set(name, jsonvalue::Object{{"type", "sdk"}, {"name", name}});
    servers.emplace(name, std::make_shared<ToolListServer>());
  }
  // A server that needs authentication offers its authenticate tool.
  serialized.Set("remote", jsonvalue::Object{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}});
  config.MCPSerialized = serialized;
  config.LocalMCPServers = servers;
  auto built = runtime::Runtime::New(std::move(config));
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  auto rt = *built;
  if (!rt->mcpServers().ConnectMCPServers(platform::Context::Background())) {
    state.SkipWithError("connect failed");
    return;
  }
  rt->mcpServers().MarkMCPNeedsAuth("remote");
  for (auto _ : state) {
    // Unchanged servers keep their discovery; the tools are published again
    // and the pool a model request offers is assembled once.
    rt->mcpServers().ReplaceMCP(serialized, servers);
    benchmark::DoNotOptimize(rt->Tools()->catalog().AssemblePool(executor::PermissionContext{}));
  }
  rt->Close();
}
BENCHMARK(BM_MCPToolSync500)->Unit(benchmark::kMicrosecond);

}  // namespace
