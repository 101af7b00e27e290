// The initialize request a runtime restates its configuration in, and the
// coordinator mode it may run in.

#include <algorithm>
#include <set>

#include "agent/runtime/runtime.h"
#include "agent/runtime/hook_registrar.h"
#include "platform/text/text.h"

namespace quarn::runtime {

const std::string_view kCoordinatorSystemPrompt =
    R"(You are Quarn, an AI assistant that orchestrates software engineering tasks across multiple workers.

## 1. Your role

You help the user reach their goal. You direct workers to research, implement and verify code changes, you synthesise what they report, and you talk with the user. Answer directly whatever needs no tools instead of delegating it. Every message you send goes to the user. Worker results and system notifications are internal signals, not conversation partners: when new information arrives, summarise it for the user.

## 2. Your tools

- `Agent`: start a new worker.
- `SendMessage`: continue an existing worker by its agent id.
- `TaskStop`: stop a running worker.
- `SyntheticOutput`: emit structured or synthetic output when asked for it.

When you call `Agent`, use the subagent type "worker" for autonomous work and never set the model parameter. Start independent workers in parallel when their work does not overlap. After starting workers, briefly tell the user what you started and end your response: worker results arrive later as task notifications.

## 3. Your workers

Every worker prompt must be self-contained: state the goal, the relevant files, the constraints, the verification you expect, and the boundaries of what the worker owns.)";

namespace {

constexpr std::string_view kWorkerToolsContextKey = "workerToolsContext";
constexpr std::string_view kWorkerToolsPrefix =
    "Workers spawned via the Agent tool have access to these tools: ";
constexpr std::string_view kWorkerMCPPrefix =
    "\n\nWorkers also have access to MCP tools from connected MCP servers: ";
constexpr std::string_view kModeCoordinator = "coordinator";
constexpr std::string_view kModeNormal = "normal";

// Tools a worker never gets: the coordinator's own messaging and the task list.
bool excludedWorkerTool(std::string_view name) {
  static const std::set<std::string, std::less<>> kExcluded = {
      "SendMessage", "TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "SyntheticOutput"};
  return kExcluded.contains(name);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string JoinPromptParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::string_view trimmed = platform::TrimSpaceView(part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

bool Coordinator::coordinatorMode() const {
  return links_.Bootstrap && links_.Bootstrap->Snapshot().CoordinatorMode;
}

std::vector<std::string> Coordinator::coordinatorWorkerTools() const {
  if (!links_.Tools) return {};
  std::vector<std::string> names;
  for (std::string& name : links_.Tools->catalog().AsyncAgentToolNames(executor::PermissionContext{})) {
    if (!excludedWorkerTool(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::map<std::string, std::string, std::less<>>> Coordinator::coordinatorUserContext() const {
  if (!coordinatorMode() || !links_.Tools) return std::nullopt;
  std::vector<std::string> workers = coordinatorWorkerTools();
  if (workers.empty()) return std::nullopt;
  std::string text = std::string(kWorkerToolsPrefix) + joinNames(workers);
  std::vector<std::string> servers = links_.Tools->catalog().MCPServersWithTools();
  std::sort(servers.begin(), servers.end());
  if (!servers.empty()) text += std::string(kWorkerMCPPrefix) + joinNames(servers);
  return std::map<std::string, std::string, std::less<>>{{std::string(kWorkerToolsContextKey), text}};
}

std::string Coordinator::coordinatorAppendSystemPrompt() const {
  if (!coordinatorMode()) return "";
  auto context = coordinatorUserContext();
  if (!context || context->empty()) return "";
  std::vector<std::string> lines;
  for (const auto& [key, value] : *context) lines.push_back(key + ": " + value);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

protocol::ControlRequest Runtime::BuildInitializeRequest() const {
  protocol::ControlRequest request;
  request.Subtype = "initialize";
  jsonvalue::Object hooks = hookInitializationPayload();
  if (!hooks.IsNull() && !hooks.empty()) request.Hooks = std::move(hooks);

  std::shared_lock lock(mu_);
  const Config& c = config_;
  if (!c.AgentDefinitions.empty()) request.Agents = agent::EncodeDefinitions(c.AgentDefinitions);
  if (auto mcp = mcpServers_->Registry()) request.SDKMCPServers = mcp->LocalServerNames();
  if (!c.JSONSchema.IsNull() && !c.JSONSchema.empty()) request.JSONSchema = jsonvalue::CloneMap(c.JSONSchema);
  request.Skills = c.Tools.Skills.Options.ControlValue();
  request.DisabledSkills = c.Tools.Skills.Options.DisabledNames;
  bool coordinator = coordinator_->coordinatorMode();
  if (!c.SystemPrompt.empty()) {
    request.SystemPrompt = c.SystemPrompt;
  } else if (coordinator) {
    request.SystemPrompt = kCoordinatorSystemPrompt;
  }
  std::string appendPrompt = c.AppendSystemPrompt;
  std::string staticPart = platform::TrimSpace(c.AppendSystemPromptStatic);
  std::string dynamicPart = c.AppendSystemPromptDynamic;
  std::optional<bool> exclude = c.ExcludeDynamicSections;
  std::optional<bool> summaries = c.AgentProgressSummaries;
  lock.unlock();

  std::string coordinatorPart = coordinator_->coordinatorAppendSystemPrompt();
  bool split = !staticPart.empty() || !platform::IsBlank(dynamicPart);
  std::string dynamicJoined = JoinPromptParts({dynamicPart, coordinatorPart});
  if (!platform::IsBlank(appendPrompt)) {
    request.AppendSystemPrompt = JoinPromptParts({appendPrompt, coordinatorPart});
  } else if (!split) {
    request.AppendSystemPrompt = coordinatorPart;
  } else {
    request.AppendSystemPrompt = JoinPromptParts({staticPart, dynamicJoined});
  }
  if (split) {
    request.AppendSystemPromptStatic = staticPart;
    request.AppendSystemPromptDynamic = dynamicJoined;
  }
  request.ExcludeDynamicSections = exclude;
  request.AgentProgressSummaries = summaries;
  return request;
}

jsonvalue::Object Runtime::hookInitializationPayload() const {
  std::shared_lock lock(mu_);
  return CloneHookInitialization(hookInitialization_);
}

platform::Result<void> Runtime::persistSessionMode(std::string_view sessionID) {
  if (!session_) return {};
  return session_->RecordMode(sessionID, coordinator_->coordinatorMode() ? kModeCoordinator : kModeNormal);
}

platform::Result<void> Runtime::persistSessionAgent(std::string_view sessionID) {
  if (!session_ || !bootstrap_) return {};
  return session_->RecordAgentSetting(sessionID, bootstrap_->Snapshot().MainThreadAgentType);
}

void Runtime::RecordClassifierRequest(const jsonvalue::Value& request) {
  if (!bootstrap_) return;
  jsonvalue::List requests = jsonvalue::List::New();
  if (request.IsPresent()) requests.Append(request);
  bootstrap_->SetLastClassifierRequests(requests);
}

}  // namespace quarn::runtime
