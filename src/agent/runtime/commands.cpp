#include "agent/runtime/commands.h"

#include <array>
#include <unordered_map>

#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

std::string_view withoutLeadingSlash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::string commandKey(const protocol::SlashCommandInfo& command) {
  std::string key = NormalizeControlViewKey(command.Name);
  if (key.empty() && command.Raw.IsPresent()) {
    key = NormalizeControlViewKey(jsonvalue::StringValue(command.Raw.Get("command")));
  }
  return key;
}

template <class T, class KeyFn>
std::vector<T> mergeByKey(const std::vector<T>& first, const std::vector<T>& second, KeyFn key) {
  std::vector<T> out;
  out.reserve(first.size() + second.size());
  std::unordered_map<std::string, size_t> positions;
  for (const std::vector<T>* list : {&first, &second}) {
    for (const T& entry : *list) {
      std::string k = key(entry);
      if (k.empty()) {
        out.push_back(entry);
        continue;
      }
      auto [it, added] = positions.emplace(std::move(k), out.size());
      if (added) {
        out.push_back(entry);
      } else {
        out[it->second] = entry;
      }
    }
  }
  return out;
}

}  // namespace

std::string NormalizeControlViewKey(std::string_view name) {
  return platform::ToLower(platform::TrimSpaceView(withoutLeadingSlash(name)));
}

std::vector<protocol::SlashCommandInfo> BuiltinSlashCommands() {
  auto builtin = [](std::string_view name, std::string_view description, std::string_view hint) {
    protocol::SlashCommandInfo c;
    c.Name = name;
    c.Type = "local";
    c.Description = description;
    c.ArgumentHint = hint;
    c.Source = "built-in";
    c.LoadedFrom = "built-in";
    return c;
  };
  return {
      builtin("compact", "Free up context by summarizing the conversation so far",
              "<optional instructions>"),
      builtin("model", "Set the AI model for qrn", "<model>"),
  };
}

jsonvalue::Object CloneMetadataMap(const jsonvalue::Object& raw) {
  if (raw.IsNull() || raw.empty()) return jsonvalue::Object::New();
  return jsonvalue::CloneMapPreserveTypedSlices(raw);
}

std::vector<protocol::SlashCommandInfo> CloneSlashCommandInfos(
    const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<protocol::SlashCommandInfo> out = commands;
  for (protocol::SlashCommandInfo& c : out) c.Raw = CloneMetadataMap(c.Raw);
  return out;
}

std::vector<protocol::AgentInfo> CloneAgentInfos(const std::vector<protocol::AgentInfo>& agents) {
  std::vector<protocol::AgentInfo> out = agents;
  for (protocol::AgentInfo& a : out) a.Raw = CloneMetadataMap(a.Raw);
  return out;
}

std::vector<protocol::SlashCommandInfo> MergeSlashCommands(
    const std::vector<protocol::SlashCommandInfo>& first,
    const std::vector<protocol::SlashCommandInfo>& second) {
  return CloneSlashCommandInfos(mergeByKey(first, second, commandKey));
}

std::vector<protocol::AgentInfo> MergeAgents(const std::vector<protocol::AgentInfo>& first,
                                             const std::vector<protocol::AgentInfo>& second) {
  return CloneAgentInfos(mergeByKey(
      first, second, [](const protocol::AgentInfo& a) { return NormalizeControlViewKey(a.Name); }));
}

std::vector<protocol::AgentInfo> ConfiguredAgentInfos(
    const std::map<std::string, agent::Definition, std::less<>>& definitions) {
  std::vector<protocol::AgentInfo> out;
  out.reserve(definitions.size());
  for (const auto& [name, definition] : definitions) {  // the map keeps byte order
    protocol::AgentInfo info;
    info.Name = name;
    info.Description = definition.Description;
    info.Prompt = definition.Prompt;
    info.Model = definition.Model;
    info.Raw = agent::ToMap(definition);
    std::string source = platform::TrimSpace(definition.Source);
    if (!source.empty()) info.Raw.Set("source", source);
    out.push_back(std::move(info));
  }
  return out;
}

bool RuntimeCommandNameMatches(std::string_view key, const protocol::SlashCommandInfo& command) {
  std::string_view name = platform::TrimSpaceView(withoutLeadingSlash(command.Name));
  return !name.empty() && name == key;
}

std::optional<protocol::SlashCommandInfo> FindCommandIn(
    std::string_view name, const std::vector<protocol::SlashCommandInfo>& commands) {
  std::string_view trimmed = platform::TrimSpaceView(name);
  if (trimmed.empty()) return std::nullopt;
  std::string_view key = withoutLeadingSlash(trimmed);
  for (const protocol::SlashCommandInfo& command : commands) {
    if (RuntimeCommandNameMatches(key, command)) return command;
  }
  return std::nullopt;
}

bool IsHeadlessBuiltinCommand(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "context", "cost", "heapdump", "init", "insights",
      "pr-comments", "release-notes", "review", "security-review"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::string> ExtractSlashCommandName(const jsonvalue::Object& message) {
  if (message.IsNull() || jsonvalue::StringValue(message.Get("type")) != "user") {
    return std::nullopt;
  }
  const jsonvalue::Value& content = message.Get("message").Get("content");
  std::string text;
  if (content.IsString()) {
    text = content.AsString();
  } else {
    for (const jsonvalue::Value& block : jsonvalue::SliceValue(content)) {
      if (jsonvalue::StringValue(block.Get("type")) == "text") {
        text = jsonvalue::StringValue(block.Get("text"));
        break;
      }
    }
  }
  std::string_view rest = platform::TrimSpaceView(text);
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  size_t end = rest.find_first_of(" \t\r\n");
  std::string_view name = rest.substr(0, end);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace quarn::runtime
