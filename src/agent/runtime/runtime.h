#pragma once

// The agent runtime of one session or child-agent run: it builds and wires
// every collaborator once, at construction, and gives the session client the
// operations it needs. What a concern does and keeps from one turn to the
// next is an owner of its own, reached through its accessor: the memory work
// with its jobs' queues and pool (MemoryJobs), the MCP servers with their
// tools and announced instructions (McpServers), the permission rules with
// their updates and review (SessionPermissions), the system prompt with the
// start-up's git facts (SystemPrompt), the listings and what they told the
// model (Listings), the context-usage report (ContextUsageReporter), the
// lifecycle hooks with their once-only runs (LifecycleHooks), the attachments
// rebuilt before a compaction (CompactAttachments), the system messages
// (SystemMessages), coordinator mode (Coordinator), the prompt cache's
// lifetime (PromptCache), fast mode (FastMode), the execution diagnostics
// (Diagnostics), the local turns of slash commands (SlashCommandTurns), the
// Skill tool's changes and its turn's allow rules (SkillTurnRules) and the
// host's live MCP tool calls (HostToolCalls). The runtime keeps the wiring
// between them and the turn itself.
//
// Locks: mu_ guards config_ and hookInitialization_; McpServers and
// SessionPermissions read config_ under it. No lock is held across a model
// call, a hook, a host callback or a call into a collaborator that may call
// back. The collaborators guard themselves.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/state.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/query_result.h"
#include "agent/runtime/bootstrap/state.h"
#include "agent/runtime/compact_attachments.h"
#include "agent/runtime/config.h"
#include "agent/runtime/context_usage.h"
#include "agent/runtime/coordinator.h"
#include "agent/runtime/diagnostics.h"
#include "agent/runtime/fast_mode.h"
#include "agent/runtime/host_tool_calls.h"
#include "agent/runtime/hoststate/store.h"
#include "agent/runtime/lifecycle_hooks.h"
#include "agent/runtime/mcp_servers.h"
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/prompt_cache.h"
#include "agent/runtime/query_listings.h"
#include "agent/runtime/session_permissions.h"
#include "agent/runtime/skill_turn_rules.h"
#include "agent/runtime/slash_command_turns.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_prompt.h"
#include "agent/runtime/turn.h"
#include "environment/workspace/registry.h"
#include "mcp/client/registry.h"
#include "mcp/client/tool_calls.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/task/task_pool.h"
#include "prompt/instructions.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/listing.h"
#include "session/recorder.h"
#include "session/store.h"
#include "config/settings/settings.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

// What a session advertises: its slash commands and its agents.
struct ServerInfoResult {
  std::vector<protocol::SlashCommandInfo> Commands;
  std::vector<protocol::AgentInfo> Agents;
};

// How New builds the collaborators that tests script; an absent member gets
// the production one. Trace, when set, receives the name of every
// construction step as it starts.
struct Collaborators {
  std::function<platform::Result<std::shared_ptr<workspace::Registry>>(const workspace::Config&)>
      NewWorkspace;
  std::function<std::shared_ptr<session::Recorder>(session::Config)> NewRecorder;
  std::function<prompt::Instructions(const prompt::LoadOptions&)> LoadInstructions;
  std::function<std::shared_ptr<executor::Runtime>(const executor::Config&)> NewToolExecutor;
  // The command-hook runner of the executor that the default NewToolExecutor
  // builds; absent: the executor's own default.
  std::shared_ptr<hooks::CommandRunner> CommandHooks;
  std::function<std::shared_ptr<mcpclient::Registry>(mcpclient::RegistryOptions)> NewMCPRegistry;
  // The transcript store a resumed session is restored from.
  std::function<std::shared_ptr<session::Store>(std::string_view configDir)> NewStore;
  std::function<void(std::string_view step)> Trace;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // The only constructor. Fails when the workspace cannot be loaded, when
  // the recorder refuses the session id, or when the memory store cannot be
  // initialised; nothing is connected and no task is started.
  static platform::Result<std::shared_ptr<Runtime>> New(Config config,
                                                        Collaborators collaborators = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Releases the MCP connections; safe to call more than once.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  // --- Accessors ------------------------------------------------------------
  std::string CurrentSessionID(std::string_view fallback) const;
  platform::Result<void> UpdateEnvironment(const env::Map& variables);
  std::shared_ptr<context::State> ConversationState() const { return conversation_; }
  std::shared_ptr<session::Recorder> Session() const { return session_; }
  std::shared_ptr<executor::Runtime> Tools() const { return tools_; }
  std::shared_ptr<bootstrap::State> Bootstrap() const { return bootstrap_; }
  std::shared_ptr<hoststate::Store> HostState() const { return hostState_; }
  McpServers& mcpServers() { return *mcpServers_; }
  const McpServers& mcpServers() const { return *mcpServers_; }
  SessionPermissions& sessionPermissions() { return *sessionPermissions_; }
  const SessionPermissions& sessionPermissions() const { return *sessionPermissions_; }
  loop::Loop* Query() const { return query_.get(); }
  executor::PermissionContext EffectivePermissionContext(executor::PermissionContext base) const;
  std::string CurrentPermissionMode(std::string_view mode) const;
  bool ReplaceCommandPermissionContext(std::string_view name);
  std::vector<std::string> SendTaskMessage(std::string_view taskID, std::string_view message,
                                           std::string_view summary);
  Config ConfigSnapshot() const;
  // Rewinds (or in a dry run previews) the session's files to their
  // checkpoint at |userMessageID|, through the transcript store.
  platform::Result<session::RewindOutcome> TryRewindFiles(std::string_view userMessageID, bool dryRun) const;
  // The system prompt, its sections and the git facts begun at the start.
  SystemPrompt& systemPrompt() const { return *systemPrompt_; }
  // The listings of skills, agent types and deferred tools a query surfaces.
  Listings& listings() const { return *listings_; }
  // The Skill tool's changes to the conversation and its turn's allow rules.
  SkillTurnRules& skillTurnRules() const { return *skillTurnRules_; }
  // The context-usage report a host asks for.
  ContextUsageReporter& contextUsage() const { return *contextUsage_; }
  // The lifecycle command hooks and their once-only runs.
  LifecycleHooks& lifecycleHooks() const { return *lifecycleHooks_; }
  // What a compaction re-attaches after its summary, and its PreCompact hooks.
  CompactAttachments& compactAttachments() const { return *compactAttachments_; }
  FastMode& fastMode() const { return *fastMode_; }
  Diagnostics& diagnostics() const { return *diagnostics_; }
  // Recall, extraction, summary and consolidation of memory.
  MemoryJobs& memoryJobs() const { return *memoryJobs_; }
  // The init, status, session-state and files-persisted messages.
  SystemMessages& systemMessages() const { return *systemMessages_; }
  // Coordinator mode and what its workers get.
  Coordinator& coordinator() const { return *coordinator_; }
  // The prompt-cache lifetime of the session's query sources.
  PromptCache& promptCache() const { return *promptCache_; }

  // --- The turn --------------------------------------------------------------
  // Prepares one user message of the host: once-only lifecycle hooks, a
  // local answer when the message is short-circuited, else the loop's
  // outbound pipeline. On error every other result is empty.
  platform::Result<PreparedOutbound> PrepareOutbound(const jsonvalue::Object& message,
                                                     std::string_view sessionID);
  // PrepareOutbound without the plan and the hook messages (a child agent's
  // first message).
  platform::Result<jsonvalue::Object> PrepareOutboundMessage(const jsonvalue::Object& message,
                                                             std::string_view sessionID);
  // A continuation payload; never short-circuited.
  platform::Result<jsonvalue::Object> PrepareContinuationMessage(const jsonvalue::Object& payload,
                                                                 std::string_view sessionID);
  // One query: the loop's passes and what Stop hooks and continuations add.
  // Every message reaches |emitter| synchronously on the calling task.
  platform::Result<loop::QueryResult> RunQuery(const platform::Context& ctx,
                                               const loop::MessageEmitter& emitter,
                                               const QueryConfig& query);
  // The local turns of slash commands and the inline prompt commands'
  // expansions (slash_command_turns.h).
  SlashCommandTurns& slashCommandTurns() const { return *slashCommandTurns_; }
  // A manual compaction with the run options of a query.
  platform::Result<void> CompactSessionNow(const platform::Context& ctx,
                                           std::string_view customInstructions,
                                           const loop::MessageEmitter& emitter,
                                           const QueryConfig& query);
  // Hands one emitted message to the loop and keeps the runtime's state in
  // step with it. On error the decision is empty.
  platform::Result<DispatchDecision> DispatchReceivedMessage(
      const protocol::ReceivedMessage& message);
  // Messages the runtime or the client builds itself, into the conversation.
  platform::Result<void> RecordLocalMessage(const protocol::ReceivedMessage& message);
  // Messages loaded from a transcript.
  void SeedLocalMessages(const std::vector<protocol::ReceivedMessage>& messages);

  // --- Server info, commands and host changes -------------------------------
  ServerInfoResult ServerInfo() const;
  void ApplyPermissionMode(std::string_view mode);
  void ApplyPersistentModelSelection(std::string_view model, std::string_view planModel);
  // Fails only when the path names something that is not a regular file.
  platform::Result<void> SeedReadState(std::string_view path, int64_t mtimeMs);
  // Applies the flag settings and their permission rules at once; settings
  // whose permissions cannot hold are refused whole.
  platform::Result<void> ApplyFlagSettings(const jsonvalue::Object& settings);

  // --- Initialize request and coordinator mode ------------------------------
  protocol::ControlRequest BuildInitializeRequest() const;
  void RecordClassifierRequest(const jsonvalue::Value& request);

  // --- Subagent control for host tool calls ---------------------------------
  // Registers a running MCP tool call under its untrimmed tool_use_id; the
  // returned function removes it again unless a newer call took the id.
  std::function<void()> registerHostToolCall(const platform::Context& ctx, std::string_view toolUseID);
  // One subagent operation on behalf of a registered, unclaimed call, which
  // it claims for good; the operation ends with the call.
  platform::Result<jsonvalue::Object> ControlSubagent(const platform::Context& ctx,
                                                      std::string_view callerToolUseID,
                                                      std::string_view operation,
                                                      const jsonvalue::Object& input);

  // --- Commands and permissions (their own subsystem) -----------------------
  // The prompt-cache identity a child runtime inherits.
  ForkCacheContext ForkCacheContextSnapshot() const;

  // --- Pieces other parts of the runtime call --------------------------------
  std::vector<protocol::AgentInfo> configuredAgentInfos() const;
  std::vector<protocol::SlashCommandInfo> slashSkillCommands() const;
  std::optional<protocol::SlashCommandInfo> findCommand(std::string_view name) const;
  void syncCommandPermissionContext(const jsonvalue::Object& preparedMessage);
  jsonvalue::Object hookInitializationPayload() const;
  platform::Result<void> persistSessionMode(std::string_view sessionID);
  platform::Result<void> persistSessionAgent(std::string_view sessionID);
  void recordFileCheckpoint(const protocol::FileChangeEvent& event);
  env::Map envSnapshot() const;
  settings::Snapshot settingsSnapshot() const;
  // The configuration with the settings layers the bootstrap state holds now
  // (the flag settings a host applied among them).
  Config settingsConfig() const;

 private:
  friend struct RuntimeAssembly;
  friend struct ToolLifecycleRegistrar;
  friend class RuntimeTestPeer;

  Runtime() = default;

  // --- The turn's steps ------------------------------------------------------
  enum class preparedTurnKind { outbound, continuation, local };
  platform::Result<void> finalizePreparedTurn(const jsonvalue::Object& prepared,
                                              preparedTurnKind kind);
  platform::Result<void> applySessionBoundary(std::string_view sessionID);
  void recordPreparedAPIRequest(const jsonvalue::Object& prepared, bool trackPromptID);

  // Running a query.
  loop::PermissionContext queryPermissionContext(const QueryConfig& query) const;
  loop::RunOptions queryRunOptions(const platform::Context& ctx, const QueryConfig& query,
                                   const loop::PermissionContext& permissions,
                                   std::function<loop::PermissionContext()> permissionContextFunc,
                                   FastModeFlags fastMode);
  executor::PermissionContext mainThreadAgentPermissionContext(
      executor::PermissionContext context) const;
  void observeQueryCompactBoundary(const protocol::ReceivedMessage& message);
  // Passes each message to |emitter|, then, when that succeeded, to the
  // diagnostics and the compact-boundary observer.
  loop::MessageEmitter queryEmitter(const platform::Context& ctx,
                                    const loop::MessageEmitter& emitter);
  void setQueryWebFetchProvider(const QueryConfig& query);
  loop::ToolUseSummaryRunner queryToolUseSummaryRunner(
      const std::shared_ptr<provider::Client>& client) const;

  // The context-usage report's parts (context_usage.cpp). The projection
  // builds, without sending it, what the next request would carry.

  // Stop hooks, continuations and turn-end jobs.
  platform::Result<void> prepareAndEmitQueryContinuationMessage(
      std::string_view sessionID, const loop::MessageEmitter& emitter,
      const protocol::ReceivedMessage& message);
  void appendQueryContinuationMutableMessage(const protocol::ReceivedMessage& message);

  // Dispatch.
  void captureErrorLog(const protocol::ReceivedMessage& message);
  void markFirstTeleportMessageLogged(const protocol::ReceivedMessage& message);
  void applyAttachmentRuntimeState(const protocol::ReceivedMessage& message);
  void applyResultRuntimeState(const protocol::ReceivedMessage& message);
  void applyCompactionRuntimeState(const protocol::ReceivedMessage& message);

  std::vector<jsonvalue::Object> subagentTaskSnapshots() const;

  void installConversationAndQuery(std::optional<session::Log> resumed);
  void installCtxInspectHandler();

  std::atomic<bool> closed_{false};
  // The collaborators, built and wired once by New.
  std::shared_ptr<hoststate::Store> hostState_;
  std::shared_ptr<bootstrap::State> bootstrap_;
  std::shared_ptr<context::State> conversation_;
  // The MCP registry and what is done with it, built by New once the
  // collaborators it uses are in place.
  std::unique_ptr<McpServers> mcpServers_;
  std::shared_ptr<compact::State> compactState_;
  std::shared_ptr<workspace::Registry> project_;
  std::unique_ptr<loop::Loop> query_;
  std::shared_ptr<session::Recorder> session_;
  std::shared_ptr<executor::Runtime> tools_;
  std::unique_ptr<SystemPrompt> systemPrompt_;
  std::function<std::shared_ptr<session::Store>(std::string_view)> newStore_;
  Config config_;  // under mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, hook::Callback, std::less<>> hookCallbacks_;
  jsonvalue::Object hookInitialization_;  // under mu_
  std::once_flag closeOnce_;
  // What the runtime's concerns keep from one turn to the next, each behind
  // its own lock.
  // The lifecycle command hooks and their once-only runs.
  std::unique_ptr<LifecycleHooks> lifecycleHooks_;
  std::unique_ptr<FastMode> fastMode_;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<SystemMessages> systemMessages_;
  std::unique_ptr<Coordinator> coordinator_;
  std::unique_ptr<SlashCommandTurns> slashCommandTurns_;
  std::unique_ptr<PromptCache> promptCache_;
  std::unique_ptr<Listings> listings_;
  std::unique_ptr<ContextUsageReporter> contextUsage_;
  std::unique_ptr<SkillTurnRules> skillTurnRules_;
  // The permission rules, their updates and their review.
  std::unique_ptr<SessionPermissions> sessionPermissions_;
  // Refers to mcpServers_ and lifecycleHooks_, so it is declared after them.
  std::unique_ptr<CompactAttachments> compactAttachments_;
  std::shared_ptr<HostToolCalls> hostToolCalls_ = std::make_shared<HostToolCalls>();
  // Recall, extraction, summary and consolidation. Last, so that the tasks
  // of its pool end before any member they use goes.
  std::unique_ptr<MemoryJobs> memoryJobs_;
};

// The settings snapshot of a configuration: the layers it allows, its
// configuration directory, its flag settings, the managed policy read anew
// and its project root.
settings::Snapshot RuntimeSettingsSnapshot(const Config& config);
// What that snapshot loads, the managed policy left out.
settings::LoadOptions RuntimeSettingsLoadOptions(const Config& config);
// What instruction loading is given for a runtime's configuration.
prompt::LoadOptions RuntimeInstructionConfig(const std::shared_ptr<bootstrap::State>& bootstrap,
                                             const Config& config);

// Parts joined by a blank line, each trimmed, blank ones dropped.
std::string JoinPromptParts(std::initializer_list<std::string_view> parts);

// The built-in system prompt of coordinator mode.
extern const std::string_view kCoordinatorSystemPrompt;

}  // namespace quarn::runtime
