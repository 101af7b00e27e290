// Where each built-in tool meets its handler: session handlers from the
// shell, file, search and plan parts, runtime handlers bound to this
// executor, and the descriptions and visibility fitted to the session.

#include <map>

#include "platform/text/text.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/bgtask/run.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/defaults/defaults.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kHostSubagentControlEnv = "QUARN_HOST_SUBAGENT_CONTROL";
constexpr std::string_view kReadImageRedirect =
    "\n\nThe current model cannot inspect image content returned by this tool; read an image or "
    "screenshot with the ViewImage tool on its path instead.";

using RuntimeHandler = platform::Result<tool::Result> (Runtime::*)(const platform::Context&,
                                                                   const tool::Request&);

const std::map<std::string, RuntimeHandler, std::less<>>& builtinHandlers() {
  static const std::map<std::string, RuntimeHandler, std::less<>> table = {
      {"Config", &Runtime::runConfigTool},
      {"CtxInspect", &Runtime::runCtxInspectTool},
      {"Monitor", &Runtime::runMonitorTool},
      {"TodoWrite", &Runtime::runTodoWriteTool},
      {"AskUserQuestion", &Runtime::runAskUserQuestionTool},
      {"Skill", &Runtime::runSkillTool},
      {"ViewImage", &Runtime::runViewImageTool},
      {"Sleep", &Runtime::runSleepTool},
      {"Snip", &Runtime::runSnipTool},
      {"SendUserMessage", &Runtime::runSendUserMessageTool},
      {"Workflow", &Runtime::runWorkflowTool},
      {"DiscoverSkills", &Runtime::runDiscoverSkillsTool},
      {"ToolSearch", &Runtime::runToolSearchTool},
      {"PushNotification", &Runtime::runPushNotificationTool},
      {"RemoteTrigger", &Runtime::runRemoteTriggerTool},
      {"SendMessage", &Runtime::runSendMessageTool},
      {"SendUserFile", &Runtime::runSendUserFileTool},
      {"ReviewArtifact", &Runtime::runReviewArtifactTool},
      {"StructuredOutput", &Runtime::runSyntheticOutputTool},
      {"SyntheticOutput", &Runtime::runSyntheticOutputTool},
  };
  return table;
}

tool::Handler bind(Runtime* rt, RuntimeHandler f) {
  return [rt, f](const platform::Context& ctx, const tool::Request& request) { return (rt->*f)(ctx, request); };
}

}  // namespace

std::map<std::string, tool::Handler, std::less<>> Runtime::sessionBuiltinHandlers() {
  const FileRuntime* files = files_.get();
  const SearchRuntime* search = search_.get();
  const ShellRuntime* shell = &shells_->runner();
  Runtime* self = this;
  std::map<std::string, tool::Handler, std::less<>> t;
  t["Bash"] = [shell](const platform::Context& ctx, const tool::Request& r) { return shell->runBash(ctx, r); };
  t["PowerShell"] = [shell](const platform::Context& ctx, const tool::Request& r) {
    return shell->runPowerShell(ctx, r);
  };
  t["Read"] = [files](const platform::Context& ctx, const tool::Request& r) { return files->runRead(ctx, r); };
  t["Write"] = [files](const platform::Context& ctx, const tool::Request& r) { return files->runWrite(ctx, r); };
  t["Edit"] = [files](const platform::Context& ctx, const tool::Request& r) { return files->runEdit(ctx, r); };
  t["Glob"] = [search](const platform::Context& ctx, const tool::Request& r) { return search->runGlob(ctx, r); };
  t["Grep"] = [search](const platform::Context& ctx, const tool::Request& r) { return search->runGrep(ctx, r); };
  WebTools* web = webTools_.get();
  t["WebFetch"] = [web](const platform::Context& ctx, const tool::Request& r) { return web->runWebFetchTool(ctx, r); };
  t["Agent"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return self->agents().runAgentTool(ctx, {}, r);
  };
  t["EnterPlanMode"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return self->planRuntime().RunPlanEnter(ctx, r, PermissionContext{});
  };
  t["ExitPlanMode"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return self->planRuntime().RunPlanExit(ctx, r, PermissionContext{});
  };
  t["VerifyPlanExecution"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return self->planRuntime().RunPlanVerify(ctx, r);
  };
  t["TaskCreate"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return tasklist::RunCreate(ctx, self->taskTools().listEnvs().create, r);
  };
  t["TaskGet"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return tasklist::RunGet(ctx, self->taskTools().listEnvs().get, r);
  };
  t["TaskList"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return tasklist::RunList(ctx, self->taskTools().listEnvs().list, r);
  };
  t["TaskUpdate"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return tasklist::RunUpdate(ctx, self->taskTools().listEnvs().update, r);
  };
  t["TaskOutput"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return bgtask::RunOutput(ctx, self->taskTools().taskOutputEnv(), r);
  };
  t["TaskStop"] = [self](const platform::Context& ctx, const tool::Request& r) {
    return bgtask::RunStop(ctx, self->taskTools().taskStopEnv(), r);
  };
  return t;
}

std::vector<tool::Definition> Runtime::defaultBuiltinDefinitions() {
  auto definitions = defaults::DefaultBuiltinDefinitions();
  auto session = sessionBuiltinHandlers();
  const ShellRuntime* shell = &shells_->runner();
  std::map<std::string, tool::StreamingHandler, std::less<>> sessionStreaming = {
      {"Bash",
       [shell](const platform::Context& ctx, const tool::Request& r, const tool::ProgressCallback& p) {
         return shell->runBashStreaming(ctx, p, r);
       }},
      {"PowerShell",
       [shell](const platform::Context& ctx, const tool::Request& r, const tool::ProgressCallback& p) {
         return shell->runPowerShellStreaming(ctx, p, r);
       }},
      {"Agent",
       [this](const platform::Context& ctx, const tool::Request& r, const tool::ProgressCallback& p) {
         return agents().runAgentTool(ctx, p, r);
       }},
      {"WebSearch",
       [web = webTools_.get()](const platform::Context& ctx, const tool::Request& r, const tool::ProgressCallback& p) {
         return web->runWebSearchStreamingTool(ctx, p, r);
       }},
  };
  for (auto& d : definitions) {
    // Session before runtime; the plain and the streaming slot apart.
    if (auto it = session.find(d.Name); it != session.end()) {
      d.Handler = it->second;
    } else if (auto rt = builtinHandlers().find(d.Name); rt != builtinHandlers().end()) {
      d.Handler = bind(this, rt->second);
    }
    if (auto it = sessionStreaming.find(d.Name); it != sessionStreaming.end()) d.StreamingHandler = it->second;
    configureBuiltin(d);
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

void Runtime::configureBuiltin(tool::Definition& d) {
  const bool visionNeedsTool = vision_ && services_.Images && services_.Images->NeedsTool(workspace_.currentModel_);
  if (d.Name == "Bash") {
    if (permissions_.SandboxSettings() || workspace_.settings_.find("\"sandbox\"") != std::string::npos) {
      d.Description = services_.Tools.BashPromptWithSandbox(CurrentWorkingDirectory(), shells_->bashSandboxOptions());
    }
  } else if (d.Name == "Read") {
    if (visionNeedsTool) d.Description += kReadImageRedirect;
  } else if (d.Name == "Agent") {
    if (agents().definitions().empty() || hostDrivesSubagents()) {
      d.Hidden = true;
    } else {
      d.Description =
          services_.Tools.AgentPromptForDefinitions(agents().definitions(), catalog_->coordinatorMode(), workspace_.env_);
    }
  } else if (d.Name == "ViewImage") {
    d.Hidden = !visionNeedsTool;
    if (visionNeedsTool) d.Deferred = false;
  } else if (d.Name == "StructuredOutput" || d.Name == "SyntheticOutput") {
    if (!catalog_->jsonSchema().empty()) d.InputSchema = jsonvalue::CloneMap(catalog_->jsonSchema());
  }
  if (d.Name == "Edit" || d.Name == "Read" || d.Name == "Write") {
    d.BackfillObservableInput = [this](jsonvalue::Object& in) { backfillFilePathObservableInput(in); };
  }
}

platform::Result<tool::Result> Runtime::runViewImageTool(const platform::Context& ctx,
                                                         const tool::Request& request) {
  return services_.Tools.ViewImageRun(ctx, vision_, CurrentWorkingDirectory(), request);
}

}  // namespace quarn::executor
