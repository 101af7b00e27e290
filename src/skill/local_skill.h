#pragma once

// One skill, whatever its origin (a SKILL.md, a built-in definition or an MCP
// prompt), how a SKILL.md becomes one, its wire map and its rendered prompt.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::skill {

// One matcher of a skill's front-matter hooks.
struct SkillHookMatcher {
  std::string Matcher;                   // a tool-name pattern or empty
  std::vector<jsonvalue::Object> Hooks;  // hook command objects as written
};

using SkillHooks = std::map<std::string, std::vector<SkillHookMatcher>, std::less<>>;

struct LocalSkill {
  std::string Agent;
  bool AllowUnlisted = false;  // stays visible when the session lists only some skills
  std::vector<std::string> AllowedTools;
  std::string ArgumentHint;
  std::vector<std::string> ArgumentNames;
  std::string BaseDir;  // empty for built-in and MCP prompt skills
  std::string Content;  // the prompt body
  std::string Context;  // "fork" or empty (inline)
  std::string Description;
  std::string DisplayName;
  bool DisableModelInvocation = false;
  std::string Effort;
  bool EnabledByDefault = false;
  SkillHooks Hooks;  // empty when none
  std::string LoadedFrom;  // "skills", "bundled" or "mcp"
  std::string Model;
  std::string Name;  // the invocation name
  std::string Path;
  std::vector<std::string> Paths;  // non-empty: path-conditional
  std::string Shell;               // "bash", "powershell" or empty
  std::string Source;              // "bundled", "user", "project" or "mcp"
  bool UserInvocable = false;      // a SKILL.md without the key reads as true
  std::string Version;
  std::string WhenToUse;

  // Declares at least one allowed tool or one hook event.
  bool RequiresPermission() const;

  // The wire object of the skill; "content" only when |withContent|.
  jsonvalue::Object ToMap(bool withContent) const;

  // The prompt to send: the base-directory line, the directory and session
  // placeholders, then the arguments.
  std::string RenderContent(std::string_view args, std::string_view sessionID) const;

  // The template before arguments are filled: the base-directory line and
  // the directory and session placeholders only.
  std::string RenderTemplate(std::string_view sessionID) const;
};

// Whether a skill's allowed tools may act as allow rules. A skill that a
// repository brings (a project root) or an MCP server offers cannot widen the
// session's permissions; only the user's own roots and built-in skills can.
bool GrantsAllowedTools(const LocalSkill& skill);

// The skill of the SKILL.md at |path| found under the directory entry
// |entryName|; nullopt when the file cannot be read. Bad front matter never
// fails.
// A file refused for what it is (a pipe, a device, too large) is named by
// reportRefusedSkill.
std::optional<LocalSkill> readLocalSkill(std::string_view path, std::string_view entryName);
// Names a skill file that was skipped, |why| saying which and why, on
// standard error once per process, however often the skills load.
void reportRefusedSkill(std::string_view why);

// The same from the file's text (exposed for tests and built-in skills).
LocalSkill parseLocalSkill(std::string_view text, std::string_view path, std::string_view entryName);

// The splitting rules of the front matter, exposed for their tests.
std::vector<std::string> splitToolList(std::string_view text);
std::vector<std::string> expandPathPatterns(const std::vector<std::string>& values);
// The description taken from a body: its first non-blank line without
// leading "#", at most 100 code points; "Skill" for a blank body.
std::string descriptionFromBody(std::string_view body);

}  // namespace quarn::skill
