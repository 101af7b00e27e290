#include "tool/executor/agent_adapter_rules.h"

#include "observability/agentprogress/progress.h"
#include "platform/text/text.h"

namespace quarn::executor {

namespace {

const agent::Definition* findDefinition(const agent::Definitions& definitions,
                                        std::string_view agentType) {
  std::string_view type = platform::TrimSpaceView(agentType);
  if (type.empty()) return nullptr;
  auto it = definitions.find(type);
  return it == definitions.end() ? nullptr : &it->second;
}

// Fewer messages than this leave nothing worth summarising.
constexpr size_t kMinSummaryMessages = 3;

}  // namespace

bool agentTypeAvailable(const agent::Definitions& definitions, std::string_view agentType) {
  return findDefinition(definitions, agentType) != nullptr;
}

std::optional<int64_t> resolveAgentMaxTurns(const agent::Definitions& definitions,
                                            std::string_view agentType) {
  const agent::Definition* d = findDefinition(definitions, agentType);
  if (d == nullptr || d->MaxTurns <= 0) return std::nullopt;
  return d->MaxTurns;
}

std::optional<std::string> resolveAgentCriticalSystemReminder(
    const agent::Definitions& definitions, std::string_view agentType) {
  const agent::Definition* d = findDefinition(definitions, agentType);
  if (d == nullptr) return std::nullopt;
  std::string reminder = platform::TrimSpace(d->CriticalSystemReminderExperimental);
  if (reminder.empty()) return std::nullopt;
  return reminder;
}

std::optional<AgentProgressSummary> runAgentProgressSummary(
    const platform::Context& ctx, const AgentSummaryRunner& runner, std::string_view taskID,
    const jsonvalue::Object& task, const protocol::AgentRunResult& run) {
  if (!runner) return std::nullopt;
  if (!jsonvalue::BoolValueStrict(task.Get("enable_summarization")) &&
      !jsonvalue::BoolValueStrict(task.Get("coordinator_mode"))) {
    return std::nullopt;
  }

  jsonvalue::List messages = run.Messages;
  if (messages.empty()) messages = jsonvalue::SliceValueOrNil(task.Get("messages"));
  if (messages.size() < kMinSummaryMessages) return std::nullopt;

  std::string agentID = jsonvalue::TrimmedStringValue(task.Get("agent_id"));
  if (agentID.empty()) agentID = std::string(taskID);
  std::string previous = jsonvalue::TrimmedStringValue(task.Get("agentSummary"));
  protocol::AgentSummaryRequest request =
      agentprogress::BuildRequest(taskID, agentID, previous, messages);
  if (request.Messages.size() < kMinSummaryMessages) return std::nullopt;

  platform::Result<protocol::AgentSummaryResult> result = runner(ctx, request);
  if (!result) return std::nullopt;
  std::string summary = platform::TrimSpace(result->Summary);
  if (summary.empty()) return std::nullopt;

  // The handle copy is copy-on-write: the runner's object stays as it was.
  jsonvalue::Object metadata =
      result->Metadata.IsNull() ? jsonvalue::Object::New() : result->Metadata;
  metadata.Set("forkLabel", request.ForkLabel);
  metadata.Set("messageCount", static_cast<int64_t>(request.Messages.size()));
  metadata.Set("querySource", request.QuerySource);
  return AgentProgressSummary{.Summary = std::move(summary), .Metadata = std::move(metadata)};
}

}  // namespace quarn::executor
