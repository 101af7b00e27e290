#pragma once

// A skill that can run as a slash command, as the executor's skill
// discovery reports it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace quarn::executor {

struct SlashSkill {
  std::vector<std::string> AllowedTools;
  std::string ArgumentHint;
  std::string Content;
  std::string Context;
  std::string Description;
  std::string Effort;
  std::string LoadedFrom;
  std::string Model;
  std::string Name;
  std::string Path;
  std::string Source;
  bool UserInvocable = false;
};

// What running a slash skill reported.
struct SlashSkillRun {
  std::string Content;  // the rendered skill text
  std::string Text;     // the run's result text
  SlashSkill Skill;
  std::string Status;  // "inline" or "forked"
};

// The decision's message trimmed, or "Permission denied" when blank.
std::string permissionMessage(std::string_view message);

// The first non-blank of the structured output's "result" and "content",
// else the non-blank text blocks joined by a blank line.
std::string slashSkillResultText(const tool::Result& result);

}  // namespace quarn::executor
