// A finished PowerShell run as its tool result: hint lines removed, blank
// edge lines trimmed, image output, oversized output persisted under
// .quarn/tool-results, sandbox violations, and the keys of the Bash tool.

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

jsonvalue::List stringList(const std::vector<std::string>& items) {
  auto list = jsonvalue::List::New();
  for (const auto& s : items) list.Append(s);
  return list;
}

}  // namespace

// Settles success or failure first, because violation processing and the image block depend on it.
// It then shapes stdout, and finally fills three views of the run: the text or image content, the
// structured keys and the metadata. Failing to resize an image or to save large output returns
// early with an error result, and the command's own output is then not included.
tool::Result buildCompletedPowerShellResult(const platform::Context& ctx, const CompletedPowerShellRun& run) {
  const ProcessOutcome outcome = ResolveProcessOutcome(run.WaitError, run.ContextError, run.Status);
  const std::string stdoutText = bash::StripQuarnAgentHints(run.Stdout);
  std::string stderrText = bash::stripEmptyLines(bash::StripQuarnAgentHints(run.Stderr));
  const auto interpretation = InterpretPowerShellExitCode(run.Command, outcome.ExitCode);
  // An interrupted run is an error whatever its exit code. Otherwise the interpretation of the
  // code for this command decides, not a plain test for nonzero.
  const bool isError = outcome.Interrupted || interpretation.IsError;
  // Stands in for a missing request so the reads of its tool-use id and input below need no null
  // check. It must live as long as the reference bound to it.
  const tool::Request noRequest;
  const tool::Request& request = run.Request != nullptr ? *run.Request : noRequest;

  std::vector<sandboxexec::ViolationEvent> violations;
  std::string violationStorePath;
  if (isError && run.ViolationOptions) {
    sandboxexec::ViolationOptions options = *run.ViolationOptions;
    // Set on a copy, since |run| is const.
    options.LookupStored = true;
    auto processed = sandboxexec::ProcessViolationOutput(ctx, run.Command, run.WorkingDirectory,
                                                         stdoutText + "\n" + stderrText, request, options);
    violations = std::move(processed.Events);
    violationStorePath = std::move(processed.LogPath);
    if (!processed.Annotation.empty()) {
      // Joining the annotation to |stderrText| here carries it into the structured output, the
      // text lines and the metadata alike.
      stderrText = std::string(platform::TrimTrailingNewlines(stderrText)) + "\n" + processed.Annotation;
    }
  }

  // |stdoutText| stays as it is for the metadata; from here on only |output| is trimmed, resized
  // or replaced.
  std::string output = bash::stripEmptyLines(stdoutText);
  const bool image = bash::isImageOutput(output);
  jsonvalue::Object dimensions;
  std::optional<bash::PersistedOutput> persisted;
  // Images are tested first, so the length limit is not applied to them; only text is persisted.
  if (image) {
    auto resized = bash::resizeShellImageOutput(ctx, output, run.ImageProcessor);
    if (!resized) return tool::ErrorResult("failed to process PowerShell image output: " + resized.error().message());
    output = std::move(resized->Output);
    dimensions = std::move(resized->Dimensions);
  } else if (static_cast<int64_t>(output.size()) > bash::bashMaxOutputLength()) {
    // Output of exactly the maximum length stays inline; one byte more is saved, and the notice
    // takes its place in both "stdout" and the text lines.
    auto saved = bash::persistLargeBashOutput(output, run.WorkingDirectory, request.ToolUseID, "powershell");
    if (!saved) return tool::ErrorResult("failed to persist large PowerShell output: " + saved.error().message());
    // Copied before |*saved| is moved from on the next line.
    output = saved->Notice;
    persisted = std::move(*saved);
  }

  auto structured = jsonvalue::Object::New();
  structured.Set("stdout", output);
  structured.Set("stderr", stderrText);
  structured.Set("interrupted", outcome.Interrupted);
  structured.Set("exitCode", outcome.ExitCode);
  bash::setShellOutputFormKeys(structured, image, dimensions, interpretation, persisted);
  if (run.ConstrainedLanguage) structured.Set("constrainedLanguageMode", true);
  if (!violations.empty()) structured.Set("sandboxViolations", sandboxexec::ViolationPayloads(violations));
  if (run.ViolationOptions && !run.ViolationOptions->Warnings.empty()) {
    structured.Set("sandboxWarnings", stringList(run.ViolationOptions->Warnings));
  }
  if (!violationStorePath.empty()) structured.Set("sandboxViolationStorePath", violationStorePath);
  if (!run.Edition.empty()) structured.Set("powershellEdition", run.Edition);
  // Written whenever the input holds a boolean-like value, so an explicit false is recorded too
  // and an absent key stays absent.
  if (auto v = powerShellOptionalBoolInput(request.Input, "dangerouslyDisableSandbox")) {
    structured.Set("dangerouslyDisableSandbox", *v);
  }
  if (run.Status && !run.Status->FinalCWD.empty()) structured.Set("finalCwd", run.Status->FinalCWD);

  std::vector<std::string> lines;
  if (!output.empty() && !image) lines.push_back(output);
  if (!stderrText.empty()) lines.push_back(std::string(platform::TrimTrailingNewlines(stderrText)));
  // Tested before the interruption and exit code lines are added, so those do not count as output.
  // A silent failure with code 2 reads "Command completed with no output" and then "Exit code: 2".
  if (lines.empty()) lines.emplace_back("Command completed with no output");
  if (outcome.Interrupted) {
    // Only a cancelled context reads as an abort; an interruption with any other context error, or
    // none, is reported as a timeout.
    if (run.ContextError && run.ContextError->Is(platform::Canceled())) {
      lines.emplace_back("Command was aborted before completion");
    } else {
      lines.push_back("Command timed out after " + platform::FormatDuration(platform::Duration(run.Timeout)));
    }
  }
  if (isError) lines.push_back(fmt::format("Exit code: {}", outcome.ExitCode));

  tool::Result result;
  std::optional<protocol::ResultContentBlock> imageBlock;
  // A failed run gets text even when stdout was an image, so stderr and the exit code are not
  // lost. The image data is not among |lines|, so that text does not contain it.
  if (image && !isError) imageBlock = bash::imageOutputBlock(output);
  if (imageBlock) {
    result.Content.push_back(std::move(*imageBlock));
  } else {
    result.Content.push_back(protocol::ResultContentBlock{.Text = fmt::format("{}", fmt::join(lines, "\n")), .Type = "text"});
  }
  result.IsError = isError;
  auto metadata = jsonvalue::Object::New();
  metadata.Set("command", run.Command);
  metadata.Set("constrained_language_mode", run.ConstrainedLanguage);
  metadata.Set("cwd", run.WorkingDirectory);
  metadata.Set("exit_code", outcome.ExitCode);
  metadata.Set("stderr", stderrText);
  // The hint-stripped stdout before trimming, resizing or persisting, so it can differ from the
  // structured "stdout" and be far longer.
  metadata.Set("stdout", stdoutText);
  if (!violations.empty()) metadata.Set("sandbox_violations", static_cast<int64_t>(violations.size()));
  if (!run.Edition.empty()) metadata.Set("powershell_edition", run.Edition);
  result.Metadata = std::move(metadata);
  result.StructuredOutput = std::move(structured);
  return result;
}

}  // namespace quarn::powershell
