// What the rest of the system sees of the registry's servers: the merged
// discovery, the instruction blocks, each server's tools with the
// authenticate and resource pseudo-tools, and the tool-definition helpers.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "config/env/env.h"
#include "mcp/client/names.h"
#include "mcp/client/registry.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::mcpclient {

namespace {

// These two limits only travel as annotations on the pseudo-tools built below; the builders cut no
// text themselves.
constexpr int64_t kAuthToolMaxResultChars = 10000;
constexpr int64_t kResourceToolMaxResultChars = 100000;
// 100000 seconds is about 27.8 hours, so without a configured limit a call is in practice left to
// run.
constexpr platform::Duration kDefaultToolTimeout{
    std::chrono::nanoseconds(std::chrono::seconds(100000))};

bool statusExposesDiscovery(std::string_view status) { return status == kStatusReady; }

// The configured name wins when it is not blank. Otherwise the registry key is used, so a block
// heading and its sort key follow the name the configuration gives.
std::string blockServerName(std::string_view registryName, const ServerConfig& config) {
  std::string name = platform::TrimSpace(config.Name);
  return name.empty() ? platform::TrimSpace(registryName) : name;
}

// Taken by value because the sort reorders the list. Sorting by server name makes the joined text
// independent of arrival order, and the stable sort keeps blocks of equal name in the order they
// came.
std::string joinedInstructionBlocks(std::vector<InstructionBlock> blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const InstructionBlock& a, const InstructionBlock& b) {
    return a.ServerName < b.ServerName;
  });
  std::string out;
  for (const auto& block : blocks) {
    std::string text = platform::TrimSpace(block.Block);
    if (text.empty()) continue;
    // The separator is added only once something has been kept, so a skipped blank block leaves no
    // stray empty lines.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

jsonvalue::Object emptyMCPAuthToolInputSchema() {
  return jsonvalue::Object{{"type", "object"}, {"properties", jsonvalue::Object::New()}};
}

// The bracketed part names the transport and, if set, the address: type "http" with a URL gives
// "http at " plus that URL, while a blank type without a URL gives just "stdio".
std::string mcpAuthToolDescription(std::string_view server, const ServerConfig& config) {
  std::string kind = platform::TrimSpace(config.Type);
  if (kind.empty()) kind = "stdio";
  std::string url = platform::TrimSpace(config.URL);
  if (!url.empty()) kind += " at " + url;
  return fmt::format(
      "The `{}` MCP server ({}) is installed but requires authentication. Call this tool to start "
      "the OAuth flow; you will receive an authorization URL to share with the user. Once the user "
      "completes authorization in their browser, the server's real tools will become available "
      "automatically.",
      server, kind);
}

// Stands in for the tools of a server that still needs authorization. The boolean annotation is
// what IsAuthenticationToolDescriptor later tests, so the two must keep using the same key and
// type.
ToolDescriptor buildMCPAuthToolDescriptor(std::string_view server, const ServerConfig& config) {
  ToolDescriptor tool;
  tool.Annotations = jsonvalue::Object{{kAnnotationAuthenticationTool, true},
                                       {kAnnotationMaxResultSizeChars, kAuthToolMaxResultChars}};
  tool.Description = mcpAuthToolDescription(server, config);
  tool.InputSchema = emptyMCPAuthToolInputSchema();
  tool.Name = BuildMCPAuthToolName(server);
  tool.ServerName = server;
  return tool;
}

jsonvalue::Object resourceToolAnnotations(std::string_view hint) {
  return jsonvalue::Object{{kAnnotationReadOnlyHint, true},
                           {kAnnotationSearchHint, hint},
                           {kAnnotationMaxResultSizeChars, kResourceToolMaxResultChars}};
}

// The owner is only the server the descriptor is listed under; the tool itself is described as
// covering all servers, which is why one owner is enough.
ToolDescriptor listResourcesToolDescriptor(std::string_view owner) {
  ToolDescriptor tool;
  tool.Annotations = resourceToolAnnotations("list resources from connected MCP servers");
  tool.Description =
      "Lists the available resources of the configured MCP servers. Every returned resource "
      "carries the standard MCP resource fields plus a \"server\" field naming its server. "
      "Parameter \"server\" (optional): the name of one server; without it the resources of all "
      "servers are returned.";
  tool.Name = kListMcpResourcesTool;
  tool.ServerName = owner;
  return tool;
}

ToolDescriptor readResourceToolDescriptor(std::string_view owner) {
  ToolDescriptor tool;
  tool.Annotations = resourceToolAnnotations("read a specific MCP resource by URI");
  tool.Description =
      "Reads one resource from an MCP server, identified by server name and resource URI. "
      "Parameters: \"server\" (required), the name of the server to read from; \"uri\" "
      "(required), the URI of the resource.";
  tool.Name = kReadMcpResourceTool;
  tool.ServerName = owner;
  return tool;
}

bool hasToolNamed(const std::vector<ToolDescriptor>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [name](const ToolDescriptor& t) { return t.Name == name; });
}

}  // namespace

// Picks the one server that carries the generic resource tools, or returns an empty string for
// none. It takes no lock itself, so the caller must already hold mu_.
std::string Registry::resourceToolOwnerLocked() const {
  // This pass looks at disabled and unready servers too: if any discovery already has a tool of
  // either name, no pseudo-tool is added anywhere.
  for (const auto& [name, server] : servers_) {
    if (hasToolNamed(server.Discovery.Tools, kReadMcpResourceTool) ||
        hasToolNamed(server.Discovery.Tools, kListMcpResourcesTool)) {
      return {};
    }
  }
  for (const auto& [name, server] : servers_) {  // ascending by name
    // The first match wins. With "alpha" not ready and both "beta" and "gamma" ready with
    // resources, "beta" becomes the owner until the states change.
    if (!server.Config.Disabled && server.Status == kStatusReady && !server.Discovery.Resources.empty()) {
      return name;
    }
  }
  return {};
}

// Builds the visible tools of one server from its current state; an unknown or disabled server has
// none. The caller must hold mu_, and the public methods lock once and then call this, since
// locking a shared mutex again on the same thread is undefined.
std::vector<ToolDescriptor> Registry::toolDescriptorsForServerLocked(std::string_view name) const {
  auto it = servers_.find(name);
  if (it == servers_.end() || it->second.Config.Disabled) return {};
  const ServerSnapshot& server = it->second;
  // This must come before the readiness test, which would otherwise return an empty list and leave
  // the model no way to start the authorization.
  if (server.Status == kStatusNeedsAuth) return {buildMCPAuthToolDescriptor(name, server.Config)};
  if (!statusExposesDiscovery(server.Status)) return {};
  // A copy, so that adding pseudo-tools and sorting leave the stored discovery as the server
  // reported it.
  std::vector<ToolDescriptor> tools = server.Discovery.Tools;
  if (hideResourceTools_) return sortToolsByName(std::move(tools));
  // Only the chosen owner gets the pair, so the resource tools are not repeated for each server
  // that has resources.
  if (resourceToolOwnerLocked() == name) {
    if (!hasToolNamed(tools, kListMcpResourcesTool)) tools.push_back(listResourcesToolDescriptor(name));
    if (!hasToolNamed(tools, kReadMcpResourceTool)) tools.push_back(readResourceToolDescriptor(name));
    return sortToolsByName(std::move(tools));
  }
  return tools;
}

std::vector<ToolDescriptor> Registry::ToolDescriptorsForServer(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The clone is made before the lock is released at return, so the registry cannot change while
  // it is being copied.
  return cloneToolDescriptors(toolDescriptorsForServerLocked(name));
}

// Folds the discoveries of the enabled servers into one, under a single shared lock so that all
// parts reflect the same state. The keyed containers drop duplicates and also give the output its
// sorted order.
mcpclient::Discovery Registry::MergedDiscovery() const {
  std::shared_lock lock(mu_);
  std::map<std::string, protocol::SlashCommandInfo, std::less<>> commands;
  std::vector<InstructionBlock> blocks;
  std::map<std::string, Resource, std::less<>> resources;
  std::set<std::string, std::less<>> skills;
  std::map<std::string, ToolDescriptor, std::less<>> tools;
  auto addTools = [&tools](std::vector<ToolDescriptor> list) {
    for (auto& tool : list) {
      // try_emplace keeps the first entry for a name. If servers "a" and "b" both offer "search",
      // the one from "a" stays because servers are visited in name order; commands and resources
      // follow the same rule.
      if (!tool.Name.empty()) tools.try_emplace(tool.Name, std::move(tool));
    }
  };
  for (const auto& [name, server] : servers_) {
    if (server.Config.Disabled) continue;
    if (server.Status == kStatusNeedsAuth) {
      // Such a server contributes its authenticate tool alone; commands, instructions, resources
      // and skills left in its discovery are passed over.
      addTools(toolDescriptorsForServerLocked(name));
      continue;
    }
    if (server.Status != kStatusReady) continue;
    for (const auto& command : server.Discovery.Commands) {
      if (!command.Name.empty()) commands.try_emplace(command.Name, command);
    }
    std::string instructions = platform::TrimSpace(server.Discovery.Instructions);
    if (!instructions.empty()) {
      std::string blockName = blockServerName(name, server.Config);
      // The heading tells the model whose instructions follow: name "docs" and text "Search
      // first." give "## docs", a line feed, then the text.
      blocks.push_back({.Block = "## " + blockName + "\n" + instructions, .ServerName = blockName});
    }
    for (const auto& resource : server.Discovery.Resources) {
      if (!resource.URI.empty()) resources.try_emplace(resource.URI, resource);
    }
    for (const auto& skill : server.Discovery.Skills) {
      if (!platform::IsBlank(skill)) skills.insert(skill);
    }
    addTools(toolDescriptorsForServerLocked(name));
  }
  mcpclient::Discovery out;
  for (auto& [key, command] : commands) out.Commands.push_back(std::move(command));
  out.Instructions = joinedInstructionBlocks(std::move(blocks));
  for (auto& [key, resource] : resources) out.Resources.push_back(std::move(resource));
  out.Skills.assign(skills.begin(), skills.end());
  for (auto& [key, tool] : tools) out.Tools.push_back(std::move(tool));
  return out;
}

// Gives the same headed blocks as the merged discovery, but as separate entries for callers that
// need to know which server each belongs to.
std::vector<InstructionBlock> Registry::InstructionBlocks() const {
  std::shared_lock lock(mu_);
  std::vector<InstructionBlock> blocks;
  for (const auto& [name, server] : servers_) {
    if (server.Config.Disabled || server.Status != kStatusReady) continue;
    std::string instructions = platform::TrimSpace(server.Discovery.Instructions);
    std::string blockName = blockServerName(name, server.Config);
    if (instructions.empty() || blockName.empty()) continue;
    blocks.push_back({.Block = "## " + blockName + "\n" + instructions, .ServerName = blockName});
  }
  // The loop runs by registry key, but the display name may differ: key "a" configured as "zeta"
  // has to move behind key "b" with no name of its own.
  std::stable_sort(blocks.begin(), blocks.end(), [](const InstructionBlock& a, const InstructionBlock& b) {
    return a.ServerName < b.ServerName;
  });
  return blocks;
}

// Trimming comes first so that surrounding whitespace does not use up the length the truncation
// allows.
std::string ToolPromptDescription(std::string_view description) {
  return truncateMCPModelText(platform::TrimSpace(description));
}

// The raw name is used only when three things hold: the type is "sdk", the environment switch is
// truthy and the raw name is not blank. Otherwise the descriptor's own name stands.
std::string ToolDefinitionName(const ServerConfig& config, const ToolDescriptor& descriptor) {
  std::string raw = platform::TrimSpace(descriptor.RawName);
  if (platform::TrimSpace(config.Type) == "sdk" && env::Truthy(platform::GetenvOr(kNoPrefixEnv, "")) &&
      !raw.empty()) {
    return raw;
  }
  return descriptor.Name;
}

// Reads the limit as whole milliseconds from the environment and returns it in nanoseconds: 30000
// becomes 30000000000, or 30 seconds. Text that does not parse falls back to the default.
platform::Duration ToolTimeout() {
  // Zero and below count as unset: a negative limit would fail every call at once.
  platform::IntParse parsed = platform::ParseInt(platform::TrimSpace(platform::GetenvOr(kToolTimeoutEnv, "")));
  if (!parsed.ok() || parsed.value <= 0) return kDefaultToolTimeout;
  // The largest count that can be multiplied by 1000000 without overflowing int64_t,
  // 9223372036854; anything above it becomes the maximum duration.
  constexpr int64_t kMaxMillis = INT64_MAX / 1000000;
  if (parsed.value > kMaxMillis) return platform::Duration::Max();
  return platform::Duration(parsed.value * 1000000);
}

// Collects the result's extra parts under their protocol keys. Null and empty parts are left out,
// and nullopt rather than an empty object tells the caller there is nothing to attach.
std::optional<jsonvalue::Object> ToolResultMeta(const jsonvalue::Object& meta,
                                                const jsonvalue::Object& structured) {
  jsonvalue::Object out = jsonvalue::Object::New();
  if (!meta.IsNull() && !meta.empty()) out.Set("_meta", jsonvalue::CloneMap(meta));
  if (!structured.IsNull() && !structured.empty()) out.Set("structuredContent", jsonvalue::CloneMap(structured));
  if (out.empty()) return std::nullopt;
  return out;
}

// The id is stored trimmed; a blank one yields no metadata at all.
std::optional<jsonvalue::Object> ToolUseMeta(std::string_view toolUseID) {
  std::string id = platform::TrimSpace(toolUseID);
  if (id.empty()) return std::nullopt;
  return jsonvalue::Object{{kToolUseIdMetaKey, id}};
}

// Only a boolean true counts, so an annotation holding the text "true" does not mark a tool as the
// authenticate tool.
bool IsAuthenticationToolDescriptor(const ToolDescriptor& descriptor) {
  const jsonvalue::Value& v = descriptor.Annotations.Get(kAnnotationAuthenticationTool);
  return v.IsBool() && v.AsBool();
}

}  // namespace quarn::mcpclient
