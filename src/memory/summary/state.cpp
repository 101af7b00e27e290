/*
 * Decides when a session's summary is due for an update and keeps track of the one in flight. A
 * caller passes the messages and their estimated size to TryStartExtraction; a yes stamps the
 * start time under the mutex, and that stamp blocks further starts until MarkExtractionCompleted
 * clears it or it is more than a minute old. Completion does not move the token baseline:
 * RecordExtractionTokenCount must be called as well, or growth is still measured from the older
 * count. WaitForExtraction polls the same stamp and holds no lock while it sleeps.
 */
#include "memory/summary/state.h"

#include <algorithm>

#include "platform/text/text.h"

namespace quarn::summary {

namespace {

constexpr int64_t kTokenStep = 32768;

// Leaves exact multiples alone: 65536 stays 65536, while 65537 becomes 98304.
int64_t roundUpToStep(int64_t tokens) { return (tokens + kTokenStep - 1) / kTokenStep * kTokenStep; }

int64_t orDefault(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

// The tool_use blocks with a non-blank id of an assistant message.
int64_t toolCallCount(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAssistant || message.Assistant() == nullptr) return 0;
  int64_t count = 0;
  for (const protocol::ContentBlock& block : message.Assistant()->Message.Content) {
    const auto* use = block.Get<protocol::ToolUseBlock>();
    if (use != nullptr && !platform::IsBlank(use->ID)) ++count;
  }
  return count;
}

}  // namespace

Config DefaultConfigForContextWindow(int64_t contextWindow) {
  int64_t window = std::max<int64_t>(contextWindow, 0);
  Config config;
  // A window of 1000000 gives 250000, rounded up to 262144, and 62500, rounded up to 65536. A
  // window of 200000 falls under both floors and gives 65536 and 32768.
  config.MinimumMessageTokensToInit =
      orDefault(roundUpToStep(std::max<int64_t>(window / 4, 65536)), kDefaultConfig.MinimumMessageTokensToInit);
  config.MinimumTokensBetweenUpdate =
      orDefault(roundUpToStep(std::max<int64_t>(window / 16, kTokenStep)), kDefaultConfig.MinimumTokensBetweenUpdate);
  config.ToolCallsBetweenUpdates = kDefaultConfig.ToolCallsBetweenUpdates;
  return config;
}

State::State(summary::Config config) : config_(config) {
  SetConfig(0, 0, 0);  // fills fields that are not positive with defaults
}

summary::Config State::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void State::SetConfig(int64_t minimumMessageTokensToInit, int64_t minimumTokensBetweenUpdate,
                      int64_t toolCallsBetweenUpdates) {
  std::lock_guard lock(mu_);
  auto apply = [](int64_t given, int64_t& field, int64_t fallback) {
    // The order of the two tests lets a negative argument act as a reset: -1 overwrites the field,
    // then falls to the default.
    if (given != 0) field = given;
    if (field <= 0) field = fallback;
  };
  apply(minimumMessageTokensToInit, config_.MinimumMessageTokensToInit, kDefaultConfig.MinimumMessageTokensToInit);
  apply(minimumTokensBetweenUpdate, config_.MinimumTokensBetweenUpdate, kDefaultConfig.MinimumTokensBetweenUpdate);
  apply(toolCallsBetweenUpdates, config_.ToolCallsBetweenUpdates, kDefaultConfig.ToolCallsBetweenUpdates);
}

ExtractionDecision State::TryStartExtraction(const std::vector<protocol::ReceivedMessage>& messages,
                                             int64_t tokenCount, platform::Time now) {
  // The count reported for an empty list is 0, whatever tokenCount says, and no state changes.
  if (messages.empty()) return ExtractionDecision{};
  const int64_t count = tokenCount;
  if (now.IsZero()) now = platform::Now();
  std::lock_guard lock(mu_);
  // Returning before shouldExtractLocked keeps a blocked call from moving the cursor or setting
  // initialized_. An update that never reports completion stops blocking once it is more than a
  // minute old.
  if (!extractionStartedAt_.IsZero() && now.Sub(extractionStartedAt_) <= kExtractionInFlight) {
    return ExtractionDecision{count, "", false};
  }
  ExtractionDecision decision = shouldExtractLocked(messages, count);
  if (decision.ShouldExtract) extractionStartedAt_ = now;
  return decision;
}

// The caller must hold mu_, since this reads and writes guarded fields without locking.
ExtractionDecision State::shouldExtractLocked(const std::vector<protocol::ReceivedMessage>& messages, int64_t count) {
  if (!initialized_) {
    if (count < config_.MinimumMessageTokensToInit) return {count, "", false};
    // This gate opens once: a later count below the threshold does not close it again.
    initialized_ = true;
  }
  const std::string cursor = platform::TrimSpace(lastExtractionMessageID_);
  int64_t toolCalls = 0;
  bool counting = cursor.empty();
  const protocol::ReceivedMessage* lastAssistant = nullptr;
  std::string lastID;
  for (const protocol::ReceivedMessage& message : messages) {
    const std::string id = platform::TrimSpace(message.UUID);
    // Testing counting before the id leaves the cursor's own message out, so only tool calls after
    // it are added. With no cursor yet, the whole list counts.
    if (counting) {
      toolCalls += toolCallCount(message);
    } else if (id == cursor) {
      counting = true;
    }
    if (message.Type == protocol::kMessageAssistant && message.Assistant() != nullptr) lastAssistant = &message;
    if (!id.empty()) lastID = id;
  }
  const bool lastTurnCallsTools = lastAssistant != nullptr && toolCallCount(*lastAssistant) > 0;
  ExtractionDecision decision;
  decision.CurrentTokenCount = count;
  // With the default config and 70000 tokens recorded last, 100000 is too little growth (30000),
  // while 103000 passes (33000). It then takes three tool calls since the cursor, or a last
  // assistant message without any.
  decision.ShouldExtract = count - tokensAtLastExtraction_ >= config_.MinimumTokensBetweenUpdate &&
                           (toolCalls >= config_.ToolCallsBetweenUpdates || !lastTurnCallsTools);
  if (!lastTurnCallsTools) decision.LastSafeMessageID = lastID;
  // The cursor moves when an update is granted, not when it completes, so tool calls made while it
  // runs count towards the next one.
  if (decision.ShouldExtract) lastExtractionMessageID_ = lastID;
  return decision;
}

void State::MarkExtractionCompleted() {
  std::lock_guard lock(mu_);
  extractionStartedAt_ = platform::Time{};
}

void State::RecordExtractionTokenCount(int64_t count) {
  std::lock_guard lock(mu_);
  tokensAtLastExtraction_ = count;
}

std::string State::LastSummarizedMessageID() const {
  std::lock_guard lock(mu_);
  return lastSummarizedMessageID_;
}

void State::SetLastSummarizedMessageID(std::string_view id) {
  std::lock_guard lock(mu_);
  lastSummarizedMessageID_ = id;
}

platform::Time State::extractionStarted() const {
  std::lock_guard lock(mu_);
  return extractionStartedAt_;
}

platform::Result<void> State::WaitForExtraction(const platform::Context& ctx, std::chrono::milliseconds poll) const {
  // The steady clock keeps changes of the system time from stretching or cutting the wait limit.
  const auto begun = std::chrono::steady_clock::now();
  if (poll <= std::chrono::milliseconds(0)) poll = std::chrono::seconds(1);
  for (;;) {
    const platform::Time started = extractionStarted();
    if (started.IsZero() || platform::Now().Sub(started) > kExtractionInFlight ||
        std::chrono::steady_clock::now() - begun > kMaxExtractionWait) {
      // Running out of time gives the same success as a finished update, so the result does not
      // tell them apart.
      return {};
    }
    if (ctx.WaitFor(poll)) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
    }
  }
}

std::shared_ptr<State> NewState(Config config) { return std::make_shared<State>(config); }

}  // namespace quarn::summary
