// Where each built-in tool meets its handler: one row per tool of the
// built-in table, in its order, naming the plain and the streaming handler
// bound to this session and the step that fits the definition to it. A
// handler either calls a runtime adapter or a method of the part of the
// runtime that runs the tool (shells, files, search, web, agents, plan,
// tasks), taken when the session is built.

#include <functional>
#include <span>

#include "tool/builtin/agent/definition.h"
#include "tool/builtin/bgtask/run.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/defaults/defaults.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kHostSubagentControlEnv = "QUARN_HOST_SUBAGENT_CONTROL";
constexpr std::string_view kReadImageRedirect =
    "\n\nThe current model cannot inspect image content returned by this tool; read an image or "
    "screenshot with the ViewImage tool on its path instead.";

constexpr std::string_view kHTMLPreviewAddendum =
    "\n\nPreview feature:\n"
    "Use the optional `preview` field of options when you present concrete artifacts that the "
    "user must compare visually, for example:\n"
    "- HTML mockups of layouts or components\n"
    "- Formatted code snippets of different implementations\n"
    "- Visual comparisons or diagrams\n\n"
    "A preview must be a self-contained HTML fragment: no page or body wrapper, no script or "
    "style elements (use inline style attributes instead). Do not use previews for simple "
    "preference questions that labels and descriptions settle; previews work only for "
    "single-select questions.";

constexpr std::string_view kMarkdownPreviewAddendum =
    "\n\nPreview feature:\n"
    "Use the optional `preview` field of options when you present concrete artifacts that the "
    "user must compare visually, for example:\n"
    "- ASCII mockups of layouts or components\n"
    "- Code snippets of different implementations\n"
    "- Diagram variations\n"
    "- Configuration examples\n\n"
    "A preview is shown as Markdown in a monospace box and may span several lines. As soon as "
    "one option has a preview, the options are listed vertically on the left with the preview "
    "on the right. Do not use previews for simple preference questions that labels and "
    "descriptions settle; previews work only for single-select questions.";

using RuntimeHandler = platform::Result<tool::Result> (Runtime::*)(const platform::Context&,
                                                                   const tool::Request&);

// A runtime adapter (tool_adapters.cpp and others) on this runtime.
template <RuntimeHandler Adapter>
tool::Handler boundAdapter(Runtime& rt) {
  return [rt = &rt](const platform::Context& ctx, const tool::Request& r) { return (rt->*Adapter)(ctx, r); };
}

// |Method| of the part of the runtime that |Part| reaches.
template <auto Part, auto Method>
tool::Handler boundPart(Runtime& rt) {
  auto* part = &std::invoke(Part, rt);
  return [part](const platform::Context& ctx, const tool::Request& r) { return std::invoke(Method, part, ctx, r); };
}

template <auto Part, auto Method>
tool::StreamingHandler boundStreamingPart(Runtime& rt) {
  auto* part = &std::invoke(Part, rt);
  return [part](const platform::Context& ctx, const tool::Request& r, const tool::ProgressCallback& progress) {
    return std::invoke(Method, part, ctx, progress, r);
  };
}

const ShellRuntime& shellRunner(Runtime& rt) { return rt.shells().runner(); }

// The plain slot of the Agent tool reports no progress.
tool::Handler boundAgentWithoutProgress(Runtime& rt) {
  Agents* agents = &rt.agents();
  return [agents](const platform::Context& ctx, const tool::Request& r) { return agents->runAgentTool(ctx, {}, r); };
}

// A plan tool; a call through its handler brings no permission context.
template <auto Run>
tool::Handler boundPlanTool(Runtime& rt) {
  PlanRuntime* plan = &rt.planRuntime();
  return [plan](const platform::Context& ctx, const tool::Request& r) {
    return (plan->*Run)(ctx, r, PermissionContext{});
  };
}

// A task-list tool over its environment, made once with the executor.
template <auto Run, auto Env>
tool::Handler boundTaskList(Runtime& rt) {
  const TaskTools* tasks = &rt.taskTools();
  return [tasks](const platform::Context& ctx, const tool::Request& r) { return Run(ctx, tasks->listEnvs().*Env, r); };
}

// TaskOutput or TaskStop over an environment made at each call.
template <auto Run, auto Env>
tool::Handler boundTaskRun(Runtime& rt) {
  TaskTools* tasks = &rt.taskTools();
  return [tasks](const platform::Context& ctx, const tool::Request& r) { return Run(ctx, (tasks->*Env)(), r); };
}

const BuiltinBinding* bindingOf(std::string_view name) {
  for (const BuiltinBinding& row : builtinBindings()) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

}  // namespace

// The steps that fit a built-in definition to the session's configuration.
struct BuiltinSteps {
  // With sandbox settings, or the quoted key in the settings text, the
  // description tells the model how commands are confined.
  static void bash(Runtime& rt, tool::Definition& d) {
    if (rt.permissions().SandboxSettings() || rt.workspace_.settings_.find("\"sandbox\"") != std::string::npos) {
      d.Description =
          rt.services_.Tools.BashPromptWithSandbox(rt.CurrentWorkingDirectory(), rt.shells().bashSandboxOptions());
    }
  }

  static void read(Runtime& rt, tool::Definition& d) {
    if (visionNeedsTool(rt)) d.Description += kReadImageRedirect;
    filePathBackfill(rt, d);
  }

  // Hooks and observers see the absolute path of the file a call names.
  static void filePathBackfill(Runtime& rt, tool::Definition& d) {
    d.BackfillObservableInput = [rt = &rt](jsonvalue::Object& in) { rt->backfillFilePathObservableInput(in); };
  }

  // Hidden without agent definitions or when the host starts the subagents;
  // otherwise the description lists the definitions.
  static void agent(Runtime& rt, tool::Definition& d) {
    if (rt.agents().definitions().empty() || rt.hostDrivesSubagents()) {
      d.Hidden = true;
    } else {
      d.Description =
          agenttool::promptForDefinitions(rt.agents().definitions(), rt.catalog().coordinatorMode(), rt.workspace_.env_);
    }
  }

  // Offered, and loaded at once, only where the current model needs it to
  // see images.
  static void viewImage(Runtime& rt, tool::Definition& d) {
    const bool needs = visionNeedsTool(rt);
    d.Hidden = !needs;
    if (needs) d.Deferred = false;
  }

  static void questionPreview(Runtime& rt, tool::Definition& d) {
    const std::string& format = rt.workspace_.questionPreviewFormat_;
    if (format.empty()) return;
    d.Description += format == "html" ? kHTMLPreviewAddendum : kMarkdownPreviewAddendum;
  }

  // The session's schema for structured output, when it has one.
  static void structuredOutput(Runtime& rt, tool::Definition& d) {
    if (!rt.catalog().jsonSchema().empty()) d.InputSchema = jsonvalue::CloneMap(rt.catalog().jsonSchema());
  }

  static bool visionNeedsTool(const Runtime& rt) {
    return rt.vision_ && rt.services_.Images && rt.services_.Images->NeedsTool(rt.workspace_.currentModel_);
  }
};

std::span<const BuiltinBinding> builtinBindings() {
  using S = BuiltinSteps;
  static constexpr BuiltinBinding rows[] = {
      {.Name = "Agent",
       .Plain = boundAgentWithoutProgress,
       .Streaming = boundStreamingPart<&Runtime::agents, &Agents::runAgentTool>,
       .Configure = S::agent},
      {.Name = "TaskOutput", .Plain = boundTaskRun<bgtask::RunOutput, &TaskTools::taskOutputEnv>},
      {.Name = "Bash",
       .Plain = boundPart<shellRunner, &ShellRuntime::runBash>,
       .Streaming = boundStreamingPart<shellRunner, &ShellRuntime::runBashStreaming>,
       .Configure = S::bash},
      {.Name = "Config", .Plain = boundAdapter<&Runtime::runConfigTool>},
      {.Name = "CtxInspect", .Plain = boundAdapter<&Runtime::runCtxInspectTool>},
      {.Name = "Monitor", .Plain = boundAdapter<&Runtime::runMonitorTool>},
      {.Name = "Glob", .Plain = boundPart<&Runtime::search, &SearchRuntime::runGlob>},
      {.Name = "Grep", .Plain = boundPart<&Runtime::search, &SearchRuntime::runGrep>},
      {.Name = "ExitPlanMode", .Plain = boundPlanTool<&PlanRuntime::RunPlanExit>},
      {.Name = "Read", .Plain = boundPart<&Runtime::files, &FileRuntime::runRead>, .Configure = S::read},
      {.Name = "Edit", .Plain = boundPart<&Runtime::files, &FileRuntime::runEdit>, .Configure = S::filePathBackfill},
      {.Name = "Write", .Plain = boundPart<&Runtime::files, &FileRuntime::runWrite>, .Configure = S::filePathBackfill},
      {.Name = "WebFetch", .Plain = boundPart<&Runtime::webTools, &WebTools::runWebFetchTool>},
      {.Name = "TodoWrite", .Plain = boundAdapter<&Runtime::runTodoWriteTool>},
      {.Name = "WebSearch", .Streaming = boundStreamingPart<&Runtime::webTools, &WebTools::runWebSearchStreamingTool>},
      {.Name = "TaskStop", .Plain = boundTaskRun<bgtask::RunStop, &TaskTools::taskStopEnv>},
      {.Name = "AskUserQuestion",
       .Plain = boundAdapter<&Runtime::runAskUserQuestionTool>,
       .Configure = S::questionPreview},
      {.Name = "Skill", .Plain = boundAdapter<&Runtime::runSkillTool>},
      {.Name = "ViewImage", .Plain = boundAdapter<&Runtime::runViewImageTool>, .Configure = S::viewImage},
      {.Name = "Sleep", .Plain = boundAdapter<&Runtime::runSleepTool>},
      {.Name = "Snip", .Plain = boundAdapter<&Runtime::runSnipTool>},
      {.Name = "EnterPlanMode", .Plain = boundPlanTool<&PlanRuntime::RunPlanEnter>},
      {.Name = "VerifyPlanExecution", .Plain = boundPart<&Runtime::planRuntime, &PlanRuntime::RunPlanVerify>},
      {.Name = "SendUserMessage", .Plain = boundAdapter<&Runtime::runSendUserMessageTool>},
      {.Name = "TaskCreate", .Plain = boundTaskList<tasklist::RunCreate, &TaskTools::ListEnvs::create>},
      {.Name = "TaskGet", .Plain = boundTaskList<tasklist::RunGet, &TaskTools::ListEnvs::get>},
      {.Name = "TaskUpdate", .Plain = boundTaskList<tasklist::RunUpdate, &TaskTools::ListEnvs::update>},
      {.Name = "TaskList", .Plain = boundTaskList<tasklist::RunList, &TaskTools::ListEnvs::list>},
      {.Name = "Workflow", .Plain = boundAdapter<&Runtime::runWorkflowTool>},
      {.Name = "DiscoverSkills", .Plain = boundAdapter<&Runtime::runDiscoverSkillsTool>},
      {.Name = "ToolSearch", .Plain = boundAdapter<&Runtime::runToolSearchTool>},
      // Its reader of large results comes with the agent runtime.
      {.Name = "read_result"},
      {.Name = "PowerShell",
       .Plain = boundPart<shellRunner, &ShellRuntime::runPowerShell>,
       .Streaming = boundStreamingPart<shellRunner, &ShellRuntime::runPowerShellStreaming>},
      {.Name = "PushNotification", .Plain = boundAdapter<&Runtime::runPushNotificationTool>},
      {.Name = "RemoteTrigger", .Plain = boundAdapter<&Runtime::runRemoteTriggerTool>},
      {.Name = "SendMessage", .Plain = boundAdapter<&Runtime::runSendMessageTool>},
      {.Name = "SendUserFile", .Plain = boundAdapter<&Runtime::runSendUserFileTool>},
      {.Name = "ReviewArtifact", .Plain = boundAdapter<&Runtime::runReviewArtifactTool>},
      {.Name = "StructuredOutput",
       .Plain = boundAdapter<&Runtime::runSyntheticOutputTool>,
       .Configure = S::structuredOutput},
      {.Name = "SyntheticOutput",
       .Plain = boundAdapter<&Runtime::runSyntheticOutputTool>,
       .Configure = S::structuredOutput},
  };
  return rows;
}

std::vector<tool::Definition> Runtime::defaultBuiltinDefinitions() {
  auto definitions = defaults::DefaultBuiltinDefinitions();
  for (auto& d : definitions) {
    const BuiltinBinding* row = bindingOf(d.Name);
    if (row == nullptr) continue;
    if (row->Plain) d.Handler = row->Plain(*this);
    if (row->Streaming) d.StreamingHandler = row->Streaming(*this);
    if (row->Configure) row->Configure(*this, d);
  }
  return definitions;
}

bool Runtime::hostDrivesSubagents() const {
  // The session's own map only, and exactly "1".
  const std::optional<env::Map> environment = environmentSnapshot();
  if (!environment) return false;
  auto it = environment->find(kHostSubagentControlEnv);
  return it != environment->end() && it->second == "1";
}

platform::Result<tool::Result> Runtime::runViewImageTool(const platform::Context& ctx,
                                                         const tool::Request& request) {
  return services_.Tools.ViewImageRun(ctx, vision_, CurrentWorkingDirectory(), request);
}

}  // namespace quarn::executor
