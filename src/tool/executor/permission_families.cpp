// Family decisions that no rule settles yet: every call stays undecided and
// falls to the ask rules, the mode and the handler.

#include "tool/executor/runtime.h"

namespace quarn::executor {

// The parameters are unnamed because the body reads none of them, so an empty request and a full
// one get the same answer. This family also takes a string_view ahead of the request, which the
// seven others do not.
LocalDecision Runtime::localFilePermissionDecision(std::string_view, const tool::Request&,
                                                   const PermissionContext&) const {
  // Undecided neither allows nor denies, so a caller must not take it as consent.
  return Undecided();
}
LocalDecision Runtime::localConfigPermissionDecision(const tool::Request&,
                                                     const PermissionContext&) const {
  return Undecided();
}
LocalDecision Runtime::localSkillPermissionDecision(const tool::Request&,
                                                    const PermissionContext&) const {
  return Undecided();
}
LocalDecision Runtime::localWebFetchPermissionDecision(const tool::Request&,
                                                       const PermissionContext&) const {
  return Undecided();
}
LocalDecision Runtime::localViewImagePermissionDecision(const tool::Request&,
                                                        const PermissionContext&) const {
  return Undecided();
}
LocalDecision Runtime::localAgentPermissionDecision(const tool::Request&,
                                                    const PermissionContext&) const {
  return Undecided();
}
// Bash and PowerShell have separate entry points, so a decision added to one does not reach the
// other. Neither body looks at the command, so even a harmless one is left to the later steps.
LocalDecision Runtime::localBashPermissionDecision(const tool::Request&,
                                                   const PermissionContext&) const {
  return Undecided();
}
LocalDecision Runtime::localPowerShellPermissionDecision(const tool::Request&,
                                                         const PermissionContext&) const {
  return Undecided();
}

}  // namespace quarn::executor
