/*
 * Searches the discovered skills by keyword and returns the best ones as a text list and as
 * structured data. Run takes the skills from the discovery object and hands them to filterSkills,
 * which drops the hidden ones, scores the rest against the terms from queryTerms and cuts the list
 * to the limit.
 */
#include "tool/builtin/discoverskills/run.h"

#include <algorithm>

#include "platform/text/text.h"
#include "tool/input.h"

namespace quarn::discoverskills {

namespace {

constexpr size_t kMaxSkills = 20;

std::vector<std::string> queryTerms(std::string_view query) {
  std::vector<std::string> out;
  std::string term;
  for (size_t i = 0; i < query.size();) {
    size_t size = 0;
    // Decoded by character rather than by byte, so that spaces outside ASCII separate terms too.
    char32_t r = platform::DecodeRune(query, i, &size);
    // A size of 0 would leave i where it is and loop forever.
    if (size == 0) size = 1;
    if (platform::IsSpace(r)) {
      if (!term.empty()) out.push_back(std::move(term));
      // A moved-from string has no specified content, so it is cleared before the next term.
      term.clear();
    } else {
      term.append(query.substr(i, size));
    }
    i += size;
  }
  if (!term.empty()) out.push_back(std::move(term));
  return out;
}

}  // namespace

std::vector<skill::LocalSkill> filterSkills(std::vector<skill::LocalSkill> skills, std::string_view rawQuery,
                                            size_t limit) {
  // Done before any cut, so hidden skills take up no places within the limit.
  std::erase_if(skills, [](const skill::LocalSkill& s) { return s.DisableModelInvocation; });
  const std::string query = platform::ToLower(platform::TrimSpaceView(rawQuery));
  if (query.empty()) {
    if (skills.size() > limit) skills.resize(limit);
    return skills;
  }
  const std::vector<std::string> terms = queryTerms(query);
  struct ScoredSkill {
    skill::LocalSkill Skill;
    int64_t Score = 0;
  };
  std::vector<ScoredSkill> scored;
  for (auto& s : skills) {
    const std::string name = platform::ToLower(s.Name);
    const std::string description = platform::ToLower(s.Description);
    const std::string when = platform::ToLower(s.WhenToUse);
    // The spaces keep a term from matching across two fields, as no term contains one.
    const std::string text = platform::ToLower(s.Name + " " + s.Description + " " + s.WhenToUse + " " + s.Content);
    int64_t score = 0;
    for (const std::string& term : terms) {
      // Matches are substrings and the weights add up. A term found only in the name scores 10 + 1
      // = 11, since text includes the name; one also in the description scores 15. A description
      // and when-to-use match together still add 4 once, and a term typed twice counts twice.
      if (name.find(term) != std::string::npos) score += 10;
      if (description.find(term) != std::string::npos || when.find(term) != std::string::npos) score += 4;
      if (text.find(term) != std::string::npos) score += 1;
    }
    if (score > 0) scored.push_back({std::move(s), score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredSkill& a, const ScoredSkill& b) {
    // Equal scores are ordered by name; skills that share both keep their incoming order, as the
    // sort is stable.
    return a.Score != b.Score ? a.Score > b.Score : a.Skill.Name < b.Skill.Name;
  });
  std::vector<skill::LocalSkill> out;
  for (auto& s : scored) {
    if (out.size() >= limit) break;
    out.push_back(std::move(s.Skill));
  }
  return out;
}

platform::Result<tool::Result> Run(const std::shared_ptr<skill::Discovery>& discovery, const tool::Request& request,
                                   const skill::DiscoverConfig& config) {
  // A missing query becomes an empty one, which lists the first skills instead of failing.
  const std::string query = tool::StringInput(request.Input, "query").value_or(std::string());
  if (!discovery) return tool::ErrorResult("Skill discovery is not initialized.");
  std::vector<skill::LocalSkill> found = filterSkills(discovery->Skills(config), query, kMaxSkills);
  std::string text;
  jsonvalue::List skills = jsonvalue::List::New(found.size());
  for (const auto& s : found) {
    if (!text.empty()) text += '\n';
    text += "- " + s.Name;
    if (!s.Description.empty()) text += ": " + s.Description;
    skills.Append(s.ToMap(false));
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{
      .Text = text.empty() ? std::string("No matching skills found.") : std::move(text), .Type = "text"});
  result.StructuredOutput = jsonvalue::Object{{"query", query}, {"skills", std::move(skills)}};
  return result;
}

}  // namespace quarn::discoverskills
