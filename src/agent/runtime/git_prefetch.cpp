/*
 * Passes one background result from Begin to Take; once it is taken, Begin can start another.
 */
#include "agent/runtime/git_prefetch.h"

namespace quarn::runtime {

void GitPrefetch::Begin(std::function<GitFacts()> compute) {
  std::lock_guard lock(mu_);
  if (facts_) return;
  facts_ = std::async(std::launch::async, std::move(compute));
}

std::optional<GitFacts> GitPrefetch::Take() {
  std::optional<std::future<GitFacts>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(facts_);
  }
  if (!taken) return std::nullopt;
  // Waits for compute to end and rethrows anything it threw.
  return taken->get();
}

}  // namespace quarn::runtime
