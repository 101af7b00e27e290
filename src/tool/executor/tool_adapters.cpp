// The adapters of the host, skill, todo, tool-search, config, sleep and
// structured-output tools, and the session's task ids and records they use.

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/builtin/askuserquestion/questions.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/config/settings_tool.h"
#include "tool/builtin/discoverskills/run.h"
#include "tool/builtin/hostext/ctxinspect/run.h"
#include "tool/builtin/hostext/pushnotification/run.h"
#include "tool/builtin/hostext/remotetrigger/run.h"
#include "tool/builtin/hostext/reviewartifact/run.h"
#include "tool/builtin/hostext/senduserfile/run.h"
#include "tool/builtin/hostext/sendusermessage/run.h"
#include "tool/builtin/hostext/snip/run.h"
#include "tool/builtin/hostext/workflow/run.h"
#include "tool/builtin/sendmessage/run.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::chrono::milliseconds kSleepDefault{1000};

}  // namespace

// ---- todos

jsonvalue::List Runtime::TodosSnapshot() const {
  // Reads under the same key that RestoreTodos() writes, so a restored list is the one returned
  // here.
  return tasks_.lock()->todos("");
}

void Runtime::RestoreTodos(const jsonvalue::List& todos) {
  tasks_.lock()->storeTodos("", todos);
}

platform::Result<tool::Result> Runtime::runTodoWriteTool(const platform::Context&, const tool::Request& request) {
  // A subagent keeps its own list; the main conversation's is the session
  // list that the todo reminder reads and a resume fills.
  const std::string key = platform::TrimSpace(request.AgentName);
  // The lock is held for this read and for the store below, not while the tool runs. The tool
  // works on the list as it was at this point.
  jsonvalue::List previous = tasks_.lock()->todos(key);
  auto ran = services_.Tools.TodoWriteRun(previous, request);
  // On failure nothing is stored, so the previous list stays in place. On success the pair holds
  // the tool's result first and the new list second.
  if (!ran) return std::unexpected(ran.error());
  tasks_.lock()->storeTodos(key, ran->second);
  return std::move(ran->first);
}

// ---- host and coordination tools

platform::Result<tool::Result> Runtime::runSendMessageTool(const platform::Context& ctx,
                                                           const tool::Request& request) {
  // The tool gets two ways out: Deliver hands a message to the session's tasks through the task
  // tools, and Runner is the host's own sender. CurrentWorkingDirectory() is read once, when the
  // options are built.
  const sendmessage::Options options{
      .Deliver = [this](const sendmessage::Delivery& d) {
        return taskTools().DeliverMessage(d.To, d.Message, d.Summary, d.SentAt);
      },
      .Runner = adapters_.Interaction.SendMessage,
      .WorkingDirectory = CurrentWorkingDirectory()};
  return sendmessage::Run(ctx, request, options);
}

platform::Result<tool::Result> Runtime::runSendUserMessageTool(const platform::Context& ctx,
                                                               const tool::Request& request) {
  // Attachment paths are resolved by the runtime, not by the tool, which only gets this function
  // to call. It captures the runtime, so it must not be used after the runtime is gone.
  auto resolve = [this](const platform::Context& c, const std::vector<std::string>& paths) {
    return resolveUserMessageAttachments(c, paths);
  };
  return hostext::sendusermessage::Run(ctx, resolve, adapters_.Interaction.UserMessage, CurrentWorkingDirectory(),
                                       request);
}

platform::Result<tool::Result> Runtime::runWorkflowTool(const platform::Context& ctx, const tool::Request& request) {
  // The workflow tool reaches the session's tasks only through these three functions. PutTask goes
  // through Tasks::put, so a workflow's record is both stored and persisted.
  hostext::workflow::TaskFunctions tasks;
  // The id comes from newTSTaskID with the letter 'w', not from the session counter behind
  // nextID().
  tasks.NewTaskID = [] { return newTSTaskID('w'); };
  tasks.OutputPath = [this](const std::string& id) { return taskTools().taskOutputFilePath(id); };
  tasks.PutTask = [this](const std::string& id, const jsonvalue::Object& task) { tasks_.put(id, task); };
  return hostext::workflow::Run(ctx, adapters_.Interaction.Workflow, tasks, CurrentWorkingDirectory(), request);
}

platform::Result<tool::Result> Runtime::runPushNotificationTool(const platform::Context& ctx,
                                                                const tool::Request& request) {
  return hostext::pushnotification::Run(ctx, "", "", adapters_.Interaction.PushNotification,
                                        CurrentWorkingDirectory(), request);
}

platform::Result<tool::Result> Runtime::runRemoteTriggerTool(const platform::Context& ctx,
                                                             const tool::Request& request) {
  return hostext::remotetrigger::Run(ctx, "", "", adapters_.Interaction.RemoteTrigger, CurrentWorkingDirectory(),
                                     request);
}

platform::Result<tool::Result> Runtime::runSendUserFileTool(const platform::Context& ctx,
                                                            const tool::Request& request) {
  // The guard answers nullopt to let a file through and a text to refuse it. The text reads like a
  // missing file and names no rule, so the model does not learn that a rule stands in the way.
  hostext::senduserfile::PathGuard guard = [this](const std::string& path) -> std::optional<std::string> {
    if (mayHandFileToUser(path)) return std::nullopt;
    return std::string("File does not exist or is not readable.");
  };
  return hostext::senduserfile::Run(ctx, adapters_.Interaction.UserMessageAttachment, guard, CurrentWorkingDirectory(),
                                    request);
}

// Decides whether a file may be sent to the user by asking whether the model could read it without
// a prompt. The path as written and the path with symlinks resolved must both pass, so a link in
// an allowed directory cannot hand out a file from a denied one.
bool Runtime::mayHandFileToUser(const std::string& path) const {
  std::vector<std::string> spellings{platform::Clean(path)};
  std::error_code ec;
  // canonical() fails for a path that does not exist, among others. The error code keeps it from
  // throwing, and then the cleaned spelling alone is checked.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (!ec && real.string() != spellings.front()) spellings.push_back(real.string());
  // Starts from an empty context, so the mode and rules are what the catalog makes effective for
  // the session, not those of a particular call.
  const PermissionContext context = catalog_->effectivePermissionContext(PermissionContext{});
  const sandboxexec::RuntimeConfig config =
      sandboxexec::LoadRuntimeConfig(CurrentWorkingDirectory(), shells_->bashSandboxOptions());
  for (const std::string& p : spellings) {
    for (const std::string& denied : config.DenyRead) {
      const std::string d = platform::Clean(denied);
      // Matches the denied path itself and what lies below it, on whole path components: "/home/a"
      // covers "/home/a/x" but not "/home/ab". The root gets no added slash, since the prefix "//"
      // would match no cleaned path.
      if (p == d || p.starts_with(d == "/" ? d : d + "/")) return false;
    }
    // A made-up Read request puts the path before the same local rules that a real Read call
    // meets.
    tool::Request read;
    read.Name = "Read";
    read.Input = jsonvalue::Object{{"file_path", p}};
    const LocalDecision decision = permissions().localFilePermissionDecision("Read", read, context);
    if (decision.Handled) {
      // Any behavior but allow refuses, a wish to ask included, because this check has no way to
      // put a question to the user.
      if (decision.Decision.Behavior != permission::kBehaviorAllow) return false;
      // An allow settles this spelling only; the loop goes on to the other one.
      continue;
    }
    // Undecided: inside the working directories a read needs no rule;
    // outside them nothing allowed it.
    if (!permissions().workspaceFileIsLocal("Read", read.Input) && context.Mode != permission::kModeBypassPermissions)
      return false;
  }
  return true;
}

platform::Result<tool::Result> Runtime::runMonitorTool(const platform::Context& ctx, const tool::Request& request) {
  // The approval is taken from a copy, since the caller's request is const, and MonitorRun below
  // gets that copy.
  tool::Request monitorRequest = request;
  const bool approved = TakeHostApproval(monitorRequest);
  // A monitor command starts in the background, never by timeout: no lease
  // preparer, and the monitor starter in place of the Bash one.
  auto runner = [this, approved](const platform::Context& c, const tool::Request& bashRequest) {
    // The environment is built anew for each run of the command. It carries the approval found
    // above, and so does the background starter, so both ways of starting agree on it.
    bash::BashRunEnv e = shells_->runner().bashEnv(approved);
    e.StartBackground = [this, approved](const platform::Context& ctx, const std::string& command,
                                         const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                                         const tool::Request& r) {
      return shells_->startBackgroundMonitorTask(ctx, r, command, workingDirectory, timeout, approved);
    };
    e.PrepareBackground = nullptr;
    // The monitor's command goes through the ordinary Bash run, with the session's working
    // directory and Bash timeout; only the environment differs.
    return services_.Tools.BashRun(c, CurrentWorkingDirectory(), workspace_.bashTimeout_, bashRequest, e);
  };
  return services_.Tools.MonitorRun(ctx, runner, monitorRequest);
}

platform::Result<tool::Result> Runtime::runConfigTool(const platform::Context& ctx, const tool::Request& request) {
  // Works on the session's own settings and configuration directory, not on anything taken from
  // the request.
  return configtool::Run(ctx, workspace_.configDir_, workspace_.settings_, request);
}

platform::Result<tool::Result> Runtime::runCtxInspectTool(const platform::Context&, const tool::Request& request) {
  hostext::ctxinspect::Facts facts;
  facts.Model = workspace_.currentModel_;
  return hostext::ctxinspect::Run(request, facts);
}

platform::Result<tool::Result> Runtime::runAskUserQuestionTool(const platform::Context& ctx,
                                                               const tool::Request& request) {
  return askuserquestion::RunAskUserQuestionWithOptions(ctx, adapters_.Interaction.AskUserQuestion,
                                                        workspace_.questionPreviewFormat_, CurrentWorkingDirectory(),
                                                        request);
}

platform::Result<tool::Result> Runtime::runSleepTool(const platform::Context& ctx, const tool::Request& request) {
  return services_.Tools.SleepRun(ctx, kSleepDefault, request);
}

platform::Result<tool::Result> Runtime::runSnipTool(const platform::Context&, const tool::Request& request) {
  return hostext::snip::Run(request);
}

platform::Result<tool::Result> Runtime::runReviewArtifactTool(const platform::Context&,
                                                              const tool::Request& request) {
  return hostext::reviewartifact::Run(request);
}

platform::Result<tool::Result> Runtime::runSyntheticOutputTool(const platform::Context& ctx,
                                                               const tool::Request& request) {
  // The schema is asked from the catalog at each call, so a schema set later in the session is the
  // one that holds.
  return services_.Tools.SyntheticOutputRun(ctx, catalog_->structuredSchema(), request);
}

// Tries three sources in order: the JSON text, the schema object, then the function that builds
// the model's schema. The result is nullopt when none of them gives one.
std::optional<jsonvalue::Object> inputSchemaForToolSearch(const tool::Definition& definition) {
  if (!definition.InputJSONSchema.empty()) {
    auto parsed = jsonvalue::DecodeStrict(definition.InputJSONSchema);
    // Text that does not parse, or parses to something other than an object, is not an error here:
    // the next source is tried.
    if (parsed && parsed->IsObject()) return parsed->AsObject();
  }
  // Cloned, so that a caller may change the result without touching the tool's definition.
  if (!definition.InputSchema.empty()) return jsonvalue::CloneMap(definition.InputSchema);
  if (definition.ModelInputSchema) return definition.ModelInputSchema().Map();
  return std::nullopt;
}

platform::Result<tool::Result> Runtime::runToolSearchTool(const platform::Context&, const tool::Request& request) {
  // The handler form of ToolSearch has no call context, so it builds one that sets just the
  // discovery mode. Calls on the tool-call road do not come through here: Call::runHandler passes
  // the call's own context to the same catalog function.
  PermissionContext context;
  context.ToolDiscoveryMode = ToolDiscoveryMode::NativeReferences;
  return catalog_->runToolSearchToolForContext(request, context);
}

// ---- skills

skilltool::SkillEnvironment Runtime::skillEnvironment() {
  skilltool::SkillEnvironment e;
  e.Discovery = services_.Skills;
  e.DiscoverConfig = skills_->skillDiscoverConfig();
  e.InvokedHandler = skills_->config().InvokedHandler;
  // Draws on the session-wide counter, so the numbers of skill agents have gaps where other ids
  // were taken in between.
  e.NextAgentID = [this] { return tasks_.nextID("skill"); };
  e.RegisterHooks = [this](const platform::Context& ctx, const skilltool::Invocation& invocation) {
    skills_->registerSkillHooks(ctx, invocation);
  };
  e.ResolveModel = [this](std::string_view model) { return resolveModelAlias(model); };
  e.AgentRunner = agents().runner();  // without the lifecycle hooks the Agent tool adds
  // Shell commands inside a skill go back to the skills part together with the skill's list of
  // allowed tools, instead of being run by the skill tool itself.
  e.RunShellCommand = [this](const platform::Context& ctx, const std::vector<std::string>& allowed,
                             const std::string& command, const std::string& shell, const std::string& name) {
    return skills_->runSkillCommand(ctx, allowed, command, shell, name);
  };
  e.SessionID = workspace_.sessionID_;
  e.UsageHandler = skills_->config().UsageHandler;
  return e;
}

platform::Result<tool::Result> Runtime::runSkillTool(const platform::Context& ctx, const tool::Request& request) {
  return services_.Tools.RunSkill(ctx, CurrentWorkingDirectory(), request, skillEnvironment());
}

platform::Result<tool::Result> Runtime::runDiscoverSkillsTool(const platform::Context&,
                                                              const tool::Request& request) {
  // Uses the same discovery service and configuration as skillEnvironment(), so what is listed
  // here matches what the Skill tool looks through.
  return discoverskills::Run(services_.Skills, request, skills_->skillDiscoverConfig());
}

}  // namespace quarn::executor
