#pragma once

// The tool executor of one session: its workspace, permission rules, tool
// catalog and tool-search index. Tool calls and the host's control requests
// reach it from several tasks at once; each piece of state has its own lock,
// never held while another is taken or while a callback runs. Its members
// are defined by concern, in the folders named at each group (shell/,
// plan/, permission/, tasks/).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "permission/rules.h"
#include "tool/builtin/toolsearch/definition.h"
#include "tool/catalog/catalog.h"
#include "tool/defaults/defaults.h"
#include "tool/executor/command_hooks.h"
#include "tool/executor/config.h"
#include "tool/executor/entry_points.h"
#include "tool/executor/guarded.h"
#include "tool/executor/agent_adapter_rules.h"
#include "tool/executor/agent_persistence.h"
#include "tool/executor/agent_runner.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/slash_skill.h"
#include "tool/executor/tool_runtimes.h"
#include "tool/executor/shell/shells.h"
#include "tool/executor/hooks/command_runner.h"
#include "tool/executor/permission/local_decision.h"
#include "tool/builtin/bgtask/run.h"
#include "tool/builtin/planmode/tools.h"
#include "tool/executor/permission/permission_families.h"
#include "tool/executor/permission/permission_rule_store.h"
#include "tool/executor/plan/plan_mode.h"
#include "tool/executor/session_services.h"
#include "tool/executor/shell/shell_safety.h"
#include "tool/read_state.h"
#include "prompt/instructions.h"
#include "environment/filesystem/filesystem.h"
#include "tool/executor/observable_input.h"
#include "tool/executor/read_file_store.h"
#include "tool/executor/stream/streaming.h"
#include "platform/task/task_pool.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/tasks/task_store.h"
#include "tool/executor/tasks/tasks.h"

namespace quarn::provider {
class Client;
}

namespace quarn::executor {

// A search index that tool search builds over its catalog; opaque here.
class ToolSearchIndex {
 public:
  virtual ~ToolSearchIndex() = default;
};

// Tool search over a catalog; the default is the built-in search index.
class ToolSearchService {
 public:
  virtual ~ToolSearchService() = default;
  virtual std::shared_ptr<ToolSearchIndex> NewIndex(const std::vector<toolsearch::Definition>& entries) = 0;
  virtual platform::Result<tool::Result> RunWithIndex(
      int64_t byteBudget, const std::vector<std::string>& pendingServers, const std::string& mode,
      const std::vector<toolsearch::Definition>& entries, const tool::Request& request,
      const std::shared_ptr<ToolSearchIndex>& index) = 0;
};
std::shared_ptr<ToolSearchService> DefaultToolSearchService();

// The seams the executor calls; absent members get their defaults.
struct Services {
  std::shared_ptr<ToolSearchService> ToolSearch;
  std::shared_ptr<AgentTaskRestorer> AgentTasks;
  std::shared_ptr<hooks::CommandRunner> Hooks;  // default: NewCommandRunner over ShellSafety
  std::shared_ptr<executor::ShellSafety> ShellSafety;       // default: DefaultShellSafety()
  std::shared_ptr<executor::MemoryStore> Memory;            // default: SessionMemoryStore()
  std::shared_ptr<executor::SkillDiscovery> Skills;         // default: the real discovery, nothing found yet
  std::shared_ptr<executor::ImageReferences> Images;        // absent: none registered
  // The FileChanged command hooks of one change; their messages wait for the
  // road. Absent: none run.
  std::function<std::vector<jsonvalue::Object>(const platform::Context&,
                                               const protocol::FileChangeEvent&)>
      FileChangedHooks;
  // The tools the adapters call; each slot holds the tool's own entry point.
  ToolEntryPoints Tools;
};

// What seeding the read state of a file did.
struct SeedResult {
  std::string Path;  // resolved
  int64_t ModifiedMs = 0;
  bool Seeded = false;
};

enum class ToolDiscoveryMode { NativeReferences, SchemaPromotion };

// The per-call context of every pool question and tool call.
struct PermissionContext {
  std::vector<std::string> AllowedTools;
  std::shared_ptr<const agent::Definition> AgentDefinition;
  bool AgentIsAsync = false;
  bool AgentIsMainThread = false;
  bool CoordinatorMode = false;
  std::vector<std::string> CommandTools;
  std::vector<std::string> DisallowedTools;
  std::vector<std::string> DiscoveredToolNames;
  std::string Mode;
  bool SimpleMode = false;
  bool ToolSearchAvailable = false;
  executor::ToolDiscoveryMode ToolDiscoveryMode = ToolDiscoveryMode::NativeReferences;
};

// What the road's permission steps made of one call.
struct PermissionOutcome {
  enum class Kind { Allowed, Denied, Failed };
  PermissionOutcome::Kind Kind = Kind::Allowed;
  permission::Decision Decision;  // the accepted decision, or the denial
  bool TakeInput = true;          // allowed: its updated input replaces the call's
  bool DeniedHooks = false;       // denied: the PermissionDenied hooks run for it
  // allowed by the host (its answer, hooks or bypass mode) or by an allow
  // rule, not by the runtime's own judgement of the call nor by the auto
  // mode's reviewer alone
  bool HostApproved = false;
  std::string Failure;            // failed: why the handler could not answer
};

inline constexpr std::string_view kSimpleEnv = "QUARN_SIMPLE";
inline constexpr std::string_view kPromotionBudgetEnv = "QUARN_TOOL_SEARCH_PROMOTION_SCHEMA_BYTES";
inline constexpr int64_t kDefaultPromotionBudget = 32768;

class Runtime {
 public:
  // Never fails; |config| is copied and normalised, the caller's is untouched.
  static std::shared_ptr<Runtime> New(const Config& config, Services services = {});

  // Workspace.
  platform::Result<void> UpdateEnvironment(const env::Map& changes);
  void SetWebFetchProvider(std::shared_ptr<provider::Client> client, std::string_view model);
  std::pair<std::shared_ptr<provider::Client>, std::string> webFetchProviderSnapshot() const;
  void SetContextWindow(int64_t tokens);
  int64_t contextWindowSnapshot() const;
  std::string CurrentWorkingDirectory() const;
  // The directory the permission checks count as the working one: where the
  // tools run while that lies inside the session's own directories (its
  // starting one, the additional ones), else the starting one. A directory a
  // subagent was started in is never added to what it may touch.
  std::string permissionDirectory() const;
  // The directory a rule's relative forms are read from: the session's own,
  // where the settings that wrote them belong, for the main thread and every
  // subagent alike, wherever the tools run.
  std::string ruleDirectory() const;
  bool runsOutsideWorkingDirectories() const;
  void setDirectory(std::string directory);
  std::optional<env::Map> environmentSnapshot() const;
  // The environment of a shell command: the session's, and a repository's
  // names for other programs when the host approved the call.
  std::optional<env::Map> commandEnvironment(bool hostApproved) const;
  std::string resolvePath(std::string_view path) const;
  std::string displayPath(std::string_view path) const;
  bool PreventCWDChanges() const { return workspace_.preventCWDChanges_; }
  const std::string& DefaultDirectory() const { return workspace_.defaultDirectory_; }
  std::chrono::milliseconds BashTimeout() const { return workspace_.bashTimeout_; }
  const std::string& DefaultShell() const { return workspace_.defaultShell_; }
  const std::string& TaskToolMode() const { return catalog_.taskToolMode_; }
  const SkillConfig& Skills() const { return skills_; }

  // Permission rules (permission/permission_updates.cpp).
  PermissionRulesSnapshot permissionRulesSnapshot() const;
  std::vector<std::string> allowedToolSpecs() const;
  std::vector<std::string> askToolSpecs() const;
  std::vector<std::string> disallowedToolSpecs() const;
  void SetPermissionRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                          const std::vector<std::string>& ask,
                          const std::vector<std::string>& directories);
  void SetPermissionMode(std::string_view mode);
  // Brings the rules up to date with the settings files (the configured
  // refresher; nothing without one).
  void refreshPermissionRules() const;
  // Applies the list under one write lock; a list holding a rule update of
  // unknown behaviour is refused whole and changes nothing.
  platform::Result<void> ApplyPermissionUpdates(const std::vector<permission::Update>& updates);
  // Hands the decision's updates to the update handler (no lock held), or
  // applies them here when there is none.
  platform::Result<void> applyPermissionDecisionUpdates(const platform::Context& ctx,
                                                        const permission::Decision& decision);

  // Local permission decisions by tool family (permission/); each leaves
  // the call undecided when its rules do not settle it.
  LocalDecision localFilePermissionDecision(std::string_view toolName, const tool::Request& request,
                                            const PermissionContext& context) const;
  LocalDecision localConfigPermissionDecision(const tool::Request& request,
                                              const PermissionContext& context) const;
  LocalDecision localSkillPermissionDecision(const tool::Request& request,
                                             const PermissionContext& context) const;
  LocalDecision localWebFetchPermissionDecision(const tool::Request& request,
                                                const PermissionContext& context) const;
  LocalDecision localViewImagePermissionDecision(const tool::Request& request,
                                                 const PermissionContext& context) const;
  // Whether |path| leads outside the session's working directory, the one
  // it started in and the additional directories (links followed).
  bool outsideWorkingDirectories(std::string_view path) const;
  LocalDecision localAgentPermissionDecision(const tool::Request& request,
                                             const PermissionContext& context) const;
  LocalDecision localBashPermissionDecision(const tool::Request& request,
                                            const PermissionContext& context) const;
  // A denial when the command reads what a Read deny rule covers: a path
  // its words name (in any spelling, or a hard link of a denied file), or
  // a directory read whole that holds a denied one.
  LocalDecision bashReadDenial(const bash::ParsedCommand& command, const RuleList& deny) const;
  // A denial when the command writes where an Edit or Write deny rule
  // covers (a path its words name, a glob that may reach the denied tree, a
  // word the shell decides when it runs, a hard link of a denied file), or
  // a settings file of the session, whatever the mode.
  LocalDecision bashWriteDenial(const bash::ParsedCommand& command, const RuleList& deny) const;
  LocalDecision localPowerShellPermissionDecision(const tool::Request& request,
                                                  const PermissionContext& context) const;
  // The family half of the ask-rule test: the family's deny test with the
  // executor's ask rules as the deny list and no allow rules; true when it
  // yields a denial. Tools of no family answer false.
  bool familyAskRuleMatches(std::string_view toolName, const tool::Request& request,
                            const PermissionContext& context) const;

  // The rule lists of one call: the executor's rules, then the context's.
  RuleLists ruleLists(const PermissionContext& context) const;
  bool filePermissionRuleMatches(std::string_view pattern, std::string_view path) const;
  // filePermissionRuleMatches, or the rule names the path in another spelling.
  bool fileDenyRuleMatches(std::string_view pattern, std::string_view path) const;
  FilePatternMatcher fileDenyMatcher() const;
  bool workspaceFileIsLocal(std::string_view toolName, const jsonvalue::Object& input) const;
  bool fileRequestTargetsAutoMemory(std::string_view toolName, const jsonvalue::Object& input) const;
  // The contents of the "Read" deny rules, trimmed, each once.
  std::vector<std::string> readDenyPatterns(const PermissionContext& context) const;
  // What Grep and Glob leave out beyond the patterns: the directories the
  // Read deny rules name, and every result a deny rule covers (by any
  // spelling, link or hard link).
  std::vector<std::string> readDeniedDirectories(const PermissionContext& context) const;
  std::function<bool(const std::string&)> readDeniedResult(const PermissionContext& context) const;
  ShellValidation validateBashLocalAutoAllow(const bash::ParsedCommand& command, std::string_view mode) const;
  ShellValidation validatePowerShellLocalAutoAllow(std::string_view command,
                                                   std::string_view mode) const;
  // Whether the mode's handler selection would find a handler to ask.
  bool hasHandlerForMode(std::string_view mode) const;
  // The shell-safety judgement; the road's permission suggestions and
  // destructive warnings read it too.
  executor::ShellSafety& ShellSafetyService() const { return *services_.ShellSafety; }
  // The scheduler's read-only check: "Bash" by the shell's read-only rules,
  // "PowerShell" by its own; any other tool is not a read-only command.
  // The session state the skill discovery is asked under, read at the call.
  skill::DiscoverConfig skillDiscoverConfig() const;
  bool isReadOnlyShellCommand(std::string_view toolName, std::string_view command,
                              std::string_view workingDirectory) const;
  // The sandbox settings of the session options, shared; absent without.
  const std::shared_ptr<const sandbox::Settings>& SandboxSettings() const { return permission_.sandbox_; }
  // Where a Bash command's programs are looked up and which places the
  // session may have written: the working directories, the additional ones,
  // the temporary folders and the configuration folder.
  bash::ProgramScope bashProgramScope() const;
  // The settings files of every layer the session reads (user, managed,
  // --settings, project, local) and the folder of its transcripts: no tool
  // call changes them, in any mode (permission/protected_paths.cpp).
  SessionProtectedPaths sessionProtectedPaths() const;
  // The denial of a change to |path| (absolute) when it is one of them.
  LocalDecision protectedPathDenial(const SessionProtectedPaths& paths, std::string_view path) const;

  // Memory paths.
  MemoryStoreOptions memoryStoreOptions() const;
  // Whether the path lies in the memory store, both as written and once it
  // and the store are resolved through symbolic links.
  bool isAutoMemoryPath(std::string_view path) const;
  std::string memoryFreshnessNote(std::string_view path, int64_t modifiedMs) const;

  // Read-file state. Paths from tools are resolved against the current
  // working directory first; keys are absolute and cleaned.
  // |modifiedMs|: the file's modification time as |content| was seen; 0: now.
  void recordReadFileState(std::string_view path, tool::SharedText content, bool partial, int64_t modifiedMs = 0);
  void recordReadFileRangeState(std::string_view path, tool::SharedText content, bool partial,
                                int64_t offset, int64_t limit, bool hasLimit);
  platform::Result<SeedResult> SeedReadState(std::string_view path, int64_t timestampMs);
  // A time of 0 or less is ignored.
  void RestoreReadFileState(std::string_view path, std::string_view content, int64_t timestampMs);
  // The entry of |key| as given (not resolved again).
  std::optional<tool::ReadState> readFileState(std::string_view key) const;
  // The entry of the resolved path, without its content.
  std::optional<tool::ReadState> readFileStateForTool(std::string_view path) const;
  platform::Result<void> requireFreshReadState(std::string_view path, std::string_view content) const;
  bool readFileStateExists(std::string_view key) const;
  // All keys in ascending byte order.
  std::vector<std::string> ReadFilePaths() const;
  // Files read in full whose content changed on disk since, in key order; each
  // examined entry newer on disk is refreshed, reported or not.
  std::vector<ChangedReadFile> DetectChangedReadFiles();

  // File changes.
  void recordFileChange(const platform::Context& ctx, const protocol::FileChangeEvent& event);
  void recordFilePersistenceCandidate(const protocol::FileChangeEvent& event);
  std::vector<tool::PersistenceCandidate> DrainFilePersistenceCandidates();
  void appendPendingCommandHookMessages(const std::vector<jsonvalue::Object>& messages);
  std::vector<jsonvalue::Object> drainPendingCommandHookMessages();

  // The main todo list, deep copies in and out.
  jsonvalue::List TodosSnapshot() const;
  void RestoreTodos(const jsonvalue::List& todos);

  // Plan mode (plan/). The tools run with operations bound to this session;
  // a plan written anywhere but the runtime's own plans directory passes the
  // Write permission decision first.
  PlanModeSnapshot PlanModeState() const { return plan_->State(); }
  PlanRuntime& planRuntime() const { return *plan_; }
  void NoteModeEntered(std::string_view mode) { plan_->NoteModeEntered(mode); }
  planmode::EnterOperations planEnterOperations(const PermissionContext& context) const;
  planmode::ExitOperations planExitOperations(const platform::Context& ctx, const tool::Request& request,
                                              const PermissionContext& context);
  platform::Result<tool::Result> RunPlanEnter(const platform::Context& ctx, const tool::Request& request,
                                              const PermissionContext& context);
  platform::Result<tool::Result> RunPlanExit(const platform::Context& ctx, const tool::Request& request,
                                             const PermissionContext& context);
  platform::Result<tool::Result> RunPlanVerify(const platform::Context& ctx, const tool::Request& request);
  // Whether a plan file at |path| needs no question: it lies in the plans
  // directory, as written and through links.
  bool isRuntimePlanPath(std::string_view path) const;
  // The road's permission steps for a Write of the plan file: rules, ask
  // rules, PermissionRequest hooks, mode and the mode's handler; a refusal
  // runs the PermissionDenied hooks and carries the decision's text. The
  // hooks' messages wait for the road in the pending list.
  platform::Result<void> planWritePermission(const platform::Context& ctx, const std::string& path,
                                             const std::string& text, const tool::Request& request,
                                             const PermissionContext& context);

  // Instruction attachments of a successful Read.
  tool::Result withInstructionAttachments(const platform::Context& ctx, tool::Result result);
  prompt::LoadOptions instructionConfig() const;
  std::optional<jsonvalue::Object> instructionAttachmentMessage(const prompt::File& file);
  void recordInstructionReadState(const std::string& key, const tool::ReadState& state);

  // Permission decision of one call (permission/permission_mode.cpp): the
  // handler for the mode, the family dispatcher, the MCP allow rules and the
  // ask-rule test.
  permission::Handler handlerForMode(std::string_view mode) const;
  LocalDecision localPermissionDecision(const tool::Definition& definition,
                                        const tool::Request& request,
                                        const PermissionContext& context) const;
  LocalDecision localMCPPermissionDecision(const tool::Definition& definition,
                                           const tool::Request& request,
                                           const PermissionContext& context) const;
  bool matchesAskRule(const tool::Definition& definition, const tool::Request& request,
                      const PermissionContext& context) const;
  // The road's permission steps for a call that requires permission: the
  // family decision, the MCP allow rules, the PermissionRequest hooks, the
  // mode and the mode's handler. Runs hooks and asks the host; applies
  // nothing.
  PermissionOutcome decidePermission(const platform::Context& ctx, const tool::Definition& definition,
                                     const tool::Request& observable, const PermissionContext& context);

  // The tool-call road (tool_call.cpp). Never fails: refusals and failures are results
  // marked as errors.
  tool::ExecutionResult Run(const platform::Context& ctx, const tool::Request& request,
                            const PermissionContext& context);
  tool::ExecutionResult runWithProgress(const platform::Context& ctx, const tool::Request& request,
                                        const PermissionContext& context,
                                        const tool::ProgressCallback& progress, bool modelCall = false);
  // The road for a tool use of the model: the runtime's own input keys are
  // stripped from the model's input first, so the model cannot steer the
  // tools and deciders through them.
  tool::ExecutionResult RunModelToolUse(const platform::Context& ctx, const tool::Request& request,
                                        const PermissionContext& context,
                                        const tool::ProgressCallback& progress);
  // A scheduler bound to this executor: tool lookup, the model's road
  // (RunModelToolUse) with a copy of |context|, the current directory and
  // the read-only shell check.
  std::unique_ptr<stream::StreamingExecutor> NewStreamingExecutor(platform::Context ctx,
                                                                  PermissionContext context);
  // The call's context (tool::CallContext) written into its input; with
  // |hostApproved| a shell call carries the host's approval.
  tool::Request requestForHandler(const tool::Definition& definition, const tool::Request& request,
                                  const PermissionContext& context, bool hostApproved = false) const;
  bool toolVisibleForContext(std::string_view name, const PermissionContext& context) const;
  void recordGitOperation(const platform::Context& ctx, std::string_view toolName,
                          const tool::Request& request, const tool::Result& result);
  // Hands the shaped result to the lifecycle's observer, when there is one.
  void notifyToolResult(const platform::Context& ctx, const tool::Request& request,
                        const tool::Result& result) const;

  // Result shaping.
  tool::Result maybePersistLargeToolResult(const tool::Definition& definition,
                                           const tool::Request& request,
                                           const tool::Result& result) const;
  // The file's path and the persisted-output text.
  platform::Result<std::pair<std::string, std::string>> persistToolResultContent(
      std::string_view toolUseID, std::string_view content, bool isJSON) const;

  // Reports the call's start; the returned step reports its end.
  std::function<void(const tool::ExecutionResult&)> beginToolDiagnostic(
      const platform::Context& ctx, const tool::Request& request) const;

  // Observable input and the shell's working directory (shell/shell_cwd.cpp).
  std::pair<tool::Request, ObservableInputState> observableRequest(
      const tool::Definition& definition, const tool::Request& request) const;
  void backfillFilePathObservableInput(jsonvalue::Object& input) const;
  tool::Result applyToolRuntimeState(std::string_view toolName, const PermissionContext& context,
                                     tool::Result result);

  // Command hooks of the session.
  CommandHookOutcome RunCommandHooks(const platform::Context& ctx, const CommandHookRequest& request);
  hooks::CommandResult runCommandHooksWithExtra(const platform::Context& ctx, std::string_view event,
                                                std::string_view match,
                                                const jsonvalue::Value& response,
                                                tool::Request request,
                                                const jsonvalue::Object& extra);
  std::pair<hooks::CommandResult, tool::Request> runPreToolUseCommandHooks(
      const platform::Context& ctx, const tool::Definition& definition, tool::Request request);
  hooks::CommandResult runPostToolUseCommandHooks(const platform::Context& ctx,
                                                  const tool::Definition& definition,
                                                  const tool::Request& request,
                                                  const tool::Result& result);
  hooks::CommandResult runPermissionDeniedCommandHooks(const platform::Context& ctx,
                                                       const tool::Definition& definition,
                                                       const tool::Request& request,
                                                       const permission::Decision& decision);
  hooks::CommandResult runPermissionRequestCommandHooks(const platform::Context& ctx,
                                                        const tool::Definition& definition,
                                                        const tool::Request& request,
                                                        const PermissionContext& context);
  CommandHookOutcome runCwdChangedCommandHooks(const platform::Context& ctx, std::string_view oldCwd,
                                               std::string_view newCwd);
  CommandHookOutcome runFileChangedCommandHooks(const platform::Context& ctx,
                                                const protocol::FileChangeEvent& event);
  void ClearSessionCommandHooks();
  // Whether any hook of |event| is registered, matcher aside.
  bool HasSessionCommandHooks(std::string_view event);
  // The session ends: background hooks still running are killed.
  void CloseCommandHooks();
  std::vector<hooks::MatchedCommand> matchingCommandHooks(std::string_view event,
                                                          std::string_view match,
                                                          const jsonvalue::Object& input);
  hooks::CommandResult executeCommandHook(const platform::Context& ctx, std::string_view event,
                                          std::string_view match, const jsonvalue::Object& payload,
                                          int index, const tool::Request& request,
                                          const hooks::MatchedCommand& matched);
  hooks::ExecutorConfig commandHookExecutor() const;
  void removeSessionCommandHook(std::string_view event, const hooks::MatchedCommand& matched);

  // Built-in handler bindings: the table's definitions with their handlers
  // bound to this session, descriptions and visibility fitted to it.
  std::vector<tool::Definition> defaultBuiltinDefinitions();
  std::map<std::string, tool::Handler, std::less<>> sessionBuiltinHandlers();
  void configureBuiltin(tool::Definition& definition);
  // QUARN_HOST_SUBAGENT_CONTROL is "1": the host starts the subagents, the
  // model is offered no Agent tool.
  bool hostDrivesSubagents() const;
  FileRuntime& files() const { return *files_; }
  SearchRuntime& search() const { return *search_; }
  // The shells: working directory, sandbox inputs, snapshot, background
  // starts and hand-offs, arrived parses (shell/shells.h).
  Shells& shells() const { return *shells_; }
  std::unique_ptr<FileRuntime> buildFileRuntime();
  std::unique_ptr<SearchRuntime> buildSearchRuntime();

  // Tool adapters (tool_adapters.cpp): each reads the session at the call and hands its tool
  // what it needs; results and errors come back unchanged.
  platform::Result<tool::Result> runViewImageTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runSendMessageTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runSendUserMessageTool(const platform::Context& ctx,
                                                        const tool::Request& request);
  platform::Result<tool::Result> runWorkflowTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runPushNotificationTool(const platform::Context& ctx,
                                                         const tool::Request& request);
  platform::Result<tool::Result> runRemoteTriggerTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runSendUserFileTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runMonitorTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runConfigTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runCtxInspectTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runAskUserQuestionTool(const platform::Context& ctx,
                                                        const tool::Request& request);
  platform::Result<tool::Result> runSleepTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runSnipTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runSyntheticOutputTool(const platform::Context& ctx,
                                                        const tool::Request& request);
  platform::Result<tool::Result> runDiscoverSkillsTool(const platform::Context& ctx,
                                                       const tool::Request& request);
  platform::Result<tool::Result> runSkillTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runTodoWriteTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runToolSearchTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runWebFetchTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runWebSearchStreamingTool(const platform::Context& ctx,
                                                           const tool::ProgressCallback& progress,
                                                           const tool::Request& request);
  platform::Result<tool::Result> runReviewArtifactTool(const platform::Context& ctx,
                                                       const tool::Request& request);
  skilltool::SkillEnvironment skillEnvironment();

  // The session's tasks (tasks/tasks.h) and the output files of their runs.
  Tasks& tasks() { return tasks_; }
  const Tasks& tasks() const { return tasks_; }
  // The session's start directory (the current one when blank); shell
  // commands that move the current directory do not move output files.
  std::string taskOutputRoot() const;
  std::string taskOutputFilePath(std::string_view taskID) const;
  // The displayable output of a task's file: nullopt when it is missing,
  // "<bash output unavailable: ...>" and a diagnostic when it cannot be read.
  std::optional<std::string> readTaskOutputFile(std::string_view taskID, std::string_view path) const;
  void reportTaskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                  const platform::Error* error) const;
  // For the agent runtime: the records the model may see, a stop, a
  // delivery (which wakes an agent whose run ended) and the restore of the
  // task list.
  std::vector<jsonvalue::Object> visibleTasks() const { return tasks_.visible(); }
  std::vector<jsonvalue::Object> TaskSnapshots() const { return tasks_.visible(); }
  std::optional<jsonvalue::Object> StopTask(const platform::Context& ctx, std::string_view taskID) {
    return tasks_.stop(ctx, taskID);
  }
  std::vector<std::string> DeliverMessage(std::string_view target, std::string_view message,
                                          std::string_view summary, std::string_view timestamp);
  void RestoreTaskListFromMessages(const std::vector<protocol::ReceivedMessage>& messages) {
    tasks_.restoreTaskList(messages);
  }
  // The TaskCreated and TaskCompleted bridges: the host's hook first; its
  // error or blocking text skips the command hooks.
  platform::Result<protocol::TaskHookResult> runTaskCreatedHooks(const platform::Context& ctx,
                                                                 const protocol::TaskCreatedHookRequest& request);
  platform::Result<protocol::TaskHookResult> runTaskCompletedHooks(
      const platform::Context& ctx, const protocol::TaskCompletedHookRequest& request);
  std::string runTaskLifecycleCommandHooks(const platform::Context& ctx, std::string_view event,
                                           std::string_view taskID, std::string_view subject,
                                           std::string_view description);
  // SendUserMessage's attachments: each path resolved against the current
  // directory, checked to be a regular file and described; the first
  // unusable path fails the whole list. The host's uploader, when there is
  // one, gives "file_uuid"; its failure only leaves that key out.
  platform::Result<jsonvalue::List> resolveUserMessageAttachments(const platform::Context& ctx,
                                                                  const std::vector<std::string>& paths);
  // Whether a file the model names may be handed to the user, as a Read of
  // it would be: no Read deny rule or sandbox deny-read path covers it or
  // the file its links lead to, and either lies outside the working
  // directories only with a Read allowance.
  bool mayHandFileToUser(const std::string& path) const;
  // The task-list tools' environments, every callback bound to this store;
  // built once with the executor.
  struct TaskRuntimeDependencies {
    tasklist::CreateEnv create;
    tasklist::GetEnv get;
    tasklist::ListEnv list;
    tasklist::UpdateEnv update;
  };
  TaskRuntimeDependencies buildTaskRuntime();
  // TaskOutput and TaskStop over this store.
  bgtask::OutputEnv taskOutputEnv();
  bgtask::StopEnv taskStopEnv();

  // Background runs: a manager sharing this store (tasks/background_tasks.h),
  // which the shells' starters and hand-off preparers use. Runners run on
  // the executor's background pool.
  // |hostApproved|: its commands get a repository's names for other programs.
  BackgroundTaskManager newBackgroundTaskManager(bool hostApproved = false);
  platform::Result<void> runBackgroundRunner(std::function<void()> runner);
  // The same with the pool's context, which the executor's close ends.
  platform::Result<void> runBackgroundTask(std::function<void(const platform::Context&)> task);
  // Whether a run of the task has not ended yet (its done entry is there).
  bool taskRunActive(std::string_view taskID) const;
  // Stops every running background run (its process group dies with it),
  // waits for their runners and refuses later starts. Idempotent.
  void CloseBackgroundTasks();

  // The Agent tool's adapter.
  agenttool::Options agentOptions(const tool::ProgressCallback& progress);
  platform::Result<tool::Result> runAgentTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> runAgentStreamingTool(const platform::Context& ctx,
                                                       const tool::ProgressCallback& progress,
                                                       const tool::Request& request);
  platform::Result<tool::Result> runAgentWithProgress(const platform::Context& ctx,
                                                      const tool::ProgressCallback& progress,
                                                      const tool::Request& request);
  // The configured runner with the subagent lifecycle hooks; absent without one.
  agenttool::AgentRunner configuredAgentRunner();
  agenttool::AgentRunner agentRunnerWithSubagentLifecycleHooks(agenttool::AgentRunner runner);
  // One lifecycle event through the session's command hooks.
  AgentHookResult runAgentLifecycleHook(const platform::Context& ctx, const AgentHookRequest& request);
  std::string configuredAgentRunnerName() const { return agent_.Runner ? "adapter" : ""; }
  std::optional<AgentProgressSummary> runAgentProgressSummary(const platform::Context& ctx,
                                                              std::string_view taskID,
                                                              const jsonvalue::Object& task,
                                                              const protocol::AgentRunResult& run) const;
  // Headless subagent runs (agent_runner.h). A run is reserved (its run id,
  // stop operation and done signal) in one locked step and runs on the
  // background pool; every later write of it checks its run id first.
  struct HeadlessAgentRun {
    std::string TaskID;
    std::string RunID;
    jsonvalue::Object Record;  // the record the run starts from
    bool FirstStart = false;   // task_started not sent for the record yet
    platform::Context Ctx;     // keeps the starter's values, not its cancellation
    platform::CancelFunc Cancel;
    TaskDone Done;
    std::chrono::steady_clock::time_point Started;
    agenttool::AgentRunner Runner;
  };
  // False without a configured runner or a task id; the run outlives |ctx|.
  bool startHeadlessAgentRunner(const platform::Context& ctx, const jsonvalue::Object& task);
  platform::Result<void> writeHeadlessAgentOutputFile(const jsonvalue::Object& task) const;
  void appendFinalAgentOutput(const jsonvalue::Object& task, std::string_view output) const;
  void wakeDeliveredHeadlessAgents(const std::vector<std::string>& taskIDs);
  // True when a new run was started for the agent's next queued message.
  bool wakeDeliveredHeadlessAgent(std::string_view taskID);
  HeadlessAgentRun reserveHeadlessAgentRunLocked(TaskState& tasks, const std::string& taskID,
                                                 const jsonvalue::Object& given, const platform::Context& parent,
                                                 agenttool::AgentRunner runner);
  void noteHeadlessAgentOutputError(const HeadlessAgentRun& run, const platform::Error& error);
  bool launchHeadlessAgentRun(HeadlessAgentRun run);
  void runHeadlessAgentRunner(const HeadlessAgentRun& run);
  void emitHeadlessAgentStarted(std::string_view taskID, const jsonvalue::Object& record) const;
  void emitHeadlessAgentProgress(std::string_view taskID, std::string_view runID,
                                 std::chrono::steady_clock::time_point started,
                                 const protocol::TaskStartedEvent& base, HeadlessAgentProgressTracker& tracker,
                                 const protocol::ReceivedMessage& message) const;
  bool isActiveHeadlessAgentRun(std::string_view taskID, std::string_view runID) const;
  void recordHeadlessAgentMessage(std::string_view taskID, std::string_view runID,
                                  const protocol::ReceivedMessage& message);
  void bindHeadlessAgentThread(std::string_view taskID, std::string_view runID, std::string_view sessionID,
                               std::string_view transcriptPath);
  jsonvalue::List headlessAgentMessages(std::string_view taskID, std::string_view runID) const;
  // The next queued message of the run's record as a continuation record.
  std::optional<jsonvalue::Object> nextPendingAgentMessageTask(std::string_view taskID, std::string_view runID);
  std::optional<jsonvalue::Object> nextPendingAgentMessageTaskLocked(TaskState& tasks, std::string_view taskID,
                                                                     std::string_view runID);
  // The provider's alias resolution under the session's environment.
  std::string resolveModelAlias(std::string_view model) const;

  // Slash skills and the skill module's services.
  std::vector<SlashSkill> SlashSkills();
  // The skill, whether it was found, and the run's failure.
  std::tuple<SlashSkill, bool, platform::Result<void>> ResolveSlashSkill(const platform::Context& ctx,
                                                                         std::string_view name,
                                                                         std::string_view args,
                                                                         std::string_view sessionID);
  std::tuple<SlashSkillRun, bool, platform::Result<void>> RunSlashSkill(const platform::Context& ctx,
                                                                        std::string_view name,
                                                                        std::string_view args,
                                                                        std::string_view sessionID);
  std::vector<skill::ListingEntry> SkillListingEntries();
  void recordFileSkillPath(std::string_view path);
  bool skillsDisabled() const;
  bool skillToolsExplicitlyEnabled() const;
  std::vector<std::string> allowedSkillNameList() const;
  void registerSkillHooks(const platform::Context& ctx, const skilltool::Invocation& invocation);
  platform::Result<skill::ShellCommandResult> runSkillCommand(const platform::Context& ctx,
                                                                 const std::vector<std::string>& allowedTools,
                                                                 const std::string& command,
                                                                 const std::string& shell,
                                                                 const std::string& skillName);

  // Catalog (tool_catalog.cpp).
  const std::vector<tool::Definition>& Builtins() const { return catalog_.builtins_; }
  // Sets the handler of every built-in definition named exactly |name|; for
  // the runtime that owns the executor, before any call runs.
  void SetBuiltinHandler(std::string_view name, tool::Handler handler);
  void ReplaceMCPTools(std::string_view server, const std::vector<tool::Definition>& definitions);
  void ReplaceAllMCPTools(const catalog::MCPToolMap& tools);
  void ReplaceMCPCommands(const std::vector<protocol::SlashCommandInfo>& commands);
  std::vector<protocol::SlashCommandInfo> MCPCommands() const;
  std::vector<std::string> MCPServersWithTools() const;
  std::optional<tool::Definition> findTool(std::string_view name) const;
  PermissionContext effectivePermissionContext(PermissionContext context) const;
  catalog::PoolContext catalogPoolContext(const PermissionContext& context) const;
  std::vector<tool::Definition> AssemblePool(const PermissionContext& context) const;
  bool CanUseTool(std::string_view name) const;
  std::vector<std::string> AgentListingLines(const PermissionContext& context) const;
  std::optional<agent::Definition> AgentDefinition(std::string_view agentType) const;
  std::vector<std::string> AsyncAgentToolNames(PermissionContext context) const;
  bool TodoWriteToolVisible() const { return catalog_.taskToolMode_ != "task"; }
  bool visibleByDefinitionRules(const tool::Definition& d, const PermissionContext& context) const;
  platform::Result<tool::Result> runToolSearchToolForContext(const tool::Request& request,
                                                             const PermissionContext& context);
  // The page requests connect only to addresses no WebFetch deny rule of
  // the call names.
  platform::Result<tool::Result> runWebFetchToolForContext(const platform::Context& ctx, const tool::Request& request,
                                                           const PermissionContext& context);
  int64_t toolSearchPromotionSchemaByteBudget() const;
  std::shared_ptr<ToolSearchIndex> toolSearchIndex(const std::vector<toolsearch::Definition>& entries);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime() = default;

  struct WorkspaceRuntime {
    std::chrono::milliseconds bashTimeout_{0};
    std::string configDir_;
    int64_t contextWindow_ = 0;  // under mu
    std::string currentModel_;
    std::string defaultDirectory_;
    std::string defaultShell_;
    std::optional<env::Map> env_;  // under mu
    env::Map repositoryEnv_;       // under mu
    std::string memoryRoot_;
    mutable std::shared_mutex mu_;
    bool preventCWDChanges_ = false;
    std::string questionPreviewFormat_;
    std::function<std::string()> sessionID_;
    std::string settings_;
    std::vector<std::string> settingSources_;
    std::string workingDirectory_;  // under mu
  };

  // What the session's options fix about permissions; the rules that change
  // are in permissionRules_.
  struct PermissionRuntime {
    permission::Handler reviewHandler_;
    permission::Handler handler_;
    PermissionUpdateHandler updateHandler_;
    std::function<void()> refreshRules_;
    bool writesOnlyToMemoryStore_ = false;
    std::shared_ptr<const sandbox::Settings> sandbox_;
    SandboxNetworkAskHandler sandboxNetworkAskHandler_;
    tool::SandboxViolationHandler sandboxViolationHandler_;
  };

  struct CatalogRuntime {
    catalog::NameSet availableTools_;
    std::vector<tool::Definition> builtins_;
    bool coordinatorMode_ = false;
    jsonvalue::Object jsonSchema_;
    // The same schema checked once, with its compiled patterns.
    std::shared_ptr<const syntheticoutput::SessionSchema> structuredSchema_;
    Guarded<std::vector<protocol::SlashCommandInfo>> mcpCommands_;
    // A map is never changed once installed; a change installs a new one.
    Guarded<std::shared_ptr<const catalog::MCPToolMap>> mcpTools_;
    std::vector<std::string> pendingMCPServers_;
    catalog::NameSet specialTools_;
    std::string taskToolMode_;
  };

  struct ToolDiscoveryRuntime {
    std::string fingerprint_;                // under mu
    std::shared_ptr<ToolSearchIndex> index_;  // under mu
    std::mutex mu_;
  };

  std::shared_ptr<const catalog::MCPToolMap> mcpToolsSnapshot() const;
  bool toolSearchVisibleByDefault() const;
  void applyQuestionPreviewFormat();

  WorkspaceRuntime workspace_;
  PermissionRuntime permission_;
  PermissionRuleStore permissionRules_;
  CatalogRuntime catalog_;
  HookConfig hooks_;
  Guarded<hooks::CommandMatcherMap> sessionHooks_;
  Guarded<std::vector<jsonvalue::Object>> pendingHookMessages_;
  AgentConfig agent_;
  LifecycleConfig lifecycle_;
  ObservabilityConfig observability_;
  SkillConfig skills_;
  AdapterConfig adapters_;
  std::shared_ptr<vision::Runtime> vision_;
  mutable std::shared_mutex webFetchMu_;
  std::shared_ptr<provider::Client> webFetchProvider_;  // under webFetchMu_
  std::string webFetchModel_;                           // under webFetchMu_
  // The task records and their lock, shared with the background runs.
  Tasks tasks_;
  TaskRuntimeDependencies taskTools_;
  ReadFileStore readFiles_;
  std::shared_ptr<prompt::Runtime> instructions_ = std::make_shared<prompt::Runtime>();
  std::unique_ptr<PlanRuntime> plan_;
  std::unique_ptr<FileRuntime> files_;
  std::unique_ptr<SearchRuntime> search_;
  std::unique_ptr<Shells> shells_;
  ToolDiscoveryRuntime toolDiscovery_;
  Services services_;
  std::weak_ptr<Runtime> self_;  // set by New
  // Last, so its runners are stopped before anything they use goes.
  BackgroundRunPool backgroundRuns_;
};

// The executor of a session built from |config|.
std::shared_ptr<Runtime> NewRuntime(const Config& config, Services services = {});

}  // namespace quarn::executor
