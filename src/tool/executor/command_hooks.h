#pragma once

// The records with which the rest of the system runs command hooks through
// the executor, and the merge of per-entry outcomes.

#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/command_result.h"

namespace quarn::executor {

struct CommandHookRequest {
  std::string AgentName;  // written as "agent_id" and "agent_type" when not blank
  std::string Event;
  jsonvalue::Object Input;
  std::string Match;      // empty: the hooks module derives it from the payload
  std::string ToolUseID;  // blank: the event name
  std::string TranscriptPath;
};

// Empty (every field empty) when no hook ran; every list and object is the
// caller's own copy.
struct CommandHookOutcome {
  std::vector<std::string> AdditionalContexts;
  std::string BlockingError;
  std::string InitialUserMessage;
  std::optional<protocol::ElicitationResponse> ElicitationResponse;
  std::vector<jsonvalue::Object> Messages;
  std::vector<hooks::CommandOutput> Outputs;
  bool PreventContinuation = false;
  std::string StopReason;
  std::vector<std::string> WatchPaths;
};

// Merges the entry's result into the accumulated one.
void mergeOutcome(hooks::CommandResult& into, const hooks::CommandResult& entry);
// Whether the process environment's "QUARN_SIMPLE" is truthy.
bool simpleModeHooksDisabled();
std::optional<protocol::ElicitationResponse> cloneElicitationResponse(
    const std::optional<protocol::ElicitationResponse>& response);

}  // namespace quarn::executor
