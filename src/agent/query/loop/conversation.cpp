/*
 * Turns a transition into an object that holds just the fields differing from their zero value, so
 * a missing key reads as empty, zero or false and a default transition gives an empty object.
 */
#include "agent/query/loop/conversation.h"

namespace quarn::loop {

jsonvalue::Object Transition::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  if (!Reason.empty()) out.Set("reason", Reason);
  if (Attempt != 0) out.Set("attempt", Attempt);
  if (Committed) out.Set("committed", true);
  if (ContinuationCount != 0) out.Set("continuation_count", ContinuationCount);
  if (Pct != 0) out.Set("pct", Pct);
  if (TurnTokens != 0) out.Set("turn_tokens", TurnTokens);
  if (Budget != 0) out.Set("budget", Budget);
  if (DiminishingReturns) out.Set("diminishing_returns", true);
  if (DurationMS != 0) out.Set("duration_ms", DurationMS);
  return out;
}

}  // namespace quarn::loop
