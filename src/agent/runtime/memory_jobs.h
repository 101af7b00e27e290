#pragma once

// The permission rules and written paths of the background memory jobs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "memory/store.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"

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

}  // namespace quarn::runtime
