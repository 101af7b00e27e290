#pragma once

// What the skill module's files share: small text helpers and the steps of
// discovery, listing and activation behind skill::Discovery.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/text/text.h"
#include "skill/discovery.h"
#include "skill/local_skill.h"

namespace quarn::skill {

// The first |n| code points of |s| (invalid bytes count one each).
inline std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size = 0;
    platform::DecodeRune(s, i, &size);
    i += size == 0 ? 1 : size;
  }
  return std::string(s.substr(0, i));
}

// Simple mode: "QUARN_SIMPLE" truthy, the session's map first.
inline bool simpleMode(const std::optional<env::Map>& environment) {
  return env::LookupTruthy(environment ? *environment : env::Map{}, "QUARN_SIMPLE");
}

// One directory whose subdirectories are skills.
struct SkillRoot {
  std::string Path;
  std::string Source;
  std::string LoadedFrom;
  bool Dynamic = false;
  bool AllowUnlisted = false;
};

// The skills of the roots for |workingDirectory| under |options|, filtered.
std::vector<LocalSkill> discoverLocalSkills(std::string_view workingDirectory, const LoadOptions& options);
// The roots in their order of precedence.
std::vector<SkillRoot> skillRoots(std::string_view workingDirectory, const LoadOptions& options);
// The project's `.agents/skills` directories, nearest first, up to the git
// root (or the home directory outside a repository).
std::vector<std::string> projectSkillDirectories(std::string_view workingDirectory);
std::vector<LocalSkill> filterSkillsByOptions(std::vector<LocalSkill> skills, const LoadOptions& options);
// The first skill named |name| (normalised) without regard to case.
std::optional<ResolvedSkill> resolveIn(const std::vector<LocalSkill>& skills, std::string_view name);

// ---- skills without a directory
// The prompts of MCP servers (type "prompt", origin "mcp") as skills.
std::vector<LocalSkill> mcpPromptSkillsFromCommands(const std::vector<protocol::SlashCommandInfo>& commands);
// The built-in skills as records, in their table's order.
std::vector<LocalSkill> bundledSkills();
// Whether a load under |options| includes the built-in |skill|.
bool bundledSkillEnabled(std::string_view workingDirectory, const LocalSkill& skill, const LoadOptions& options);
// Whether automatic memory is on, for the "remember" skill.
bool autoMemoryEnabled(std::string_view workingDirectory, const LoadOptions& options);

// ---- skills near touched files
// The names of path-conditional skills that |path| newly activates.
std::vector<std::string> activateConditionalSkillsForPath(std::string_view workingDirectory, std::string_view path,
                                                          const std::vector<std::string>& activated,
                                                          const LoadOptions& options);
// The last matching pattern decides; "!" negates.
bool skillPathsMatch(const std::vector<std::string>& patterns, std::string_view relativePath);
bool skillPathPatternMatches(std::string_view pattern, std::string_view relativePath);
std::string skillGlobToRegexp(std::string_view pattern);

// ---- the listing
struct ListingCandidate {
  std::string Description;
  std::string Name;
  std::string Source;
};

std::string listingDescription(const LocalSkill& skill);
// The budget in code points; 0 or less means none.
int64_t listingCharBudget(int64_t contextWindow);
std::vector<ListingEntry> formatListingWithinBudget(const std::vector<ListingCandidate>& candidates,
                                                    int64_t contextWindow);

// ---- shell snippets of a prompt
// One snippet: [start, end) in the prompt, as written, and its command.
struct ShellPromptMatch {
  std::string command;
  size_t end = 0;
  std::string pattern;
  size_t start = 0;
};

// Every snippet of |prompt|, blocks and inline ones, by start.
std::vector<ShellPromptMatch> shellCommandMatches(std::string_view prompt);

// Standard output and "[stderr]\n" plus standard error, each trimmed and
// only when not empty, joined by a newline.
std::string formatPromptShellOutput(std::string_view stdoutText, std::string_view stderrText);

}  // namespace quarn::skill
