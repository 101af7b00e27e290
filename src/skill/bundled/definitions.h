#pragma once

// The built-in skills every session may offer, as fixed definitions.

#include <string>
#include <vector>

namespace quarn::bundled {

struct Definition {
  std::string Name;
  std::string Description;
  std::string ArgumentHint;
  std::vector<std::string> AllowedTools;
  std::string Content;
  std::string Context;
  bool DisableModelInvocation = false;
  bool EnabledByDefault = false;
  bool UserInvocable = true;
  std::string WhenToUse;
};

// "update-config", "debug", "skillify", "remember" and "stuck", in order.
const std::vector<Definition>& Definitions();

}  // namespace quarn::bundled
