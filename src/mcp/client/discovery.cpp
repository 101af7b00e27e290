#include "mcp/client/discovery.h"

#include <algorithm>
#include <map>
#include <set>

#include "mcp/client/classification.h"
#include "mcp/client/internal.h"
#include "mcp/client/names.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::mcpclient {

namespace {


bool isSpaceRune(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

std::string truncateMCPModelText(std::string_view text) {
  if (platform::RuneCount(text) <= kMCPModelTextLimit) return std::string(text);
  std::string out;
  size_t i = 0;
  for (size_t count = 0; count < kMCPModelTextLimit && i < text.size(); ++count) {
    size_t size = 0;
    platform::AppendRune(out, platform::DecodeRune(text, i, &size));
    i += size;
  }
  out += kMCPTruncatedMarker;
  return out;
}

ToolDescriptor classifyToolDescriptor(ToolDescriptor descriptor) {
  std::string name = platform::TrimSpace(descriptor.RawName);
  if (name.empty()) {
    name = platform::TrimSpace(descriptor.Name);
    std::string prefix = mcpToolPrefix(descriptor.ServerName);
    if (name.starts_with(prefix)) name = name.substr(prefix.size());
  }
  ToolClassification flags = ClassifyMCPToolForCollapse(descriptor.ServerName, name);
  descriptor.IsRead = descriptor.IsRead || flags.IsRead;
  descriptor.IsSearch = descriptor.IsSearch || flags.IsSearch;
  return descriptor;
}

Discovery normalizeDiscovery(const Discovery& discovery) {
  Discovery out;
  std::map<std::string, protocol::SlashCommandInfo, std::less<>> commands;
  for (const auto& command : discovery.Commands) {
    if (!platform::IsBlank(command.Name)) commands.try_emplace(command.Name, command);
  }
  for (auto& [name, command] : commands) out.Commands.push_back(std::move(command));
  out.Instructions = truncateMCPModelText(platform::TrimSpace(discovery.Instructions));
  std::map<std::string, Resource, std::less<>> resources;
  for (const auto& resource : discovery.Resources) {
    if (!platform::IsBlank(resource.URI)) resources.try_emplace(resource.URI, resource);
  }
  for (auto& [uri, resource] : resources) out.Resources.push_back(std::move(resource));
  std::set<std::string, std::less<>> skills;
  for (const auto& skill : discovery.Skills) {
    if (!platform::IsBlank(skill)) skills.insert(skill);
  }
  out.Skills.assign(skills.begin(), skills.end());
  std::map<std::string, ToolDescriptor, std::less<>> tools;
  for (const auto& tool : discovery.Tools) {
    if (platform::IsBlank(tool.Name) || tools.contains(tool.Name)) continue;
    ToolDescriptor classified = classifyToolDescriptor(cloneToolDescriptors({tool}).front());
    classified.Description = truncateMCPModelText(classified.Description);
    tools.emplace(tool.Name, std::move(classified));
  }
  for (auto& [name, tool] : tools) out.Tools.push_back(std::move(tool));
  return out;
}

bool discoveryHasContent(const Discovery& discovery) {
  return !discovery.Commands.empty() || !platform::IsBlank(discovery.Instructions) ||
         !discovery.Resources.empty() || !discovery.Skills.empty() || !discovery.Tools.empty();
}

std::vector<ToolDescriptor> cloneToolDescriptors(const std::vector<ToolDescriptor>& tools) {
  std::vector<ToolDescriptor> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    ToolDescriptor copy = tool;
    copy.Annotations = jsonvalue::CloneMapValue(tool.Annotations);
    copy.InputSchema = jsonvalue::CloneMapValue(tool.InputSchema);
    out.push_back(std::move(copy));
  }
  return out;
}

Discovery cloneDiscovery(const Discovery& discovery) {
  Discovery out = discovery;
  for (auto& command : out.Commands) command.Raw = jsonvalue::CloneMap(command.Raw);
  out.Tools = cloneToolDescriptors(discovery.Tools);
  return out;
}

std::vector<ToolDescriptor> sortToolsByName(std::vector<ToolDescriptor> tools) {
  std::sort(tools.begin(), tools.end(), [](const ToolDescriptor& a, const ToolDescriptor& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ServerName < b.ServerName;
  });
  return tools;
}

std::string normalizeMCPSearchHint(const jsonvalue::Value& value) {
  std::string text = jsonvalue::TrimmedStringValue(value);
  std::string out;
  bool inSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    if (isSpaceRune(r)) {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
    } else {
      out.append(text, i, size);
      inSpace = false;
    }
    i += size;
  }
  return out;
}

std::string elicitationKey(std::string_view server, std::string_view id) {
  std::string s = platform::TrimSpace(server);
  std::string i = platform::TrimSpace(id);
  if (s.empty() || i.empty()) return {};
  return s + ":" + i;
}

}  // namespace quarn::mcpclient
