#include "skill/discovery.h"

#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "skill/names.h"

namespace quarn::skill {

bool LocalSkill::RequiresPermission() const {
  return !AllowedTools.empty() || !Hooks.empty();
}

std::optional<ResolvedSkill> Discovery::ResolveInvocation(std::string_view, const DiscoverConfig&) {
  return std::nullopt;
}

std::vector<LocalSkill> Discovery::ExplicitSkills(const DiscoverConfig&) { return {}; }

std::optional<ResolvedInvocation> Discovery::ResolveExplicitInvocation(std::string_view name,
                                                                       const DiscoverConfig& config) {
  std::string wanted = NormalizeInvocationName(name);
  if (wanted.empty()) return std::nullopt;
  for (auto& s : ExplicitSkills(config)) {
    if (platform::EqualFold(platform::TrimSpace(s.Name), wanted)) {
      return ResolvedInvocation{wanted, std::string(name), std::move(s)};
    }
  }
  return std::nullopt;
}

void Discovery::RecordFilePath(std::string_view, const DiscoverConfig&) {}

std::vector<ListingEntry> Discovery::ListingEntries(const DiscoverConfig&) { return {}; }

namespace {

// The objects of a plain or typed list.
std::vector<jsonvalue::Object> objectsOf(const jsonvalue::Value& v) {
  std::vector<jsonvalue::Object> out;
  if (const auto* typed = v.AsObjectList()) return *typed;
  if (!v.IsList()) return out;
  for (const auto& item : v.Items()) {
    if (item.IsObject()) out.push_back(item.AsObject());
  }
  return out;
}

}  // namespace

std::map<std::string, std::vector<HookMatcher>, std::less<>> HookMatchers(
    const ResolvedInvocation& invocation) {
  std::map<std::string, std::vector<HookMatcher>, std::less<>> out;
  const LocalSkill& s = invocation.Skill;
  for (const auto& member : s.Hooks) {
    std::string event = platform::TrimSpace(member.key);
    if (event.empty()) continue;
    for (const auto& m : objectsOf(member.value)) {
      HookMatcher matcher;
      const auto& pattern = m.Get("matcher");
      if (pattern.IsString()) matcher.Matcher = platform::TrimSpace(pattern.AsString());
      for (const auto& h : objectsOf(m.Get("hooks"))) matcher.Hooks.push_back(jsonvalue::CloneMap(h));
      if (matcher.Hooks.empty()) continue;
      matcher.SourceName = s.Name;
      matcher.SourceRoot = s.BaseDir;
      out[event].push_back(std::move(matcher));
    }
  }
  return out;
}

}  // namespace quarn::skill
