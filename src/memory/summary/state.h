#pragma once

// The session-summary extraction state of one session: its thresholds, when
// an update may start, the update in flight that compaction waits for, and
// the id of the last message the summary covers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "quarn/protocol/message.h"

namespace quarn::summary {

struct Config {
  int64_t MinimumMessageTokensToInit = 0;
  int64_t MinimumTokensBetweenUpdate = 0;
  int64_t ToolCallsBetweenUpdates = 0;
};

inline constexpr Config kDefaultConfig{65536, 32768, 3};

// An update younger than this blocks new starts and holds up waits.
inline constexpr platform::Duration kExtractionInFlight = platform::Minute;
// The longest WaitForExtraction waits.
inline constexpr std::chrono::seconds kMaxExtractionWait{15};

// A quarter of the window (at least 65536) and a sixteenth (at least 32768),
// each rounded up to a multiple of 32768; three tool calls between updates.
Config DefaultConfigForContextWindow(int64_t contextWindow);

struct ExtractionDecision {
  int64_t CurrentTokenCount = 0;
  std::string LastSafeMessageID;  // "" when the last assistant turn called tools
  bool ShouldExtract = false;
};

class State {
 public:
  explicit State(summary::Config config);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  summary::Config Config() const;
  // 0 keeps a field; a field that is then not positive takes its default.
  void SetConfig(int64_t minimumMessageTokensToInit, int64_t minimumTokensBetweenUpdate,
                 int64_t toolCallsBetweenUpdates);
  // The decision for |messages|, whose estimated size is |tokenCount|; its
  // ShouldExtract says whether an update starts now (a zero |now| is the
  // current time). An update started within the last minute blocks the
  // start.
  ExtractionDecision TryStartExtraction(const std::vector<protocol::ReceivedMessage>& messages, int64_t tokenCount,
                                        platform::Time now = {});
  void MarkExtractionCompleted();
  void RecordExtractionTokenCount(int64_t count);
  std::string LastSummarizedMessageID() const;
  // An empty id clears it.
  void SetLastSummarizedMessageID(std::string_view id);
  // Returns once no update younger than a minute runs, or after 15 seconds;
  // fails only with the context's error. A poll of zero or less is 1 s.
  platform::Result<void> WaitForExtraction(const platform::Context& ctx,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(0)) const;

  // The start of the update in flight; the zero time when none.
  platform::Time extractionStarted() const;

 private:
  ExtractionDecision shouldExtractLocked(const std::vector<protocol::ReceivedMessage>& messages, int64_t count);

  mutable std::mutex mu_;
  summary::Config config_;
  std::string lastExtractionMessageID_;
  std::string lastSummarizedMessageID_;
  platform::Time extractionStartedAt_;
  int64_t tokensAtLastExtraction_ = 0;
  bool initialized_ = false;
};

std::shared_ptr<State> NewState(Config config);

}  // namespace quarn::summary
