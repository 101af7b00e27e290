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

}  // namespace quarn::executor
