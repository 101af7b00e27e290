#include "tool/builtin/skill/run.h"

#include "platform/text/text.h"
#include "skill/names.h"
#include "tool/input.h"

namespace quarn::skilltool {

namespace {

constexpr std::string_view kInvalidFormat = "Invalid skill format: ";
constexpr std::string_view kExecutionInline = "inline";
constexpr std::string_view kExecutionFork = "fork";
constexpr std::string_view kLaunchingPrefix = "Launching skill: ";
constexpr std::string_view kForkUnavailable = "skill: not available in this build";

std::string normalizeInvocationTrigger(std::string_view trigger) {
  std::string t = platform::TrimSpace(trigger);
  return t.empty() ? std::string(kProactiveSource) : t;
}

std::string executionContextOf(const skill::LocalSkill& s) {
  return s.Context == kExecutionFork ? std::string(kExecutionFork) : std::string(kExecutionInline);
}

jsonvalue::Value stringList(const std::vector<std::string>& items) {
  jsonvalue::List list = jsonvalue::List::New(items.size());
  for (const auto& s : items) list.Append(s);
  return jsonvalue::Value(std::move(list));
}

void emitSkillUsage(const platform::Context& ctx, const std::string& executionContext, const std::string& trigger,
                    const ResolvedRun& run) {
  if (!run.Environment.UsageHandler) return;
  const skill::LocalSkill& s = run.Resolved.Skill;
  skill::UsageEvent e;
  e.AgentID = platform::TrimSpace(run.Request.AssistantUUID);
  e.CanonicalName = run.Resolved.Name;
  e.CommandName = run.Resolved.Name;
  e.SkillName = run.Resolved.Name;
  e.ExecutionContext = executionContext;
  e.InvocationTrigger = trigger;
  e.LoadedFrom = s.LoadedFrom;
  e.Path = s.Path;
  e.Source = s.Source;
  e.OriginalName = run.Resolved.Invocation;
  e.ToolUseID = run.Request.ToolUseID;
  run.Environment.UsageHandler(ctx, e);
}

skill::InvokedEvent invokedSkillEvent(const std::string& content, const std::string& executionContext,
                                      const std::string& trigger, const ResolvedRun& run) {
  const skill::LocalSkill& s = run.Resolved.Skill;
  skill::InvokedEvent e;
  e.AgentID = platform::TrimSpace(run.Request.AssistantUUID);
  e.CanonicalName = run.Resolved.Name;
  e.SkillName = run.Resolved.Name;
  e.Content = content;
  e.ExecutionContext = executionContext;
  e.InvocationTrigger = trigger;
  e.LoadedFrom = s.LoadedFrom;
  e.Source = s.Source;
  e.OriginalName = run.Resolved.Invocation;
  e.SkillPath = s.Path;
  e.ToolUseID = run.Request.ToolUseID;
  return e;
}

jsonvalue::Object skillContentUserMessage(const std::string& content, std::string_view toolUseID) {
  jsonvalue::Object m{{"type", "user"},
                      {"is_meta", true},
                      {"message", jsonvalue::Object{{"role", "user"}, {"content", content}}}};
  if (std::string id = platform::TrimSpace(toolUseID); !id.empty()) m.Set("source_tool_use_id", std::move(id));
  return m;
}

void addSkillLifecycleMetadata(jsonvalue::Object& out, const std::string& executionContext,
                               const std::string& trigger, const ResolvedRun& run) {
  out.Set("canonicalName", run.Resolved.Name);
  out.Set("executionContext", executionContext.empty() ? std::string(kExecutionInline) : executionContext);
  out.Set("invocationTrigger", normalizeInvocationTrigger(trigger));
  out.Set("originalName", run.Resolved.Invocation);
  out.Set("toolUseId", run.Request.ToolUseID);
}

void addSkillMetadata(jsonvalue::Object& out, const ResolvedRun& run) {
  const skill::LocalSkill& s = run.Resolved.Skill;
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out.Set(key, value);
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& value) {
    if (!value.empty()) out.Set(key, stringList(value));
  };
  list("allowedTools", s.AllowedTools);
  text("argumentHint", s.ArgumentHint);
  list("argumentNames", s.ArgumentNames);
  list("paths", s.Paths);
  text("context", s.Context);
  text("agent", s.Agent);
  text("effort", s.Effort);
  auto [model, size] = resolveSkillModel(s.Model, run.Environment.ResolveModel);
  text("model", model);
  text("modelSize", size);
  text("shell", s.Shell);
  text("version", s.Version);
  text("whenToUse", s.WhenToUse);
  text("displayName", s.DisplayName);
}

}  // namespace

std::pair<std::string, std::string> resolveSkillModel(std::string_view raw,
                                                      const std::function<std::string(std::string_view)>& resolve) {
  std::string model = platform::TrimSpace(raw);
  if (model.empty()) return {};
  std::string lower = platform::ToLower(model);
  std::string size = lower == "large" || lower == "medium" || lower == "small" ? lower : std::string();
  if (resolve) {
    std::string resolved = platform::TrimSpace(resolve(model));
    if (!resolved.empty()) return {resolved, size};
  }
  return {model, size};
}

platform::Result<SkillInput> parseSkillInput(const jsonvalue::Object& input) {
  auto skillText = tool::RequiredStringInput(input, "skill");
  if (!skillText) return std::unexpected(skillText.error());
  if (!*skillText) return platform::Fail(std::string(kInvalidFormat));
  auto args = tool::RequiredStringInput(input, "args");
  if (!args) return std::unexpected(args.error());
  return SkillInput{args->value_or(std::string()), **skillText};
}

platform::Result<tool::Result> RunSkill(const platform::Context& ctx, const std::string& workingDirectory,
                                        const tool::Request& request, const SkillEnvironment& environment) {
  auto input = parseSkillInput(request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  const std::string name = platform::TrimSpace(input->Skill);
  if (name.empty()) return tool::ErrorResult(std::string(kInvalidFormat) + input->Skill);
  if (environment.DiscoverConfig.Disabled) return tool::ErrorResult("Skills are disabled for this session.");
  if (!environment.Discovery) return tool::ErrorResult("Skill discovery is not initialized.");
  auto resolved = environment.Discovery->ResolveInvocation(name, environment.DiscoverConfig);
  if (!resolved) return tool::ErrorResult("Unknown skill: " + skill::NormalizeInvocationName(name));
  if (resolved->Skill.DisableModelInvocation) {
    return tool::ErrorResult("Skill " + resolved->Name +
                             " cannot be used with Skill tool due to disable-model-invocation");
  }
  ResolvedRun run{request, environment, std::move(*resolved)};
  return RunResolvedSkill(ctx, workingDirectory, kProactiveSource, run);
}

platform::Result<tool::Result> RunResolvedSkill(const platform::Context& ctx, const std::string&,
                                                std::string_view source, const ResolvedRun& run) {
  auto input = parseSkillInput(run.Request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  const std::string trigger = normalizeInvocationTrigger(source);
  const skill::LocalSkill& s = run.Resolved.Skill;
  const std::string executionContext = executionContextOf(s);
  emitSkillUsage(ctx, executionContext, trigger, run);

  std::string sessionID = run.Environment.SessionID ? platform::TrimSpace(run.Environment.SessionID()) : "";
  const bool expand = s.LoadedFrom != "mcp";
  auto content = skill::RenderInvocationContent(ctx, s, input->Args, sessionID, expand,
                                                run.Environment.RunShellCommand);
  if (!content) return tool::ErrorResult(content.error().message());

  if (run.Environment.RegisterHooks && !s.Hooks.empty()) {
    run.Environment.RegisterHooks(ctx, Invocation{run.Request, run.Resolved});
  }
  if (executionContext == kExecutionFork) return tool::ErrorResult(std::string(kForkUnavailable));

  if (run.Environment.InvokedHandler) {
    run.Environment.InvokedHandler(ctx, invokedSkillEvent(*content, executionContext, trigger, run));
  }
  tool::Result result;
  protocol::ResultContentBlock launched;
  launched.Type = "text";
  launched.Text = std::string(kLaunchingPrefix) + s.Name;
  result.Content.push_back(std::move(launched));
  result.AdditionalMessages.push_back(skillContentUserMessage(*content, run.Request.ToolUseID));
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("success", true);
  out.Set("commandName", run.Resolved.Name);
  out.Set("status", std::string(kExecutionInline));
  out.Set("content", *content);
  out.Set("loadedFrom", s.LoadedFrom);
  out.Set("path", s.Path);
  out.Set("source", s.Source);
  addSkillLifecycleMetadata(out, executionContext, trigger, run);
  addSkillMetadata(out, run);
  result.StructuredOutput = std::move(out);
  return result;
}

}  // namespace quarn::skilltool
