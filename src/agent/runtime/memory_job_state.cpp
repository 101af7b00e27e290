/*
 * Guards the state that background memory jobs share between turns and pool threads. Extraction
 * data and consolidation counters sit behind separate mutexes, each held only for a short read or
 * update. Ending a consolidation notifies the idle signal, which makes WaitIdle evaluate Idle
 * again across extractions, summaries and consolidations.
 */
#include "agent/runtime/memory_job_state.h"

#include <chrono>

#include "platform/text/text.h"

namespace quarn::runtime {

std::string MemoryJobState::ExtractionCursor() const {
  std::lock_guard lock(extractionMu_);
  return extractionCursor_;
}

void MemoryJobState::AdvanceExtractionCursor(const std::vector<protocol::ReceivedMessage>& messages) {
  // Searches from the newest message back: for uuids "a", "b", "" the cursor becomes "b". With no
  // uuid at all it keeps its old value.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string uuid = platform::TrimSpace(it->UUID);
    if (uuid.empty()) continue;
    std::lock_guard lock(extractionMu_);
    extractionCursor_ = std::move(uuid);
    return;
  }
}

void MemoryJobState::QueueSavedEvent(protocol::ReceivedMessage event) {
  std::lock_guard lock(extractionMu_);
  savedEvents_.push_back(std::move(event));
}

std::vector<protocol::ReceivedMessage> MemoryJobState::TakeSavedEvents() {
  std::vector<protocol::ReceivedMessage> events;
  std::lock_guard lock(extractionMu_);
  events.swap(savedEvents_);
  return events;
}

void MemoryJobState::BeginDream() {
  std::lock_guard lock(dreamMu_);
  ++activeDreams_;
}

void MemoryJobState::EndDream() {
  {
    std::lock_guard lock(dreamMu_);
    if (activeDreams_ > 0) --activeDreams_;
  }
  // Notify runs after dreamMu_ is released. WaitUntil calls Idle under the signal's lock, and Idle
  // takes dreamMu_, so notifying inside the block would reverse the lock order and could deadlock.
  ended_.Notify();
}

int64_t MemoryJobState::LastDreamScanMS() const {
  std::lock_guard lock(dreamMu_);
  return lastDreamScanMS_;
}

void MemoryJobState::SetLastDreamScanMS(int64_t ms) {
  std::lock_guard lock(dreamMu_);
  lastDreamScanMS_ = ms;
}

bool MemoryJobState::Idle() const {
  if (extractions_.Running() || summaries_.Running()) return false;
  std::lock_guard lock(dreamMu_);
  return activeDreams_ == 0;
}

bool MemoryJobState::WaitIdle(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop) {
  return ended_.WaitUntil(deadline, [this] { return Idle(); }, stop);
}

platform::TaskPool& MemoryJobState::Pool() {
  std::call_once(poolOnce_, [this] {
    pool_ = std::make_unique<platform::TaskPool>(
        platform::TaskPool::Options{.maxWorkers = 4, .maxQueued = 16, .idleTimeout = std::chrono::seconds(10)});
  });
  return *pool_;
}

}  // namespace quarn::runtime
