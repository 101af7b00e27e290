#include "tool/interrupt.h"

namespace quarn::tool {

const platform::Error& SubmitInterrupt() {
  static const platform::Error kError("interrupt");
  return kError;
}

bool IsSubmitInterrupt(const platform::Context& ctx) {
  const auto cause = ctx.Cause();
  return cause && cause->Is(SubmitInterrupt());
}

}  // namespace quarn::tool
