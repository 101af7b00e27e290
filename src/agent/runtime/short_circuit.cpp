// Slash commands answered locally: the plan a user message gets, and the
// messages of its local turn. The host is shown the command's output and
// the closing result; the conversation records the command in tagged form
// behind a caveat, so later turns see it without answering it.

#include "agent/runtime/short_circuit.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/runtime/commands.h"
#include "agent/runtime/commands_internal.h"
#include "agent/runtime/slash_command_turns.h"
#include "tool/executor/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kMalformedSlashText = "Commands are in the form `/command [args]`";
constexpr std::string_view kModelHelpText = "用法：/model <model>";
constexpr std::string_view kModelInvalidText = "/model 参数无效，未修改模型。";
// The formats with braces go through fmt::runtime, so a mismatch between placeholders and
// arguments shows up only when the message is built, not at compile time. Each use passes exactly
// one argument.
constexpr std::string_view kHeadlessUnavailableFormat = "/{} 在 headless SDK 中不可用。";
constexpr std::string_view kUnknownSkillFormat = "Unknown skill: {}";
constexpr std::string_view kUnknownSkillArgsFormat = "Args from unknown skill: {}";
constexpr std::string_view kSetModelFormat = "Set model to {}";
constexpr std::string_view kCompactFailedPrefix = "Failed to compact conversation: ";
constexpr std::string_view kNotForkedFormat = "Skill {} did not enter forked execution";
constexpr std::string_view kSkillFailed = "Skill execution failed";
constexpr std::string_view kSkillCompleted = "Skill execution completed";
// Compared with the status a skill run reports. A run that ends with another status is shown as a
// failure, even when the run itself gave no error.
constexpr std::string_view kForkedStatus = "forked";

constexpr std::string_view kTagCaveat = "local-command-caveat";
constexpr std::string_view kTagStdout = "local-command-stdout";
constexpr std::string_view kTagStderr = "local-command-stderr";

// One message of a local turn, by its shape.
enum class shape { caveat, user, out, err, warning, success, failure, assistant };
// What text must hold depends on the kind. For out and err it is the bare text, since buildPart
// adds the tag; for user it goes in unchanged, so the caller wraps it first; for caveat it is
// ignored in favour of the fixed caveat.
struct LocalPart {
  shape kind;
  std::string text;
};

// The parts, built in order (the first that cannot be built ends it with no
// lists), then picked by index into the two lists.
struct LocalTurn {
  // Both index lists refer to positions in parts and are used without a bounds check, so inserting
  // or removing a part means renumbering them. An index may stand in both lists, in one, or in a
  // different order in each.
  std::vector<LocalPart> parts;
  std::vector<size_t> recorded;
  std::vector<size_t> emitted;
};

// Draws a new uuid for each part. As a part is built once and then copied, a message that is both
// recorded and emitted carries the same uuid in both lists.
platform::Result<protocol::ReceivedMessage> buildPart(std::string_view sessionID, const LocalPart& p) {
  std::string uuid = randomRuntimeUUID();
  switch (p.kind) {
    case shape::caveat:
      return decodeLocalUserMessage(sessionID, uuid, wrapLocalCommandTag(kTagCaveat, kLocalCommandCaveat),
                                    true, false);
    case shape::user:
      return decodeLocalUserMessage(sessionID, uuid, p.text, false, false);
    case shape::out:
      return decodeLocalSystemCommandMessage(sessionID, uuid, wrapLocalCommandTag(kTagStdout, p.text));
    case shape::err:
      return decodeLocalSystemCommandMessage(sessionID, uuid, wrapLocalCommandTag(kTagStderr, p.text));
    case shape::warning:
      return decodeLocalInformationalMessage(sessionID, uuid, p.text, "warning");
    case shape::success:
      return decodeLocalResultMessage(sessionID, uuid, p.text);
    case shape::failure:
      return decodeLocalErrorResultMessage(sessionID, uuid, p.text);
    case shape::assistant:
      return decodeLocalAssistantMessage(sessionID, uuid, p.text);
  }
  // Every enumerator returns inside the switch, so only a value outside the enumeration gets here.
  // A new shape needs its own case or its turn fails with this error.
  return platform::Fail("runtime: unknown local message shape");
}

// Builds every part before picking any, so a part that fails to decode fails the whole turn and no
// half-filled lists come back.
platform::Result<ShortCircuitMessages> buildLocalTurn(std::string_view sessionID, const LocalTurn& turn) {
  std::vector<protocol::ReceivedMessage> built;
  built.reserve(turn.parts.size());
  for (const LocalPart& p : turn.parts) {
    auto message = buildPart(sessionID, p);
    if (!message) return std::unexpected(message.error());
    built.push_back(std::move(*message));
  }
  ShortCircuitMessages out;
  // Copied rather than moved, because the emitted list may name the same index again: with
  // recorded 0 to 3 and emitted 2 and 3, the last two messages are needed twice.
  for (size_t i : turn.recorded) out.Recorded.push_back(built[i]);
  for (size_t i : turn.emitted) out.Emitted.push_back(built[i]);
  return out;
}

// Caveat, input, stdout(text) and a success result with the text; the host
// sees the output and the result.
LocalTurn localCommandResult(const ShortCircuitPlan& plan, std::string_view text) {
  return {.parts = {{shape::caveat, ""},
                    {shape::user, formatCommandInput(plan.CommandName, plan.CommandArgs)},
                    {shape::out, std::string(text)},
                    {shape::success, std::string(text)}},
          .recorded = {0, 1, 2, 3},
          .emitted = {2, 3}};
}

// The conversation and the host get different views. The conversation records the tagged error and
// an empty result; the host gets the same error as an assistant message, then that result. Emitted
// is 2, 1 so that the result closes the turn.
LocalTurn failedModelCommandResult(const platform::Error& err) {
  std::string text = platform::TrimSpace(err.message());
  return {.parts = {{shape::err, text}, {shape::success, ""}, {shape::assistant, text}},
          .recorded = {0, 1},
          .emitted = {2, 1}};
}

// The explanation is recorded as user text behind the skill's metadata, while the host receives
// only the closing result, whose text is empty.
LocalTurn modelOnlySkillResult(const ShortCircuitPlan& plan) {
  return {.parts = {{shape::caveat, ""},
                    {shape::user, formatSkillLoadingMetadata(plan.CommandName)},
                    {shape::user, plan.DisplayText},
                    {shape::success, ""}},
          .recorded = {0, 1, 2, 3},
          .emitted = {3}};
}

// The number of parts varies, so the indexes are computed at the end. A malformed slash gives
// caveat, text and result, with index 2 emitted; an unknown command with arguments gives caveat,
// input, text, warning and result, with index 4 emitted. The warning is recorded but not shown to
// the host.
LocalTurn inlineMessageResult(const ShortCircuitPlan& plan) {
  LocalTurn turn;
  turn.parts.push_back({shape::caveat, ""});
  if (plan.Kind == kShortCircuitUnknownCommand) {
    turn.parts.push_back({shape::user, formatCommandInput(plan.CommandName, plan.CommandArgs)});
  }
  turn.parts.push_back({shape::user, plan.DisplayText});
  if (!platform::IsBlank(plan.WarningText)) turn.parts.push_back({shape::warning, plan.WarningText});
  turn.parts.push_back({shape::success, plan.DisplayText});
  for (size_t i = 0; i < turn.parts.size(); ++i) turn.recorded.push_back(i);
  turn.emitted = {turn.parts.size() - 1};
  return turn;
}

LocalTurn forkedSkillResult(const ShortCircuitPlan& plan, std::string_view text, bool failed) {
  std::string shown = platform::TrimSpace(text);
  // The trimmed text is tested, so a skill that returns only whitespace still gets a readable
  // line, chosen by outcome.
  if (shown.empty()) shown = failed ? kSkillFailed : kSkillCompleted;
  return {.parts = {{shape::caveat, ""},
                    {shape::user, formatCommandInput(plan.CommandName, plan.CommandArgs)},
                    {failed ? shape::err : shape::out, shown},
                    {failed ? shape::failure : shape::success, shown}},
          .recorded = {0, 1, 2, 3},
          .emitted = {2, 3}};
}

// Only ASCII letters, digits, colon, hyphen and underscore pass. A slash, a dot or any byte of a
// non-ASCII character marks the word as something other than a command name.
bool isUnknownCommandCharacter(char c) {
  bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
            c == '-' || c == '_';
  return !ok;
}

}  // namespace

// A blank tag returns the text unwrapped instead of producing a nameless tag.
std::string wrapLocalCommandTag(std::string_view tag, std::string_view text) {
  std::string_view name = platform::TrimSpaceView(tag);
  if (name.empty()) return std::string(text);
  return fmt::format("<{}>{}</{}>", name, text, name);
}

// Expects the name without its slash, since one is added for the command-name tag; the
// command-message tag carries the bare name. Empty arguments still produce their tag, so there are
// always three lines.
std::string formatCommandInput(std::string_view name, std::string_view args) {
  std::string n = platform::TrimSpace(name);
  return wrapLocalCommandTag("command-name", "/" + n) + "\n" + wrapLocalCommandTag("command-message", n) +
         "\n" + wrapLocalCommandTag("command-args", platform::TrimSpace(args));
}

// Unlike formatCommandInput, the name stands without a slash in both tags. A single leading slash
// is dropped before trimming, so one that follows a space would stay.
std::string formatSkillLoadingMetadata(std::string_view name) {
  std::string_view bare = name;
  if (bare.starts_with('/')) bare.remove_prefix(1);
  std::string n = platform::TrimSpace(bare);
  return wrapLocalCommandTag("command-message", n) + "\n" + wrapLocalCommandTag("command-name", n) + "\n" +
         wrapLocalCommandTag("skill-format", "true");
}

std::string modelOnlySkillText(std::string_view name) {
  return "This skill can only be invoked by Quarn, not directly by users. Ask Quarn to use the " +
         platform::Quote(name) + " skill for you.";
}

// Has neither caveat nor command input: the same text serves as warning and as result, and both
// are recorded and shown. A null plan gives empty lists, not an error.
platform::Result<ShortCircuitMessages> buildUserPromptSubmitBlockedResult(const ShortCircuitPlan* plan) {
  if (plan == nullptr) return ShortCircuitMessages{};
  return buildLocalTurn(plan->SessionID,
                        {.parts = {{shape::warning, plan->DisplayText}, {shape::success, plan->DisplayText}},
                         .recorded = {0, 1},
                         .emitted = {0, 1}});
}

// True only when the word looks like a command name, matches no known command and names nothing in
// the root directory. For example, "usr/bin" fails on its slash, and "tmp" fails where /tmp
// exists; both are then left to the model.
bool SlashCommandTurns::shouldShortCircuitUnknownSlashCommand(std::string_view name) const {
  std::string bare = trimSlashCommandName(name);
  if (bare.empty() || links_.FindCommand(bare)) return false;
  for (char c : bare) {
    if (isUnknownCommandCharacter(c)) return false;
  }
  // A message that starts with an absolute path is text for the model.
  struct stat st {};
  // The characters let through above include no slash or dot, so this looks only at direct entries
  // of the root. Any stat failure counts as nothing being there.
  return ::stat(("/" + bare).c_str(), &st) != 0;
}

// No plan means the message is not answered locally. The checks run from most specific to least:
// malformed input, the two built-in names, known commands, headless built-ins, and last the
// unknown names.
std::optional<ShortCircuitPlan> SlashCommandTurns::buildShortCircuitPlan(const jsonvalue::Object& message) const {
  ShortCircuitPlan plan;
  plan.SessionID = message.IsNull() ? std::string() : jsonvalue::TrimmedStringValue(message.Get("session_id"));
  // Tested before the extraction, because a message that yields no invocation returns without a
  // plan and would never get the usage hint.
  if (isMalformedSlashCommandPayload(message)) {
    plan.Kind = kShortCircuitMalformedSlash;
    plan.DisplayText = kMalformedSlashText;
    return plan;
  }
  std::optional<SlashCommandInvocation> invocation = extractSlashCommandInvocation(message);
  if (!invocation) return std::nullopt;
  const std::string& name = invocation->Name;
  const std::string& args = invocation->Args;

  // Handled before the command lookup, so a listed command of the same name does not replace this
  // behaviour; the same holds for compact below. The match is exact, including case.
  if (name == "model") {
    plan.CommandName = "model";
    std::string model = platform::TrimSpace(args);
    if (model.empty()) {
      plan.Kind = kShortCircuitModelHelp;
      plan.DisplayText = kModelHelpText;
    } else if (isSafeModelCommandArgument(model)) {
      plan.Kind = kShortCircuitSetModel;
      // Set only for an accepted model. The help and invalid plans leave the arguments empty, so
      // their recorded command input shows none.
      plan.CommandArgs = model;
      plan.Control = protocol::ControlRequest{};
      plan.Control->Subtype = "set_model";
      plan.Control->Model = model;
      plan.ModelDisplay = model;
      plan.ModelResolved = model;
    } else {
      plan.Kind = kShortCircuitModelInvalid;
      plan.DisplayText = kModelInvalidText;
    }
    return plan;
  }
  if (name == "compact") {
    // DisplayText stays empty here. CompleteShortCircuit prints whatever it holds by then, or the
    // failure text when the step gave an error.
    plan.Kind = kShortCircuitManualCompact;
    plan.CommandName = "compact";
    plan.CommandArgs = args;
    return plan;
  }

  plan.CommandName = name;
  plan.CommandArgs = args;
  if (std::optional<protocol::SlashCommandInfo> command = links_.FindCommand(name)) {
    // An unset flag counts as invocable by the user; only an explicit false refuses the command.
    if (command->UserInvocable.has_value() && !*command->UserInvocable) {
      plan.Kind = kShortCircuitModelOnlySkill;
      plan.DisplayText = modelOnlySkillText(name);
    } else if (isHeadlessUnavailableCommand(name, *command)) {
      plan.Kind = kShortCircuitHeadlessUnavailable;
      plan.DisplayText = fmt::format(fmt::runtime(kHeadlessUnavailableFormat), name);
    } else if (isForkedRuntimeSkill(*command)) {
      // Carries no text, because the outcome is known only after the run. CompleteForkedSlashSkill
      // builds this turn; CompleteShortCircuit returns empty lists for this kind.
      plan.Kind = kShortCircuitForkSkill;
    } else {
      // A known command that fits none of the three cases gets no plan, even though its name was
      // recognised.
      return std::nullopt;
    }
    return plan;
  }
  if (IsHeadlessBuiltinCommand(name)) {
    plan.Kind = kShortCircuitHeadlessUnavailable;
    plan.DisplayText = fmt::format(fmt::runtime(kHeadlessUnavailableFormat), name);
    return plan;
  }
  if (!shouldShortCircuitUnknownSlashCommand(name)) return std::nullopt;
  plan.Kind = kShortCircuitUnknownCommand;
  plan.DisplayText = fmt::format(fmt::runtime(kUnknownSkillFormat), name);
  // With "/foo bar" the text is "Unknown skill: foo" and the warning "Args from unknown skill:
  // bar". Without arguments the warning stays empty and inlineMessageResult leaves its part out.
  if (!args.empty()) plan.WarningText = fmt::format(fmt::runtime(kUnknownSkillArgsFormat), args);
  return plan;
}

// Turns a plan into messages once its step has run. The error matters only for compaction and
// model changes; the other kinds ignore it. A failed compaction overwrites the plan's DisplayText,
// so the caller's plan changes.
platform::Result<ShortCircuitMessages> SlashCommandTurns::CompleteShortCircuit(
    ShortCircuitPlan* plan, const std::optional<platform::Error>& stepErr) const {
  if (plan == nullptr) return ShortCircuitMessages{};
  const std::string& kind = plan->Kind;
  if (kind == kShortCircuitModelHelp || kind == kShortCircuitModelInvalid ||
      kind == kShortCircuitHeadlessUnavailable) {
    return buildLocalTurn(plan->SessionID, localCommandResult(*plan, plan->DisplayText));
  }
  if (kind == kShortCircuitManualCompact) {
    // A failed compaction is the command's output, not its error.
    if (stepErr) plan->DisplayText = std::string(kCompactFailedPrefix) + stepErr->message();
    return buildLocalTurn(plan->SessionID, localCommandResult(*plan, plan->DisplayText));
  }
  if (kind == kShortCircuitSetModel) {
    if (stepErr) return buildLocalTurn(plan->SessionID, failedModelCommandResult(*stepErr));
    std::string text = fmt::format(fmt::runtime(kSetModelFormat), platform::TrimSpace(plan->ModelDisplay));
    return buildLocalTurn(plan->SessionID, localCommandResult(*plan, text));
  }
  if (kind == kShortCircuitModelOnlySkill) return buildLocalTurn(plan->SessionID, modelOnlySkillResult(*plan));
  if (kind == kShortCircuitMalformedSlash || kind == kShortCircuitUnknownCommand) {
    return buildLocalTurn(plan->SessionID, inlineMessageResult(*plan));
  }
  if (kind == kShortCircuitUserPromptSubmitBlocked) return buildUserPromptSubmitBlockedResult(plan);
  // Reached by kinds that have no turn here, such as a forked skill. The caller sees success with
  // empty lists.
  return ShortCircuitMessages{};
}

platform::Result<ShortCircuitMessages> SlashCommandTurns::CompleteForkedSlashSkill(const platform::Context& ctx,
                                                                                   const ShortCircuitPlan* plan) const {
  if (plan == nullptr || !links_.Tools) return ShortCircuitMessages{};
  auto [run, found, ran] = links_.Tools->skills().RunSlashSkill(ctx, plan->CommandName, plan->CommandArgs, plan->SessionID);
  std::string text;
  // Starts as failed, so only a run that really forked clears it and each other branch just
  // supplies its text.
  bool failed = true;
  // The run's error is tested first, then whether the skill was found, and only then are the
  // skill's fields and status read.
  if (!ran) {
    text = ran.error().message();
  } else if (!found) {
    text = fmt::format(fmt::runtime(kUnknownSkillFormat), plan->CommandName);
  } else if (!run.Skill.UserInvocable) {
    text = modelOnlySkillText(plan->CommandName);
  } else if (run.Status == kForkedStatus) {
    text = run.Text;
    failed = false;
  } else {
    text = fmt::format(fmt::runtime(kNotForkedFormat), plan->CommandName);
  }
  // A failed skill is still a successful return: the failure travels in the error output and the
  // error result. This function returns an error only when a message cannot be built.
  return buildLocalTurn(plan->SessionID, forkedSkillResult(*plan, text, failed));
}

}  // namespace quarn::runtime
