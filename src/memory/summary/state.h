#pragma once

// The session-summary extraction state of one session: its thresholds and
// the id of the last message the summary covers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarn::summary {

struct Config {
  int64_t MinimumMessageTokensToInit = 0;
  int64_t MinimumTokensBetweenUpdate = 0;
  int64_t ToolCallsBetweenUpdates = 0;
};

// A quarter of the window (at least 65536) and a sixteenth (at least 32768),
// each rounded up to a multiple of 32768; three tool calls between updates.
Config DefaultConfigForContextWindow(int64_t contextWindow);

class State {
 public:
  explicit State(summary::Config config) : config_(config) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const summary::Config& Config() const { return config_; }
  std::string LastSummarizedMessageID() const;
  void SetLastSummarizedMessageID(std::string_view id);

 private:
  const summary::Config config_;
  mutable std::mutex mu_;
  std::string lastSummarizedMessageID_;  // under mu_
};

std::shared_ptr<State> NewState(Config config);

}  // namespace quarn::summary
