#pragma once

// The agent runtime of one session or child-agent run: it builds and wires
// every collaborator once, at construction, and gives the session client the
// operations it needs. Its member functions live in files named after their
// concern; what a concern keeps from one turn to the next is a class of its
// own with its own lock: the memory work with its jobs' queues and pool
// (MemoryJobs), what the listings told the model (SurfacedListings), the
// lifecycle hooks with their once-only runs (LifecycleHooks), the host's live MCP tool
// calls (HostToolCalls), the skill turn's allow rules (SkillTurnRules), the
// announced MCP instructions (AnnouncedMCPInstructions) and the start-up's
// git facts (GitPrefetch).
//
// Locks: mu_ guards config_, mcpAuthHandler_ and hookInitialization_. No
// lock is held across a model call, a hook, a host callback or a call into
// a collaborator that may call back. The collaborators guard themselves.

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
#include "agent/runtime/config.h"
#include "agent/runtime/diagnostics.h"
#include "agent/runtime/fast_mode.h"
#include "agent/runtime/git_prefetch.h"
#include "agent/runtime/host_tool_calls.h"
#include "agent/runtime/hoststate/store.h"
#include "agent/runtime/lifecycle_hooks.h"
#include "agent/runtime/mcp_reminders.h"
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/settings_rule_watch.h"
#include "agent/runtime/skill_turn_rules.h"
#include "agent/runtime/surfaced_listings.h"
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

struct ContextUsageReport;

// One MCP tool call's result; Failed is set when the call itself failed (not
// when the server marked its answer as an error).
struct MCPToolCall {
  tool::Result Result;
  bool Failed = false;
};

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
  std::shared_ptr<mcpclient::Registry> MCP() const { return mcp_; }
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
  void SetMCPAuthenticateHandler(MCPAuthenticateHandler handler);
  uint64_t PermissionReviewRevision() const { return permissionReviewRevision_.load(); }
  LifecycleHooks& lifecycleHooks() const { return *lifecycleHooks_; }
  FastMode& fastMode() const { return *fastMode_; }
  Diagnostics& diagnostics() const { return *diagnostics_; }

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
  // The local turn of a plan that PrepareOutbound returned, after the
  // caller's own step (the model change, the compaction) whose failure is
  // |stepErr|: what to show and what to record. "manual_compact" writes its
  // DisplayText into |plan|. No plan, "fork_skill" or an unknown kind: two
  // empty lists.
  platform::Result<ShortCircuitMessages> CompleteShortCircuit(
      ShortCircuitPlan* plan, const std::optional<platform::Error>& stepErr) const;
  // A "fork_skill" plan: runs the skill as a slash command (|ctx| cancels it)
  // and reports it as a forked result, failed when it did not fork.
  platform::Result<ShortCircuitMessages> CompleteForkedSlashSkill(const platform::Context& ctx,
                                                                  const ShortCircuitPlan* plan);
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

  // One consolidation attempt on the caller's task; a failed attempt also
  // gives its error, which the session's error log holds as well.
  std::pair<AutoDreamOutcome, std::optional<platform::Error>> TryAutoDream(const platform::Context& ctx);

  // Waits, in 25 ms steps and for at most 60 seconds, until no memory job
  // runs; fails only with |ctx|'s error when it ends first.
  platform::Result<void> DrainMemoryMaintenance(const platform::Context& ctx);

  // --- Server info, commands and host changes -------------------------------
  ServerInfoResult ServerInfo() const;
  // How the model's context window is used, for |permissionMode|; an empty
  // report without a query loop. Changes nothing but the prompt section cache.
  ContextUsageReport ContextUsage(std::string_view permissionMode) const;
  void ApplyPermissionMode(std::string_view mode);
  void ApplyPersistentModelSelection(std::string_view model, std::string_view planModel);
  // Fails only when the path names something that is not a regular file.
  platform::Result<void> SeedReadState(std::string_view path, int64_t mtimeMs);
  // Applies the flag settings and their permission rules at once; settings
  // whose permissions cannot hold are refused whole.
  platform::Result<void> ApplyFlagSettings(const jsonvalue::Object& settings);
  // The rules, directories and their sources the host gave |parent|'s
  // session, as this (a subagent's) runtime's own: a child judges its calls
  // by what its parent holds.
  void InheritSessionPermissions(const Runtime& parent);
  // Brings the executor's rules up to date with the settings files: one
  // look at each file, and a new reading only when one changed.
  void RefreshPermissionRulesFromSettings();
  // The values of each settings file at its last good reading, by source
  // name: a file that turns broken keeps these rules in force.
  std::vector<std::pair<std::string, jsonvalue::Object>> LastGoodSettingsFiles() const {
    return settingsRules_.LastGood();
  }
  void ApplyMCPClearAuthResponse(std::string_view serverName, const jsonvalue::Object& response);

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
  void ClearMCPNeedsAuth(std::string_view serverName);
  // The MCP registry's servers and their tools.
  void ReplaceMCP(const jsonvalue::Object& serialized, mcpclient::LocalServers localServers);
  platform::Result<void> ConnectMCPServers(const platform::Context& ctx);
  // Begins the system prompt's git facts beside the rest of the start-up;
  // the first prompt takes them when its directory is the same.
  void PrefetchGitStatus();
  void ToggleMCPServer(std::string_view name, bool enabled);
  platform::Result<void> ReconnectMCPServer(const platform::Context& ctx, std::string_view name);
  // Each changes the registry and publishes the servers' tools again.
  void SyncMCPDiscovery(std::string_view name, const mcpclient::Discovery& discovery);
  void SetMCPServerStatus(std::string_view name, std::string_view status, std::string_view error);
  void MarkMCPNeedsAuth(std::string_view name);
  // The contents of one resource, read in the session's project scope.
  platform::Result<std::vector<mcpclient::ReadResourceContent>> ReadMCPResource(const platform::Context& ctx,
                                                                                std::string_view server,
                                                                                std::string_view uri);
  // Writes each update into the settings file of its destination, applies
  // it to the host state and computes the executor's rules again. A file
  // that cannot be read or written ends it with nothing else changed.
  platform::Result<void> ApplyPermissionUpdates(const platform::Context& ctx,
                                                const std::vector<permission::Update>& updates);
  // The prompt-cache identity a child runtime inherits.
  ForkCacheContext ForkCacheContextSnapshot() const;

  // --- System messages -------------------------------------------------------
  // The init message of a turn; nullopt when it could not be decoded.
  std::optional<protocol::ReceivedMessage> BuildSystemInitMessage(
      std::string_view sessionID, std::string_view permissionMode) const;
  platform::Result<protocol::ReceivedMessage> NewStatusMessage(
      std::string_view sessionID, std::string_view permissionMode) const;
  platform::Result<protocol::ReceivedMessage> NewSessionStateChangedMessage(
      std::string_view sessionID, std::string_view state) const;
  platform::Result<protocol::ReceivedMessage> NewFilesPersistedMessage(
      std::string_view sessionID, const std::vector<protocol::PersistedFile>& files,
      const std::vector<protocol::PersistedFileFailure>& failures) const;

  // --- Pieces other parts of the runtime call --------------------------------
  std::vector<protocol::AgentInfo> configuredAgentInfos() const;
  std::vector<protocol::SlashCommandInfo> slashSkillCommands() const;
  std::optional<protocol::SlashCommandInfo> findCommand(std::string_view name) const;
  void syncCommandPermissionContext(const jsonvalue::Object& preparedMessage);
  jsonvalue::Object hookInitializationPayload() const;
  platform::Result<void> persistSessionMode(std::string_view sessionID);
  platform::Result<void> persistSessionAgent(std::string_view sessionID);
  std::string coordinatorAppendSystemPrompt() const;
  std::optional<std::map<std::string, std::string, std::less<>>> coordinatorUserContext() const;
  std::vector<std::string> coordinatorWorkerTools() const;
  bool coordinatorMode() const;
  std::string promptCacheTTL(std::string_view querySource) const;
  bool shouldUsePromptCache1hTTL(std::string_view querySource) const;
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
  // A prompt command expanded inline: its turn overrides and two messages.
  struct PromptCommandShadow {
    std::string model;
    std::string effort;
    std::vector<protocol::ReceivedMessage> messages;
  };

  platform::Result<void> finalizePreparedTurn(const jsonvalue::Object& prepared,
                                              preparedTurnKind kind);
  platform::Result<void> applySessionBoundary(std::string_view sessionID);
  void recordPreparedAPIRequest(const jsonvalue::Object& prepared, bool trackPromptID);
  std::optional<ShortCircuitPlan> buildShortCircuitPlan(const jsonvalue::Object& message);
  // An unknown name made of ASCII letters, digits, ":", "-" and "_" that is
  // no path under "/" (so "/tmp x" reaches the model).
  bool shouldShortCircuitUnknownSlashCommand(std::string_view name) const;
  platform::Result<std::optional<PromptCommandShadow>> buildPromptCommandShadow(
      const jsonvalue::Object& message);
  platform::Result<std::optional<PromptCommandShadow>> buildSkillCommandShadow(const platform::Context& ctx,
                                                                              std::string_view name,
                                                                              std::string_view args,
                                                                              std::string_view sessionID);
  void applyPromptCommandShadow(const std::optional<PromptCommandShadow>& shadow);
  platform::Result<void> recordMCPInstructionsDeltaForTurn(std::string_view sessionID);

  // Running a query.
  loop::PermissionContext queryPermissionContext(const QueryConfig& query) const;
  loop::RunOptions queryRunOptions(const platform::Context& ctx, const QueryConfig& query,
                                   const loop::PermissionContext& permissions,
                                   std::function<loop::PermissionContext()> permissionContextFunc,
                                   FastModeFlags fastMode);
  executor::PermissionContext mainThreadAgentPermissionContext(
      executor::PermissionContext context) const;
  std::vector<provider::SystemBlock> querySystemPromptBlocks(
      const std::optional<loop::PermissionContext>& permissions) const;
  std::string querySystemPrompt() const;
  void observeQueryCompactBoundary(const protocol::ReceivedMessage& message);
  // Passes each message to |emitter|, then, when that succeeded, to the
  // diagnostics and the compact-boundary observer.
  loop::MessageEmitter queryEmitter(const platform::Context& ctx,
                                    const loop::MessageEmitter& emitter);
  void setQueryWebFetchProvider(const QueryConfig& query);
  void surfaceDeferredToolCatalog(std::string_view sessionID,
                                  const loop::PermissionContext& permissions);
  void surfaceAgentListing(std::string_view sessionID, const loop::PermissionContext& permissions);
  void surfaceSkillListing(std::string_view sessionID, const loop::PermissionContext& permissions);
  // The three listings above, in that order.
  void surfaceQueryListings(std::string_view sessionID, const loop::PermissionContext& permissions);
  // The listing entries found in the conversation's recorded messages, then
  // its model-visible ones; a later message overwrites an earlier entry.
  ListingNameMap scanConversationListings(
      const std::function<ListingNameMap(const protocol::ReceivedMessage&)>& fromMessage) const;
  std::vector<provider::SystemBlock> defaultSystemPromptBlocksWithParts(
      std::string_view staticAppend, std::string_view dynamicAppend,
      const loop::PermissionContext& permissions) const;
  std::vector<provider::SystemBlock> customSystemPromptBlocksWithParts(
      std::string_view prompt, std::string_view staticAppend, std::string_view dynamicAppend) const;
  std::vector<provider::SystemBlock> simpleSystemPromptBlocks(std::string_view append) const;
  std::string dynamicSystemPrompt(std::string_view dynamicAppend,
                                  const loop::PermissionContext& permissions) const;
  std::string sessionSpecificGuidanceSection(const loop::PermissionContext& permissions) const;
  std::string functionResultClearingSection() const;
  std::set<std::string, std::less<>> enabledToolNames(const executor::PermissionContext& context) const;
  bool queryShouldOmitAgentMd() const;
  std::vector<std::string> queryInstructionPrefixBlocks() const;
  // A section through the bootstrap state's cache: a blank one is stored as
  // the blank marker and not computed again until the cache is cleared.
  std::string cachedPromptSection(std::string_view name,
                                  const std::function<std::string()>& compute) const;
  // The configuration directory and working directory of prompts and memory.
  std::pair<std::string, std::string> promptConfigDirAndCWD() const;
  // The prompt's working directory, else the process's current directory.
  std::string promptWorkingDirectory() const;
  std::vector<std::string> promptAdditionalWorkingDirectories(std::string_view primary) const;
  std::string environmentPrompt() const;
  // The git facts begun at the start, once.
  std::optional<GitFacts> takeGitPrefetch() const;
  std::string gitStatusPromptSection(const GitFacts* early = nullptr) const;
  // Whether a Read rule denies a path (absolute); none without such rules.
  std::function<bool(const std::string&)> readDeniedPaths() const;
  // "Today's date is <date>." through the section cache.
  std::string currentDateUserContext() const;
  loop::ToolUseSummaryRunner queryToolUseSummaryRunner(
      const std::shared_ptr<provider::Client>& client) const;

  // The context-usage report's parts (context_usage.cpp). The projection
  // builds, without sending it, what the next request would carry.
  loop::ContextUsageRequestSnapshot projectContextUsageRequest(
      int64_t baseMessageTokens, const executor::PermissionContext& permissions,
      const std::vector<tool::Definition>& pool) const;
  // The tools of |report|'s request and its deferred names into its lists.
  void contextUsageTools(ContextUsageReport& report, const std::vector<tool::Definition>& pool) const;
  std::vector<protocol::ContextUsageEntry> contextUsageMemoryFiles() const;
  std::vector<protocol::ContextUsageEntry> contextUsageAgents() const;

  // Stop hooks, continuations and turn-end jobs.
  platform::Result<void> prepareAndEmitQueryContinuationMessage(
      std::string_view sessionID, const loop::MessageEmitter& emitter,
      const protocol::ReceivedMessage& message);
  void appendQueryContinuationMutableMessage(const protocol::ReceivedMessage& message);
  platform::Result<loop::PreCompactHookResult> runQueryPreCompactHook(
      const platform::Context& ctx, std::string_view sessionID, std::string_view trigger,
      const jsonvalue::Value& customInstructions, const loop::PermissionContext& permissions);
  // Each replaces its attachment groups of the compaction state.
  void refreshReadFileCompactAttachments(std::string_view sessionID);
  void refreshTaskListCompactAttachments(std::string_view sessionID);
  void refreshAsyncAgentCompactAttachments(std::string_view sessionID);
  void refreshAgentListingCompactAttachments(std::string_view sessionID,
                                             const loop::PermissionContext& permissions);
  void refreshMCPInstructionsCompactAttachments(std::string_view sessionID);
  // Ready, enabled servers by configured name (else registry key).
  std::set<std::string, std::less<>> connectedMCPServerNames() const;
  void refreshPlanCompactAttachments(std::string_view sessionID);
  // The executor's plan file, else the session's plan slug under the plans
  // directory; "" when neither is known.
  std::string currentPlanFilePath(std::string_view sessionID) const;
  // The executor's plan mode, else the host's permission mode "plan".
  bool planModeActive() const;
  void refreshInvokedSkillsCompactAttachment(std::string_view sessionID);

  // Dispatch.
  void captureErrorLog(const protocol::ReceivedMessage& message);
  void markFirstTeleportMessageLogged(const protocol::ReceivedMessage& message);
  void applyAttachmentRuntimeState(const protocol::ReceivedMessage& message);
  void applyResultRuntimeState(const protocol::ReceivedMessage& message);
  void applyCompactionRuntimeState(const protocol::ReceivedMessage& message);

  // The given session id trimmed, or the recorder's when that is blank.
  std::string statusSessionID(std::string_view sessionID) const;
  std::vector<jsonvalue::Object> subagentTaskSnapshots() const;

  void installConversationAndQuery(std::optional<session::Log> resumed);
  void installCtxInspectHandler();

  // Glue to the settings, the MCP registry, the permission review and hooks.
  void applySettingsDefaultPermissionMode();
  void installMCPResultHandler();
  void syncMCPTools();
  platform::Result<mcpclient::ConnectedServer> connectMCPServer(const platform::Context& ctx, std::string_view name,
                                                                const mcpclient::ServerConfig& config);
  // connectMCPServer of this runtime while it lives.
  mcpclient::ConnectClientFunc mcpConnector();
  // The owner and session that bind this session's stored MCP results.
  std::pair<std::string, std::string> mcpResultScope() const;
  // One MCP tool call.
  MCPToolCall runMCPTool(const platform::Context& ctx, const mcpclient::ToolDescriptor& descriptor,
                                           const tool::Request& request);
  std::optional<mcpclient::ServerConfig> mcpServerConfig(std::string_view name) const;
  // The authenticate tool of a server that needs OAuth; never fails.
  tool::Result mcpAuthenticateTool(const platform::Context& ctx, const std::string& server);
  void applyMCPAuthenticateResponse(std::string_view name, const jsonvalue::Object& response);
  platform::Result<tool::Result> listMCPResourcesTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> readMCPResourceTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> readMCPResultTool(const platform::Context& ctx, const tool::Request& request);
  // Every configured server's name, in byte order.
  std::vector<std::string> availableMCPServerNames() const;
  // The answer to a resource read that failed for a known reason; none
  // for any other failure.
  std::optional<tool::Result> readMCPResourceToolError(std::string_view server, const platform::Error& err) const;
  platform::Result<permission::Decision> reviewPermission(const platform::Context& ctx,
                                                          const permission::Handler& host,
                                                          const permission::Request& request);
  // The reviewer's verdict; failures are verdicts too.
  permission::Review assessPermission(const platform::Context& ctx, const PermissionReviewContext& review,
                                      const permission::Request& request);
  // The settings file of a destination: the user's, the project's or the
  // project's local one; none for every other destination.
  std::optional<std::string> permissionSettingsPath(std::string_view destination) const;
  bool allowManagedPermissionRulesOnly() const;
  platform::Result<void> persistPermissionUpdates(const std::vector<permission::Update>& updates);
  // Advances the review revision and replaces the executor's rules with the
  // options', the settings' and the host state's.
  void refreshToolPermissionRulesFromHostState();
  // Reads the settings files again when one changed since the rules were
  // last read (or with |force|) and installs the rules they give.
  void refreshPermissionRules(bool force);
  std::vector<settings::SourceFile> permissionSettingsFiles(const Config& config) const;
  // The options', the settings' and the host state's rules as the
  // executor's; a reading that is not |changed| by its caller installs only
  // when they differ from those in force.
  void installPermissionRules(const Config& config, const settings::Snapshot& snapshot, bool changed);
  void applySkillToolContextModifier(const tool::Request& request, const tool::Result& result);
  // Takes back the allow rules that skills added during the last user turn.
  void dropSkillTurnAllowRules();
  std::atomic<uint64_t> permissionReviewRevision_{0};
  std::atomic<bool> closed_{false};
  // The collaborators, built and wired once by New.
  std::shared_ptr<hoststate::Store> hostState_;
  std::shared_ptr<bootstrap::State> bootstrap_;
  std::shared_ptr<context::State> conversation_;
  std::shared_ptr<mcpclient::Registry> mcp_;
  std::shared_ptr<compact::State> compactState_;
  std::shared_ptr<workspace::Registry> project_;
  std::unique_ptr<loop::Loop> query_;
  std::shared_ptr<session::Recorder> session_;
  std::shared_ptr<executor::Runtime> tools_;
  mutable GitPrefetch gitPrefetch_;
  std::function<std::shared_ptr<session::Store>(std::string_view)> newStore_;
  Config config_;  // under mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, hook::Callback, std::less<>> hookCallbacks_;
  jsonvalue::Object hookInitialization_;  // under mu_
  MCPAuthenticateHandler mcpAuthHandler_;  // under mu_
  std::once_flag closeOnce_;
  // What the runtime's concerns keep from one turn to the next, each behind
  // its own lock.
  AnnouncedMCPInstructions announcedMCP_;
  // The lifecycle command hooks and their once-only runs.
  std::unique_ptr<LifecycleHooks> lifecycleHooks_;
  std::unique_ptr<FastMode> fastMode_;
  std::unique_ptr<Diagnostics> diagnostics_;
  SurfacedListings listings_;
  SkillTurnRules skillTurnRules_;
  SettingsRuleWatch settingsRules_;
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
