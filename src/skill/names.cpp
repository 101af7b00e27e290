/*
 * Cleans lists of skill names and compares names with permission rules and disabled lists. List
 * filtering ignores case, while rule matching is case-sensitive and first passes both sides
 * through NormalizeInvocationName.
 */
#include "skill/names.h"

#include <unordered_set>

#include "platform/text/text.h"

namespace quarn::skill {

std::vector<std::string> NormalizeNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    std::string trimmed = platform::TrimSpace(name);
    if (trimmed.empty()) continue;
    // The lower-case form serves only as the key: "Review", "review" gives just "Review".
    if (!seen.insert(platform::ToLower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string NormalizeInvocationName(std::string_view name) {
  std::string_view n = platform::TrimSpaceView(name);
  if (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

bool SkillRuleMatches(std::string_view name, std::string_view content) {
  std::string n = NormalizeInvocationName(name);
  std::string c = NormalizeInvocationName(content);
  if (c.empty()) return false;
  if (n == c) return true;
  if (!c.ends_with(":*")) return false;
  // Dropping the last two characters leaves the prefix: "git:*" becomes "git", which covers
  // "git-log" and also "github". A bare ":*" leaves an empty prefix and covers all names.
  return n.starts_with(std::string_view(c).substr(0, c.size() - 2));
}

std::vector<std::string> RemoveDisabledNames(const std::vector<std::string>& names,
                                             const std::vector<std::string>& disabled) {
  if (names.empty() || disabled.empty()) return names;
  std::unordered_set<std::string> off;
  for (const std::string& name : disabled) off.insert(platform::ToLower(platform::TrimSpaceView(name)));
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!off.contains(platform::ToLower(platform::TrimSpaceView(name)))) out.push_back(name);
  }
  return out;
}

}  // namespace quarn::skill
