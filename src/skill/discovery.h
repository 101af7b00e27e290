#pragma once

// The skill discovery of one session: which skills exist, which one a name
// stands for, the listing for the model, and the state that touched files
// grow (dynamic roots, activated path-conditional skills). Nothing is cached:
// every question reads the roots and their SKILL.md files again.
//
// The methods are virtual so that tests can script the answers; the class
// itself is the real discovery.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "skill/discover_config.h"
#include "skill/local_skill.h"

namespace quarn::skill {

// A name resolved to a skill.
struct ResolvedSkill {
  std::string Name;        // the normalised name looked up
  std::string Invocation;  // the name as passed
  LocalSkill Skill;
};

// One line of the skill listing.
struct ListingEntry {
  std::string Name;
  std::string Description;
};

// What one load works with.
struct LoadOptions {
  std::vector<std::string> ActivatedConditionalNames;
  std::vector<std::string> AdditionalDirectories;
  std::vector<std::string> AllowedNames;
  std::vector<std::string> DisabledNames;
  std::string ConfigDir;
  int64_t ContextWindow = 0;
  bool Disabled = false;
  std::vector<std::string> DynamicDirectories;
  std::optional<env::Map> Env;
  bool IncludeConditional = false;
  std::vector<protocol::SlashCommandInfo> MCPCommands;
  std::string Mode;
  std::string Settings;
  std::vector<std::string> SettingSources;
};

// A skill invoked inline by the model or a user.
struct InvokedEvent {
  std::string AgentID;
  std::string CanonicalName;
  std::string Content;  // the expanded text
  std::string ExecutionContext;
  std::string InvocationTrigger;
  std::string LoadedFrom;
  std::string OriginalName;
  std::string SkillName;
  std::string SkillPath;
  std::string Source;
  std::string ToolUseID;
};

// One attempt to run a skill.
struct UsageEvent {
  std::string AgentID;
  std::string CanonicalName;
  std::string CommandName;
  std::string ExecutionContext;
  std::string InvocationTrigger;
  std::string LoadedFrom;
  std::string OriginalName;
  std::string Path;
  std::string SkillName;  // the canonical name
  std::string Source;
  std::string ToolUseID;
};

class Discovery {
 public:
  Discovery() = default;
  virtual ~Discovery() = default;
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The skills the session offers; none when skills are off.
  virtual std::vector<LocalSkill> Skills(const DiscoverConfig& config);
  // The first of Skills whose name equals |name| (normalised) ignoring case.
  virtual std::optional<ResolvedSkill> ResolveInvocation(std::string_view name, const DiscoverConfig& config);
  // The skills a user may name explicitly, whatever the session's selection.
  virtual std::vector<LocalSkill> ExplicitSkills(const DiscoverConfig& config);
  virtual std::optional<ResolvedSkill> ResolveExplicitInvocation(std::string_view name,
                                                                 const DiscoverConfig& config);
  // A file a tool touched; may reveal skill directories near it.
  virtual void RecordFilePath(std::string_view path, const DiscoverConfig& config);
  // Dynamic roots, deepest first; activated conditional names, byte order.
  virtual std::vector<std::string> DynamicDirectories();
  virtual std::vector<std::string> ActivatedConditionalNames();
  // The listing for the model, within its character budget.
  virtual std::vector<ListingEntry> ListingEntries(const DiscoverConfig& config);

 protected:
  LoadOptions discoverOptions(const DiscoverConfig& config);
  LoadOptions explicitDiscoverOptions(const DiscoverConfig& config);

  // Guards the three sets only; never held while the disk is read.
  std::mutex mu_;
  std::set<std::string> checkedDynamicDirs_;
  std::set<std::string> conditionalSkillNames_;
  std::set<std::string> dynamicDirs_;
};

// A discovery with nothing found yet.
std::shared_ptr<Discovery> New();

// One matcher of a skill's hooks, ready for the hook runner.
struct HookMatcher {
  std::string Matcher;                   // trimmed pattern
  std::vector<jsonvalue::Object> Hooks;  // deep copies of the entries
  std::string SourceName;                // the skill's name
  std::string SourceRoot;                // the skill's base directory
};

// Per trimmed, non-blank event name of the skill's hooks, its matchers that
// have at least one entry; empty when the skill has none.
std::map<std::string, std::vector<HookMatcher>, std::less<>> HookMatchers(const ResolvedSkill& resolved);

}  // namespace quarn::skill
