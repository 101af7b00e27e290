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
    if (!seen.insert(platform::ToLower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace quarn::skill
