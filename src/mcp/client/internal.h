#pragma once

// What the files of this module share beyond its public headers.

#include "mcp/client/auth_handoff.h"
#include "mcp/client/local_discovery.h"
#include "mcp/client/names.h"
#include "mcp/client/registry.h"
#include "mcp/client/remote.h"
#include "mcp/client/tool_calls.h"

namespace quarn::mcpclient {

// Runs of "_" reduced to one.
std::string collapseUnderscores(std::string_view text);
// "mcp__" + the normalised server ("mcp" when that is empty) + "__".
std::string mcpToolPrefix(std::string_view server);

// The URL elicitations a JSON-RPC error object lists under "data"; none when
// no entry is a complete one of mode "url".
std::optional<URLElicitationRequiredError> decodeURLElicitationRequiredError(std::string_view server,
                                                                           std::string_view tool,
                                                                           const jsonvalue::Object& error);
// The server's own name for |tool|: a descriptor's raw name, else the name
// without the server's prefix, else the name itself.
std::string resolveServerToolName(std::string_view server, std::string_view tool, const ServerSnapshot& snapshot);
bool snapshotHasToolName(std::string_view tool, const ServerSnapshot& snapshot);
// "mcp-resource-<ms>-<position>-<token>".
std::string resourceBlobPersistID(size_t position);
// |length| characters of a-z0-9 from the random source; the nanoseconds in
// base 36 when it fails.
std::string randomPersistToken(int length);

bool shouldApplyAuthenticateResponse(std::string_view status, std::string_view url, const jsonvalue::Object& answer);
// "error" and "unsupported" as they are; anything else "auth_url".
std::string normalizeAuthToolStatus(std::string_view status);
std::vector<protocol::SlashCommandInfo> decodeAuthenticateCommands(const jsonvalue::Value& value);
std::vector<Resource> decodeAuthenticateResources(std::string_view server, const jsonvalue::Value& value);
std::vector<std::string> decodeAuthenticateSkills(const jsonvalue::Value& value);
std::vector<ToolDescriptor> decodeAuthenticateTools(std::string_view server, const jsonvalue::Value& value);

// The first NeedsAuthLifecycle along the chain reports true.
bool isNeedsAuthLifecycleError(const platform::Error& err);
// The first ReconnectLifecycle reports true, else the first SessionExpiredLifecycle does.
bool isReconnectLifecycleError(const platform::Error& err);
// The first ConnectionFailedLifecycle along the chain reports true.
bool isConnectionFailedLifecycleError(const platform::Error& err);
int normalizeConnectionConcurrency(int value, int fallback);
bool serverConfigEquals(const ServerConfig& a, const ServerConfig& b);
ServerSnapshot cloneServerSnapshot(const ServerSnapshot& snapshot);

// The JSON-RPC answer to a request a server sent its client: "ping" gets
// {}, "elicitation/create" what |elicit| answers (decline without one,
// cancel when it fails), any other method -32601 "Method not found".
jsonvalue::Object answerServerRequest(const platform::Context& ctx, std::string_view serverName,
                                      const jsonvalue::Object& request, const ElicitationHandler& elicit);
// The static headers with the helper's answer over them; none when empty.
std::optional<HeaderMap> resolveMCPServerHeaders(const platform::Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds limit, const ServerConfig& config);
// The helper's headers when it gave a usable answer: a JSON object of
// strings on stdout of a zero exit within the limit (10 s when zero or less).
std::optional<HeaderMap> mcpHeadersFromHelper(const platform::Context& ctx, std::string_view name,
                                              std::chrono::milliseconds limit, const ServerConfig& config);
// The body's answer; an answer |match| refuses fails the exchange (JSON) or
// is skipped (event stream).
platform::Result<jsonvalue::Object> decodeJSONResponse(platform::Reader& body, const AnswerMatch& match = {});
platform::Result<jsonvalue::Object> decodeSSEResponse(platform::Reader& body, const AnswerMatch& match = {});
// One event's data lines: the message they carry (empty for none) and
// whether it answers a request; an event that answers none is skipped or
// is a request of the server's.
struct SSEEvent {
  jsonvalue::Object Message;
  bool Answer = false;
};
platform::Result<SSEEvent> decodeSSEEvent(const std::vector<std::string>& lines);

// The parameters of "initialize" on |instance|'s connection.
jsonvalue::Object initializeParams(const LocalServer& instance);
// One JSON-RPC request; a transport failure or a JSON-RPC "error" answer
// fails naming the server and the method.
platform::Result<jsonvalue::Object> callLocalServer(const platform::Context& ctx, std::string_view server,
                                                    LocalServer& instance, std::string_view method,
                                                    const std::optional<jsonvalue::Object>& params);
// The answer of callLocalServer for |response|, the outcome of one exchange.
platform::Result<jsonvalue::Object> localServerAnswer(std::string_view server, std::string_view method,
                                                      platform::Result<jsonvalue::Object> response);
// The text of a JSON-RPC error object: "message", else "error", else "unknown
// error"; empty when the response carries no such object.
std::string jsonRPCErrorText(const jsonvalue::Object& response);
// The listed tools with a name, but none whose "execution"."taskSupport" is
// "required".
std::vector<ToolDescriptor> localToolDescriptors(std::string_view server, const jsonvalue::Value& tools,
                                                 const observability::DiagnosticHandler& diagnostics = {});
jsonvalue::Object localToolAnnotations(const jsonvalue::Object& tool);
std::vector<Resource> localResources(const jsonvalue::Value& resources);

}  // namespace quarn::mcpclient
