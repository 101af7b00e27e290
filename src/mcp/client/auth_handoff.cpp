#include "mcp/client/auth_handoff.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "mcp/client/classification.h"
#include "mcp/client/internal.h"
#include "mcp/client/names.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::mcpclient {

namespace {

constexpr std::string_view kAuthStatusURL = "auth_url";
constexpr std::string_view kAuthStatusError = "error";
constexpr std::string_view kAuthStatusUnsupported = "unsupported";
constexpr int64_t kDefaultAuthMaxResultSizeChars = 100000;

std::string firstTrimmed(const jsonvalue::Object& object, std::string_view a, std::string_view b) {
  return jsonvalue::FirstNonEmptyTrimmedString(object.Get(a), object.Get(b));
}

std::string serverStatusOf(std::string_view value) {
  static const std::map<std::string, std::string, std::less<>> table{
      {"ready", "ready"},         {"connected", "ready"}, {"configured", "configured"}, {"pending", "configured"},
      {"needs-auth", "needs-auth"}, {"failed", "failed"}, {"error", "failed"},          {"disabled", "disabled"},
  };
  auto it = table.find(platform::TrimSpace(value));
  return it == table.end() ? std::string() : it->second;
}

std::vector<jsonvalue::Value> arrayItems(const jsonvalue::Value& value) {
  std::vector<jsonvalue::Value> out;
  if (const auto* strings = value.AsStringList()) {
    for (const auto& s : *strings) out.emplace_back(s);
    return out;
  }
  if (const auto* objects = value.AsObjectList()) {
    for (const auto& o : *objects) out.emplace_back(o);
    return out;
  }
  jsonvalue::List list = jsonvalue::SliceValueOrNil(value);
  for (const jsonvalue::Value& item : list) out.push_back(item);
  return out;
}

}  // namespace

std::string normalizeAuthToolStatus(std::string_view status) {
  if (status == kAuthStatusError || status == kAuthStatusUnsupported) return std::string(status);
  return std::string(kAuthStatusURL);
}

std::optional<std::string> DecodeAuthenticateServerStatus(const jsonvalue::Object& answer) {
  if (answer.IsNull()) return std::nullopt;
  jsonvalue::Object client = jsonvalue::MapValue(answer.Get("client"));
  for (const jsonvalue::Value* candidate : {&answer.Get("serverStatus"), &answer.Get("connectionStatus"),
                                            &answer.Get("status"), &client.Get("type"), &client.Get("status")}) {
    std::string status = serverStatusOf(jsonvalue::StringValue(*candidate));
    if (!status.empty()) return status;
  }
  return std::nullopt;
}

std::vector<protocol::SlashCommandInfo> decodeAuthenticateCommands(const jsonvalue::Value& value) {
  std::vector<protocol::SlashCommandInfo> out;
  for (const jsonvalue::Value& item : arrayItems(value)) {
    jsonvalue::Object command = jsonvalue::MapValue(item);
    if (command.IsNull()) continue;
    std::string name = firstTrimmed(command, "name", "command");
    if (name.empty()) continue;
    protocol::SlashCommandInfo info;
    info.Name = std::move(name);
    info.Type = jsonvalue::StringValue(command.Get("type"));
    info.Description = jsonvalue::StringValue(command.Get("description"));
    info.ArgumentHint = jsonvalue::StringValue(command.Get("argumentHint"));
    info.AllowedTools = DecodeToolNames({command.Get("allowedTools")});
    info.Category = jsonvalue::StringValue(command.Get("category"));
    info.Source = jsonvalue::StringValue(command.Get("source"));
    info.LoadedFrom = jsonvalue::StringValue(command.Get("loadedFrom"));
    info.Kind = jsonvalue::StringValue(command.Get("kind"));
    info.Raw = command;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<Resource> decodeAuthenticateResources(std::string_view server, const jsonvalue::Value& value) {
  std::vector<Resource> out;
  for (const jsonvalue::Value& item : arrayItems(value)) {
    jsonvalue::Object resource = jsonvalue::MapValue(item);
    if (resource.IsNull()) continue;
    std::string owner = jsonvalue::TrimmedStringValue(resource.Get("server"));
    if (!owner.empty() && owner != server) continue;
    std::string uri = firstTrimmed(resource, "uri", "url");
    if (uri.empty()) continue;
    out.push_back(Resource{jsonvalue::StringValue(resource.Get("description")),
                           jsonvalue::StringValue(resource.Get("mimeType")), firstTrimmed(resource, "name", "title"),
                           std::move(uri)});
  }
  return out;
}

std::vector<std::string> decodeAuthenticateSkills(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& item : arrayItems(value)) {
    std::string name = jsonvalue::TrimmedStringValue(item);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<ToolDescriptor> decodeAuthenticateTools(std::string_view server, const jsonvalue::Value& value) {
  std::vector<ToolDescriptor> out;
  for (const jsonvalue::Value& item : arrayItems(value)) {
    jsonvalue::Object tool = jsonvalue::MapValue(item);
    if (tool.IsNull()) continue;
    std::string name = jsonvalue::FirstNonEmptyTrimmedString(
        tool.Get("name"), jsonvalue::MapValue(tool.Get("mcpInfo")).Get("toolName"));
    if (name.empty()) continue;
    ToolDescriptor d;
    d.Annotations = jsonvalue::CloneMapValue(tool.Get("annotations"));
    if (d.Annotations.IsNull()) d.Annotations = jsonvalue::Object::New();
    if (!d.Annotations.Has(kAnnotationMaxResultSizeChars)) {
      d.Annotations.Set(kAnnotationMaxResultSizeChars, kDefaultAuthMaxResultSizeChars);
    }
    auto [offered, raw] = NormalizeDiscoveredMCPToolName(server, name);
    ToolClassification kind = ClassifyMCPToolForCollapse(server, raw);
    d.IsRead = kind.IsRead;
    d.IsSearch = kind.IsSearch;
    d.Name = std::move(offered);
    d.RawName = std::move(raw);
    d.InputSchema = jsonvalue::CloneMapValue(tool.Get("inputSchema"));
    if (d.InputSchema.IsNull()) d.InputSchema = jsonvalue::Object::New();
    d.Description = jsonvalue::StringValue(tool.Get("description"));
    d.ServerName = std::string(server);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Discovery> DecodeAuthenticateDiscovery(std::string_view server, const jsonvalue::Object& answer) {
  if (answer.IsNull()) return std::nullopt;
  Discovery d;
  d.Commands = decodeAuthenticateCommands(answer.Get("commands"));
  d.Instructions = jsonvalue::TrimmedStringValue(answer.Get("instructions"));
  d.Resources = decodeAuthenticateResources(server, answer.Get("resources"));
  d.Skills = decodeAuthenticateSkills(answer.Get("skills"));
  d.Tools = decodeAuthenticateTools(server, answer.Get("tools"));
  if (d.Commands.empty() && d.Instructions.empty() && d.Resources.empty() && d.Skills.empty() && d.Tools.empty()) {
    return std::nullopt;
  }
  return d;
}

bool shouldApplyAuthenticateResponse(std::string_view status, std::string_view url, const jsonvalue::Object& answer) {
  if (!url.empty()) return false;
  if (status == kAuthStatusError || status == kAuthStatusUnsupported) return false;
  if (DecodeAuthenticateServerStatus(answer)) return true;
  // Resources name their server: under a placeholder name only unnamed ones count.
  return DecodeAuthenticateDiscovery("ignored", answer).has_value();
}

AuthToolOutput BuildAuthToolOutput(std::string_view server, std::string_view transport,
                                   const jsonvalue::Object& answer) {
  jsonvalue::Object source = answer.IsNull() ? jsonvalue::Object::New() : answer;
  std::string url = firstTrimmed(source, "authUrl", "url");
  std::string status = normalizeAuthToolStatus(jsonvalue::TrimmedStringValue(source.Get("status")));
  std::string message = jsonvalue::TrimmedStringValue(source.Get("message"));
  if (message.empty()) {
    if (status == kAuthStatusUnsupported) {
      message = fmt::format(
          "Server {} uses {} transport which does not support OAuth from this tool. Ask the user to run /mcp and "
          "authenticate manually.",
          platform::Quote(server), transport);
    } else if (status == kAuthStatusError) {
      message = fmt::format("Failed to start OAuth flow for {}. Ask the user to run /mcp and authenticate manually.",
                            server);
    } else if (!url.empty()) {
      message = fmt::format(
          "Ask the user to open this URL in their browser to authorize the {} MCP server:\n\n{}\n\nOnce they "
          "complete the flow, the server's tools will become available automatically.",
          server, url);
    } else {
      message = fmt::format("Authentication completed silently for {}. The server's tools should now be available.",
                            server);
    }
  }
  jsonvalue::Object out{{"message", message}, {"status", status}};
  if (!url.empty()) out.Set("authUrl", url);
  return {std::move(out), shouldApplyAuthenticateResponse(status, url, source)};
}

std::vector<std::string> DecodeToolNames(std::initializer_list<jsonvalue::Value> values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view name) {
    std::string trimmed = platform::TrimSpace(name);
    if (trimmed.empty() || seen.contains(trimmed)) return;
    seen.insert(trimmed);
    out.push_back(std::move(trimmed));
  };
  for (const jsonvalue::Value& value : values) {
    if (const auto* strings = value.AsStringList()) {
      for (const auto& s : *strings) add(s);
    } else if (value.IsList()) {
      for (const jsonvalue::Value& item : value.Items()) add(jsonvalue::FirstNonEmptyTrimmedString(item));
    } else if (value.IsString()) {
      std::string_view text = value.AsString();
      for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        add(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return out;
}

}  // namespace quarn::mcpclient
