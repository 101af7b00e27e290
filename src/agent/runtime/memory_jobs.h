#pragma once

// The owner of the session's memory work: relevant-memory recall into a
// query, the automatic extraction, the session-summary update and the
// consolidation after a turn, the memory section of the system prompt, and
// the permission rules and written paths of the jobs' subagents.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/runtime/memory_job_state.h"
#include "agent/runtime/recall.h"
#include "config/env/env.h"
#include "memory/store.h"
#include "memory/summary/state.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"

namespace quarn::context {
class State;
}
namespace quarn::session {
class Store;
}

namespace quarn::runtime {

// "Tool(<cleaned path>)" with "\", "(" and ")" escaped; "" for a blank
// tool, a blank path or ".".
std::string exactFileToolRule(std::string_view toolName, std::string_view path);
// "<cleaned topic directory>/**"; "" for a blank one.
std::string autoMemoryPathPattern(std::string_view topicDirectory);
// Edit and Write inside the topic directory.
std::vector<std::string> autoMemoryAgentAllowedTools(const memory::Store& store);
// Read (and so Grep and Glob) of |directory| and everything under it; none
// for a blank directory, "." or "/".
std::vector<std::string> readRulesForDirectory(std::string_view directory);
// The store's root, unless it is the working directory.
std::vector<std::string> autoMemoryAdditionalDirectories(const memory::Store& store, std::string_view workingDir);
// The store's files a subagent run wrote (by Edit and Write calls whose
// results were no errors), resolved, first seen first.
std::vector<std::string> memoryPathsWrittenByAgent(const memory::Store& store, const protocol::AgentRunResult& result);

// The raw objects of |messages| that have one, in order: the context a
// memory job's subagent forks from.
jsonvalue::List forkContextMessages(const std::vector<protocol::ReceivedMessage>& messages);
// |result|, except that a run that ended "failed" or "stopped" did not do
// its work, error or not: "agent run <status>[: <its text>]".
platform::Result<protocol::AgentRunResult> memoryAgentRunOutcome(platform::Result<protocol::AgentRunResult> result);

// The session-summary job's pieces.
// The first of "ENABLE_QUARN_SM_COMPACT" and "QUARN_ENABLE_SESSION_MEMORY"
// defined (the session's map, else the process; an empty value is defined)
// decides, on when truthy.
struct SessionSummaryOverride {
  bool Enabled = false;
  bool Decided = false;  // one of the names is defined
  bool operator==(const SessionSummaryOverride&) const = default;
};
SessionSummaryOverride sessionSummaryEnvOverride(const env::Map& environment);
// The fields of one summary update's subagent run that do not need the
// runtime: it may only edit |summaryPath|, which it has already read.
struct SessionSummaryRun {
  std::string SessionID;
  std::string SummaryPath;
  std::string Prompt;
  std::vector<protocol::ReceivedMessage> Messages;
  std::string SystemPrompt;
  jsonvalue::List ContentReplacements;
  std::string Model;
};
protocol::AgentRunRequest sessionSummaryRunRequest(const SessionSummaryRun& run);

// The consolidation job's pieces.
// kill(pid, 0) says the process runs (or is not ours to signal).
bool autoDreamProcessRunning(int64_t pid);
// The ids of the ".jsonl" transcripts of |dir| changed after |sinceMS|, in
// name order, without the current session's.
std::vector<std::string> autoDreamSessionsTouchedSince(std::string_view dir, int64_t sinceMS,
                                                       std::string_view currentSessionID);
// The store's root (unless it is the working directory) and the transcript
// directory.
std::vector<std::string> autoDreamAdditionalDirectories(const memory::Store& store, std::string_view transcriptDir,
                                                        std::string_view workingDir);

// What one consolidation attempt gave: "skipped", "failed" or "completed"
// with its reason, the sessions it counted, when a new attempt makes sense,
// and the subagent's summary and the memory files it wrote.
struct AutoDreamOutcome {
  std::string Status;
  std::string Reason;
  int64_t SessionsReviewed = 0;
  int64_t NextCheckAtMS = 0;
  std::string Summary;
  std::vector<std::string> WrittenPaths;
};

// Recall, extraction, summary and consolidation of one runtime. It keeps
// its queues, runs and pool (MemoryJobState), the summary state and whether
// the store was refused; what it needs of the session comes through its
// Links, each asked when needed, so it sees the configuration and the
// conversation as they are at that moment.
class MemoryJobs {
 public:
  struct Links {
    std::function<Config()> ConfigSnapshot;
    // The configured subagent runner; none without one.
    std::function<agenttool::AgentRunner()> Runner;
    std::function<observability::DiagnosticHandler()> Diagnostics;
    // The configuration's prompt-cache query source, trimmed.
    std::function<std::string()> PromptCacheQuerySource;
    // The configuration directory and working directory of prompts and memory.
    std::function<std::pair<std::string, std::string>()> PromptConfigDirAndCWD;
    // The main conversation's system prompt.
    std::function<std::string()> SystemPrompt;
    // Whether the runtime has its query loop.
    std::function<bool()> QueryReady;
    std::function<std::shared_ptr<context::State>()> Conversation;
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<bootstrap::State> Bootstrap;
    // The files the session's tools have read.
    std::function<std::vector<std::string>()> ReadFilePaths;
    std::function<std::shared_ptr<session::Store>(std::string_view)> NewStore;
  };

  MemoryJobs(Links links, std::shared_ptr<summary::State> summary);
  MemoryJobs(const MemoryJobs&) = delete;
  MemoryJobs& operator=(const MemoryJobs&) = delete;

  // Creates the store when memory is on; a store whose topic directory or
  // index leads out of it turns memory off for the session instead.
  platform::Result<void> InitializeStore();
  // The memory section of the system prompt; "" when memory is off.
  std::string PromptSection() const;
  // The model of background calls: the background-model settings, the
  // subagent model, |fallbacks|, the conversation's model, the configured one.
  std::string TaskModel(const std::vector<std::string>& fallbacks) const;

  // Emits the "memory_saved" messages queued since the last query.
  platform::Result<void> FlushSavedEvents(const loop::MessageEmitter& emitter);
  // Relevant-memory recall of one query: none when a skip reason holds
  // (reported as a diagnostic), else the started prefetch.
  std::shared_ptr<RelevantMemoryPrefetch> PrepareRecall(const platform::Context& ctx,
                                                        const std::shared_ptr<provider::Client>& client,
                                                        std::string_view sessionID, std::string_view recallQuery);
  // The jobs a main-conversation turn's end starts in the background.
  void ScheduleTurnEnd(const platform::Context& ctx, std::string_view sessionID, bool skipAutoMemory);
  // The summary a compaction starts from, once the running update ended.
  std::optional<loop::SessionSummaryCompaction> SessionSummaryCompaction(const platform::Context& ctx,
                                                                          std::string_view sessionID);
  // A compaction boundary: the summary covers no message of what follows.
  void ForgetSummarizedMessage();

  // One consolidation attempt on the caller's task; a failed attempt also
  // gives its error, which the session's error log holds as well.
  std::pair<AutoDreamOutcome, std::optional<platform::Error>> TryAutoDream(const platform::Context& ctx);
  // Waits, in 25 ms steps and for at most 60 seconds, until no memory job
  // runs; fails only with |ctx|'s error when it ends first.
  platform::Result<void> Drain(const platform::Context& ctx);

 private:
  friend class RelevantMemoryPrefetch;
  friend class RuntimeTestPeer;

  Config configSnapshot() const { return links_.ConfigSnapshot(); }
  bool autoMemoryEnabled() const;
  std::string autoMemoryMode() const;
  // The session's memory store, resolved afresh; nullopt when there is none.
  std::optional<memory::Store> memoryStore() const;
  // The project's transcript directory when the session records transcripts.
  std::string memoryTranscriptDirectory() const;

  // Recall (recall.cpp, memory_model.cpp, recall_prefetch.cpp).
  // The request, or the first skip reason that holds.
  std::pair<MemoryRecallRequest, std::string> resolveMemoryRecallRequest(std::string_view recallQuery) const;
  std::string memoryRecallQuerySource() const;
  void emitMemoryRecallSkipped(std::string_view sessionID, std::string_view reason) const;
  // The memory-task model over |client|; none without a client or a model.
  memdir::Selector memoryRecallSelector(const std::shared_ptr<provider::Client>& client) const;
  std::shared_ptr<RelevantMemoryPrefetch> startRelevantMemoryPrefetch(const platform::Context& ctx,
                                                                      std::string_view sessionID,
                                                                      memdir::Selector selector,
                                                                      const MemoryRecallRequest& request);
  // The attachment of the chosen memories (none when nothing is chosen or
  // readable) and its entry count.
  platform::Result<std::pair<std::optional<protocol::ReceivedMessage>, int64_t>> buildRelevantMemoryAttachment(
      const platform::Context& ctx, std::string_view sessionID, std::string_view query,
      const memdir::Selector& selector, const memory::Store& store) const;
  // The kept entry count, whether a message remains, and that message.
  std::tuple<int64_t, bool, protocol::ReceivedMessage> filterRelevantMemoryAttachment(
      const protocol::ReceivedMessage& message) const;
  // Component "runtime.memory", to the session's diagnostic handler.
  void emitMemoryDiagnostic(std::string_view event, const jsonvalue::Object& attributes) const;

  // What the jobs share (memory_jobs.cpp).
  void queueMemorySavedEvent(const std::vector<std::string>& paths, std::string_view verb);
  void recordAutoMemoryError(std::string_view message, const platform::Error& err);
  jsonvalue::List currentContentReplacementRecords(std::string_view sessionID) const;

  // Consolidation (memory_dream.cpp).
  bool autoDreamWakeManagedByHost() const;
  bool autoDreamEnabled() const;
  bool autoDreamGateOpen() const;
  // (minimum sessions, minimum hours), defaults for invalid values.
  std::pair<int64_t, double> autoDreamConfig() const;
  void scheduleAutoDream(const platform::Context& ctx);
  // The attempt itself; its caller counts it as a run.
  std::pair<AutoDreamOutcome, std::optional<platform::Error>> consolidate(const platform::Context& ctx);
  AutoMemoryExtractionInput autoDreamRunInput(std::string_view sessionID) const;
  // The subagent's summary and the memory files it wrote.
  platform::Result<std::pair<std::string, std::vector<std::string>>> runAutoDream(
      const platform::Context& ctx, const agenttool::AgentRunner& runner, std::string_view transcriptDir,
      const std::vector<std::string>& sessions, const memory::Store& store, const AutoMemoryExtractionInput& input);

  // The session-summary job (memory_summary.cpp).
  bool sessionSummaryExtractionEnabled() const;
  // The three thresholds of the settings, each 0 when not set.
  summary::Config sessionSummaryConfig() const;
  std::string resolveSessionSummarySessionID(std::string_view sessionID) const;
  void scheduleSessionSummary(const platform::Context& ctx, const AutoMemoryExtractionInput& input);
  // Starts the summary state's update for a request; its decision goes
  // into |decision|.
  SingleRunQueue<SessionSummaryExtractionInput>::Start startSummaryExtraction(summary::ExtractionDecision& decision);
  void runSessionSummaryExtractionLoop(const platform::Context& ctx, SessionSummaryExtractionInput input,
                                       summary::ExtractionDecision decision);
  platform::Result<void> extractSessionSummary(const platform::Context& ctx,
                                               const SessionSummaryExtractionInput& input,
                                               const summary::ExtractionDecision& decision);
  void recordSessionSummaryError(const platform::Error& err);

  // The extraction job (memory_extract.cpp).
  bool autoMemoryExtractionEnabled() const;
  void scheduleAutoMemoryExtraction(const platform::Context& ctx, const AutoMemoryExtractionInput& input);
  void runAutoMemoryExtractionLoop(const platform::Context& ctx, AutoMemoryExtractionInput input);
  void extractAutoMemory(const platform::Context& ctx, const AutoMemoryExtractionInput& input);

  Links links_;
  std::shared_ptr<summary::State> summary_;
  // Set once while the runtime is built, when the store's topic directory or
  // index leads out of it: memory is off for the session.
  std::atomic<bool> storeRefused_{false};
  // Last, so that the tasks of its pool end before any member they use goes.
  MemoryJobState state_;
};

}  // namespace quarn::runtime
