// The skill listing for the model, kept within a budget that follows the
// model's context window. Every length is counted in code points.

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "skill/internal.h"
#include "skill/discovery.h"

namespace quarn::skill {

namespace {

constexpr size_t kMaxListingDescriptionRunes = 250;
// Used when no environment variable sets a budget and the context window is zero or negative.
constexpr int64_t kDefaultListingBudget = 8000;
// Below this many code points per skill a description is dropped whole instead of being cut to a
// stub.
constexpr int64_t kMinimumShare = 20;
constexpr std::string_view kEllipsis = "\u2026";


int64_t runes(std::string_view s) { return static_cast<int64_t>(platform::RuneCount(s)); }

}  // namespace

std::string listingDescription(const LocalSkill& skill) {
  std::string description = platform::TrimSpace(skill.Description);
  std::string when = platform::TrimSpace(skill.WhenToUse);
  std::string text = when.empty() ? description : description.empty() ? when : description + " - " + when;
  if (platform::RuneCount(text) > kMaxListingDescriptionRunes) {
    // One code point is given up for the ellipsis, so a cut text is exactly 250 long.
    text = firstRunes(text, kMaxListingDescriptionRunes - 1) + std::string(kEllipsis);
  }
  return text;
}

int64_t listingCharBudget(int64_t contextWindow) {
  // The process environment only: a budget is the operator's choice.
  for (std::string_view name : {"QUARN_SKILL_TOOL_CHAR_BUDGET", "SLASH_COMMAND_TOOL_CHAR_BUDGET"}) {
    auto value = platform::Getenv(name);
    if (!value) continue;
    auto parsed = platform::ParseInt(platform::TrimSpaceView(*value));
    // Text that does not parse, zero and negative numbers count as unset, so the next name and
    // then the window decide.
    if (parsed.ok() && parsed.value > 0) return parsed.value;
  }
  if (contextWindow <= 0) return kDefaultListingBudget;
  // Four percent of the window, divided before multiplying so that a huge window cannot overflow.
  // A window of 150 gives 4 + 2 = 6.
  return contextWindow / 100 * 4 + (contextWindow % 100) * 4 / 100;
}

std::vector<ListingEntry> formatListingWithinBudget(const std::vector<ListingCandidate>& candidates,
                                                    int64_t contextWindow) {
  std::vector<ListingEntry> out;
  if (candidates.empty()) return out;
  const int64_t budget = listingCharBudget(contextWindow);
  int64_t total = 0;
  for (size_t j = 0; j < candidates.size(); ++j) {
    // An entry costs its name, its description and four more, plus one from the second entry on.
    // Names of 3 and 5 with descriptions of 10 and 20 cost 17 + 30 = 47.
    total += runes(candidates[j].Name) + runes(candidates[j].Description) + 4 + (j > 0 ? 1 : 0);
  }
  // The entries keep the candidates' order, so index j means the same skill in both lists below.
  for (const auto& c : candidates) out.push_back({c.Name, c.Description});
  if (budget <= 0 || total <= budget) return out;

  int64_t fixed = 0, overhead = 0, k = 0;
  for (size_t j = 0; j < candidates.size(); ++j) {
    const auto& c = candidates[j];
    int64_t separator = j > 0 ? 1 : 0;
    // Built-in skills keep their whole description, so their full cost comes off the budget first.
    // The others are charged here only for what cannot be shortened.
    if (c.Source == "bundled") {
      fixed += runes(c.Name) + runes(c.Description) + 4 + separator;
    } else {
      ++k;
      overhead += runes(c.Name) + 4 + separator;
    }
  }
  // With built-in skills alone nothing may be cut, so the list goes out over budget. This also
  // keeps the division below from dividing by zero.
  if (k == 0) return out;
  // A budget of 1000 with 400 fixed, 100 overhead and 5 skills leaves 100 each. The share turns
  // negative when names and built-in skills already exceed the budget, and the descriptions are
  // then cleared.
  const int64_t share = (budget - fixed - overhead) / k;
  for (size_t j = 0; j < candidates.size(); ++j) {
    if (candidates[j].Source == "bundled") continue;
    if (share < kMinimumShare) {
      out[j].Description.clear();
    } else if (runes(out[j].Description) > share) {
      out[j].Description = firstRunes(out[j].Description, static_cast<size_t>(share - 1)) + std::string(kEllipsis);
    }
  }
  return out;
}

std::vector<ListingEntry> Discovery::ListingEntries(const DiscoverConfig& config) {
  if (config.Disabled) return {};
  std::vector<ListingCandidate> candidates;
  for (const LocalSkill& s : Skills(config)) {
    if (s.DisableModelInvocation) continue;
    if (platform::TrimSpace(s.Source) == "remote" || platform::TrimSpace(s.LoadedFrom).starts_with("remote")) continue;
    ListingCandidate c{listingDescription(s), platform::TrimSpace(s.Name), platform::TrimSpace(s.Source)};
    if (c.Name.empty() || c.Description.empty()) continue;
    candidates.push_back(std::move(c));
  }
  // Skills of the same name stay in the order in which Skills returned them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ListingCandidate& a, const ListingCandidate& b) { return a.Name < b.Name; });
  return formatListingWithinBudget(candidates, config.ContextWindow);
}

}  // namespace quarn::skill
