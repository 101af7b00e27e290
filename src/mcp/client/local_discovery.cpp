/*
 * Carries out the opening exchange with an MCP server and turns its loosely typed JSON answers
 * into a Discovery. DiscoverLocalServer drives the requests one after another; callLocalServer
 * builds each message, sends it and folds transport failures and JSON-RPC errors into one Result.
 * The answers then pass through the descriptor and resource builders, which drop unusable entries
 * instead of failing, and at the end through normalizeDiscovery. Nothing is stored here: the only
 * state touched is the connection's id counter.
 */
#include "mcp/client/local_discovery.h"

#include <fmt/format.h>

#include "mcp/client/classification.h"
#include "mcp/client/internal.h"
#include "mcp/client/names.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::mcpclient {

namespace {

// Both keys are read from a tool's _meta and written under the same name into its annotations.
constexpr std::string_view kMetaAlwaysLoad = "diredizar/alwaysLoad";
constexpr std::string_view kMetaConcurrencySafe = "quarn/concurrencySafe";
// Used only when neither _meta nor the annotations give a limit.
constexpr int64_t kDefaultMaxResultSizeChars = 100000;

// Only a JSON true passes; the text "true" or the number 1 does not.
bool strictlyTrue(const jsonvalue::Value& value) { return value.IsBool() && value.AsBool(); }

// qrn runs no MCP tasks, so a tool that must run as one cannot be called.
bool taskOnlyTool(const jsonvalue::Object& tool) {
  return jsonvalue::StringValue(jsonvalue::MapValue(tool.Get("execution")).Get("taskSupport")) == "required";
}

}  // namespace

// An empty return means success to localServerAnswer, so an error object with fields but no usable
// text must still give "unknown error". An error object without fields counts as no error.
std::string jsonRPCErrorText(const jsonvalue::Object& response) {
  jsonvalue::Object error = jsonvalue::MapValue(response.Get("error"));
  if (error.IsNull() || error.empty()) return "";
  std::string text = jsonvalue::TrimmedStringValue(error.Get("message"));
  // Second choice for servers that put the text under a nested "error" key.
  if (text.empty()) text = jsonvalue::TrimmedStringValue(error.Get("error"));
  return text.empty() ? std::string("unknown error") : text;
}

// Each call uses up an id of |connection|, so the message must be sent on that same connection.
// Without |params| the key is left out altogether, not sent as null.
jsonvalue::Object NewJSONRPCRequest(LocalServer& connection, std::string_view method,
                                    const std::optional<jsonvalue::Object>& params) {
  jsonvalue::Object request{{"jsonrpc", "2.0"}, {"id", connection.NextRequestID()}, {"method", method}};
  if (params) request.Set("params", *params);
  return request;
}

jsonvalue::Object NewJSONRPCNotification(std::string_view method) {
  return jsonvalue::Object{{"jsonrpc", "2.0"}, {"method", method}};
}

// Brings both ways to fail into one message format. A transport failure hands its original error
// on beside the new text; a JSON-RPC error has only its text to give.
platform::Result<jsonvalue::Object> localServerAnswer(std::string_view server, std::string_view method,
                                                      platform::Result<jsonvalue::Object> response) {
  if (!response) {
    return std::unexpected(platform::Error(
        fmt::format("mcp: local server {} {} failed: {}", platform::Quote(server), method, response.error().message()),
        response.error()));
  }
  // A null response becomes an empty object, which holds no error and so passes as a success
  // without a "result".
  jsonvalue::Object out = response->IsNull() ? jsonvalue::Object::New() : *response;
  if (std::string text = jsonRPCErrorText(out); !text.empty()) {
    return platform::Fail(fmt::format("mcp: local server {} {} failed: {}", platform::Quote(server), method, text));
  }
  return out;
}

// Returns the whole response envelope; the caller still has to take "result" out of it.
platform::Result<jsonvalue::Object> callLocalServer(const platform::Context& ctx, std::string_view server,
                                                    LocalServer& instance, std::string_view method,
                                                    const std::optional<jsonvalue::Object>& params) {
  return localServerAnswer(server, method, instance.HandleMessage(ctx, NewJSONRPCRequest(instance, method, params)));
}

// The capabilities come from the instance because it is the connection that must answer when the
// server asks for one of them.
jsonvalue::Object initializeParams(const LocalServer& instance) {
  return jsonvalue::Object{
      {"protocolVersion", kMCPProtocolVersion},
      {"capabilities", instance.ClientCapabilities()},
      {"clientInfo", jsonvalue::Object{{"name", kMCPClientName}, {"version", "0.0.0"}}},
  };
}

// Works on a clone, so the reported tool is not altered, and lays selected _meta values over the
// tool's own annotations. For the result size the order is _meta, then annotations, then the
// default: with 5000 in the annotations and 2000 in _meta the result is 2000, without the _meta
// entry 5000, and with neither 100000.
jsonvalue::Object localToolAnnotations(const jsonvalue::Object& tool) {
  jsonvalue::Object annotations = jsonvalue::CloneMapValue(tool.Get("annotations"));
  if (annotations.IsNull()) annotations = jsonvalue::Object::New();
  jsonvalue::Object meta = jsonvalue::MapValue(tool.Get("_meta"));
  if (meta.IsNull()) meta = jsonvalue::Object::New();
  if (std::string hint = normalizeMCPSearchHint(meta.Get(kAnnotationSearchHint)); !hint.empty()) {
    annotations.Set(kAnnotationSearchHint, hint);
  }
  // These flags are only ever raised: a false in _meta does not take away a value the annotations
  // already hold.
  if (strictlyTrue(meta.Get(kMetaAlwaysLoad))) annotations.Set(kMetaAlwaysLoad, true);
  if (strictlyTrue(meta.Get(kMetaConcurrencySafe))) annotations.Set(kMetaConcurrencySafe, true);
  if (const jsonvalue::Value* max = meta.Find(kAnnotationMaxResultSizeChars)) {
    // Copied as it came, with no check of type or range.
    annotations.Set(kAnnotationMaxResultSizeChars, *max);
  } else if (!annotations.Has(kAnnotationMaxResultSizeChars)) {
    annotations.Set(kAnnotationMaxResultSizeChars, kDefaultMaxResultSizeChars);
  }
  return annotations;
}

// Keeps the server's order. An entry without a name is skipped silently, a task-only one with a
// diagnostic; neither makes the listing fail.
std::vector<ToolDescriptor> localToolDescriptors(std::string_view server, const jsonvalue::Value& tools,
                                                 const observability::DiagnosticHandler& diagnostics) {
  std::vector<ToolDescriptor> out;
  jsonvalue::List list = jsonvalue::SliceValue(tools);
  for (const jsonvalue::Value& item : list) {
    jsonvalue::Object tool = jsonvalue::MapValue(item);
    std::string name = jsonvalue::TrimmedStringValue(tool.Get("name"));
    if (name.empty()) continue;
    if (taskOnlyTool(tool)) {
      observability::EmitDiagnostic(diagnostics, kMCPDiagnosticComponent, "task_tool_skipped",
                                    jsonvalue::Object{{"server", server}, {"tool", name}});
      continue;
    }
    ToolDescriptor d;
    d.Annotations = localToolAnnotations(tool);
    d.Description = jsonvalue::TrimmedStringValue(tool.Get("description"));
    jsonvalue::Object schema = jsonvalue::MapValue(tool.Get("inputSchema"));
    // An absent or empty schema leaves InputSchema at its default.
    if (!schema.IsNull() && !schema.empty()) d.InputSchema = jsonvalue::CloneMap(schema);
    auto [offered, raw] = NormalizeDiscoveredMCPToolName(server, name);
    // Classification goes by the server's own name, not the prefixed one, and must come before
    // |raw| is moved into the descriptor below.
    ToolClassification kind = ClassifyMCPToolForCollapse(server, raw);
    d.IsRead = kind.IsRead;
    d.IsSearch = kind.IsSearch;
    d.Name = std::move(offered);
    d.RawName = std::move(raw);
    d.ServerName = std::string(server);
    out.push_back(std::move(d));
  }
  return out;
}

// The uri is what a resource is read by, so an entry without one is dropped; the other texts may
// be empty.
std::vector<Resource> localResources(const jsonvalue::Value& resources) {
  std::vector<Resource> out;
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(resources)) {
    jsonvalue::Object r = jsonvalue::MapValue(item);
    std::string uri = jsonvalue::TrimmedStringValue(r.Get("uri"));
    if (uri.empty()) continue;
    // The values are positional and must follow the field order of Resource. |uri| is moved last,
    // after its check above.
    out.push_back(Resource{jsonvalue::TrimmedStringValue(r.Get("description")),
                           jsonvalue::TrimmedStringValue(r.Get("mimeType")),
                           jsonvalue::TrimmedStringValue(r.Get("name")), std::move(uri)});
  }
  return out;
}

// Only a missing instance, a failed "initialize" or a failed "tools/list" ends in an error. On a
// fresh connection the three requests carry the ids 1, 2 and 3, since the notification between
// them takes none.
platform::Result<Discovery> DiscoverLocalServer(const platform::Context& ctx, std::string_view server,
                                                const std::shared_ptr<LocalServer>& instance,
                                                const observability::DiagnosticHandler& diagnostics) {
  if (!instance) return platform::Fail(fmt::format("mcp: local server {} is nil", platform::Quote(server)));
  // The protocol wants this request first and the initialized notification after its answer,
  // before ordinary requests, so the order of these calls is fixed.
  auto initialized = callLocalServer(ctx, server, *instance, "initialize", initializeParams(*instance));
  if (!initialized) return std::unexpected(initialized.error());
  // Its outcome says nothing a later request would not.
  platform::IgnoreResult(instance->HandleMessage(ctx, NewJSONRPCNotification(kMCPInitializedNotification)));
  auto tools = callLocalServer(ctx, server, *instance, "tools/list", std::nullopt);
  if (!tools) return std::unexpected(tools.error());
  Discovery discovery;
  discovery.Instructions =
      jsonvalue::TrimmedStringValue(jsonvalue::MapValue(initialized->Get("result")).Get("instructions"));
  discovery.Tools =
      localToolDescriptors(server, jsonvalue::MapValue(tools->Get("result")).Get("tools"), diagnostics);
  // Resources are optional in MCP, so a server that refuses this request still counts as
  // discovered, with an empty resource list.
  if (auto resources = callLocalServer(ctx, server, *instance, "resources/list", std::nullopt)) {
    discovery.Resources = localResources(jsonvalue::MapValue(resources->Get("result")).Get("resources"));
  }
  return normalizeDiscovery(discovery);
}

}  // namespace quarn::mcpclient
