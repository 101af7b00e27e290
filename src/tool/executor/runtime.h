#pragma once

// The tool executor of one session: its workspace, permission rules, tool
// catalog and tool-search index. Tool calls and the host's control requests
// reach it from several tasks at once; each piece of state has its own lock,
// never held while another is taken or while a callback runs. Its members
// are defined by concern, in the folders named at each group (shell/,
// plan/, permission/, tasks/).

#include <atomic>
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
#include "tool/executor/agents.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/skills.h"
#include "tool/executor/slash_skill.h"
#include "tool/executor/tool_catalog.h"
#include "tool/executor/tool_runtimes.h"
#include "tool/executor/web_tools.h"
#include "tool/executor/shell/shells.h"
#include "tool/executor/hooks/command_runner.h"
#include "tool/executor/permission/local_decision.h"
#include "tool/builtin/bgtask/run.h"
#include "tool/builtin/planmode/tools.h"
#include "tool/executor/permission/permission_families.h"
#include "tool/executor/permission/permission_rule_store.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/plan/plan_mode.h"
#include "tool/executor/session_services.h"
#include "tool/executor/shell/shell_safety.h"
#include "tool/read_state.h"
#include "prompt/instructions.h"
#include "environment/filesystem/filesystem.h"
#include "tool/executor/observable_input.h"
#include "tool/executor/read_files.h"
#include "tool/executor/stream/streaming.h"
#include "platform/task/task_pool.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/tasks/task_store.h"
#include "tool/executor/tasks/task_tools.h"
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

  // The session's permission rules, handlers and local decisions
  // (permission/permissions.h).
  Permissions& permissions() { return permissions_; }
  const Permissions& permissions() const { return permissions_; }

  // The shell-safety judgement; the road's permission suggestions and
  // destructive warnings read it too.
  executor::ShellSafety& ShellSafetyService() const { return *services_.ShellSafety; }
  // The read-file state, the files tools changed and the instruction
  // attachments of what the model reads (read_files.h).
  ReadFiles& readFiles() { return readFiles_; }
  const ReadFiles& readFiles() const { return readFiles_; }

  // The main todo list, deep copies in and out.
  jsonvalue::List TodosSnapshot() const;
  void RestoreTodos(const jsonvalue::List& todos);

  // Plan mode and its tools (plan/).
  PlanRuntime& planRuntime() const { return *plan_; }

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

  // Command hooks of the session and the hook messages waiting for the
  // road (command_hooks.h).
  CommandHooks& commandHooks() { return commandHooks_; }

  // Built-in handler bindings: the table's definitions with the handlers of
  // their binding rows bound to this session, each fitted to it by its
  // row's step (builtin_bindings.cpp).
  std::vector<tool::Definition> defaultBuiltinDefinitions();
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
  platform::Result<tool::Result> runReviewArtifactTool(const platform::Context& ctx,
                                                       const tool::Request& request);
  skilltool::SkillEnvironment skillEnvironment();

  // The session's tasks (tasks/tasks.h).
  Tasks& tasks() { return tasks_; }
  const Tasks& tasks() const { return tasks_; }
  // The task-list tools, TaskOutput and TaskStop, the output files and the
  // task lifecycle hooks (tasks/task_tools.h).
  TaskTools& taskTools() const { return *taskTools_; }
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
  // Background runs: a manager sharing this store (tasks/background_tasks.h),
  // which the shells' starters and hand-off preparers use. Runners run on
  // the executor's background pool.
  // |hostApproved|: its commands get a repository's names for other programs.
  BackgroundTaskManager newBackgroundTaskManager(bool hostApproved = false);
  platform::Result<void> runBackgroundRunner(std::function<void()> runner);
  // The same with the pool's context, which the executor's close ends.
  platform::Result<void> runBackgroundTask(std::function<void(const platform::Context&)> task);
  // Stops every running background run (its process group dies with it),
  // waits for their runners and refuses later starts. Idempotent.
  void CloseBackgroundTasks();

  // The session's subagents: the Agent tool and the headless runs (agents.h).
  Agents& agents() const { return *agents_; }
  // The provider's alias resolution under the session's environment.
  std::string resolveModelAlias(std::string_view model) const;

  // Slash skills and the skill module's services (skills.h).
  Skills& skills() const { return *skills_; }

  // The tool catalog (tool_catalog.h).
  Catalog& catalog() const { return *catalog_; }
  // WebFetch, WebSearch and the page summary's provider (web_tools.h).
  WebTools& webTools() const { return *webTools_; }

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

  // The binding rows' steps, which read the session's configuration.
  friend struct BuiltinSteps;

  WorkspaceRuntime workspace_;
  Permissions permissions_;
  std::unique_ptr<Catalog> catalog_;
  CommandHooks commandHooks_;
  std::unique_ptr<Agents> agents_;
  LifecycleConfig lifecycle_;
  ObservabilityConfig observability_;
  std::unique_ptr<executor::Skills> skills_;
  AdapterConfig adapters_;
  std::shared_ptr<vision::Runtime> vision_;
  std::unique_ptr<WebTools> webTools_;
  // The task records and their lock, shared with the background runs.
  Tasks tasks_;
  std::unique_ptr<TaskTools> taskTools_;
  ReadFiles readFiles_;
  std::unique_ptr<PlanRuntime> plan_;
  std::unique_ptr<FileRuntime> files_;
  std::unique_ptr<SearchRuntime> search_;
  std::unique_ptr<Shells> shells_;
  Services services_;
  std::weak_ptr<Runtime> self_;  // set by New
  // Last, so its runners are stopped before anything they use goes.
  BackgroundRunPool backgroundRuns_;
};

// The executor of a session built from |config|.
std::shared_ptr<Runtime> NewRuntime(const Config& config, Services services = {});

}  // namespace quarn::executor
