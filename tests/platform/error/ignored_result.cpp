// Compiled by the suite, not linked: a dropped Result must not compile,
// and the named helper must make the same drop compile.
#include "platform/error/error.h"

namespace {

quarn::platform::Result<int> compute() { return 1; }
quarn::platform::Result<void> act() { return {}; }

}  // namespace

int main() {
#ifdef QUARN_IGNORE_DELIBERATELY
  quarn::platform::IgnoreResult(compute());
  quarn::platform::IgnoreResult(act());
#else
  compute();
#endif
  return 0;
}
