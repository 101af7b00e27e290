// The executor's wiring: a session's runtime built from its options, each
// part bound to it, and the workspace state the parts read at every call.

#include "tool/executor/runtime.h"

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/executor/internal.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kMaintainProjectDirEnv = "ZADIVO_BASH_MAINTAIN_PROJECT_WORKING_DIR";
constexpr std::string_view kPreventCWDChangesEnv = "QUARN_PREVENT_SHELL_CWD_CHANGES";

}  // namespace

// The configured flag decides first; otherwise either variable alone is enough. Without an
// environment the lookups run on an empty map.
bool preventShellCWDChanges(const WorkspaceConfig& workspace) {
  if (workspace.PreventBashCWDChanges) return true;
  const env::Map& m = workspace.Env ? *workspace.Env : env::Map{};
  return env::LookupTruthy(m, kMaintainProjectDirEnv) || env::LookupTruthy(m, kPreventCWDChangesEnv);
}

std::shared_ptr<Runtime> NewRuntime(const Config& config, Services services) {
  return Runtime::New(config, std::move(services));
}

std::shared_ptr<Runtime> Runtime::New(const Config& input, Services services) {
  Config c = normalizeConfig(input);
  std::shared_ptr<Runtime> r(new Runtime());
  // Set before the parts are built, since several of them are handed the runtime below.
  r->self_ = r;
  // Defaults fill just the services the caller left empty. ShellSafety has to be settled before
  // Hooks, whose default runner matches its rules through it.
  if (!services.ToolSearch) services.ToolSearch = DefaultToolSearchService();
  if (!services.AgentTasks) {
    services.AgentTasks = std::make_shared<AgentTaskFiles>(c.Workspace, c.Observability.Diagnostics);
  }
  if (!services.ShellSafety) services.ShellSafety = DefaultShellSafety();
  if (!services.Memory) services.Memory = SessionMemoryStore();
  if (!services.Skills) services.Skills = skill::New();
  if (!services.Hooks) {
    // The lambdas hold their own shared pointer; a reference to the local services would dangle
    // once New returns.
    std::shared_ptr<executor::ShellSafety> safety = services.ShellSafety;
    services.Hooks = hooks::NewCommandRunner(
        [safety](std::string_view command, std::string_view content) {
          return safety->RuleMatchesCommand(command, content, false);
        },
        [safety](std::string_view command, std::string_view content) {
          return safety->PowerShellRuleMatchesCommand(command, content, false);
        });
  }
  // Without a vision service Images stays empty, so users of it have to allow for null.
  if (!services.Images && c.Vision) services.Images = VisionImageReferences(c.Vision);
  // From here on the local services is moved from; the parts below must read r->services_. Some
  // keep the address of its Tools, which stays valid because the runtime lives on the heap and the
  // member is not moved again.
  r->services_ = std::move(services);

  // Filled without the lock, as no other part has the runtime yet. The parts connected below copy
  // values out of these fields, so this has to come first.
  auto& w = r->workspace_;
  w.bashTimeout_ = c.Workspace.BashTimeout;
  w.configDir_ = c.Workspace.ConfigDir;
  w.contextWindow_ = c.Workspace.ContextWindow;
  w.currentModel_ = c.Workspace.CurrentModel;
  w.defaultDirectory_ = c.Workspace.WorkingDirectory;
  w.defaultShell_ = c.Workspace.DefaultShell;
  w.env_ = c.Workspace.Env;
  w.repositoryEnv_ = c.Workspace.RepositoryEnv;
  w.memoryRoot_ = c.Workspace.MemoryRoot;
  // Worked out once from the initial environment; UpdateEnvironment does not compute it again.
  w.preventCWDChanges_ = preventShellCWDChanges(c.Workspace);
  w.questionPreviewFormat_ = c.Workspace.QuestionPreviewFormat;
  w.sessionID_ = c.Workspace.SessionIDGetter;
  w.settings_ = c.Workspace.Settings;
  w.settingSources_ = c.Workspace.SettingSources;
  // Just the current directory follows StartDirectory; the default stays the configured one. With
  // WorkingDirectory /repo and StartDirectory /repo/sub, commands begin in /repo/sub while
  // defaultDirectory_ is /repo.
  w.workingDirectory_ =
      platform::IsBlank(c.Workspace.StartDirectory) ? c.Workspace.WorkingDirectory : c.Workspace.StartDirectory;

  r->permissions_.connect(c.Permission, {.Session = r.get(),
                                         .ShellSafety = r->services_.ShellSafety,
                                         .Memory = r->services_.Memory,
                                         .Skills = r->services_.Skills,
                                         .Images = r->services_.Images,
                                         .ConfigDir = w.configDir_,
                                         .MemoryRoot = w.memoryRoot_,
                                         .Settings = w.settings_});

  // Must precede the catalog, which takes the address of this object's definitions.
  r->agents_ = std::make_unique<Agents>(Agents::Deps{.Config = c.Agent,
                                                     .Session = *r,
                                                     .Self = r,
                                                     .Records = r->tasks_,
                                                     .Pool = r->backgroundRuns_,
                                                     .TaskStarted = c.Lifecycle.TaskStartedHandler,
                                                     .TaskProgress = c.Lifecycle.TaskProgressHandler,
                                                     .Run = r->services_.Tools.AgentRun});
  // Callbacks below capture a raw pointer on purpose: they are kept by parts the runtime owns, and
  // an owning pointer there would form a cycle that keeps the runtime from being freed.
  Runtime* self = r.get();
  r->catalog_ = std::make_unique<Catalog>(
      c.Catalog, Catalog::Dependencies{
                     .environment = [self] { return self->environmentSnapshot(); },
                     .permissionRules = [self] { return self->permissions_.permissionRulesSnapshot(); },
                     .toolSearch = r->services_.ToolSearch,
                     .agentDefinitions = &r->agents_->definitions(),
                     .skillMode = c.Skills.Options.Mode,
                 });

  Runtime* rt = r.get();
  // The environment and the working directory are passed as callbacks because both change during a
  // session; the configuration directory and the shell are passed as values fixed at this point.
  r->commandHooks_.connect({.Config = c.Hooks,
                            .Runner = r->services_.Hooks,
                            .ShellSafety = r->services_.ShellSafety,
                            .ConfigDir = c.Workspace.ConfigDir,
                            .DefaultShell = c.Workspace.DefaultShell,
                            .Environment = [rt] { return rt->environmentSnapshot(); },
                            .WorkingDirectory = [rt] { return rt->CurrentWorkingDirectory(); }});
  r->lifecycle_ = c.Lifecycle;
  r->observability_ = c.Observability;
  r->skills_ = std::make_unique<Skills>(
      c.Skills, Skills::Dependencies{
                    .runtime = self,
                    .discovery = r->services_.Skills,
                    .tools = &r->services_.Tools,
                    .commandHooks = &r->commandHooks_,
                    .additionalDirectories = [self] { return self->permissions_.additionalDirectories(); },
                    .configDir = c.Workspace.ConfigDir,
                    .settings = c.Workspace.Settings,
                    .settingSources = c.Workspace.SettingSources,
                });
  r->adapters_ = c.Adapters;
  r->webTools_ = std::make_unique<WebTools>(WebTools::Deps{.Adapters = c.Adapters.Web,
                                                           .Tools = &r->services_.Tools,
                                                           .Rules = &r->permissions_,
                                                           .Settings = w.settings_,
                                                           .WorkingDirectory = [rt] { return rt->CurrentWorkingDirectory(); }});
  r->vision_ = c.Vision;
  r->plan_ = std::make_unique<PlanRuntime>(*r, r->tasks_, c.Workspace.ConfigDir, c.Lifecycle.PlanSlugGetter,
                                           c.Lifecycle.PlanSlugSetter);

  prompt::LoadOptions instructions;
  instructions.ConfigDir = c.Workspace.ConfigDir;
  instructions.FlagSettingsPath = c.Workspace.Settings;  // as the settings given on the command line
  // The project root is the configured directory, not StartDirectory, so a session begun in a
  // subdirectory keeps the same root for its instruction files.
  instructions.ProjectRoot = c.Workspace.WorkingDirectory;
  instructions.AllowedSettingSources = c.Workspace.SettingSources;
  r->readFiles_.connect(
      {.ResolvePath = [rt](std::string_view path) { return rt->resolvePath(path); },
       .DisplayPath = [rt](std::string_view path) { return rt->displayPath(path); },
       .Instructions = std::move(instructions),
       .AdditionalDirectories = [rt] { return rt->permissions().permissionRulesSnapshot().AdditionalDirectories; },
       .WorkingDirectory = [rt] { return rt->CurrentWorkingDirectory(); },
       .ChangeHandler = c.Adapters.File.ChangeHandler,
       .FileChangedHooks = r->services_.FileChangedHooks,
       .AppendHookMessages = [rt](const std::vector<jsonvalue::Object>& messages) {
         // Messages from FileChanged hooks join the pending ones of the command hooks, so both
         // kinds leave by the same way.
         rt->commandHooks().appendPendingCommandHookMessages(messages);
       }});
  r->taskTools_ = std::make_unique<TaskTools>(TaskTools::Deps{
      .Records = r->tasks_,
      .Hooks = r->commandHooks_,
      .DefaultDirectory = w.defaultDirectory_,
      .WorkingDirectory = [rt] { return rt->CurrentWorkingDirectory(); },
      .WakeAgents = [rt](const std::vector<std::string>& ids) { rt->agents().wakeDeliveredHeadlessAgents(ids); },
      .TaskCreatedHook = c.Lifecycle.TaskCreatedHook,
      .TaskCompletedHook = c.Lifecycle.TaskCompletedHook,
      .Diagnostics = c.Observability.Diagnostics});
  // The agents, the plan runtime and the task tools took references to tasks_ before this point,
  // so their constructors must not count on its persistence or handlers.
  r->tasks_.connect({.Persistence = r->services_.AgentTasks,
                      .Notify = c.Lifecycle.TaskNotificationHandler,
                      .Updated = c.Lifecycle.TaskUpdatedHandler});
  r->files_ = r->buildFileRuntime();
  r->search_ = r->buildSearchRuntime();
  r->shells_ = std::make_unique<Shells>(*r, Shells::Config{
                                                .ConfigDir = w.configDir_,
                                                .Settings = w.settings_,
                                                .SettingSources = w.settingSources_,
                                                .NetworkAsk = c.Permission.SandboxNetworkAskHandler,
                                                .ViolationHandler = c.Permission.SandboxViolationHandler,
                                                .FileAdapter = r->adapters_.File,
                                                .Diagnostics = r->observability_.Diagnostics,
                                                .Tools = &r->services_.Tools,
                                                .Caps = defaults::CurrentShellCapabilities(c.Workspace.Env),
                                            });
  r->shells_->settleEndedSandboxWatches();
  // Comes last because it needs both the catalog and the capabilities held by the shells; until
  // here the catalog has not been given its built-in tools.
  r->catalog_->setBuiltins(defaults::FilterBuiltinDefinitions(r->defaultBuiltinDefinitions(), r->shells_->caps()));
  return r;
}

// ---- workspace

platform::Result<void> Runtime::UpdateEnvironment(const env::Map& changes) {
  if (changes.empty()) return {};
  // The web provider goes first and outside the lock. If it refuses, the error returns before the
  // runtime's own environment is touched, so the two do not drift apart.
  if (adapters_.Web.Provider) {
    if (auto ok = adapters_.Web.Provider->UpdateEnvironment(changes); !ok) return ok;
  }
  std::unique_lock lock(workspace_.mu_);
  if (!workspace_.env_) workspace_.env_.emplace();
  for (const auto& [k, v] : changes) {
    (*workspace_.env_)[k] = v;
    // commandEnvironment lays the repository values over env_, so an entry left here would hide
    // the value just set.
    workspace_.repositoryEnv_.erase(k);  // the host's value wins for every command
  }
  return {};
}

void Runtime::SetContextWindow(int64_t tokens) {
  std::unique_lock lock(workspace_.mu_);
  workspace_.contextWindow_ = tokens;
}

int64_t Runtime::contextWindowSnapshot() const {
  std::shared_lock lock(workspace_.mu_);
  return workspace_.contextWindow_;
}

// Returns a copy made under the lock; a reference could be read while setDirectory replaces the
// string.
std::string Runtime::CurrentWorkingDirectory() const {
  std::shared_lock lock(workspace_.mu_);
  return workspace_.workingDirectory_;
}

// Gives the current directory if it is the default, if there is no default, or if the shells allow
// it; otherwise the default. With default /repo and current /tmp/x not allowed, the answer is
// /repo. Needs shells_, so it cannot be called before New has built it.
std::string Runtime::permissionDirectory() const {
  std::string current = CurrentWorkingDirectory();
  if (current == workspace_.defaultDirectory_ || platform::IsBlank(workspace_.defaultDirectory_) ||
      shells_->cwdAllowedForShell(current)) {
    return current;
  }
  return workspace_.defaultDirectory_;
}

// Unlike permissionDirectory, this does not follow the shell even into an allowed directory: with
// default /repo and current /repo/sub it still gives /repo.
std::string Runtime::ruleDirectory() const {
  if (platform::IsBlank(workspace_.defaultDirectory_)) return CurrentWorkingDirectory();
  return workspace_.defaultDirectory_;
}

// True when permissionDirectory had to fall back to the default; with a blank default it has no
// fallback, so the two agree.
bool Runtime::runsOutsideWorkingDirectories() const { return permissionDirectory() != CurrentWorkingDirectory(); }

// Stores the directory as given, without checking that it exists or is allowed; that is up to the
// caller.
void Runtime::setDirectory(std::string directory) {
  std::unique_lock lock(workspace_.mu_);
  workspace_.workingDirectory_ = std::move(directory);
}

// An absent environment stays nullopt and is not turned into an empty map, so callers can tell the
// two apart.
std::optional<env::Map> Runtime::environmentSnapshot() const {
  std::shared_lock lock(workspace_.mu_);
  return workspace_.env_;
}

// Repository values are added just for host-approved commands, and they win there. With env_ {A=1,
// B=2} and repository {B=3}, an approved command gets {A=1, B=3} and another gets {A=1, B=2}. If
// env_ is absent, an approved command gets the repository values alone.
std::optional<env::Map> Runtime::commandEnvironment(bool hostApproved) const {
  std::shared_lock lock(workspace_.mu_);
  if (!hostApproved || workspace_.repositoryEnv_.empty()) return workspace_.env_;
  env::Map out = workspace_.env_.value_or(env::Map{});
  for (const auto& [k, v] : workspace_.repositoryEnv_) out.insert_or_assign(k, v);
  return out;
}

// Resolved against the directory of this moment, so the same relative path can name another file
// after setDirectory; keep the result, not the input, when it must stay stable.
std::string Runtime::resolvePath(std::string_view path) const {
  return tool::ResolvePath(CurrentWorkingDirectory(), path);
}

std::string Runtime::displayPath(std::string_view path) const {
  return tool::DisplayPath(CurrentWorkingDirectory(), path);
}

}  // namespace quarn::executor
