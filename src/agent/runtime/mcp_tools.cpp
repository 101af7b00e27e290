// The MCP tools offered to the model: one definition per descriptor the
// registry gives, each with the handler of its kind (the two resource
// tools, the authenticate tool, or a plain and a streaming handler that
// call the server through the registry with the session's scope for large
// results).

#include <chrono>

#include "agent/runtime/facts.h"
#include "agent/runtime/mcp_servers.h"
#include "agent/runtime/mcp_tools_internal.h"
#include "mcp/client/auth_handoff.h"
#include "mcp/client/tool_calls.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"
#include "session/recorder.h"
#include "tool/executor/runtime.h"
#include "tool/result_message.h"

namespace quarn::runtime {

// The authenticate tool's answer: "message", "status" and "authUrl" when given.
tool::Result buildMCPAuthToolResult(std::string_view status, std::string_view message, std::string_view authURL);

namespace {

// Looked up in the runtime's own config environment by mcpResultScope, not in the process
// environment.
constexpr std::string_view kRuntimeUserIDEnv = "QUARN_RUNTIME_USER_ID";
constexpr std::string_view kAnnotationConcurrencySafe = "quarn/concurrencySafe";
constexpr std::string_view kAnnotationReadOnly = "readOnly";
constexpr std::string_view kMCPProgressType = "mcp_progress";
constexpr std::string_view kProxyTransport = "zadivoai-proxy";

// Only a JSON true counts: an absent key, the string "true" or the number 1 all give false.
bool annotationTrue(const jsonvalue::Object& annotations, std::string_view key) {
  const jsonvalue::Value& v = annotations.Get(key);
  return v.IsBool() && v.AsBool();
}

bool mcpConcurrencySafe(const jsonvalue::Object& annotations) {
  if (annotations.IsNull()) return false;
  // The first key that is present decides, even when its value is false, so the order of the list
  // is a precedence. With quarn/concurrencySafe false and readOnly true the answer is false,
  // because the second and third keys are never reached. With none of the three present the tool
  // is treated as not safe to run alongside others.
  for (std::string_view key : {kAnnotationConcurrencySafe, mcpclient::kAnnotationReadOnlyHint, kAnnotationReadOnly}) {
    if (annotations.Has(key)) return annotationTrue(annotations, key);
  }
  return false;
}

// A text value as the model sees it: a string unchanged, a number's digits.
std::string contentText(const jsonvalue::Value& v) {
  if (v.IsString()) return std::string(v.AsString());
  if (v.IsNumber()) return jsonvalue::StringValue(v);
  // Lists, objects, booleans and null give an empty text rather than their JSON form.
  return {};
}

// The typed fields are copies for direct use, while the whole element travels in Additional, so
// that keys without a field of their own are kept. A missing or blank "type" becomes "text".
protocol::ResultContentBlock mcpContentBlock(const jsonvalue::Object& element, jsonvalue::Object additional) {
  protocol::ResultContentBlock out;
  out.Type = platform::TrimSpace(jsonvalue::StringValue(element.Get("type")));
  if (out.Type.empty()) out.Type = "text";
  out.Text = contentText(element.Get("text"));
  out.Data = contentText(element.Get("data"));
  out.MIMEType = contentText(element.Get("mime_type"));
  out.Additional = std::move(additional);
  return out;
}

// A text that the tool ran with: the server's own name, else the offered one.
std::string mcpToolDisplayName(const mcpclient::ToolDescriptor& descriptor) {
  std::string raw = platform::TrimSpace(descriptor.RawName);
  return raw.empty() ? descriptor.Name : raw;
}

// Sends one progress update, or nothing when there is no callback or the tool use ID is blank,
// since an update could not then be tied to its call. Both handler stages pass the same start
// time, so the elapsed time covers the whole call.
void emitMCPToolProgress(const tool::ProgressCallback& progress, std::string_view toolUseID, std::string_view status,
                         std::chrono::steady_clock::time_point started,
                         const mcpclient::ToolDescriptor& descriptor) {
  std::string id = platform::TrimSpace(toolUseID);
  if (!progress || id.empty()) return;
  auto elapsed = std::chrono::steady_clock::now() - started;
  jsonvalue::Object data{{"type", kMCPProgressType},
                         {"status", status},
                         {"serverName", descriptor.ServerName},
                         {"toolName", mcpToolDisplayName(descriptor)}};
  // The millisecond field is left out of the opening update, but ElapsedTimeSeconds is set in
  // every update. A call that completes after 1500 ms reports elapsedTimeMs 1500 and
  // ElapsedTimeSeconds 1.5.
  if (status != "started") {
    data.Set("elapsedTimeMs", jsonvalue::Value(static_cast<int64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
  }
  tool::ProgressUpdate update;
  update.Data = std::move(data);
  update.ElapsedTimeSeconds = std::chrono::duration<double>(elapsed).count();
  update.ToolUseID = std::move(id);
  progress(update);
}

}  // namespace

// Tries the shapes in a fixed order and stops at the first that fits: a non-empty list, a
// non-empty object, then a plain text key. A payload with none of them gives no blocks, which the
// caller passes on as empty content.
std::vector<protocol::ResultContentBlock> decodeMCPResultContentBlocks(const jsonvalue::Object& payload) {
  std::vector<protocol::ResultContentBlock> out;
  const jsonvalue::Value& content = payload.Get("content");
  // A non-empty list is final even if every item in it is skipped: for a list holding only the
  // string "x" the result is empty, and "toolResult" and "text" are not consulted. An empty list
  // does fall through to those keys.
  if (content.IsList() && content.size() > 0) {
    for (const jsonvalue::Value& item : content.Items()) {
      if (!item.IsObject() || item.AsObject().empty()) continue;
      jsonvalue::Object element = item.AsObject();
      // The marker goes into a clone, so the payload's own element does not gain a key the server
      // never sent.
      jsonvalue::Object marked = jsonvalue::CloneMap(element);
      marked.Set(tool::kPreserveContentArrayKey, jsonvalue::Value(true));
      out.push_back(mcpContentBlock(element, std::move(marked)));
    }
    return out;
  }
  if (content.IsObject() && !content.AsObject().empty()) {
    // A lone object gets no preserve-array marker, which is what tells it apart from a list with
    // one item.
    out.push_back(mcpContentBlock(content.AsObject(), content.AsObject()));
    return out;
  }
  // The declined-elicitation answer carries its text under "toolResult".
  for (std::string_view key : {"toolResult", "text"}) {
    // The first key with non-blank text wins and the loop ends there, so "text" is used only when
    // "toolResult" is missing or blank.
    std::string text = platform::TrimSpace(jsonvalue::StringValue(payload.Get(key)));
    if (text.empty()) continue;
    protocol::ResultContentBlock block;
    block.Type = "text";
    block.Text = std::move(text);
    out.push_back(std::move(block));
    break;
  }
  return out;
}

// Gives the owner and session under which the registry files a call's large results. The owner is
// the configured user ID or, without one, the config directory behind a "config:" prefix: a
// directory /data/q gives the owner "config:/data/q". The session part is empty when there is no
// session.
std::pair<std::string, std::string> McpServers::mcpResultScope() const {
  std::string owner;
  std::string configDir;
  {
    // The shared lock covers only the two copies out of config_; the session is asked for its ID
    // after the lock is released, so the two locks are not nested here.
    std::shared_lock lock(configMu_);
    if (auto it = config_.Env.find(kRuntimeUserIDEnv); it != config_.Env.end()) owner = platform::TrimSpace(it->second);
    configDir = platform::TrimSpace(config_.ConfigDir);
  }
  if (owner.empty()) owner = "config:" + configDir;
  return {owner, session_ ? platform::TrimSpace(session_->CurrentSessionID("")) : std::string()};
}

// Makes one server call and turns its payload into a tool result. Failed is true only when the
// call gave no output at all, or there is no registry; a tool that ran and reported its own error
// comes back with IsError set and Failed false. The handlers rebuild the tool list on Failed
// alone, so the two must stay distinct.
MCPToolCall McpServers::runMCPTool(const platform::Context& parent, const mcpclient::ToolDescriptor& descriptor,
                                   const tool::Request& request) {
  auto mcp = registry_;
  if (!mcp) return {.Result = tool::ErrorResult("runtime: mcp registry is not configured"), .Failed = true};
  // The timeout is laid over the caller's context, so the call ends at whichever comes first, the
  // caller's cancellation or the tool time limit.
  auto bounded = platform::WithTimeout(parent, mcpclient::ToolTimeout().ToChrono());
  // Without a registration hook this is an empty function, hence the test before it is called. It
  // must be declared ahead of the scope guard, which holds it by reference: locals are destroyed
  // in reverse order, so it is still alive when the guard runs.
  std::function<void()> unregister =
      registerHostToolCall_ ? registerHostToolCall_(bounded.ctx, request.ToolUseID) : std::function<void()>();
  // The registration goes first, then the time-limited context.
  platform::ScopeExit release([&unregister, cancel = bounded.cancel] {
    if (unregister) unregister();
    cancel();
  });
  const std::string projectRoot = sessionProjectRoot();
  const std::string& server = descriptor.ServerName;
  const std::string& name = descriptor.Name;
  auto output = mcp->CallToolWithURLRetryOutput(bounded.ctx, server, name, [&](const platform::Context& ctx) {
    // Scope and metadata are worked out inside the callback, so each time it is invoked it uses
    // the session ID current at that moment rather than one read before the first attempt.
    auto [owner, session] = mcpResultScope();
    jsonvalue::Object meta = mcpclient::ToolUseMeta(request.ToolUseID).value_or(jsonvalue::Object());
    return mcp->CallToolWithMetaAndScope(ctx, projectRoot, server, name, request.Input, meta, owner, session);
  });
  // A transport or protocol error becomes an ordinary error result for the model, with Failed
  // telling the handler that the server itself may have changed state.
  if (!output) return {.Result = tool::ErrorResult(output.error().message()), .Failed = true};
  tool::Result result;
  result.Content = decodeMCPResultContentBlocks(output->Payload);
  result.IsError = output->IsError;
  if (!output->Metadata.IsNull()) result.Metadata = jsonvalue::CloneMap(output->Metadata);
  // "structuredContent" is preferred; "structured_output" is read only when the first is missing
  // or an empty object. If both are empty, StructuredOutput stays unset instead of holding an
  // empty object.
  jsonvalue::Object structured = jsonvalue::MapValue(output->Payload.Get("structuredContent"));
  if (structured.IsNull() || structured.empty()) {
    structured = jsonvalue::MapValue(output->Payload.Get("structured_output"));
  }
  if (!structured.IsNull() && !structured.empty()) result.StructuredOutput = jsonvalue::CloneMap(structured);
  // Needs StructuredOutput in its final state, so it has to come after the assignment above.
  if (auto mcpMeta = mcpclient::ToolResultMeta(output->Metadata, result.StructuredOutput)) result.MCPMeta = *mcpMeta;
  return {.Result = std::move(result), .Failed = false};
}

// No registry and an unknown server name both give nullopt, so callers cannot tell them apart;
// mcpAuthenticateTool treats either as a server with an empty config.
std::optional<mcpclient::ServerConfig> McpServers::mcpServerConfig(std::string_view name) const {
  if (!registry_) return std::nullopt;
  auto servers = registry_->Snapshot();
  auto it = servers.find(name);
  if (it == servers.end()) return std::nullopt;
  return it->second.Config;
}

// The message appears twice, as the text block the model reads and as "message" in the structured
// output. It is copied into the output before being moved into the block, so those steps cannot be
// swapped. A blank URL leaves "authUrl" out entirely.
tool::Result buildMCPAuthToolResult(std::string_view status, std::string_view message, std::string_view authURL) {
  std::string text = platform::TrimSpace(message);
  jsonvalue::Object output{{"message", text}, {"status", platform::TrimSpace(status)}};
  std::string url = platform::TrimSpace(authURL);
  if (!url.empty()) output.Set("authUrl", jsonvalue::Value(url));
  tool::Result result;
  protocol::ResultContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  result.Content.push_back(std::move(block));
  result.StructuredOutput = std::move(output);
  return result;
}

// Chooses the answer by the server's transport: only the remote ones start a flow, the others tell
// the model what to ask of the user. Refusals and failures are reported through the "status"
// field, and the result's IsError flag is not set for them.
tool::Result McpServers::mcpAuthenticateTool(const platform::Context& ctx, const std::string& server) {
  std::string transport = platform::TrimSpace(mcpServerConfig(server).value_or(mcpclient::ServerConfig{}).Type);
  // A server without a stored config, or with a blank type, is treated as stdio and so ends in the
  // last answer, "uses stdio transport".
  if (transport.empty()) transport = "stdio";
  if (transport == kProxyTransport) {
    return buildMCPAuthToolResult(
        "unsupported",
        "Server " + platform::Quote(server) +
            " is an MCP connector proxied by the host's connector service, so its OAuth flow cannot be started "
            "from this tool. Ask the user to run /mcp and select " +
            platform::Quote(server) + " to authenticate.",
        "");
  }
  // Both remote transports the registry connects take OAuth; so does "sse".
  if (transport == "http" || transport == "streamable-http" || transport == "sse") {
    MCPAuthenticateHandler handler;
    {
      // The handler is copied under the lock and called after it is released, so a long
      // authentication does not hold up other users of mu_.
      std::lock_guard lock(mu_);
      handler = authHandler_;
    }
    if (!handler) {
      return buildMCPAuthToolResult("error",
                                    "Failed to start OAuth flow for " + server +
                                        ": MCP authentication handler is not configured. Ask the user to run /mcp "
                                        "and authenticate manually.",
                                    "");
    }
    auto answer = handler(ctx, server);
    if (!answer) {
      return buildMCPAuthToolResult("error",
                                    "Failed to start OAuth flow for " + server + ": " + answer.error().message() +
                                        ". Ask the user to run /mcp and authenticate manually.",
                                    "");
    }
    // The output to show and the decision whether to act on the answer come from the same step.
    // When apply is set, the runtime takes in the answer before the model sees the result.
    auto [output, apply] = mcpclient::BuildAuthToolOutput(server, transport, *answer);
    if (apply) applyMCPAuthenticateResponse(server, *answer);
    return buildMCPAuthToolResult(jsonvalue::StringValue(output.Get("status")),
                                  jsonvalue::StringValue(output.Get("message")),
                                  jsonvalue::StringValue(output.Get("authUrl")));
  }
  return buildMCPAuthToolResult("unsupported",
                                "Server " + platform::Quote(server) + " uses " + transport +
                                    " transport which does not support OAuth from this tool. Ask the user to run "
                                    "/mcp and authenticate manually.",
                                "");
}

// Builds the complete set of definitions from the registry's present state and hands it to the
// catalog in one replacement, not as a list of changes. It also runs from inside a tool handler
// after a failed call, so the set being replaced may be the one the running tool came from.
void McpServers::syncMCPTools() {
  if (!tools_ || !registry_) return;
  catalog::MCPToolMap tools;
  // Handlers live in the catalog and may be called after this object is gone. Each one locks the
  // weak pointer before it touches self, and keeps that lock until it returns; a handler that used
  // self first would risk a dangling pointer.
  std::weak_ptr<const void> weak = holder_;
  McpServers* self = this;
  for (const auto& [server, snapshot] : registry_->Snapshot()) {  // ordered by name bytes
    std::vector<tool::Definition> definitions;
    for (mcpclient::ToolDescriptor& descriptor : registry_->ToolDescriptorsForServer(server)) {
      tool::Definition d;
      d.Name = mcpclient::ToolDefinitionName(snapshot.Config, descriptor);
      d.Description = mcpclient::ToolPromptDescription(descriptor.Description);
      // A tool that declares no schema still gets a valid one, an object with no stated
      // properties.
      d.InputSchema = descriptor.InputSchema.IsNull() ? jsonvalue::Object{{"type", "object"}}
                                                      : jsonvalue::CloneMap(descriptor.InputSchema);
      d.Annotations = descriptor.Annotations.IsNull() ? jsonvalue::Object::New()
                                                      : jsonvalue::CloneMap(descriptor.Annotations);
      // Judged from the descriptor rather than from the cloned annotations; null annotations give
      // false.
      d.ConcurrencySafe = mcpConcurrencySafe(descriptor.Annotations);
      d.IsRead = descriptor.IsRead;
      d.IsSearch = descriptor.IsSearch;
      d.Source = std::string(tool::kSourceMCP);
      d.SourceServer = descriptor.ServerName.empty() ? server : descriptor.ServerName;
      // An empty raw name marks a tool that did not come with a server's own name. A server tool
      // that happens to share the name of a resource tool has a raw name, so it skips the next two
      // branches.
      const bool registryTool = descriptor.RawName.empty();
      if (registryTool && descriptor.Name == mcpclient::kListMcpResourcesTool) {
        d.Handler = [weak, self](const platform::Context& ctx,
                                 const tool::Request& request) -> platform::Result<tool::Result> {
          auto alive = weak.lock();
          if (!alive) return tool::ErrorResult("runtime: session is closed");
          return self->listMCPResourcesTool(ctx, request);
        };
      } else if (registryTool && descriptor.Name == mcpclient::kReadMcpResourceTool) {
        d.Handler = [weak, self](const platform::Context& ctx,
                                 const tool::Request& request) -> platform::Result<tool::Result> {
          auto alive = weak.lock();
          if (!alive) return tool::ErrorResult("runtime: session is closed");
          return self->readMCPResourceTool(ctx, request);
        };
      } else if (annotationTrue(descriptor.Annotations, mcpclient::kAnnotationAuthenticationTool)) {
        // The server name is captured by value because d is moved into the list below. The request
        // is unnamed since the tool takes its target from the definition, not from the model's
        // input.
        d.Handler = [weak, self, name = d.SourceServer](const platform::Context& ctx,
                                                        const tool::Request&) -> platform::Result<tool::Result> {
          auto alive = weak.lock();
          if (!alive) return tool::ErrorResult("runtime: session is closed");
          return self->mcpAuthenticateTool(ctx, name);
        };
      } else {
        // The descriptor is moved from here, so every read of it, including the branch tests and
        // the fields of d above, must come earlier. The two handlers share this one constant copy.
        auto bound = std::make_shared<const mcpclient::ToolDescriptor>(std::move(descriptor));
        // Set in this branch only; the resource and authenticate tools keep the definition's
        // default.
        d.RequiresPermission = true;
        d.Handler = [weak, self, bound](const platform::Context& ctx,
                                        const tool::Request& request) -> platform::Result<tool::Result> {
          auto alive = weak.lock();
          if (!alive) return tool::ErrorResult("runtime: session is closed");
          auto [result, failed] = self->runMCPTool(ctx, *bound, request);
          // The rebuild finishes before the result is returned, so the catalog is already up to
          // date when the caller continues.
          if (failed) self->syncMCPTools();
          return std::move(result);
        };
        // The same call as the plain handler, placed between a "started" update and a closing one.
        // A tool that ran but reported an error through IsError still closes with "completed",
        // because failed is about the call and not the tool's verdict.
        d.StreamingHandler = [weak, self, bound](const platform::Context& ctx, const tool::Request& request,
                                                 const tool::ProgressCallback& progress)
            -> platform::Result<tool::Result> {
          auto alive = weak.lock();
          if (!alive) return tool::ErrorResult("runtime: session is closed");
          const auto started = std::chrono::steady_clock::now();
          emitMCPToolProgress(progress, request.ToolUseID, "started", started, *bound);
          auto [result, failed] = self->runMCPTool(ctx, *bound, request);
          emitMCPToolProgress(progress, request.ToolUseID, failed ? "failed" : "completed", started, *bound);
          // A failed call may have changed the server's status (a lost
          // session, a needed authentication): the model's tool list
          // follows at once, not only at the next turn.
          if (failed) self->syncMCPTools();
          return std::move(result);
        };
      }
      definitions.push_back(std::move(d));
    }
    // A server without definitions gets no entry at all, so the map handed to the catalog holds no
    // empty lists.
    if (!definitions.empty()) tools.emplace(server, std::move(definitions));
  }
  tools_->catalog().ReplaceAllMCPTools(tools);
  tools_->catalog().ReplaceMCPCommands(registry_->MergedDiscovery().Commands);
}

}  // namespace quarn::runtime
