/*
 * Turns a skill call into a result: the skill is looked up, its text rendered with the arguments,
 * and that text either handed back to the conversation or run as a child agent's prompt. RunSkill
 * does the checks and the lookup and packs request, environment and skill into a ResolvedRun;
 * RunResolvedSkill can also be entered directly with one. It reports usage, renders, registers
 * hooks and then branches to RunForkedSkill or builds the inline answer. Both branches describe
 * the skill through the same two metadata helpers. Callbacks called here are tested first, and
 * failures become error results.
 */
#include "tool/builtin/skill/run.h"

#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "skill/names.h"
#include "tool/builtin/skill/internal.h"
#include "tool/input.h"

namespace quarn::skilltool {

namespace {

constexpr std::string_view kInvalidFormat = "Invalid skill format: ";
constexpr std::string_view kExecutionInline = "inline";
constexpr std::string_view kExecutionFork = "fork";
constexpr std::string_view kLaunchingPrefix = "Launching skill: ";
constexpr std::string_view kForkQuerySource = "agent:custom";
constexpr std::string_view kForkCompleted = "Skill execution completed";

// Applying it twice changes nothing: RunResolvedSkill normalizes the trigger, and
// addSkillLifecycleMetadata does so again for callers that enter at RunForkedSkill.
std::string normalizeInvocationTrigger(std::string_view trigger) {
  std::string t = platform::TrimSpace(trigger);
  return t.empty() ? std::string(kProactiveSource) : t;
}

// Only the exact text "fork" forks; an empty, differently cased or unknown context runs inline.
std::string executionContextOf(const skill::LocalSkill& s) {
  return s.Context == kExecutionFork ? std::string(kExecutionFork) : std::string(kExecutionInline);
}

jsonvalue::Value stringList(const std::vector<std::string>& items) {
  jsonvalue::List list = jsonvalue::List::New(items.size());
  for (const auto& s : items) list.Append(s);
  return jsonvalue::Value(std::move(list));
}

// Does nothing without a handler. The resolved name fills three fields, while OriginalName keeps
// Resolved.Invocation; invokedSkillEvent follows the same split, so change the two together.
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

// Unlike the usage event this one carries the rendered text, so it can be built only after
// rendering; RunResolvedSkill sends it for inline runs and not for forked ones.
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

// Wraps the rendered text as a user message marked meta. The link to the tool call is left out
// when the id is blank, rather than set to an empty string.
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

// Empty skill fields leave no key at all, so a reader must take a missing key as not set.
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
  // RunForkedSkill has already resolved the model for its request, so a forked run calls the
  // resolver twice; the request and this metadata agree only if it answers the same for the same
  // name.
  auto [model, size] = resolveSkillModel(s.Model, run.Environment.ResolveModel);
  text("model", model);
  text("modelSize", size);
  text("shell", s.Shell);
  text("version", s.Version);
  text("whenToUse", s.WhenToUse);
  text("displayName", s.DisplayName);
}

// Starts from a copy of the block's additional fields and sets the known ones over them, so a
// known key wins over an additional one of the same name.
jsonvalue::Object contentBlockObject(const protocol::ResultContentBlock& block) {
  jsonvalue::Object o = block.Additional.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(block.Additional);
  std::string type = platform::TrimSpace(block.Type);
  if (type.empty()) type = "text";
  o.Set("type", type);
  if (!block.Text.empty() || type == "text") o.Set("text", block.Text);
  if (!block.Data.empty()) o.Set("data", block.Data);
  if (!block.MIMEType.empty()) o.Set("mime_type", block.MIMEType);
  return o;
}

// A child that ended without an error but as failed or stopped did not
// complete: its status is the reason.
std::optional<std::string> unfinishedStatus(const protocol::AgentRunResult& result) {
  // Compared without regard to case or outer spaces but returned in the child's own casing: "
  // Failed" is caught and reported as "Failed".
  std::string status = platform::ToLower(platform::TrimSpace(result.Status));
  if (status == "failed" || status == "stopped") return platform::TrimSpace(result.Status);
  return std::nullopt;
}

}  // namespace

// "My Skill!" gives "myskill". Other characters are dropped, not replaced, so different names can
// end up with the same id.
std::string sanitizeSkillID(std::string_view name) {
  std::string lower = platform::ToLower(platform::TrimSpaceView(name));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out.empty() ? std::string("agent") : out;
}

platform::Result<tool::Result> RunForkedSkill(const platform::Context& ctx, const std::string& content,
                                              const std::string& workingDirectory, std::string_view trigger,
                                              const ResolvedRun& run) {
  const skill::LocalSkill& s = run.Resolved.Skill;
  if (!run.Environment.AgentRunner) {
    return tool::ErrorResult("Skill " + s.Name + " requires forked execution, but no Skill AgentRunner is configured");
  }
  // A blank id from NextAgentID counts as none; the fallback is built from the name alone, so a
  // skill "pdf" gets "skill-pdf" each time.
  std::string agentID = run.Environment.NextAgentID ? platform::TrimSpace(run.Environment.NextAgentID()) : "";
  if (agentID.empty()) agentID = "skill-" + sanitizeSkillID(s.Name);

  protocol::AgentRunRequest request;
  request.AgentID = agentID;
  request.AgentType = platform::TrimSpace(s.Agent);
  if (request.AgentType.empty()) request.AgentType = "fork";
  request.AllowedTools = s.AllowedTools;
  // The skill's own directory wins over the caller's working directory.
  request.CWD = platform::TrimSpace(s.BaseDir);
  if (request.CWD.empty()) request.CWD = platform::TrimSpace(workingDirectory);
  request.Description = "Skill: " + s.Name;
  request.Effort = platform::TrimSpace(s.Effort);
  request.Model = resolveSkillModel(s.Model, run.Environment.ResolveModel).first;
  request.Name = s.Name;
  request.Prompt = content;
  request.QuerySource = std::string(kForkQuerySource);

  auto ran = run.Environment.AgentRunner(ctx, request);
  if (!ran) return tool::ErrorResult("Skill " + s.Name + " failed: " + ran.error().message());
  // A call that returned without an error can still report a child that failed; without this test
  // it would be answered as a success.
  if (auto status = unfinishedStatus(*ran)) return tool::ErrorResult("Skill " + s.Name + " failed: " + *status);

  std::string text;
  // Result is preferred, Output is the second choice and a fixed sentence the last. Blankness is
  // only tested: the chosen text keeps its outer spaces.
  for (const std::string* candidate : {&ran->Result, &ran->Output}) {
    if (!platform::IsBlank(*candidate)) {
      text = *candidate;
      break;
    }
  }
  if (text.empty()) text = std::string(kForkCompleted);

  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("success", true);
  out.Set("commandName", run.Resolved.Name);
  out.Set("status", "forked");
  out.Set("agentId", agentID);
  out.Set("result", text);
  out.Set("agentType", request.AgentType);
  out.Set("loadedFrom", s.LoadedFrom);
  out.Set("path", s.Path);
  out.Set("source", s.Source);
  addSkillLifecycleMetadata(out, std::string(kExecutionFork), std::string(trigger), run);
  addSkillMetadata(out, run);
  if (!ran->Metadata.IsNull() && !ran->Metadata.empty()) out.Set("metadata", jsonvalue::CloneMap(ran->Metadata));
  if (!ran->Messages.IsNull() && !ran->Messages.empty()) {
    jsonvalue::List messages = jsonvalue::List::New(ran->Messages.size());
    for (const auto& m : ran->Messages.Items()) messages.Append(m);
    out.Set("messages", std::move(messages));
  }
  if (!ran->Content.empty()) {
    jsonvalue::List blocks = jsonvalue::List::New(ran->Content.size());
    for (const auto& b : ran->Content) blocks.Append(contentBlockObject(b));
    out.Set("content", std::move(blocks));
  }

  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{
      .Text = "Skill " + platform::Quote(s.Name) + " completed (forked execution).\n\nResult:\n" + text,
      .Type = "text"});
  result.StructuredOutput = std::move(out);
  return result;
}

// " Large " with a resolver answering "m1" gives {"m1", "large"}; with no resolver, or a blank
// answer, it gives {"Large", "large"}. The size is read from the name before resolving, since the
// resolved name need not contain it.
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

// Each read can end in an error or in an empty optional. A missing skill gives the bare prefix
// with nothing after it, while missing args read as an empty string.
platform::Result<SkillInput> parseSkillInput(const jsonvalue::Object& input) {
  auto skillText = tool::RequiredStringInput(input, "skill");
  if (!skillText) return std::unexpected(skillText.error());
  if (!*skillText) return platform::Fail(std::string(kInvalidFormat));
  auto args = tool::RequiredStringInput(input, "args");
  if (!args) return std::unexpected(args.error());
  return SkillInput{args->value_or(std::string()), **skillText};
}

// Runs the checks that apply to a call by the model: usable input, skills enabled, discovery
// present, name known, and model invocation allowed. RunResolvedSkill does not repeat the last
// four, so a caller that goes there directly must have settled them.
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
  // The skill is moved out of the lookup result, so resolved must not be read after this line.
  ResolvedRun run{request, environment, std::move(*resolved)};
  return RunResolvedSkill(ctx, workingDirectory, kProactiveSource, run);
}

// The order counts: usage is reported before rendering, so a skill whose rendering fails is still
// reported; hooks are registered after it, so a failed rendering registers none, and before the
// fork, so both kinds of run get them.
platform::Result<tool::Result> RunResolvedSkill(const platform::Context& ctx, const std::string& workingDirectory,
                                                std::string_view source, const ResolvedRun& run) {
  // Parsed again because this function can be entered without RunSkill; just the arguments are
  // used, the skill itself comes from run.
  auto input = parseSkillInput(run.Request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  const std::string trigger = normalizeInvocationTrigger(source);
  const skill::LocalSkill& s = run.Resolved.Skill;
  const std::string executionContext = executionContextOf(s);
  emitSkillUsage(ctx, executionContext, trigger, run);

  std::string sessionID = run.Environment.SessionID ? platform::TrimSpace(run.Environment.SessionID()) : "";
  // Expansion is off for a skill loaded from "mcp" even when RunShellCommand is set.
  const bool expand = s.LoadedFrom != "mcp";
  auto content = skill::RenderInvocationContent(ctx, s, input->Args, sessionID, expand,
                                                run.Environment.RunShellCommand);
  if (!content) return tool::ErrorResult(content.error().message());

  if (run.Environment.RegisterHooks && !s.Hooks.empty()) {
    run.Environment.RegisterHooks(ctx, Invocation{run.Request, run.Resolved});
  }
  if (executionContext == kExecutionFork) return RunForkedSkill(ctx, *content, workingDirectory, trigger, run);

  if (run.Environment.InvokedHandler) {
    run.Environment.InvokedHandler(ctx, invokedSkillEvent(*content, executionContext, trigger, run));
  }
  tool::Result result;
  protocol::ResultContentBlock launched;
  launched.Type = "text";
  launched.Text = std::string(kLaunchingPrefix) + s.Name;
  result.Content.push_back(std::move(launched));
  // The result text is just the launching line. The rendered skill travels in this additional
  // message, and once more under content in the structured output.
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
