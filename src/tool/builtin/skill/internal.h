#pragma once

// The Skill tool's own steps, shared by its files and tests.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::skilltool {

// The argument text and the skill text of an input, untrimmed.
struct SkillInput {
  std::string Args;
  std::string Skill;
};
platform::Result<SkillInput> parseSkillInput(const jsonvalue::Object& input);


// The lower-case id part of a fallback agent id: a-z, 0-9, "-" and "_" of
// the name; "agent" when nothing is left.
std::string sanitizeSkillID(std::string_view name);

// The model and its size word ("large", "medium", "small" or empty).
std::pair<std::string, std::string> resolveSkillModel(std::string_view model,
                                                      const std::function<std::string(std::string_view)>& resolve);

}  // namespace quarn::skilltool
