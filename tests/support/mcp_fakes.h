#pragma once

// In-process MCP server fakes and connector errors carrying the registry's
// lifecycle kinds, for tests of the MCP client.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mcp/client/registry.h"

namespace quarn::testing {

// Answers every request with an empty result and counts the messages.
class FakeLocalServer final : public mcpclient::LocalServer {
 public:
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&,
                                                    const jsonvalue::Object& message) override {
    ++messages;
    return jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", message.Get("id")}, {"result", jsonvalue::Object::New()}};
  }
  std::atomic<int> messages{0};
};

// Answers the handshake with |Instructions| and lists |Tools| by name, as
// a server that the client discovers.
class DiscoverableLocalServer final : public mcpclient::LocalServer {
 public:
  std::string Instructions;
  std::vector<std::string> Tools;
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&,
                                                    const jsonvalue::Object& message) override {
    auto result = jsonvalue::Object::New();
    std::string_view method = message.Get("method").IsString() ? message.Get("method").AsString() : "";
    if (method == "initialize") result.Set("instructions", Instructions);
    if (method == "tools/list") {
      jsonvalue::List tools = jsonvalue::List::New();
      for (const auto& name : Tools) {
        tools.Append(jsonvalue::Object{
            {"name", name}, {"description", "d"}, {"inputSchema", jsonvalue::Object{{"type", "object"}}}});
      }
      result.Set("tools", tools);
    }
    return jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", message.Get("id")}, {"result", result}};
  }
};

// An error of kind T (a lifecycle detail) wrapped |depth| times.
template <class T>
platform::Error WrappedLifecycleError(T kind, int depth, std::string message = "server: refused") {
  platform::Error err = platform::Error::WithDetail(std::move(message), kind);
  for (int i = 0; i < depth; ++i) err = platform::Error::Wrap("connect: ", err);
  return err;
}

// A connector that fails every server with |err|.
inline mcpclient::ConnectClientFunc FailingConnector(platform::Error err) {
  return [err](const platform::Context&, std::string_view, const mcpclient::ServerConfig&)
             -> platform::Result<mcpclient::ConnectedServer> { return std::unexpected(err); };
}

}  // namespace quarn::testing
