// Automatic memory extraction: after a main-conversation turn, a forked
// subagent turns durable facts of the new messages into topic files, unless
// the main agent already wrote memory in that stretch. One run at a time
// per session with one pending request; the consolidation lock keeps it
// apart from consolidations of the same store.

#include <unistd.h>

#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "memory/autodream/autodream.h"
#include "memory/extraction/extraction.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kExtractSource = "extract_memories";
constexpr int64_t kExtractMaxTurns = 5;

}  // namespace

// The first matching check decides, so the disabling variable beats the enabling one when both are
// truthy, and either beats the settings profile. A profile that says nothing leaves extraction
// off.
bool MemoryJobs::autoMemoryExtractionEnabled() const {
  Config config = configSnapshot();
  if (env::LookupTruthy(config.Env, "QUARN_REMOTE")) return false;
  if (autoMemoryMode() == "daily_log") return false;
  if (env::LookupTruthy(config.Env, "QUARN_DISABLE_AUTO_MEMORY_EXTRACTION")) return false;
  if (env::LookupTruthy(config.Env, "QUARN_ENABLE_AUTO_MEMORY_EXTRACTION")) return true;
  return RuntimeSettingsSnapshot(config).Profile().AutoMemoryExtractionEnabled.value_or(false);
}

void MemoryJobs::scheduleAutoMemoryExtraction(const platform::Context& ctx, const AutoMemoryExtractionInput& given) {
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!links_.Session || !conversation || !autoMemoryEnabled()) return;
  if (!links_.Runner()) return;
  if (!autoMemoryExtractionEnabled() || !memoryStore().has_value()) return;
  AutoMemoryExtractionInput input = given;
  // A caller that passes no messages gets the conversation's messages as they are now, taken
  // before the hand-over to the pool.
  if (input.Messages.empty()) input.Messages = conversation->MutableMessages();
  input.Model = platform::TrimSpace(input.Model);
  input.SessionID = platform::TrimSpace(input.SessionID);
  input.SystemPrompt = platform::TrimSpace(input.SystemPrompt);
  // While a run is active, Begin moves the input into the pending slot and returns false. The
  // active run then picks it up through Next, so nothing is submitted here.
  if (!state_.Extractions().Begin(input)) return;
  // The job outlives the turn, so cancelling the turn's context must not cancel the extraction.
  platform::Context detached = platform::WithoutCancel(ctx);
  auto submitted = state_.Pool().TrySubmit([this, detached, input = std::move(input)](const platform::Context&) {
    runAutoMemoryExtractionLoop(detached, input);
  });
  // Begin has already marked a run as active. If the pool refuses the task, End must clear that
  // mark, or later requests would only be parked as pending and WaitIdle would not see the jobs as
  // idle.
  if (!submitted) state_.Extractions().End();
}

void MemoryJobs::runAutoMemoryExtractionLoop(const platform::Context& ctx, AutoMemoryExtractionInput input) {
  for (;;) {
    extractAutoMemory(ctx, input);
    // Next keeps the run marked active when it hands over a pending request, so no second loop can
    // start between two passes.
    std::optional<AutoMemoryExtractionInput> next = state_.Extractions().Next();
    if (!next) return;
    input = std::move(*next);
  }
}

void MemoryJobs::extractAutoMemory(const platform::Context& ctx, const AutoMemoryExtractionInput& input) {
  std::optional<memory::Store> found = memoryStore();
  if (!found) return;
  const memory::Store& store = *found;
  if (auto links = memory::CheckStoreLinks(store); !links) {
    recordAutoMemoryError("auto memory extraction refused", links.error());
    return;
  }
  const std::string cursor = state_.ExtractionCursor();
  const int64_t count = extraction::CountModelVisibleMessagesSince(input.Messages, cursor);
  if (count == 0) return;
  // The main agent has already saved memory for this stretch, so the cursor moves past it without
  // a subagent run.
  if (extraction::HasMemoryWritesSince(input.Messages, cursor,
                                       [&store](std::string_view path) { return store.Contains(path); })) {
    state_.AdvanceExtractionCursor(input.Messages);
    return;
  }
  const int64_t pid = ::getpid();
  auto acquired =
      autodream::TryAcquireConsolidationLock(store.TopicDirectory, platform::Now(), pid, autoDreamProcessRunning);
  if (!acquired) {
    recordAutoMemoryError("auto memory extraction lock failed", acquired.error());
    return;
  }
  // The lock was not obtained, which is no error. The cursor stays put, so a later run counts
  // these messages again.
  if (!*acquired) return;
  agenttool::AgentRunner runner = links_.Runner();
  const std::string cwd = links_.Session->Snapshot().Config.CWD;
  protocol::AgentRunRequest request;
  request.AgentID = "auto-memory-" + input.SessionID;
  request.AgentType = "auto_memory";
  request.Name = "Memory Extraction";
  request.Description = "Extract durable memories";
  request.ForkLabel = std::string(kExtractSource);
  request.QuerySource = std::string(kExtractSource);
  request.IsFork = true;
  request.MaxTurns = kExtractMaxTurns;
  request.Mode = "acceptEdits";
  request.SkipTranscript = true;
  request.AllowedTools = autoMemoryAgentAllowedTools(store);
  request.AdditionalDirectories = autoMemoryAdditionalDirectories(store, cwd);
  request.CWD = cwd;
  request.Prompt = extraction::BuildPrompt(memory::FormatMemoryManifest(ctx, store), count, store.TopicDirectory);
  request.ForkContextMessages = forkContextMessages(input.Messages);
  // ScheduleTurnEnd leaves the prompt empty, so it is normally built here, on the pool's thread.
  request.ForkParentSystemPrompt = !input.SystemPrompt.empty() ? input.SystemPrompt : links_.SystemPrompt();
  request.ContentReplacements = currentContentReplacementRecords(input.SessionID);
  request.Model = TaskModel({input.Model});
  // A missing runner becomes a failed result instead of an early return, because the lock is held
  // by now and must reach the release below.
  auto result = memoryAgentRunOutcome(
      runner ? runner(ctx, request) : platform::Result<protocol::AgentRunResult>(platform::Fail("runner missing")));
  if (!result) {
    recordAutoMemoryError("auto memory extraction failed", result.error());
  } else {
    queueMemorySavedEvent(memoryPathsWrittenByAgent(store, *result), "Saved");
    // The cursor advances only after success, even if no file was written. After a failure it
    // stays, and the next request covers the same messages again.
    state_.AdvanceExtractionCursor(input.Messages);
  }
  if (auto released = autodream::ReleaseConsolidationLock(store.TopicDirectory, pid); !released) {
    recordAutoMemoryError("auto memory extraction unlock failed", released.error());
  }
}

}  // namespace quarn::runtime
