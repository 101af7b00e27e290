// Agent and command Markdown files into definitions and listing records.

#include "environment/filesystem/filesystem.h"
#include "environment/workspace/markdown.h"
#include "environment/workspace/registry.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::workspace {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Error;

constexpr std::string_view kMarkdownExt = ".md";
constexpr std::string_view kDefaultCommandType = "prompt";

// A copy of |items| for a raw map: null when empty.
Value stringListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? Value() : Value::StringListOf(items);
}

// Keeps three states apart in the raw map: true, false, and null when the field is absent or is
// not a recognised boolean.
Value optionalBool(std::optional<bool> b) { return b ? Value(*b) : Value(); }

// The ".md" files directly in |dir|, in name order; none when it is missing.
platform::Result<std::vector<std::string>> markdownFiles(std::string_view dir,
                                                         std::string_view failure) {
  std::vector<std::string> files;
  auto entries = filesystem::ReadDir(dir);
  if (!entries) {
    // A missing directory ends in success with no files, so a project without agents or commands
    // loads normally. Any other failure carries the caller's prefix and stops the load.
    if (platform::IsNotExist(entries.error())) return files;
    return platform::Fail(Error::Wrap(failure, entries.error()));
  }
  for (const filesystem::DirEntry& e : *entries) {
    // A link is judged by itself, so a link to a file is read as one.
    if (e.IsDir() || platform::Ext(e.name) != kMarkdownExt) continue;
    files.push_back(e.name);
  }
  return files;
}

// Drops the extension: "review.md" has 9 characters and a 3-character extension, so the first 6,
// "review", remain.
std::string stem(std::string_view name) {
  return std::string(name.substr(0, name.size() - platform::Ext(name).size()));
}

// Converts each text field with its own parser. An absent field reads as "", so it ends as an
// empty list or string, 0 or an absent value, not as an error. AgentType and Source are left to
// loadAgentFile, because the name may have to come from the file name, which the document does not
// hold.
agent::Definition definitionFromDocument(const MarkdownDocument& doc) {
  agent::Definition d;
  d.Description = platform::TrimSpace(doc.Field("description"));
  d.Prompt = doc.Body;
  d.Tools = ParseAllowedTools(doc.Field("tools"));
  d.DisallowedTools = ParseAllowedTools(doc.Field("disallowedTools"));
  d.Model = platform::TrimSpace(doc.Field("model"));
  d.MCPServers = ParseAgentMCPServers(doc.Field("mcpServers"));
  d.RequiredMCPServers = ParseAllowedTools(doc.Field("requiredMcpServers"));
  d.Skills = ParseAllowedTools(doc.Field("skills"));
  d.InitialPrompt = platform::TrimSpace(doc.Field("initialPrompt"));
  d.Effort = ParseAgentEffort(doc.Field("effort"));
  d.PermissionMode = ParseAgentPermissionMode(doc.Field("permissionMode"));
  d.MaxTurns = ParsePositiveInt(doc.Field("maxTurns"));
  d.Background = ParseOptionalFrontmatterBool(doc.Field("background"));
  d.Isolation = ParseAgentIsolation(doc.Field("isolation"));
  return d;
}

// Adds one agent in two forms, a listing record and a definition, under the same name. Nothing is
// written before the document has been read, so a file that fails leaves the snapshot as it found
// it.
platform::Result<void> loadAgentFile(const std::string& path, std::string_view fileName,
                                     std::string_view source, Snapshot& snapshot) {
  auto doc = ReadMarkdownDocument(path);
  if (!doc) return std::unexpected(doc.error());
  std::string name = platform::TrimSpace(doc->Field("name"));
  if (name.empty()) name = stem(fileName);

  agent::Definition d = definitionFromDocument(*doc);
  d.AgentType = name;
  d.Source = platform::TrimSpace(source);

  Object raw = Object::New(13);
  raw.Set("path", path);
  raw.Set("tools", stringListOrNull(d.Tools));
  raw.Set("disallowedTools", stringListOrNull(d.DisallowedTools));
  raw.Set("skills", stringListOrNull(d.Skills));
  // This is a JSON list rather than a vector of strings, so it cannot go through stringListOrNull;
  // an empty one becomes null in the same way.
  raw.Set("mcpServers", d.MCPServers.empty() ? Value() : Value(jsonvalue::CloneAnySlice(d.MCPServers)));
  raw.Set("requiredMcpServers", stringListOrNull(d.RequiredMCPServers));
  raw.Set("initialPrompt", d.InitialPrompt);
  // An absent, malformed or non-positive maxTurns is stored as 0, not as null like the booleans
  // and lists.
  raw.Set("maxTurns", Value::Int64(d.MaxTurns));
  raw.Set("background", optionalBool(d.Background));
  raw.Set("isolation", d.Isolation);
  raw.Set("permissionMode", d.PermissionMode);
  raw.Set("effort", d.Effort);
  raw.Set("source", source);

  // The record must be built first: it copies the description and prompt out of |d|, which the
  // next line moves away.
  snapshot.Agents.push_back(protocol::AgentInfo{name, d.Description, d.Prompt, d.Model, std::move(raw)});
  // Two files with the same name leave two records in Agents but one definition, that of the file
  // read last.
  snapshot.AgentDefinitions.insert_or_assign(name, std::move(d));
  return {};
}

// Adds one command to both Commands and SlashCommands. The name is the caller's, taken from the
// file name; a "name" field in the document is not consulted, unlike for agents.
void appendCommand(const std::string& path, std::string_view name, const MarkdownDocument& doc,
                   std::string_view source, Snapshot& snapshot) {
  std::string type = platform::TrimSpace(doc.Field("type"));
  if (type.empty()) type = kDefaultCommandType;
  std::vector<std::string> allowed = ParseAllowedTools(doc.Field("allowed-tools"));
  std::vector<std::string> argNames = ParseArgumentNames(doc.Field("arguments"));
  std::string hint = platform::TrimSpace(doc.Field("argument-hint"));

  Object raw = Object::New(11);
  raw.Set("body", doc.Body);
  raw.Set("type", type);
  raw.Set("context", platform::TrimSpace(doc.Field("context")));
  raw.Set("model", platform::TrimSpace(doc.Field("model")));
  raw.Set("argumentHint", hint);
  raw.Set("argNames", stringListOrNull(argNames));
  raw.Set("allowedTools", stringListOrNull(allowed));
  raw.Set("source", source);
  raw.Set("userInvocable", optionalBool(ParseOptionalFrontmatterBool(doc.Field("user-invocable"))));
  // A blank path leaves the key out instead of storing an empty text.
  if (!platform::IsBlank(path)) raw.Set("path", path);
  raw.Set("loadedFrom", kLoadedFromCommands);

  protocol::SlashCommandInfo info;
  info.Name = std::string(name);
  // These moves must follow the raw.Set calls that read the same variables; done earlier, they
  // would hand the map moved-from values.
  info.Type = std::move(type);
  info.Description = platform::TrimSpace(doc.Field("description"));
  info.ArgumentHint = std::move(hint);
  info.AllowedTools = std::move(allowed);
  info.Source = std::string(source);
  info.LoadedFrom = std::string(kLoadedFromCommands);
  info.Raw = std::move(raw);
  snapshot.Commands.push_back(std::move(info));
  snapshot.SlashCommands.emplace_back(name);
}

}  // namespace

// Stops at the first file that fails and returns its error, while agents from earlier files stay
// in |snapshot|. A caller that needs all or nothing must pass a scratch snapshot, as
// Registry::Refresh does.
platform::Result<void> LoadAgentsFromSource(std::string_view dir, std::string_view source,
                                            Snapshot& snapshot) {
  auto files = markdownFiles(dir, "project: read agents directory failed: ");
  if (!files) return std::unexpected(files.error());
  for (const std::string& file : *files) {
    if (auto r = loadAgentFile(platform::Join(dir, file), file, source, snapshot); !r) return r;
  }
  return {};
}

platform::Result<void> LoadCommandsFromSource(std::string_view dir, std::string_view source,
                                              Snapshot& snapshot) {
  auto files = markdownFiles(dir, "project: read commands directory failed: ");
  if (!files) return std::unexpected(files.error());
  for (const std::string& file : *files) {
    std::string path = platform::Join(dir, file);
    auto doc = ReadMarkdownDocument(path);
    // One unreadable file or unterminated header ends the whole directory load; commands appended
    // before it remain in |snapshot|.
    if (!doc) return std::unexpected(doc.error());
    appendCommand(path, stem(file), *doc, source, snapshot);
  }
  return {};
}

}  // namespace quarn::workspace
