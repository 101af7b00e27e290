#pragma once

// A loopback MCP server speaking JSON-RPC 2.0 over streamable HTTP on
// 127.0.0.1: initialize (with instructions and a session id), the
// initialized notification, tools/list, tools/call scripted per tool,
// resources/list, resources/read and prompts/list; anything else is -32601.
// Every answer can go out as JSON or as an event stream, and single answers
// can be scripted (statuses, redirects, drops, stalls). Every request is
// recorded with its headers. Builds without GoogleTest, so benchmarks can use it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/http_server.h"

namespace quarn::testing {

inline constexpr const char* kFakeMCPPath = "/mcp";
inline constexpr const char* kFakeMCPSessionID = "fake-session-1";

// One scripted answer to "tools/call".
struct FakeMCPToolReply {
  jsonvalue::Object result;               // the JSON-RPC "result"
  std::optional<jsonvalue::Object> error;  // a JSON-RPC "error" instead
  bool stall = false;                     // hold the answer until the server stops
};
using FakeMCPToolHandler = std::function<FakeMCPToolReply(const jsonvalue::Object& arguments)>;

struct FakeMCPTool {
  std::string name;
  std::string description;
  jsonvalue::Object inputSchema;
  FakeMCPToolHandler handler;
  jsonvalue::Object annotations;  // null: none
};

struct FakeMCPResource {
  std::string uri;
  std::string name;
  std::string mimeType;
  jsonvalue::Object contents;  // one entry of "contents" for resources/read
};

// How an answer is written.
enum class FakeMCPWire {
  kJSON,        // application/json
  kSSE,         // a notification and a server request, then the answer
  kSSECharset,  // as kSSE under "text/event-stream; charset=utf-8"
};

class FakeMCPServer {
 public:
  FakeMCPServer();
  ~FakeMCPServer();
  FakeMCPServer(const FakeMCPServer&) = delete;
  FakeMCPServer& operator=(const FakeMCPServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>/mcp
  HttpServer& http() { return http_; }

  void SetInstructions(std::string instructions);
  void SetWire(FakeMCPWire wire);
  void AddTool(FakeMCPTool tool);
  void AddResource(FakeMCPResource resource);
  // The next request whose JSON-RPC method is |method| gets |response| as it
  // stands (FIFO per method), instead of the scripted answer.
  void EnqueueRaw(std::string method, HttpResponse response);

  // The JSON-RPC messages received, in order, with their HTTP requests.
  std::vector<HttpRequest> Requests() const { return http_.Requests(); }
  std::vector<jsonvalue::Object> Messages(std::string_view method = "") const;

  // Tool handlers.
  static FakeMCPToolHandler Echo();  // {"content": [{"type": "text", "text": <arguments.text>}]}
  static FakeMCPToolHandler Text(std::string text);
  static FakeMCPToolHandler Fixed(jsonvalue::Object result);
  // A URL-elicitation-required JSON-RPC error (-32042) naming one URL.
  static FakeMCPToolHandler URLElicitation(std::string url, std::string elicitationID);

 private:
  HttpResponse serve(const HttpRequest& request);
  HttpResponse answer(const jsonvalue::Object& message, const jsonvalue::Value& id, const jsonvalue::Object& body,
                      bool isError, bool stall);

  mutable std::mutex mu_;
  std::string instructions_;
  FakeMCPWire wire_ = FakeMCPWire::kJSON;
  std::vector<FakeMCPTool> tools_;
  std::vector<FakeMCPResource> resources_;
  std::vector<std::pair<std::string, HttpResponse>> raw_;
  std::vector<jsonvalue::Object> messages_;
  HttpServer http_;  // last: stops serving before the script goes
};

}  // namespace quarn::testing
