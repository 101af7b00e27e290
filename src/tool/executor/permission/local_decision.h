#pragma once

// The answer of a local permission decision: an allowance or a denial when
// handled, otherwise undecided (the decision empty). A local decision never
// carries updates, feedback, content blocks or the interrupt flag, and never
// the behaviour "ask": a call that must be asked about stays undecided.

#include <string>

#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::executor {

struct LocalDecision {
  permission::Decision Decision;
  bool Handled = false;
  // Allowed by an allow rule (the user's, the host's or the session's), not
  // by the runtime's own judgement of the call.
  bool ByRule = false;
};

inline LocalDecision Undecided() { return {}; }

// An allowance carrying a shallow copy of |input|, absent when it is empty.
inline LocalDecision AllowLocally(const jsonvalue::Object& input) {
  LocalDecision d;
  d.Handled = true;
  d.Decision.Behavior = std::string(permission::kBehaviorAllow);
  if (!input.empty()) d.Decision.UpdatedInput = input;
  return d;
}

inline LocalDecision DenyLocally(std::string message) {
  LocalDecision d;
  d.Handled = true;
  d.Decision.Behavior = std::string(permission::kBehaviorDeny);
  d.Decision.Message = std::move(message);
  return d;
}

}  // namespace quarn::executor
