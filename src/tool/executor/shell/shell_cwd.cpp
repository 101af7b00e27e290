// The observable input of a call and the shell's working directory.

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/executor/observable_input.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shells.h"
#include "tool/input_values.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kFilePathKey = "file_path";

}  // namespace

// Turns the observable input back into the input the tool is called with. If the backfill changed
// nothing, the observable is used directly. If it is still equal to the backfilled form, the
// original input returns. Otherwise the edited input is kept, with file_path restored when that
// field was not edited.
tool::Request ObservableInputState::callRequestForObservableInput(
    const jsonvalue::Object& observable, tool::Request request) const {
  if (!backfillChanged) {
    request.Input = jsonvalue::CloneMapShallowIfNonEmpty(observable);
  } else if (observable == backfilledInput) {
    request.Input = jsonvalue::CloneMapShallowIfNonEmpty(requestInput);
  } else {
    jsonvalue::Object input = jsonvalue::CloneMapShallowIfNonEmpty(observable);
    // With "a.txt" backfilled to "/w/a.txt", an edit to another field leaves "/w/a.txt" here and
    // the call gets "a.txt" again; an edit to "/w/b.txt" is kept.
    if (input.IsPresent() && observableFilePathMatchesBackfill(input, backfilledInput, requestInput)) {
      input.Set(kFilePathKey, jsonvalue::CloneValue(requestInput.Get(kFilePathKey)));
    }
    request.Input = std::move(input);
  }
  return request;
}

// True only when both the original and the updated input have the field and the updated value is
// still the backfilled one. A field that the backfill itself added has no original to restore.
bool observableFilePathMatchesBackfill(const jsonvalue::Object& updated,
                                       const jsonvalue::Object& backfilled,
                                       const jsonvalue::Object& requestInput) {
  const jsonvalue::Value* original = requestInput.Find(kFilePathKey);
  const jsonvalue::Value* now = updated.Find(kFilePathKey);
  if (original == nullptr || now == nullptr) return false;
  return *now == backfilled.Get(kFilePathKey);
}

// Returns the request to show together with the state that callRequestForObservableInput later
// needs to undo the backfill. The state must therefore be kept with its own request.
std::pair<tool::Request, ObservableInputState> Runtime::observableRequest(
    const tool::Definition& definition, const tool::Request& request) const {
  ObservableInputState state;
  state.requestInput = jsonvalue::CloneMapShallowIfNonEmpty(request.Input);
  if (!definition.BackfillObservableInput) {
    state.backfilledInput = jsonvalue::CloneMapShallowIfNonEmpty(request.Input);
    return {request, state};
  }
  // A null input becomes an empty object, so the backfill has something to write into. The copy
  // taken next is what shows whether it changed anything.
  jsonvalue::Object observable = request.Input.IsNull() ? jsonvalue::Object::New() : request.Input;
  const jsonvalue::Object before = observable;
  definition.BackfillObservableInput(observable);
  state.backfillChanged = !(observable == before);
  state.backfilledInput = jsonvalue::CloneMapShallowIfNonEmpty(observable);
  tool::Request out = request;
  out.Input = std::move(observable);
  return {std::move(out), std::move(state)};
}

void Runtime::backfillFilePathObservableInput(jsonvalue::Object& input) const {
  const jsonvalue::Value* v = input.Find(kFilePathKey);
  // A missing path stays missing; resolving an empty one would invent a value the call never had.
  if (v == nullptr || v->IsAbsent()) return;
  input.Set(kFilePathKey, resolvePath(tool::StringValue(*v)));
}

// Resolves symbolic links so that two spellings of a directory compare equal. A path that cannot
// be resolved, such as one already deleted, is only cleaned as text, and blank input gives an
// empty string.
std::string physicalPathOrClean(std::string_view raw) {
  std::string_view path = platform::TrimSpaceView(raw);
  if (path.empty()) return "";
  auto resolved = platform::EvalSymlinks(path);
  if (!resolved || resolved->empty()) return platform::Clean(path);
  return platform::Clean(*resolved);
}

// Compares by relative path, not by string prefix: for root "/w", "/w/sub" gives "sub" and is
// inside, while "/work" gives "../work" and is not. The root itself counts as inside, and an empty
// path or root never does.
bool pathWithinRoot(std::string_view rawPath, std::string_view rawRoot) {
  const std::string path = physicalPathOrClean(rawPath);
  const std::string root = physicalPathOrClean(rawRoot);
  if (path.empty() || root.empty()) return false;
  auto rel = platform::Rel(root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash matters: a directory named "..x" inside the root is not taken for a step upwards.
  if (*rel == ".." || rel->starts_with("../")) return false;
  return !platform::IsAbs(*rel);
}

// Adds the warning to the first text block, where an empty type counts as text, and appends a new
// block if there is none.
std::vector<protocol::ResultContentBlock> appendCWDResetWarning(
    std::vector<protocol::ResultContentBlock> blocks, std::string_view warning) {
  if (warning.empty()) return blocks;
  for (auto& b : blocks) {
    if (!b.Type.empty() && b.Type != "text") continue;
    if (platform::IsBlank(b.Text)) {
      b.Text = std::string(warning);
    } else {
      // Trailing newlines are cut first, so "done" with two newlines becomes "done", one newline
      // and the warning.
      b.Text.resize(platform::TrimTrailingNewlines(b.Text).size());
      b.Text.append("\n").append(warning);
    }
    if (b.Type.empty()) b.Type = "text";
    return blocks;
  }
  protocol::ResultContentBlock b;
  b.Type = "text";
  b.Text = std::string(warning);
  blocks.push_back(std::move(b));
  return blocks;
}

// Allowed means inside the default directory or one of the additional directories in the current
// permission rules, read afresh at each check.
bool Shells::cwdAllowedForShell(std::string_view raw) const {
  const std::string path = physicalPathOrClean(raw);
  if (path.empty()) return false;
  if (pathWithinRoot(path, rt_.DefaultDirectory())) return true;
  for (const auto& dir : rt_.permissions().permissionRulesSnapshot().AdditionalDirectories) {
    if (pathWithinRoot(path, dir)) return true;
  }
  return false;
}

// Carries a shell command's final directory over to the session. An allowed directory is adopted;
// another sends the session back to the default directory and says so in the structured output,
// the metadata and the visible text.
tool::Result Shells::applyShellCWDState(tool::Result result) {
  if (rt_.PreventCWDChanges()) return result;
  // A call that became a background task has not ended, so it has no final directory to apply.
  if (!platform::IsBlank(tool::StringValue(result.StructuredOutput.Get("backgroundTaskId")))) {
    return result;
  }
  const std::string final = physicalPathOrClean(tool::StringValue(result.StructuredOutput.Get("finalCwd")));
  if (final.empty()) return result;
  if (cwdAllowedForShell(final)) {
    rt_.setDirectory(final);
    return result;
  }
  const std::string reset = physicalPathOrClean(rt_.DefaultDirectory());
  // Without a usable default directory nothing is changed and no warning is added.
  if (reset.empty()) return result;
  rt_.setDirectory(reset);
  const std::string warning = std::string(kCWDResetPrefix) + reset;
  result.StructuredOutput.Set("cwdResetWarning", warning);
  result.StructuredOutput.Set("cwdResetTo", reset);
  result.Metadata.Set("cwd_reset_warning", warning);
  result.Metadata.Set("cwd_reset_to", reset);
  result.Content = appendCWDResetWarning(std::move(result.Content), warning);
  return result;
}

tool::Result Runtime::applyToolRuntimeState(std::string_view toolName, const PermissionContext& context,
                                            tool::Result result) {
  // Monitor is not among these, so its results never move the session's directory.
  if (toolName == "Bash" || toolName == "PowerShell") return shells_->applyShellCWDState(std::move(result));
  // The mode in force when plan mode began is the one to return to.
  if (toolName == "EnterPlanMode" && !result.IsError) planRuntime().NoteModeEntered(context.Mode);
  return result;
}

}  // namespace quarn::executor
