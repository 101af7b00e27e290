// The runtime's side of prompt and context assembly: the Skill tool's
// context changes and the CtxInspect handler.

#include "agent/runtime/runtime.h"

namespace quarn::runtime {

void Runtime::applySkillToolContextModifier(const tool::Request&, const tool::Result&) {}

void Runtime::installCtxInspectHandler() {
  // The executor gives no way to bind a built-in handler yet; the tool keeps
  // its own until then.
}

}  // namespace quarn::runtime
