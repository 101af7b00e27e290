// Skills made from the prompts that connected MCP servers announce as slash
// commands. Their text is the server's: it is never searched for snippets.

#include "platform/text/text.h"
#include "skill/arguments.h"
#include "skill/discovery.h"
#include "skill/internal.h"
#include "skill/frontmatter_internal.h"
#include "skill/names.h"

namespace quarn::skill {

namespace {

// A null object and a key whose value is not present both come back as nullptr, so callers need
// only one test before reading the value.
const jsonvalue::Value* rawValue(const jsonvalue::Object& raw, std::string_view key) {
  if (raw.IsNull()) return nullptr;
  const jsonvalue::Value* v = raw.Find(key);
  return v != nullptr && v->IsPresent() ? v : nullptr;
}

// The first key that holds a string decides, even if that string trims to nothing; a value of
// another kind is passed over and the next key is tried.
std::string rawString(const jsonvalue::Object& raw, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const jsonvalue::Value* v = rawValue(raw, key);
    if (v != nullptr && v->IsString()) return platform::TrimSpace(v->AsString());
  }
  return {};
}

// Besides real booleans, the words "true" and "false" count in any case and with blanks around
// them: " False " gives false, while "yes" or a number gives no value, leaving the default to the
// caller.
std::optional<bool> rawOptionalBool(const jsonvalue::Object& raw, std::string_view key) {
  const jsonvalue::Value* v = rawValue(raw, key);
  if (v == nullptr) return std::nullopt;
  if (v->IsBool()) return v->AsBool();
  if (v->IsString()) {
    std::string_view t = platform::TrimSpaceView(v->AsString());
    if (platform::EqualFold(t, "true")) return true;
    if (platform::EqualFold(t, "false")) return false;
  }
  return std::nullopt;
}

// Here a key that yields no usable entry does not end the search, unlike in rawString: with an
// empty "argNames" list, "arguments" is still read.
std::vector<std::string> rawStringSlice(const jsonvalue::Object& raw, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const jsonvalue::Value* v = rawValue(raw, key);
    if (v == nullptr) continue;
    std::vector<std::string> out;
    if (const auto* typed = v->AsStringList()) {
      for (const auto& s : *typed) {
        if (!platform::IsBlank(s)) out.push_back(platform::TrimSpace(s));
      }
    } else if (v->IsList()) {
      for (const auto& item : v->Items()) {
        if (item.IsString() && !platform::IsBlank(item.AsString())) out.push_back(platform::TrimSpace(item.AsString()));
      }
    } else if (v->IsString()) {
      out = splitToolList(v->AsString());
    } else if (auto text = scalarText(*v); text && !platform::IsBlank(*text)) {
      // A lone scalar that scalarText can put into words becomes a list of one.
      out.push_back(platform::TrimSpace(*text));
    }
    if (!out.empty()) return out;
  }
  return {};
}

std::string firstNonBlank(std::string_view a, std::string_view b) {
  return platform::IsBlank(a) ? platform::TrimSpace(b) : platform::TrimSpace(a);
}

}  // namespace

std::vector<LocalSkill> mcpPromptSkillsFromCommands(const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<LocalSkill> out;
  for (const protocol::SlashCommandInfo& c : commands) {
    const jsonvalue::Object& raw = c.Raw;
    std::string type = firstNonBlank(c.Type, rawString(raw, {"type"}));
    std::string origin = firstNonBlank(c.LoadedFrom, rawString(raw, {"loadedFrom"}));
    // Both tests are exact and case-sensitive. The command's typed field is asked first, and its
    // raw record only when that field is blank.
    if (type != "prompt" || origin != "mcp") continue;
    std::string name = NormalizeInvocationName(c.Name);
    // A bare "/" normalises to an empty name and is skipped.
    if (name.empty()) continue;
    LocalSkill s;
    s.Name = name;
    s.Description = platform::IsBlank(c.Description) ? rawString(raw, {"description"}) : platform::TrimSpace(c.Description);
    // The text is kept untrimmed, and the first key holding a string wins, even an empty one.
    for (std::string_view key : {"body", "prompt", "content"}) {
      const jsonvalue::Value* v = rawValue(raw, key);
      if (v != nullptr && v->IsString()) {
        s.Content = std::string(v->AsString());
        break;
      }
    }
    if (c.UserInvocable) {
      s.UserInvocable = *c.UserInvocable;
    } else {
      s.UserInvocable = rawOptionalBool(raw, "userInvocable").value_or(true);
    }
    s.Agent = rawString(raw, {"agent"});
    // A typed list is copied as it stands; only the raw fallback is trimmed and rid of blanks.
    s.AllowedTools = c.AllowedTools.empty() ? rawStringSlice(raw, {"allowedTools"}) : c.AllowedTools;
    s.ArgumentHint = firstNonBlank(c.ArgumentHint, rawString(raw, {"argumentHint"}));
    s.ArgumentNames = parseArgumentNames(rawStringSlice(raw, {"argNames", "arguments"}));
    if (rawString(raw, {"context"}) == "fork") s.Context = "fork";
    s.DisableModelInvocation = rawOptionalBool(raw, "disableModelInvocation").value_or(false);
    s.Effort = rawString(raw, {"effort"});
    // "inherit" leaves Model at its default.
    if (std::string model = rawString(raw, {"model"}); model != "inherit") s.Model = std::move(model);
    s.Path = firstNonBlank(rawString(raw, {"path"}), "mcp://" + name);
    s.Version = rawString(raw, {"version"});
    // Description must be filled in before this line, since it is the fallback.
    s.WhenToUse = firstNonBlank(rawString(raw, {"whenToUse"}), s.Description);
    s.Source = "mcp";
    s.LoadedFrom = "mcp";
    // Commands with equal names each give a skill; nothing is merged here.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarn::skill
