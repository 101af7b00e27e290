#pragma once

// The permission rules and written paths of the background memory jobs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::runtime {

// "Tool(<cleaned path>)" with "\", "(" and ")" escaped; "" for a blank
// tool, a blank path or ".".
std::string exactFileToolRule(std::string_view toolName, std::string_view path);
// "<cleaned topic directory>/**"; "" for a blank one.
std::string autoMemoryPathPattern(std::string_view topicDirectory);
// Read, Grep, Glob, and Edit and Write inside the topic directory.
std::vector<std::string> autoMemoryAgentAllowedTools(const memory::Store& store);
// The store's root, unless it is the working directory.
std::vector<std::string> autoMemoryAdditionalDirectories(const memory::Store& store, std::string_view workingDir);
// The store's files a subagent run wrote (by Edit and Write calls whose
// results were no errors), resolved, first seen first.
std::vector<std::string> memoryPathsWrittenByAgent(const memory::Store& store, const protocol::AgentRunResult& result);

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
