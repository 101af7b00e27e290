#pragma once

// What the background memory jobs share across turns: the automatic
// extraction's cursor, its run and the one request pending behind it, the
// "memory_saved" events not yet emitted, the session-summary update's run
// and pending request, the consolidation's runs and last scan, and the pool
// they all run on. Each job's part has its own lock, never held across a
// job's work; a job's steps themselves stay with the runtime.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task/task_pool.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// Wakes whoever waits for the memory jobs to be idle, each time a run ends.
class MemoryJobsIdleSignal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  // Waits until |idle| holds, |deadline| passes or |stop| holds; |idle|
  // and |stop| are asked under this signal's lock, so an end notified after
  // they were asked is never missed.
  template <typename Idle, typename Stop>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Idle idle, Stop stop) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return idle() || stop(); });
    return idle();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// What a turn's end hands the memory jobs.
struct AutoMemoryExtractionInput {
  std::vector<protocol::ReceivedMessage> Messages;
  std::string Model;
  std::string SessionID;
  std::string SystemPrompt;
};

struct SessionSummaryExtractionInput {
  std::vector<protocol::ReceivedMessage> Messages;
  std::string SessionID;
  std::string SystemPrompt;  // the turn's, when it built one
};

// One run at a time: a request that comes while one runs waits, the newest
// replacing an older one, and the run takes it up when it is done. |start|,
// run under the lock, says whether a request starts at all.
template <typename Input>
class SingleRunQueue {
 public:
  using Start = std::function<bool(const Input&)>;

  explicit SingleRunQueue(MemoryJobsIdleSignal& ended) : ended_(ended) {}

  // True when the caller is to run |input| now; otherwise |input| became
  // the pending request (or did not start).
  bool Begin(Input& input, const Start& start = nullptr) {
    std::lock_guard lock(mu_);
    if (running_) {
      pending_ = std::move(input);
      return false;
    }
    if (start && !start(input)) return false;
    running_ = true;
    return true;
  }
  // The pending request, taken up by the same run; none ends the run.
  std::optional<Input> Next(const Start& start = nullptr) {
    {
      std::lock_guard lock(mu_);
      std::optional<Input> next = std::exchange(pending_, std::nullopt);
      if (next && (!start || start(*next))) return next;
      running_ = false;
    }
    ended_.Notify();
    return std::nullopt;
  }
  // Ends a run that could not start.
  void End() {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    ended_.Notify();
  }
  bool Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  MemoryJobsIdleSignal& ended_;
  mutable std::mutex mu_;
  bool running_ = false;          // under mu_
  std::optional<Input> pending_;  // under mu_
};

class MemoryJobState {
 public:
  // The automatic extraction's runs.
  SingleRunQueue<AutoMemoryExtractionInput>& Extractions() { return extractions_; }
  // The uuid of the newest message the extraction covered.
  std::string ExtractionCursor() const;
  // Moves the cursor to the newest of |messages| that has a uuid.
  void AdvanceExtractionCursor(const std::vector<protocol::ReceivedMessage>& messages);
  void QueueSavedEvent(protocol::ReceivedMessage event);
  std::vector<protocol::ReceivedMessage> TakeSavedEvents();

  // The session-summary update's runs.
  SingleRunQueue<SessionSummaryExtractionInput>& Summaries() { return summaries_; }

  // Consolidation: any number of runs at once.
  void BeginDream();
  void EndDream();
  int64_t LastDreamScanMS() const;
  void SetLastDreamScanMS(int64_t ms);

  // No memory job runs.
  bool Idle() const;
  // Waits until no memory job runs, |deadline| passes or |stop| holds
  // (asked again at each run's end and at each Wake); whether it is idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);
  // Makes WaitIdle ask |stop| again.
  void Wake() { ended_.Notify(); }
  // The pool of the memory tasks, made on first use.
  platform::TaskPool& Pool();

 private:
  MemoryJobsIdleSignal ended_;
  SingleRunQueue<AutoMemoryExtractionInput> extractions_{ended_};
  SingleRunQueue<SessionSummaryExtractionInput> summaries_{ended_};

  mutable std::mutex extractionMu_;
  std::string extractionCursor_;                        // under extractionMu_
  std::vector<protocol::ReceivedMessage> savedEvents_;  // under extractionMu_

  mutable std::mutex dreamMu_;
  int64_t activeDreams_ = 0;     // under dreamMu_
  int64_t lastDreamScanMS_ = 0;  // under dreamMu_

  std::once_flag poolOnce_;
  // Last, so that its tasks end before the state they use goes.
  std::unique_ptr<platform::TaskPool> pool_;
};

}  // namespace quarn::runtime
