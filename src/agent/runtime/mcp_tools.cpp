// The MCP tools offered to the model: one definition per tool the servers
// discovered, each calling its server through the registry with the
// session's scope for large results. The authenticate and resource
// pseudo-tools wait for their own handlers.

#include "agent/runtime/facts.h"
#include "agent/runtime/runtime.h"
#include "mcp/client/tool_calls.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/result_message.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kRuntimeUserIDEnv = "QUARN_RUNTIME_USER_ID";
constexpr std::string_view kAnnotationConcurrencySafe = "quarn/concurrencySafe";
constexpr std::string_view kAnnotationReadOnly = "readOnly";

bool annotationTrue(const jsonvalue::Object& annotations, std::string_view key) {
  const jsonvalue::Value& v = annotations.Get(key);
  return v.IsBool() && v.AsBool();
}

bool mcpConcurrencySafe(const jsonvalue::Object& annotations) {
  if (annotations.IsNull()) return false;
  for (std::string_view key : {kAnnotationConcurrencySafe, mcpclient::kAnnotationReadOnlyHint, kAnnotationReadOnly}) {
    if (annotations.Has(key)) return annotationTrue(annotations, key);
  }
  return false;
}

protocol::ResultContentBlock mcpContentBlock(const jsonvalue::Object& block, bool preserveList) {
  protocol::ResultContentBlock out;
  out.Type = jsonvalue::StringValue(block.Get("type"));
  if (out.Type.empty()) out.Type = "text";
  out.Text = jsonvalue::StringValue(block.Get("text"));
  out.Data = jsonvalue::StringValue(block.Get("data"));
  out.MIMEType = jsonvalue::StringValue(block.Get("mime_type"));
  if (preserveList) out.Additional = jsonvalue::Object{{tool::kPreserveContentArrayKey, true}};
  return out;
}

// The shaped "content": a list of blocks kept as a list, or one object
// holding "text".
std::vector<protocol::ResultContentBlock> decodeMCPResultContentBlocks(const jsonvalue::Object& payload) {
  std::vector<protocol::ResultContentBlock> out;
  // The declined-elicitation answer carries its text under "toolResult".
  const jsonvalue::Value& content = payload.Has("content") ? payload.Get("content") : payload.Get("toolResult");
  if (content.IsList()) {
    for (const jsonvalue::Value& item : content.Items()) out.push_back(mcpContentBlock(jsonvalue::MapValue(item), true));
  } else if (content.IsObject()) {
    out.push_back(mcpContentBlock(content.AsObject(), false));
  } else if (content.IsString()) {
    protocol::ResultContentBlock text;
    text.Type = "text";
    text.Text = std::string(content.AsString());
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> Runtime::mcpResultScope() const {
  std::string owner;
  std::string configDir;
  {
    std::shared_lock lock(mu_);
    if (auto it = config_.Env.find(kRuntimeUserIDEnv); it != config_.Env.end()) owner = platform::TrimSpace(it->second);
    configDir = config_.ConfigDir;
  }
  if (owner.empty()) owner = "config:" + configDir;
  return {owner, CurrentSessionID("")};
}

platform::Result<tool::Result> Runtime::runMCPTool(const platform::Context& parent, const std::string& server,
                                                   const std::string& name, const tool::Request& request) {
  auto mcp = mcp_;
  if (!mcp) return tool::ErrorResult("runtime: mcp registry is not configured");
  auto bounded = platform::WithTimeout(parent, mcpclient::ToolTimeout().ToChrono());
  struct CancelOnExit {
    platform::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{bounded.cancel};
  std::string projectRoot;
  {
    std::shared_lock lock(mu_);
    projectRoot = RuntimeProjectRoot(config_);
  }
  auto [owner, session] = mcpResultScope();
  jsonvalue::Object meta = mcpclient::ToolUseMeta(request.ToolUseID).value_or(jsonvalue::Object());
  auto output = mcp->CallToolWithURLRetryOutput(bounded.ctx, server, name, [&](const platform::Context& ctx) {
    return mcp->CallToolWithMetaAndScope(ctx, projectRoot, server, name, request.Input, meta, owner, session);
  });
  if (!output) return tool::ErrorResult(output.error().message());
  tool::Result result;
  result.Content = decodeMCPResultContentBlocks(output->Payload);
  result.IsError = output->IsError;
  if (!output->Metadata.IsNull()) result.Metadata = output->Metadata;
  jsonvalue::Object structured = jsonvalue::MapValue(output->Payload.Get("structuredContent"));
  if (!structured.IsNull()) result.StructuredOutput = jsonvalue::CloneMap(structured);
  if (auto mcpMeta = mcpclient::ToolResultMeta(output->Metadata, structured)) result.MCPMeta = *mcpMeta;
  return result;
}

// The model reads a stored large result back page by page; a refused read
// reports its code.
void Runtime::installMCPResultHandler() {
  if (!tools_) return;
  tools_->SetBuiltinHandler("read_result", [weak = weak_from_this()](const platform::Context&,
                                                                    const tool::Request& request)
                                               -> platform::Result<tool::Result> {
    auto rt = weak.lock();
    if (!rt || !rt->mcp_) return tool::ErrorResult("runtime: mcp registry is not configured");
    std::string projectRoot;
    {
      std::shared_lock lock(rt->mu_);
      projectRoot = RuntimeProjectRoot(rt->config_);
    }
    auto [owner, session] = rt->mcpResultScope();
    const jsonvalue::Object& input = request.Input;
    auto page = rt->mcp_->ReadResult(projectRoot, owner, session, jsonvalue::StringValue(input.Get("result_ref")),
                                     jsonvalue::StringValue(input.Get("selector")),
                                     jsonvalue::StringValue(input.Get("cursor")),
                                     jsonvalue::IntValueLenient(input.Get("limit")));
    if (!page) {
      tool::Result refused = tool::ErrorResult(page.error().message());
      refused.ErrorCode = mcpclient::ResultReadErrorCode(page.error());
      return refused;
    }
    auto text = jsonvalue::Encode(page->ToMap());
    if (!text) return tool::ErrorResult(text.error().message());
    protocol::ResultContentBlock block;
    block.Type = "text";
    block.Text = std::move(*text);
    tool::Result result;
    result.Content.push_back(std::move(block));
    return result;
  });
}

void Runtime::syncMCPTools() {
  if (!tools_ || !mcp_) return;
  catalog::MCPToolMap tools;
  for (const auto& [server, snapshot] : mcp_->Snapshot()) {  // ordered by name bytes
    std::vector<tool::Definition> definitions;
    for (const mcpclient::ToolDescriptor& descriptor : mcp_->ToolDescriptorsForServer(server)) {
      // The authenticate and resource pseudo-tools get their handlers elsewhere.
      if (descriptor.RawName.empty() || mcpclient::IsAuthenticationToolDescriptor(descriptor)) continue;
      tool::Definition d;
      d.Name = mcpclient::ToolDefinitionName(snapshot.Config, descriptor);
      d.Description = mcpclient::ToolPromptDescription(descriptor.Description);
      d.InputSchema = descriptor.InputSchema.IsNull() ? jsonvalue::Object{{"type", "object"}}
                                                      : jsonvalue::CloneMap(descriptor.InputSchema);
      d.Annotations = descriptor.Annotations.IsNull() ? jsonvalue::Object::New()
                                                      : jsonvalue::CloneMap(descriptor.Annotations);
      d.ConcurrencySafe = mcpConcurrencySafe(descriptor.Annotations);
      d.IsRead = descriptor.IsRead;
      d.IsSearch = descriptor.IsSearch;
      d.Source = std::string(tool::kSourceMCP);
      d.SourceServer = server;
      d.RequiresPermission = true;
      d.Handler = [weak = weak_from_this(), server = std::string(server), name = descriptor.Name](
                      const platform::Context& ctx, const tool::Request& request) -> platform::Result<tool::Result> {
        auto rt = weak.lock();
        if (!rt) return tool::ErrorResult("runtime: session is closed");
        return rt->runMCPTool(ctx, server, name, request);
      };
      definitions.push_back(std::move(d));
    }
    if (!definitions.empty()) tools.emplace(server, std::move(definitions));
  }
  tools_->ReplaceAllMCPTools(tools);
}

}  // namespace quarn::runtime
