#include "memory/summary/state.h"

#include <algorithm>

namespace quarn::summary {

namespace {

constexpr int64_t kTokenStep = 32768;

int64_t roundUpToStep(int64_t tokens) { return (tokens + kTokenStep - 1) / kTokenStep * kTokenStep; }

}  // namespace

Config DefaultConfigForContextWindow(int64_t contextWindow) {
  int64_t window = std::max<int64_t>(contextWindow, 0);
  Config config;
  config.MinimumMessageTokensToInit = roundUpToStep(std::max<int64_t>(window / 4, 65536));
  config.MinimumTokensBetweenUpdate = roundUpToStep(std::max<int64_t>(window / 16, kTokenStep));
  config.ToolCallsBetweenUpdates = 3;
  return config;
}

std::string State::LastSummarizedMessageID() const {
  std::lock_guard lock(mu_);
  return lastSummarizedMessageID_;
}

void State::SetLastSummarizedMessageID(std::string_view id) {
  std::lock_guard lock(mu_);
  lastSummarizedMessageID_ = id;
}

std::shared_ptr<State> NewState(Config config) { return std::make_shared<State>(config); }

}  // namespace quarn::summary
