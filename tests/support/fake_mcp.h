#pragma once

// A loopback MCP server speaking JSON-RPC 2.0 over streamable HTTP on
// 127.0.0.1: initialize (with instructions and a session id), the
// initialized notification, tools/list, tools/call scripted per tool (a call
// may ask the client requests of its own on its stream first),
// resources/list, resources/read and prompts/list; anything else is -32601.
// Every answer can go out as JSON or as an event stream, and single answers
// can be scripted (statuses, redirects, drops, stalls). Every request is
// recorded with its headers. A strict server checks each message as servers
// built on the reference SDKs do. Builds without GoogleTest, so benchmarks
// can use it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  std::chrono::milliseconds work{0};      // the tool works this long before it answers
  // Requests ({"method", "params"}) the server sends the client on the call's
  // stream first, each once the one before is answered; without a |result|
  // the call answers with a text of the client's answers (each its "result"
  // or "error") as a JSON list.
  std::vector<jsonvalue::Object> askClient;
};
using FakeMCPToolHandler = std::function<FakeMCPToolReply(const jsonvalue::Object& arguments)>;

struct FakeMCPTool {
  std::string name;
  std::string description;
  jsonvalue::Object inputSchema;
  FakeMCPToolHandler handler;
  jsonvalue::Object annotations;  // null: none
  jsonvalue::Object execution;    // null: none ({"taskSupport": "required"}: a task-only tool)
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

  // Checks every message as servers built on the reference SDKs do. Each
  // "initialize" opens a session of its own ("fake-session-1", "-2", ...)
  // that every later message must name in "Mcp-Session-Id" (none: 400, one
  // the server does not know: 404 "No valid session ID provided"). Within a
  // session a request id is never used twice (a repeat: 400); a
  // notification carries no id (one with an id is a request of an unknown
  // method: -32601); "arguments" of tools/call is an object (else -32602).
  // Every fault of the client is kept in Violations().
  void SetStrict(bool strict);
  // The sessions known so far are forgotten, as by a restarted server.
  void ForgetSessions();
  // While set, every message naming a session is answered 404, the newest too.
  void SetRefuseSessions(bool refuse);
  // The status of those answers and of a message naming a session the server
  // does not know: 404, or the 400 that some servers give after a restart.
  void SetLostSessionStatus(int status);
  std::vector<std::string> Violations() const;
  // Sessions opened so far.
  size_t Sessions() const;
  // The most tool calls at work at the same time.
  size_t PeakToolCalls() const;

  // The JSON-RPC messages received, in order, with their HTTP requests.
  std::vector<HttpRequest> Requests() const { return http_.Requests(); }
  std::vector<jsonvalue::Object> Messages(std::string_view method = "") const;

  // Tool handlers.
  static FakeMCPToolHandler Echo();  // {"content": [{"type": "text", "text": <arguments.text>}]}
  static FakeMCPToolHandler Text(std::string text);
  static FakeMCPToolHandler Fixed(jsonvalue::Object result);
  // A URL-elicitation-required JSON-RPC error (-32042) naming one URL.
  static FakeMCPToolHandler URLElicitation(std::string url, std::string elicitationID);
  // Works arguments.seconds seconds, then answers "Duration: <seconds> seconds".
  static FakeMCPToolHandler Duration();
  // Sends |requests| to the client during the call (FakeMCPToolReply::askClient).
  static FakeMCPToolHandler AskClient(std::vector<jsonvalue::Object> requests);

  // The JSON-RPC answers the client sent to the server's own requests, in order.
  std::vector<jsonvalue::Object> ClientAnswers() const;

 private:
  HttpResponse serve(const HttpRequest& request);
  // The strict checks of |message|: an answer that refuses it, or none;
  // |session| becomes the session the message belongs to.
  std::optional<HttpResponse> check(const HttpRequest& request, const jsonvalue::Object& message,
                                    std::string& session);
  HttpResponse answer(const jsonvalue::Object& message, const jsonvalue::Value& id, const jsonvalue::Object& body,
                      bool isError, bool stall, const std::string& session);
  HttpResponse callTool(const jsonvalue::Object& message, const FakeMCPTool& tool, const std::string& session);
  // Waits |work| unless the server stops first.
  void work(std::chrono::milliseconds work);
  // An event stream that asks the client |requests| one by one, then answers.
  HttpResponse askingCall(const jsonvalue::Object& message, FakeMCPToolReply reply, const std::string& session);
  // A JSON-RPC answer of the client to one of the server's requests.
  HttpResponse takeClientAnswer(const HttpRequest& request, const jsonvalue::Object& message, bool strict);

  mutable std::mutex mu_;
  std::condition_variable stopped_;  // under mu_
  bool stopping_ = false;
  std::string instructions_;
  FakeMCPWire wire_ = FakeMCPWire::kJSON;
  std::vector<FakeMCPTool> tools_;
  std::vector<FakeMCPResource> resources_;
  std::vector<std::pair<std::string, HttpResponse>> raw_;
  std::vector<jsonvalue::Object> messages_;
  bool strict_ = false;
  bool refuseSessions_ = false;
  int lostSessionStatus_ = 404;
  size_t sessionsOpened_ = 0;
  std::map<std::string, std::set<std::string>> sessions_;  // session id -> request ids seen
  std::vector<std::string> violations_;
  size_t toolCallsAtWork_ = 0;
  size_t peakToolCalls_ = 0;
  size_t serverRequests_ = 0;                              // ids drawn for the server's own requests
  std::map<std::string, jsonvalue::Object> askedClient_;  // id text -> answer (null until answered)
  std::vector<jsonvalue::Object> clientAnswers_;
  std::condition_variable answered_;  // under mu_
  HttpServer http_;  // last: stops serving before the script goes
};

}  // namespace quarn::testing
