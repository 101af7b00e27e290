/*
 * Runs the three plan-mode tools on operations handed in by the executor. Each handler reads its
 * input, calls the operations it needs and returns one text block for the model together with a
 * structured object. Entering and leaving follow the same order: refuse bad calls, settle the plan
 * file, and switch the mode as the last operation, so a refused or failed call leaves the mode as
 * it was. Leaving also needs the plan text, taken from the input or from the file. Verification
 * touches neither mode nor file; it builds a record and passes it to the recorder.
 */
#include "tool/builtin/planmode/tools.h"

#include <algorithm>

#include "config/env/env.h"
#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::planmode {

namespace {

// Used twice by RunEnter: as the start of the text and as the "message" member of the structured
// output.
constexpr std::string_view kEnteredMessage =
    "Entered plan mode. You should now focus on exploring the codebase and designing an "
    "implementation approach.";
constexpr std::string_view kNotInPlanMode =
    "You are not in plan mode. This tool is only for exiting plan mode after writing a plan. If "
    "your plan was already approved, continue with implementation.";
constexpr std::string_view kAgentContextRefused = "EnterPlanMode tool cannot be used in agent contexts";
constexpr std::string_view kVerificationRecorded = "Plan execution verification recorded.";

// A status in this table makes RunVerify report verified = false when the caller gives no explicit
// boolean. The lookup happens after normalizeStatus, so entries must be lower case, with
// underscores in place of blanks and hyphens. A word that is not listed counts as success.
constexpr std::array<std::string_view, 6> kFailedStatuses = {"failed",  "blocked",    "failure",
                                                             "partial", "incomplete", "unverified"};

tool::Result textResult(std::string text, jsonvalue::Object structured) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = std::move(structured);
  return r;
}

// Calls made inside a subagent's conversation carry the agent's name; the
// main conversation's carry none.
bool fromAgentContext(const tool::Request& request) { return !platform::IsBlank(request.AgentName); }

// The short form returns early because the detailed steps are announced as following later. Both
// forms keep the ban on editing files, but the short one exempts the plan file.
std::string enterText() {
  std::string text(kEnteredMessage);
  if (EnterInterviewPhaseEnabled()) {
    text +=
        "\n\nDo not write or edit any file except the plan file. Detailed workflow instructions "
        "will follow.";
    return text;
  }
  text +=
      "\n\nIn plan mode, you should:\n"
      "1. Thoroughly explore the codebase to understand existing patterns\n"
      "2. Identify similar features and architectural approaches\n"
      "3. Consider multiple approaches and their trade-offs\n"
      "4. Use AskUserQuestion if you need to clarify the approach\n"
      "5. Design a concrete implementation strategy\n"
      "6. When ready, use ExitPlanMode to present your plan for approval\n\n"
      "Remember: DO NOT write or edit any files yet. This is a read-only exploration and planning "
      "phase.";
  return text;
}

// Returns the message for the first problem, or nullopt when the element is fine. The index counts
// from zero, so a wrong tool in the second element gives: allowedPrompts[1].tool must be "Bash".
// The comparison respects case, so "bash" is refused, as is a missing member.
std::optional<std::string> validateAllowedPrompt(const jsonvalue::Value& item, size_t index) {
  if (!item.IsObject()) return fmt::format("allowedPrompts[{}] must be an object", index);
  jsonvalue::Object prompt = item.AsObject();
  const auto& toolName = prompt.Get("tool");
  if (!toolName.IsString() || toolName.AsString() != "Bash") {
    return fmt::format("allowedPrompts[{}].tool must be \"Bash\"", index);
  }
  if (!prompt.Get("prompt").IsString()) return fmt::format("allowedPrompts[{}].prompt must be a string", index);
  return std::nullopt;
}

// Returns the first problem found, or nullopt. Fields that are not named here pass without
// complaint.
std::optional<std::string> validateExitInput(const jsonvalue::Object& input) {
  for (std::string_view key : {"plan", "planFilePath"}) {
    const auto& v = input.Get(key);
    if (v.IsPresent() && !v.IsString()) return fmt::format("{} must be a string", key);
  }
  // This spelling gets its own error because an unknown field would otherwise be passed over and
  // the caller's prompts would be lost without notice.
  if (input.Has("allowed_prompts")) return std::string("allowed_prompts is not recognized; use allowedPrompts");
  const auto& prompts = input.Get("allowedPrompts");
  if (!prompts.IsPresent()) return std::nullopt;
  if (prompts.IsList()) {
    jsonvalue::List list = prompts.AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto bad = validateAllowedPrompt(list.At(i), i)) return bad;
    }
    return std::nullopt;
  }
  // An array can be held in two ways, as a general list or as a vector of objects. Here each
  // object is wrapped in a Value so that both forms go through the same check and give the same
  // messages.
  if (const auto* objects = prompts.AsObjectList()) {
    for (size_t i = 0; i < objects->size(); ++i) {
      if (auto bad = validateAllowedPrompt(jsonvalue::Value((*objects)[i]), i)) return bad;
    }
    return std::nullopt;
  }
  return std::string("allowedPrompts must be an array");
}

// The order of the cases matters. A subagent gets the short reply whatever the plan holds, then a
// blank plan gets a reply without path or heading, and otherwise the plan is quoted. Trimming
// affects this text only; RunExit puts the untrimmed plan into the structured output.
std::string exitText(bool isAgent, const std::string& plan, const std::string& path, bool edited) {
  if (isAgent) return "User has approved the plan. There is nothing else needed from you now. Please respond with \"ok\"";
  std::string trimmed = platform::TrimSpace(plan);
  if (trimmed.empty()) return "User has approved exiting plan mode. You can now proceed.";
  return fmt::format(
      "User has approved your plan. You can now start coding. Start with updating your todo list if "
      "applicable\n\nYour plan has been saved to: {}\nYou can refer back to it if needed during "
      "implementation.\n\n## {}:\n{}",
      path, edited ? "Approved Plan (edited by user)" : "Approved Plan", trimmed);
}

// Trims first, since outer blanks would otherwise become underscores. " On-Hold " becomes
// "on_hold", " FAILED " becomes "failed", and a blank status becomes "verified".
std::string normalizeStatus(std::string_view status) {
  std::string s = platform::ToLower(platform::TrimSpace(status));
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), ' ', '_');
  return s.empty() ? "verified" : s;
}

}  // namespace

bool EnterInterviewPhaseEnabled() {
  auto v = platform::Getenv(kInterviewPhaseEnv);
  // An unset variable counts as off.
  return v && env::Truthy(*v);
}

platform::Result<tool::Result> RunEnter(const platform::Context&, const EnterOperations& ops,
                                        const tool::Request& request) {
  // Neither field is read in this function; the whole request goes to EnsureFilePath. Unknown
  // names are refused before any operation has run.
  for (const auto& member : request.Input) {
    if (member.key != "slug" && member.key != "planFilePath") {
      return tool::ErrorResult(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  // Tested before a path is chosen, so a refused subagent call does not reach the plan file
  // operations.
  if (fromAgentContext(request)) return tool::ErrorResult(std::string(kAgentContextRefused));
  auto path = ops.EnsureFilePath(request);
  if (!path) return tool::ErrorResult(path.error().message());
  // Asked before SetMode, so planExists describes the state before the switch. Without the
  // operation the answer is false.
  bool exists = ops.PlanFileExists && ops.PlanFileExists(*path);
  if (ops.SetMode) ops.SetMode(*path);
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("message", kEnteredMessage);
  out.Set("planFilePath", *path);
  out.Set("planExists", exists);
  return textResult(enterText(), std::move(out));
}

platform::Result<tool::Result> RunExit(const platform::Context&, const ExitOperations& ops,
                                       const tool::Request& request) {
  // Input errors come before the test for active plan mode, so a malformed call gets the message
  // about its input in either state.
  if (auto bad = validateExitInput(request.Input)) return tool::ErrorResult(std::move(*bad));
  if (ops.IsActive && !ops.IsActive()) return tool::ErrorResult(std::string(kNotInPlanMode));
  // EnsureFilePath, ReadPlan and WritePlan are called without a test, unlike IsActive and
  // ClearMode, so the executor must supply them: calling an empty std::function throws.
  auto path = ops.EnsureFilePath(request);
  if (!path) return tool::ErrorResult(path.error().message());

  std::string plan;
  const auto& given = request.Input.Get("plan");
  // A "plan" string means that the plan was edited, and it replaces the file's content. This holds
  // for an empty string too: it is written, and exitText then gives the reply for a blank plan.
  // Values of another type were refused by validateExitInput.
  const bool edited = given.IsString();
  if (edited) {
    plan = std::string(given.AsString());
    if (auto ok = ops.WritePlan(*path, plan); !ok) return tool::ErrorResult(ok.error().message());
  } else {
    auto read = ops.ReadPlan(*path);
    if (!read) return tool::ErrorResult(read.error().message());
    plan = std::move(*read);
  }
  const tool::CallContext call = tool::ReadCallContext(request.Input);
  // Two signs are accepted: the call context carried in the input and the agent name on the
  // request. Either is enough.
  const bool isAgent = call.IsAgent || fromAgentContext(request);
  // Runs once the plan is in hand. A failed read or write has returned by now, so plan mode stays
  // active and the model can try again.
  if (ops.ClearMode) ops.ClearMode(*path);

  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("plan", plan);
  out.Set("isAgent", isAgent);
  out.Set("filePath", *path);
  // This member and hasTaskTool are set only when true, so a reader must take their absence as
  // false.
  if (edited) out.Set("planWasEdited", true);
  if (call.HasTaskTool) out.Set("hasTaskTool", true);
  return textResult(exitText(isAgent, plan, *path, edited), std::move(out));
}

platform::Result<tool::Result> RunVerify(const platform::Context&, const VerificationRecorder& record,
                                         const tool::Request& request) {
  const jsonvalue::Object& in = request.Input;
  std::string status = normalizeStatus(tool::StringInput(in, "status").value_or(""));
  // An explicit boolean wins over the status. The status "Blocked" alone gives false; the same
  // status with verified = true gives true and keeps the status "blocked".
  bool verified = tool::OptionalBoolInput(in, "verified")
                      .value_or(std::find(kFailedStatuses.begin(), kFailedStatuses.end(), status) ==
                                kFailedStatuses.end());
  // Taken once, so that checked_at and completed_at are equal.
  std::string now = platform::FormatRFC3339Nano(platform::Now());

  jsonvalue::Object r = jsonvalue::Object::New();
  r.Set("status", status);
  r.Set("verified", verified);
  // These members are the same for each call, even when verification failed: the step itself is
  // over and nothing is pending. The outcome stands in "status" and "verified".
  r.Set("verification_recorded", true);
  r.Set("verification_started", true);
  r.Set("verification_completed", true);
  r.Set("verification_nudge_needed", false);
  r.Set("checked_at", now);
  r.Set("completed_at", now);
  r.Set("pending_plan_verification", false);
  r.Set("source", "headless");
  r.Set("requires_background_runtime", false);
  // Blank texts are left out of the record, not stored as empty strings; an empty evidence list is
  // treated the same way below.
  for (std::string_view key : {"plan", "notes"}) {
    std::string v = platform::TrimSpace(tool::StringInput(in, key).value_or(""));
    if (!v.empty()) r.Set(key, v);
  }
  std::vector<std::string> evidence = tool::StringSliceInput(in, "evidence");
  if (!evidence.empty()) r.Set("evidence", jsonvalue::Value::StringListOf(std::move(evidence)));
  // Must come before the move into the result, because the recorder may add members and these
  // belong in the structured output as well.
  if (record) record(r);
  return textResult(std::string(kVerificationRecorded), std::move(r));
}

}  // namespace quarn::planmode
