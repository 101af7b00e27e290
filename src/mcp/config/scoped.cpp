/*
 * Builds the servers object the registry receives, from the scopes' generic entries and the allow
 * and deny lists. MergeScopedConfigs drives it: it makes the policy, stamps copies of the entries
 * with their scope, then either takes the enterprise set alone or overlays the other scopes by
 * name. filterByPolicy comes last and decodes each remaining entry, only so that the policy can
 * judge its name, command line or URL; what it passes on is the generic entry. The policy lives
 * for one merge and no state is kept between calls.
 */
#include "mcp/config/scoped.h"

#include <algorithm>

#include "mcp/config/internal.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace quarn::mcpconfig {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// Blank names are dropped because an entry without a field matches nothing, yet it would make
// Allow non-empty and so turn "everything is allowed" into "nothing matches".
void appendName(std::vector<MCPPolicyEntry>& out, std::string_view name) {
  if (std::string t = platform::TrimSpace(name); !t.empty()) out.push_back({.Name = std::move(t)});
}

void appendPolicyEntryMap(std::vector<MCPPolicyEntry>& out, const Object& entry) {
  if (std::string name = jsonvalue::TrimmedStringValue(entry.Get("serverName")); !name.empty()) {
    out.push_back({.Name = std::move(name)});
    return;
  }
  if (auto command = jsonvalue::StringSliceValueOrNil(entry.Get("serverCommand")); command && !command->empty()) {
    out.push_back({.Command = std::move(*command)});
    return;
  }
  if (std::string url = jsonvalue::TrimmedStringValue(entry.Get("serverUrl")); !url.empty()) {
    out.push_back({.URL = std::move(url)});
  }
}

// A list may be held as strings, as mixed values or as objects, so each form has its own branch;
// the mixed one recurses and thereby flattens nested lists. Other kinds, such as numbers, fall
// through and add nothing.
void appendPolicyEntries(std::vector<MCPPolicyEntry>& out, const Value& value) {
  if (value.IsString()) {
    appendName(out, value.AsString());
  } else if (const auto* texts = value.AsStringList()) {
    for (const std::string& t : *texts) appendName(out, t);
  } else if (value.IsList()) {
    for (const Value& item : value.Items()) appendPolicyEntries(out, item);
  } else if (const auto* objects = value.AsObjectList()) {
    for (const Object& o : *objects) appendPolicyEntryMap(out, o);
  } else if (value.IsObject() || value.IsStringMap()) {
    appendPolicyEntryMap(out, jsonvalue::MapValue(value));
  }
}

// Empty means "not judged by command". The command is trimmed but the arguments are kept as
// written, and callers compare whole arrays, so an extra or reordered argument is a different
// command.
std::vector<std::string> serverCommandArray(const ServerConfig& config) {
  std::string command = platform::TrimSpace(config.Command);
  if (command.empty() || (config.Type != "stdio" && !config.Type.empty())) return {};
  std::vector<std::string> out{command};
  out.insert(out.end(), config.Args.begin(), config.Args.end());
  return out;
}

Object addScopeToServers(const Object& servers, std::string_view scope) {
  Object out = Object::New(servers.size());
  for (const jsonvalue::Member& m : servers.Members()) {
    // The clone keeps the stamp out of the caller's entry. A null result is replaced by an empty
    // object so that the name still takes part in the merge.
    Object entry = jsonvalue::CloneMapValue(m.value);
    if (entry.IsNull()) entry = Object::New();
    entry.Set("scope", Value(scope));
    out.Set(m.key, Value(std::move(entry)));
  }
  return out;
}

Object filterByPolicy(const Object& servers, const MCPPolicy& policy, bool enabledOnly) {
  Object out = Object::New();
  for (const jsonvalue::Member& m : servers.Members()) {
    ServerConfig config = decodeServerConfig(m.key, m.value);
    if (!policy.allows(m.key, config) || (enabledOnly && config.Disabled)) continue;
    out.Set(m.key, jsonvalue::CloneValue(m.value));
  }
  return out;
}

}  // namespace

bool urlPatternMatches(std::string_view url, std::string_view pattern) {
  url = platform::TrimSpaceView(url);
  pattern = platform::TrimSpaceView(pattern);
  // Decided before the matcher runs, so a server without a URL is refused whatever the pattern.
  if (url.empty() || pattern.empty()) return false;
  return platform::URLPatternMatches(url, pattern);
}

bool MCPPolicyEntry::matches(std::string_view name, const ServerConfig& config) const {
  if (!Name.empty()) return Name == name;
  if (!Command.empty()) {
    std::vector<std::string> command = serverCommandArray(config);
    return !command.empty() && command == Command;
  }
  if (!URL.empty()) return urlPatternMatches(config.URL, URL);
  return false;
}

// SDK servers pass before either list is read. For the others a deny match is final, and an empty
// allow list admits the rest.
bool MCPPolicy::allows(std::string_view name, const ServerConfig& config) const {
  if (config.Type == "sdk") return true;
  for (const MCPPolicyEntry& e : Deny) {
    if (e.matches(name, config)) return false;
  }
  if (Allow.empty()) return true;
  std::vector<std::string> command = serverCommandArray(config);
  auto any = [&](auto pred) { return std::any_of(Allow.begin(), Allow.end(), pred); };
  // One command entry in Allow is enough to judge every command server by command alone: with a
  // name entry "a" and a command entry {"npx"}, a stdio server "a" that runs "node" is refused.
  // URLs work the same way below; names count only when neither kind applies.
  if (!command.empty() && any([](const MCPPolicyEntry& e) { return !e.Command.empty(); })) {
    return any([&](const MCPPolicyEntry& e) { return e.Command == command; });
  }
  if (!platform::IsBlank(config.URL) && any([](const MCPPolicyEntry& e) { return !e.URL.empty(); })) {
    return any([&](const MCPPolicyEntry& e) { return urlPatternMatches(config.URL, e.URL); });
  }
  return any([&](const MCPPolicyEntry& e) { return !e.Name.empty() && e.Name == name; });
}

MCPPolicy newMCPPolicy(const ScopedConfigs& configs) {
  MCPPolicy policy;
  for (const std::string& n : configs.AllowedServers) appendName(policy.Allow, n);
  for (const Value& v : configs.AllowedServerEntries) appendPolicyEntries(policy.Allow, v);
  for (const std::string& n : configs.DeniedServers) appendName(policy.Deny, n);
  for (const Value& v : configs.DeniedServerEntries) appendPolicyEntries(policy.Deny, v);
  return policy;
}

Object MergeScopedConfigs(const ScopedConfigs& configs) {
  MCPPolicy policy = newMCPPolicy(configs);
  Object enterprise = addScopeToServers(configs.Enterprise, "enterprise");
  // Emptiness is tested before the policy runs, so enterprise servers that are all denied still
  // shut out the other scopes.
  if (!enterprise.empty()) return filterByPolicy(enterprise, policy, false);
  Object merged = Object::New();
  // The order is the precedence, as a later Set replaces the whole entry: "db" in user and local
  // ends as the local one, with no fields mixed.
  for (auto [servers, scope] : {std::pair{&configs.User, "user"}, {&configs.Project, "project"},
                                {&configs.Local, "local"}, {&configs.Dynamic, "dynamic"}}) {
    const Object stamped = addScopeToServers(*servers, scope);
    for (const jsonvalue::Member& m : stamped.Members()) merged.Set(m.key, m.value);
  }
  // Filtering after the merge lets a disabled project entry switch off the user's server of the
  // same name instead of uncovering it.
  return filterByPolicy(merged, policy, true);
}

}  // namespace quarn::mcpconfig
