/*
 * Turns a configuration value into server entries with their environment references filled in. The
 * text is taken inline or read from a file, decoded strictly, checked for its "mcpServers" object
 * and then expanded server by server on cloned entries. Which members are expanded depends on the
 * transport type. Names that could not be resolved are gathered on the way and returned beside the
 * servers, so they do not make the parse fail.
 */
#include "mcp/config/config_value.h"

#include <algorithm>

#include "config/config.h"
#include "mcp/config/internal.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/text/text.h"

namespace quarn::mcpconfig {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

using Expand = std::function<std::string(std::string_view)>;

// Keeps the first occurrence of each name in its original order, which a sort would lose. The
// search is linear, which suits short lists.
void uniqueStrings(std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  names = std::move(out);
}

// Keeps the representation it was given: a string list stays one, and a general list has its
// strings expanded and its other items cloned.
Value expandList(const Value& value, const Expand& expand) {
  if (const auto* texts = value.AsStringList()) {
    std::vector<std::string> out;
    out.reserve(texts->size());
    for (const std::string& t : *texts) out.push_back(expand(t));
    return Value::StringListOf(std::move(out));
  }
  List out = List::New(value.size());
  for (const Value& item : value.Items()) {
    out.Append(item.IsString() ? Value(expand(item.AsString())) : jsonvalue::CloneValue(item));
  }
  return Value(std::move(out));
}

// The string members expanded, names kept; nothing for an empty object.
void expandMap(Object& entry, std::string_view key, const Expand& expand) {
  // The members go into a new object that replaces the old one only after the loop, so the one
  // being walked is not altered.
  Object members = jsonvalue::MapValue(entry.Get(key));
  if (members.empty()) return;
  Object out = Object::New(members.size());
  for (const jsonvalue::Member& m : members.Members()) {
    out.Set(m.key, m.value.IsString() ? Value(expand(m.value.AsString())) : jsonvalue::CloneValue(m.value));
  }
  entry.Set(key, Value(std::move(out)));
}

// Works on a clone, so the source entry keeps its references. An empty entry becomes an empty
// object. The type is matched exactly, and one outside the two groups, such as "sdk", is returned
// with nothing expanded.
Object expandEnvVarsInServer(const Object& server, const EnvLookup& lookup, std::vector<std::string>& missing) {
  Object entry = jsonvalue::CloneMap(server);
  if (entry.empty()) return Object::New();
  std::vector<std::string> found;
  Expand expand = [&](std::string_view text) { return expandEnvVarsInString(text, lookup, found); };
  std::string type = jsonvalue::StringValue(entry.Get("type"));
  if (type == "ws" || type == "sse" || type == "http") {
    // The new value is complete before Set runs, so the reference is not read after its member has
    // been replaced.
    if (const Value& url = entry.Get("url"); url.IsString()) entry.Set("url", Value(expand(url.AsString())));
    expandMap(entry, "headers", expand);
  } else if (type.empty() || type == "stdio") {
    if (const Value& cmd = entry.Get("command"); cmd.IsString()) {
      entry.Set("command", Value(expand(cmd.AsString())));
    }
    if (const Value& args = entry.Get("args"); args.IsList() || args.IsStringList()) {
      entry.Set("args", expandList(args, expand));
    }
    expandMap(entry, "env", expand);
  }
  uniqueStrings(found);
  missing.insert(missing.end(), found.begin(), found.end());
  return entry;
}

std::optional<std::string> processLookup(std::string_view name) { return platform::Getenv(name); }

}  // namespace

// Scans left to right and copies everything that is no reference. For "${HOST:-localhost}:80" with
// HOST unset, the name is "HOST", the default "localhost" and the result "localhost:80". Inserted
// values and defaults are not scanned again.
std::string expandEnvVarsInString(std::string_view text, const EnvLookup& lookup,
                                  std::vector<std::string>& missing) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find('}', start + 2);
    // An unclosed reference ends the scan, and the append after the loop copies the rest as it is.
    if (end == std::string_view::npos) break;
    if (end == start + 2) {  // "${}" is no reference
      // Only the "$" is copied here; the scan resumes at "{", so the braces come out as plain
      // text.
      out.append(text.substr(i, start + 1 - i));
      i = start + 1;
      continue;
    }
    out.append(text.substr(i, start - i));
    std::string_view inner = text.substr(start + 2, end - start - 2);
    size_t sep = inner.find(":-");
    std::string_view name = sep == std::string_view::npos ? inner : inner.substr(0, sep);
    // A variable that is set but empty still counts as found, so its default is not used.
    if (auto value = lookup(name)) {
      out.append(*value);
    } else if (sep != std::string_view::npos) {
      out.append(inner.substr(sep + 2));
    } else {
      // The reference stays in the text verbatim, and its name is reported as missing.
      out.append(text.substr(start, end + 1 - start));
      missing.emplace_back(name);
    }
    i = end + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

ParsedConfig expandEnvVarsInServers(const Object& servers, const EnvLookup& lookup) {
  ParsedConfig out;
  out.Servers = Object::New(servers.size());
  for (const jsonvalue::Member& m : servers.Members()) {
    out.Servers.Set(m.key, Value(expandEnvVarsInServer(jsonvalue::MapValue(m.value), lookup, out.Missing)));
  }
  // Two servers may lack the same variable; it is reported once.
  uniqueStrings(out.Missing);
  return out;
}

platform::Result<ParsedConfig> ParseConfigValueDetailed(std::string_view value) {
  std::string_view trimmed = platform::TrimSpaceView(value);
  if (trimmed.empty()) return ParsedConfig{};
  std::string text;
  // The first character decides: "{" means inline JSON, anything else is a path, so even text
  // starting with "[" is looked up as a file.
  if (trimmed.front() != '{') {
    std::string path = config::ExpandHome(trimmed);
    auto content = platform::ReadRegularFile(path, config::kMaxSettingsFileBytes);
    if (!content) {
      return platform::Fail(platform::Error("mcp: read config " + platform::Quote(path) +
                                                " failed: " + content.error().message(),
                                            content.error()));
    }
    text = std::move(*content);
  } else {
    text = std::string(trimmed);
  }
  auto decoded = jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64);
  // An absent document passes here and then fails below with the message about the missing
  // mcpServers object.
  if (!decoded || !(decoded->IsObject() || decoded->IsAbsent())) {
    platform::Error cause = decoded ? platform::Error("document is not an object") : decoded.error();
    return platform::Fail(platform::Error::Wrap("mcp: decode config failed: ", cause));
  }
  const Value* servers = decoded->IsObject() ? decoded->Find("mcpServers") : nullptr;
  if (servers == nullptr) return platform::Fail("mcp: config must contain mcpServers object");
  if (!servers->IsObject()) return platform::Fail("mcp: mcpServers must be an object");
  return expandEnvVarsInServers(servers->AsObject(), processLookup);
}

// For callers that need only the servers; the list of missing variables is dropped.
platform::Result<Object> ParseConfigValue(std::string_view value) {
  auto parsed = ParseConfigValueDetailed(value);
  if (!parsed) return platform::Fail(parsed.error());
  return std::move(parsed->Servers);
}

}  // namespace quarn::mcpconfig
