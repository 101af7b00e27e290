#pragma once

// Headless subagent runs: a "local_agent" record run in the background by
// the configured agent runner, its running account (tokens, tool uses,
// progress events), the conversation it records and the queue of messages
// sent to it. A record has at most one active run, named by the run id kept
// under "active_run_id"; every write of a run into the task store compares
// that id first, so a replaced or stopped run changes nothing.
//
// The steps here are plain functions on records; the executor's methods
// (agent_runner.cpp) take the state lock around them. The tracker has a
// mutex of its own, never held together with the executor's state lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"

namespace quarn::executor {

inline constexpr std::string_view kTaskTypeLocalAgent = "local_agent";

// The running totals of one started run, shared by all its continuations.
class HeadlessAgentProgressTracker {
 public:
  explicit HeadlessAgentProgressTracker(const jsonvalue::Object& record);

  struct Totals {
    int64_t DurationMS = 0;
    int64_t Tokens = 0;
    int64_t ToolUses = 0;
  };
  struct Observation {
    std::string LastToolName;
    std::string Summary;  // the message's own; empty for most messages
    int64_t Tokens = 0;
    int64_t ToolUses = 0;
    bool Changed = false;
  };

  Totals snapshot() const;
  Observation observe(const protocol::ReceivedMessage& message);
  // Closes one runner call: |before| was taken before it, |elapsed| is its
  // wall time.
  void finishRun(const Totals& before, std::chrono::milliseconds elapsed, const protocol::AgentRunResult& result);
  int64_t initialDurationMS() const { return initialDurationMS_; }

 private:
  void observeAssistantUsage(std::string_view messageID, const jsonvalue::Object& usage);  // mu_ held

  int64_t initialDurationMS_ = 0;
  std::string lastSummary_;
  std::string lastToolName_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> seenToolUseIDs_;
  std::map<std::string, int64_t, std::less<>> tokensByResponseID_;
  int64_t totalTokens_ = 0;
  int64_t toolUses_ = 0;
  int64_t totalDurationMS_ = 0;
};

// Input, cache creation, cache read and output tokens; non-numbers count 0.
int64_t agentUsageTokenCount(const jsonvalue::Object& usage);
// The tracker's totals into the result; nothing without a tracker.
void applyHeadlessAgentUsageTotals(protocol::AgentRunResult& result, const HeadlessAgentProgressTracker* tracker);

// The trimmed "agent_id", else the trimmed "id".
std::string agentTaskIDFromMap(const jsonvalue::Object& record);
// "cancelled", "canceled" or "killed".
bool agentTaskAlreadyStopped(const jsonvalue::Object& record);
// {"is_backgrounded": true} with "model" and "name" when non-blank.
jsonvalue::Object headlessAgentEventAdditional(const jsonvalue::Object& record);
protocol::TaskStartedEvent headlessAgentStartedEvent(std::string_view taskID, const jsonvalue::Object& record);

// A list value read as a list of values or of objects; anything else empty.
jsonvalue::List agentTaskList(const jsonvalue::Value& value);
// {"type": "user", "session_id", "message": {"role": "user", "content": text}}.
jsonvalue::Object headlessAgentPromptMessage(const jsonvalue::Object& record, std::string_view text);
void appendHeadlessAgentPromptMessage(jsonvalue::Object& record, std::string_view text);
// With no "messages" and a non-blank prompt: the prompt message alone.
void seedHeadlessAgentTaskMessages(jsonvalue::Object& record);
jsonvalue::List headlessAgentResumeMessages(const jsonvalue::Object& record);
// The record's "initial_messages" with |messages| merged in: what a
// continuation of the run starts from.
jsonvalue::List carriedAgentRunnerMessages(const jsonvalue::Object& record, const jsonvalue::List& messages);
// |base| then the messages of |extra| beyond those already in |base|,
// counted as a multiset by agentTaskMessageKey.
jsonvalue::List mergeAgentTaskMessages(const jsonvalue::List& base, const jsonvalue::List& extra);
// A user message by role and content; any other message by its whole
// canonical JSON text; blank when it cannot be written.
std::string agentTaskMessageKey(const jsonvalue::Value& message);

// Takes the next non-blank queued text of a stored record (blank entries
// dropped): it becomes a prompt message of the record, and the returned
// continuation carries it as "prompt". None for a missing or stopped record
// or an empty queue.
std::optional<jsonvalue::Object> nextPendingAgentMessage(jsonvalue::Object& stored);
bool shouldWakeHeadlessAgentTask(const jsonvalue::Object& record);
// The record of a new run for the first non-blank queued text; none (and
// the record as it was) without one.
std::optional<jsonvalue::Object> prepareHeadlessAgentWakeTask(const jsonvalue::Object& record);

// The completion of a finished run, as the run reads it. It becomes keys
// of the stored record only when applied there.
struct AgentCompletion {
  int64_t EndTimeMS = 0;
  std::string Output;
  std::string Result;
  std::string Status;
  std::optional<std::string> Error;  // a failed run's
  // Each of the following is left out of the record when zero or empty.
  int64_t TotalDurationMS = 0;
  int64_t TotalTokens = 0;
  int64_t TotalToolUseCount = 0;  // also the last reported count
  std::vector<protocol::ResultContentBlock> Content;
  jsonvalue::Object Usage;
  jsonvalue::List Messages;  // merged into the record's
  jsonvalue::Object Metadata;
  std::string TranscriptPath;
  std::string Summary;  // trimmed; kept under all three summary keys
  jsonvalue::Object SummaryMetadata;

  // The keys it sets, in the order the record takes them.
  jsonvalue::Object ToMap() const;
};
struct AgentCompletionInput {
  const protocol::AgentRunResult* Result = nullptr;
  const platform::Error* RunError = nullptr;
  std::string Summary;
  jsonvalue::Object SummaryMetadata;
  platform::Time Now;
};
AgentCompletion buildAgentCompletion(const AgentCompletionInput& input);
// Every key of the completion replaces the record's, except "messages",
// merged.
void applyAgentCompletion(jsonvalue::Object& record, const AgentCompletion& completion);
jsonvalue::List resultContentBlocks(const std::vector<protocol::ResultContentBlock>& blocks);

// The header of a record's output file, or the resume block.
std::string agentOutputHeader(const jsonvalue::Object& record);
std::string agentOutputResumeBlock(const jsonvalue::Object& record);
bool shouldAppendAgentOutputResume(const jsonvalue::Object& record);

}  // namespace quarn::executor
