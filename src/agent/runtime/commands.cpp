/*
 * Merges command and agent listings from several sources and decides which slash command a piece
 * of user text names and whether a host may send it. Merging keys each entry by a normalised name
 * and then clones the result, so callers get metadata of their own. On the message side, the first
 * text of a payload is pulled out and split into a name and arguments, which are then cut at the
 * runtime context tag. The predicates at the end combine typed fields with flags from the raw
 * metadata. Merge keys ignore case, while lookup and the built-in name checks keep it.
 */
#include "agent/runtime/commands.h"

#include <array>
#include <unordered_map>

#include "agent/runtime/commands_internal.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

// The result is a view into the caller's text, which must outlive it. One slash goes at most, so
// "//x" becomes "/x".
std::string_view withoutLeadingSlash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::string commandKey(const protocol::SlashCommandInfo& command) {
  std::string key = NormalizeControlViewKey(command.Name);
  // An entry with a blank Name can still be keyed by the "command" text in its metadata; if that
  // is blank too, the empty key keeps it out of deduplication.
  if (key.empty() && command.Raw.IsPresent()) {
    key = NormalizeControlViewKey(jsonvalue::StringValue(command.Raw.Get("command")));
  }
  return key;
}

// Keeps first-seen order while the last value wins: [A1, B1] merged with [A2, C1] gives [A2, B1,
// C1]. Duplicates inside a single list collapse the same way.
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
      // The size is read before the push, so it is the index the new entry will occupy.
      auto [it, added] = positions.emplace(std::move(k), out.size());
      if (added) {
        out.push_back(entry);
      } else {
        // The whole entry is replaced; no field of the earlier one survives.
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
  // Copying the vector comes first, then every Raw is swapped for its own clone; a null Raw comes
  // out as an empty object.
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
  // Cloning after the merge spares the work for entries that were replaced.
  return CloneSlashCommandInfos(mergeByKey(first, second, commandKey));
}

std::vector<protocol::AgentInfo> MergeAgents(const std::vector<protocol::AgentInfo>& first,
                                             const std::vector<protocol::AgentInfo>& second) {
  // Agents have no metadata fallback for the key, so those with a blank name are all kept.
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
    // A blank source leaves the map from ToMap as it is.
    if (!source.empty()) info.Raw.Set("source", source);
    out.push_back(std::move(info));
  }
  return out;
}

// Only the command's name is normalised here, so the key must arrive without its slash, as
// FindCommandIn passes it.
bool RuntimeCommandNameMatches(std::string_view key, const protocol::SlashCommandInfo& command) {
  std::string_view name = platform::TrimSpaceView(withoutLeadingSlash(command.Name));
  return !name.empty() && name == key;
}

std::optional<protocol::SlashCommandInfo> FindCommandIn(
    std::string_view name, const std::vector<protocol::SlashCommandInfo>& commands) {
  std::string_view trimmed = platform::TrimSpaceView(name);
  if (trimmed.empty()) return std::nullopt;
  // A lone "/" leaves an empty key, which matches nothing because blank command names are
  // rejected.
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
  std::string_view bare = platform::TrimSpaceView(withoutLeadingSlash(name));
  if (bare.empty()) return false;
  for (std::string_view n : kNames) {
    if (n == bare) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kRuntimeContextTag = "<quarn_runtime_context>";
constexpr std::string_view kMCPMark = "(MCP)";
constexpr size_t kMaxModelArgumentRunes = 256;

// Only a real boolean counts. A missing flag or the text "true" makes both this and rawFalse
// return false, so the two are not opposites.
bool rawTrue(const protocol::SlashCommandInfo& command, std::string_view key) {
  const jsonvalue::Value& v = command.Raw.Get(key);
  return v.IsBool() && v.AsBool();
}

bool rawFalse(const protocol::SlashCommandInfo& command, std::string_view key) {
  const jsonvalue::Value& v = command.Raw.Get(key);
  return v.IsBool() && !v.AsBool();
}

bool rawContextIsFork(const protocol::SlashCommandInfo& command) {
  return platform::EqualFold(jsonvalue::TrimmedStringValue(command.Raw.Get("context")), "fork");
}

}  // namespace

// Trims on both sides of the slash removal, so " / compact " gives "compact".
std::string trimSlashCommandName(std::string_view name) {
  return platform::TrimSpace(withoutLeadingSlash(platform::TrimSpaceView(name)));
}

std::string extractFirstUserText(const jsonvalue::Value& content) {
  if (content.IsString()) {
    std::string text = platform::TrimSpace(content.AsString());
    if (!text.empty()) return text;
  }
  // A blank string also ends here, since it is not a list.
  if (!content.IsList() && !content.IsObjectList()) return {};
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(content).Items()) {
    if (!item.IsObject() || item.empty()) continue;
    const jsonvalue::Value& type = item.Get("type");
    if (!type.IsString() || type.AsString() != "text") continue;
    // The first text block decides, even when it is blank.
    return platform::TrimSpace(jsonvalue::StringValue(item.Get("text")));
  }
  return {};
}

// "/review pr 12" gives Name "review" and Args "pr 12". Text without a leading slash, or with
// nothing after it, gives nullopt.
std::optional<SlashCommandInvocation> parseSlashCommandText(std::string_view text) {
  std::string_view rest = platform::TrimSpaceView(text);
  if (!rest.starts_with('/')) return std::nullopt;
  rest = platform::TrimSpaceView(rest.substr(1));
  if (rest.empty()) return std::nullopt;
  SlashCommandInvocation out;
  size_t split = rest.find_first_of(" \t\r\n");
  if (split == std::string_view::npos) {
    out.Name = std::string(rest);
  } else {
    out.Name = platform::TrimSpace(rest.substr(0, split));
    out.Args = platform::TrimSpace(rest.substr(split + 1));
  }
  // The marker belongs to the name: "/tool (MCP) x" gives Name "tool (MCP)" and Args "x".
  if (std::string_view(out.Args).starts_with(kMCPMark)) {
    out.Args = platform::TrimSpace(std::string_view(out.Args).substr(kMCPMark.size()));
    out.Name += " (MCP)";
  }
  return out;
}

std::string stripRuntimeContextSuffix(std::string_view args) {
  size_t at = args.find(kRuntimeContextTag);
  // Without the tag, find returns npos and substr keeps the whole text.
  return platform::TrimSpace(args.substr(0, at));
}

namespace {

std::string payloadFirstUserText(const jsonvalue::Object& payload) {
  if (payload.IsNull()) return {};
  const jsonvalue::Value& message = payload.Get("message");
  if (!message.IsObject()) return {};
  return extractFirstUserText(message.Get("content"));
}

}  // namespace

std::optional<SlashCommandInvocation> extractSlashCommandInvocation(const jsonvalue::Object& payload) {
  auto parsed = parseSlashCommandText(payloadFirstUserText(payload));
  if (parsed) parsed->Args = stripRuntimeContextSuffix(parsed->Args);
  return parsed;
}

// The extracted text is already trimmed, so " / " counts too. The parser returns nullopt for it
// just as for ordinary text, and this check tells the two apart.
bool isMalformedSlashCommandPayload(const jsonvalue::Object& payload) {
  return payloadFirstUserText(payload) == "/";
}

std::optional<std::string> ExtractSlashCommandName(const jsonvalue::Object& message) {
  if (message.IsNull() || message.empty() ||
      jsonvalue::TrimmedStringValue(message.Get("type")) != "user") {
    return std::nullopt;
  }
  std::string text = payloadFirstUserText(message);
  if (text.empty()) return std::nullopt;
  auto parsed = parseSlashCommandText(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->Name);
}

bool isSafeModelCommandArgument(std::string_view argument) {
  std::string_view trimmed = platform::TrimSpaceView(argument);
  // The limit counts runes, not bytes. Trimming comes first, so a trailing newline is accepted
  // while one inside the argument is refused.
  if (trimmed.empty() || platform::RuneCount(trimmed) > kMaxModelArgumentRunes) return false;
  return trimmed.find_first_of("<>\r\n\t") == std::string_view::npos;
}

// The typed field wins over the metadata. Case is kept, so callers compare with EqualFold.
std::string slashCommandType(const protocol::SlashCommandInfo& command) {
  std::string type = platform::TrimSpace(command.Type);
  if (type.empty()) type = jsonvalue::TrimmedStringValue(command.Raw.Get("type"));
  return type;
}

bool isHeadlessUnavailableCommand(std::string_view name, const protocol::SlashCommandInfo& command) {
  return IsHeadlessBuiltinCommand(name) || platform::EqualFold(slashCommandType(command), "local-jsx");
}

bool isForkedRuntimeSkill(const protocol::SlashCommandInfo& command) {
  return rawTrue(command, "runtimeSkill") && rawContextIsFork(command);
}

// A missing type counts as a prompt, and a missing "userInvocable" counts as allowed; only an
// explicit false excludes the command.
bool isInlinePromptCommand(const protocol::SlashCommandInfo& command) {
  std::string type = slashCommandType(command);
  if (!type.empty() && !platform::EqualFold(type, "prompt")) return false;
  return !rawTrue(command, "disableNonInteractive") && !rawContextIsFork(command) &&
         !rawFalse(command, "userInvocable");
}

bool IsSDKDispatchableSlashCommand(const protocol::SlashCommandInfo& command) {
  // Runs before the name checks, so an explicit false blocks even "compact" and "model".
  if (command.UserInvocable.has_value() && !*command.UserInvocable) return false;
  std::string bare = trimSlashCommandName(command.Name);
  if (bare.empty()) return false;
  // These must pass before the type check, which would refuse the "local" type
  // BuiltinSlashCommands gives them.
  if (bare == "compact" || bare == "model") return true;
  if (IsHeadlessBuiltinCommand(bare)) return false;
  std::string type = slashCommandType(command);
  if (!type.empty() && !platform::EqualFold(type, "prompt")) return false;
  // Needs its own test because isInlinePromptCommand refuses any fork context. A fork without a
  // true "runtimeSkill" therefore fails both.
  if (isForkedRuntimeSkill(command)) return true;
  return isInlinePromptCommand(command);
}

}  // namespace quarn::runtime
