#pragma once

// The skill discovery of a session as its callers see it: the skills a name
// invokes, those a user may name explicitly, the listing of the system
// prompt, and the paths that may reveal more skills. The session's own
// discovery comes with the skill loader; the base answers as if no skill
// were found.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "skill/discover_config.h"

namespace quarn::skill {

// A discovered skill, with the fields its callers read.
struct LocalSkill {
  std::vector<std::string> AllowedTools;
  std::string ArgumentHint;
  std::string BaseDir;
  std::string Context;  // "fork" runs the skill as a forked agent
  std::string Description;
  std::string Effort;
  // The front matter's "hooks": event name to a list of {"matcher", "hooks"}.
  jsonvalue::Object Hooks;
  std::string LoadedFrom;
  std::string Model;
  std::string Name;
  std::string Path;
  std::string Source;
  bool UserInvocable = false;

  // Declares allowed tools or hooks.
  bool RequiresPermission() const;
};

// A skill that a name invokes, as far as the permission decision reads it.
struct ResolvedSkill {
  std::string Name;
  bool RequiresPermission = false;
};

// A name resolved to an explicit skill.
struct ResolvedInvocation {
  std::string NormalizedName;
  std::string Name;  // as given
  LocalSkill Skill;
};

// One line of the skill listing.
struct ListingEntry {
  std::string Name;
  std::string Description;
};

// A skill the model or the host invoked.
struct InvokedEvent {
  std::string SkillName;
  std::string SkillPath;
  std::string Content;
  std::string AgentID;
};

// One use of a skill, for the host's usage accounting.
struct UsageEvent {
  std::string SkillName;
  std::string Source;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // The skill |name| invokes among those the session offers under |config|.
  virtual std::optional<ResolvedSkill> ResolveInvocation(std::string_view name,
                                                         const DiscoverConfig& config);
  // The skills a user may name explicitly, whatever the session's selection.
  virtual std::vector<LocalSkill> ExplicitSkills(const DiscoverConfig& config);
  // The first explicit skill whose name equals |name| (trimmed, one leading
  // "/" removed) without regard to case.
  virtual std::optional<ResolvedInvocation> ResolveExplicitInvocation(std::string_view name,
                                                                      const DiscoverConfig& config);
  // A file a tool touched; may reveal skill directories near it.
  virtual void RecordFilePath(std::string_view path, const DiscoverConfig& config);
  virtual std::vector<ListingEntry> ListingEntries(const DiscoverConfig& config);
};

// One matcher of a skill's hooks.
struct HookMatcher {
  std::string Matcher;                  // trimmed pattern
  std::vector<jsonvalue::Object> Hooks;  // deep copies of the entries
  std::string SourceName;               // the skill's name
  std::string SourceRoot;               // the skill's base directory
};

// Per trimmed, non-blank event name of the skill's hooks, its matchers that
// have at least one entry; empty when the skill has none.
std::map<std::string, std::vector<HookMatcher>, std::less<>> HookMatchers(
    const ResolvedInvocation& invocation);

}  // namespace quarn::skill
