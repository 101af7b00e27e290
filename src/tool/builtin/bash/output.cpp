/*
 * Turns a finished shell command's streams and end status into a tool result made of content,
 * structured output and metadata. buildCompletedBashResult reduces the wait and timeout errors to
 * a CompletionStatus, and buildCompletedBashResultWithStatus does the rest: it strips markers and
 * hints, interprets the exit code, then resizes an image or saves oversized text to a file. A
 * failed command is also searched for sandbox violations before the three views are put together.
 * The order matters because output and stderrText are rewritten on the way and later steps read
 * the rewritten values. Between calls only the compiled patterns are kept.
 */
#include "tool/builtin/bash/output.h"

#include <fcntl.h>

#include <algorithm>

#include "fmt/format.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/clone.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/sandboxexec/violations.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/input.h"
#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::bash {
namespace {

constexpr size_t kImagePayloadLimit = 27962028;  // the base64 length of 20 MiB
constexpr int kImageLimitMiB = 20;
// Names tried for one output: with the stem call_1 they are call_1.txt, then call_1-1.txt up to
// call_1-999.txt.
constexpr int kMaxPersistNameAttempts = 1000;

// Compiled once, on first use. Only the prefix is matched, so what follows the comma is not
// checked here.
const platform::Regex& imageOutputPattern() {
  static const auto re = platform::Regex::MustCompile("(?i)^data:image/[a-z0-9.+_-]+;base64,");
  return re;
}

// The (?s) flag lets the payload run over line breaks. The type ends at the first semicolon, so a
// URL with a parameter between the type and ";base64," does not match.
const platform::Regex& dataURLPattern() {
  static const auto re = platform::Regex::MustCompile("(?s)^data:([^;]+);base64,(.+)$");
  return re;
}

std::string sandboxUnavailableAnnotation(std::string_view reason) {
  return "<sandbox-unavailable>\nBash sandbox was enabled but could not run: " +
         platform::TrimSpace(reason) +
         "\nThe command ran without sandbox isolation. Install the missing sandbox dependency or "
         "adjust sandbox.enabledPlatforms/settings to restore enforcement.\n</sandbox-unavailable>";
}

// Drops the flag that says whether the preview was cut, so the metadata text carries no mark of a
// cut.
std::string bashMetadataOutput(std::string_view output) {
  return bashOutputPreview(output, kBashOutputPreviewBytes).Text;
}

}  // namespace

// The first variable that is not blank decides, even when its value is unusable: "abc" or "-5" in
// it gives 30000 without a look at the second one, and "200000" is lowered to 150000.
int64_t bashMaxOutputLength() {
  std::string value = platform::TrimSpace(platform::GetenvOr("BASH_MAX_OUTPUT_LENGTH", ""));
  if (value.empty()) value = platform::TrimSpace(platform::GetenvOr("QUARN_BASH_MAX_OUTPUT_LENGTH", ""));
  const auto parsed = platform::ParseInt(value);
  if (!parsed.ok() || parsed.value <= 0) return kDefaultMaxOutputLength;
  return std::min<int64_t>(parsed.value, kMaxOutputLengthCap);
}

bool isImageOutput(std::string_view output) {
  return imageOutputPattern().Match(platform::TrimSpaceView(output));
}

// Splits the URL without decoding it: "data:image/png;base64,AAAA" gives the MIME type image/png
// and the data AAAA, still in base64. Space around the output is ignored.
std::optional<protocol::ResultContentBlock> imageOutputBlock(std::string_view output) {
  const auto groups = dataURLPattern().FindStringSubmatch(platform::TrimSpaceView(output));
  if (groups.size() < 3 || groups[1].empty() || groups[2].empty()) return std::nullopt;
  // The pattern accepts any type, so this is what turns away data:text/plain. Lower case is used
  // for the test only; the block keeps the type as written.
  if (!platform::ToLower(groups[1]).starts_with("image/")) return std::nullopt;
  protocol::ResultContentBlock b;
  b.Type = "image";
  b.MIMEType = groups[1];
  b.Data = groups[2];
  return b;
}

// Fails only for an oversized payload or an error from the processor. Output that is no image, a
// missing processor, undecodable base64 and an empty processor result all give the output back
// unchanged, without dimensions.
platform::Result<ResizedImage> resizeShellImageOutput(const platform::Context& ctx,
                                                      std::string_view output,
                                                      const file::ImageProcessor& processor) {
  ResizedImage unchanged{std::string(output), {}};
  auto block = imageOutputBlock(output);
  if (!block) return unchanged;
  // Measured on the encoded text, before any decoding, so an oversized payload costs no second
  // buffer. The limit also holds when there is no processor.
  if (block->Data.size() > kImagePayloadLimit) {
    return platform::Fail(fmt::format("image output exceeds the {} MiB safety limit", kImageLimitMiB));
  }
  if (!processor) return unchanged;
  auto bytes = platform::Base64Decode(block->Data);
  if (!bytes) return unchanged;
  file::ImageRequest req;  // no file, no token limit
  req.MIMEType = block->MIMEType;
  req.OriginalBytes = std::move(*bytes);
  auto processed = processor(ctx, req);
  if (!processed) return std::unexpected(processed.error());
  if (!*processed || (*processed)->Bytes.empty()) return unchanged;
  const file::ImageResult& result = **processed;
  // The processor may return another format than it was given, so its type goes into the new URL;
  // a blank one falls back to the original type.
  std::string mime = platform::TrimSpace(result.MIMEType);
  if (mime.empty()) mime = block->MIMEType;
  jsonvalue::Object dimensions;
  if (result.Dimensions.IsPresent()) dimensions = jsonvalue::CloneMap(result.Dimensions);
  return ResizedImage{"data:" + mime + ";base64," + platform::Base64Encode(result.Bytes), std::move(dimensions)};
}

// Works by code point, so a multi-byte character becomes one underscore: "a/é.b" gives "a___b". No
// slash or dot survives, which keeps the result a single path component. An empty name becomes
// bash-output.
std::string sanitizeToolResultFileName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t size = 1;
    const char32_t r = platform::DecodeRune(name, i, &size);
    const bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                      r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '_';
    // A reported size of 0 still moves on by one byte, or the loop would not end.
    i += size == 0 ? 1 : size;
  }
  return out.empty() ? std::string("bash-output") : out;
}

// Prefers to end at a line break, but only in the second half of the limit, so that one long line
// does not shrink the preview to almost nothing. With a limit of 2000, a last newline at 1500
// gives 1500 bytes, while one at 800 gives the full 2000.
platform::TruncatedText bashOutputPreview(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  const std::string_view head = text.substr(0, limit);
  const auto nl = head.rfind('\n');
  if (nl != std::string_view::npos && nl > limit / 2) return {std::string(head.substr(0, nl)), true};
  return {std::string(head), true};
}

// A key that does not apply is left out, not set to false or empty, so a reader has to test for
// its presence.
void setShellOutputFormKeys(jsonvalue::Object& structured, bool image, const jsonvalue::Object& dimensions,
                            const CommandInterpretation& interpretation,
                            const std::optional<PersistedOutput>& persisted) {
  if (image) {
    structured.Set("isImage", true);
    if (!dimensions.empty()) structured.Set("imageDimensions", dimensions);
  }
  if (!interpretation.Message.empty() && !interpretation.IsError) {
    structured.Set("returnCodeInterpretation", interpretation.Message);
  }
  if (persisted) {
    structured.Set("persistedOutputPath", persisted->Path);
    structured.Set("persistedOutputSize", persisted->Size);
  }
}

platform::Result<PersistedOutput> persistLargeBashOutput(std::string_view output,
                                                         std::string_view workingDirectory,
                                                         std::string_view toolUseID,
                                                         std::string_view prefix) {
  const std::string base =
      platform::IsBlank(toolUseID)
          ? std::string(prefix) + "-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())
          : std::string(toolUseID);
  // The id may hold characters that mean something in a path, so it is reduced before it becomes a
  // file name.
  const std::string stem = sanitizeToolResultFileName(base);
  // Never over an existing file: ids that sanitise alike get the next
  // numbered name.
  for (int n = 0; n < kMaxPersistNameAttempts; ++n) {
    const std::string name = n == 0 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n);
    auto artifact = shellenv::OpenWorkspaceArtifact(
        workingDirectory, platform::Join(".quarn", "tool-results", name),
        O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600);
    if (!artifact) {
      // O_EXCL makes the open fail when the name is taken, and only that failure moves on to the
      // next number. Any other error would meet the next name too, so it ends the search.
      if (platform::IsExist(artifact.error())) continue;
      return std::unexpected(artifact.error());
    }
    const size_t count = std::min<size_t>(output.size(), kBashOutputReadLimit);
    auto written = platform::WriteAll(artifact->File.get(), output.substr(0, count));
    // Closed before the write result is looked at, so both outcomes release the descriptor. The
    // close error counts as well, since some file systems report a failed write only then.
    const int closeErr = artifact->File.close();
    if (!written) return std::unexpected(written.error());
    if (closeErr != 0) return std::unexpected(platform::MakePathError("close", artifact->Path, closeErr));
    const auto [preview, cut] = bashOutputPreview(output, kBashOutputPreviewBytes);
    std::string notice = "<persisted-output>\n";
    notice += fmt::format("Output too large ({} bytes). Full output saved to: {}\n\n", output.size(),
                          artifact->Path);
    notice += fmt::format("Preview (first {} bytes):\n", kBashOutputPreviewBytes);
    notice += preview;
    notice += cut ? "\n...\n" : "\n";
    notice += "</persisted-output>";
    return PersistedOutput{artifact->Path, static_cast<int64_t>(output.size()), std::move(notice)};
  }
  return platform::Fail("no free persisted output file name");
}

// Needs both errors for an interruption: a command that ended with status 0 just as the timeout
// fired counts as a success. An exit with status 2 and no timeout gives {2, false, true}.
CompletionStatus completionStatusOf(const std::optional<platform::Error>& waitError,
                                    const std::optional<platform::Error>& timeoutContextError) {
  if (waitError && timeoutContextError) return {-1, true, true};
  if (!waitError) return {0, false, false};
  return {exitCodeOf(waitError), false, true};
}

tool::Result buildCompletedBashResult(const platform::Context& ctx, const CompletedRun& run,
                                      const std::optional<platform::Error>& waitError,
                                      const std::optional<platform::Error>& timeoutContextError) {
  return buildCompletedBashResultWithStatus(ctx, run, completionStatusOf(waitError, timeoutContextError));
}

tool::Result buildCompletedBashResultWithStatus(const platform::Context& ctx,
                                                const CompletedRun& run, CompletionStatus status) {
  // The directory marker is taken out of the raw stdout first, so it reaches neither the image
  // test, the size limit nor the displayed text.
  auto [withoutMarker, reportedCwd] = ExtractFinalCWD(run.Stdout);
  const std::string finalCwd = PhysicalFinalCWD(reportedCwd);
  const std::string hintless = StripQuarnAgentHints(withoutMarker);
  std::string stderrText = StripQuarnAgentHints(run.Stderr);
  // Stderr goes through stripEmptyLines only when removing hints changed it; otherwise it stays
  // byte for byte as the command wrote it. Stdout always goes through it.
  if (stderrText != run.Stderr) stderrText = stripEmptyLines(stderrText);
  // Lives in the function's scope because parsed may refer to it until the end. The command is
  // split here only when the run brought no split of its own.
  std::optional<ParsedCommand> ownParse;
  if (run.Parsed == nullptr) ownParse.emplace(run.Command);
  const ParsedCommand& parsed = run.Parsed != nullptr ? *run.Parsed : *ownParse;
  const auto interpretation = interpretCommandResult(parsed, status.ExitCode);
  // The exit code alone does not decide: the interpretation may call a nonzero code normal for
  // this command. An interruption is an error whatever the code means.
  const bool isError = status.Interrupted || interpretation.IsError;
  std::string output = stripEmptyLines(hintless);

  const bool image = isImageOutput(output);
  jsonvalue::Object dimensions;
  std::optional<PersistedOutput> persisted;
  // Images are tested first, so the text limit does not apply to them and a long data URL is not
  // replaced by a file notice.
  if (image) {
    auto resized = resizeShellImageOutput(ctx, output, run.ImageProcessor);
    if (!resized) return tool::ErrorResult("failed to process Bash image output: " + resized.error().message());
    output = std::move(resized->Output);
    dimensions = std::move(resized->Dimensions);
  } else if (static_cast<int64_t>(output.size()) > bashMaxOutputLength()) {
    auto saved = persistLargeBashOutput(output, run.WorkingDirectory,
                                        run.Request ? run.Request->ToolUseID : std::string());
    if (!saved) return tool::ErrorResult("failed to persist large Bash output: " + saved.error().message());
    // From here on the notice stands in for the output in all three views. It is copied before
    // saved is moved from, because persisted keeps its own.
    output = saved->Notice;
    persisted = std::move(*saved);
  }

  const bool noOutputExpected = isSilentBashCommand(parsed);
  auto structured = jsonvalue::Object::New();
  structured.Set("stdout", output);
  structured.Set("stderr", stderrText);
  structured.Set("interrupted", status.Interrupted);
  structured.Set("exitCode", status.ExitCode);
  structured.Set("noOutputExpected", noOutputExpected);
  setShellOutputFormKeys(structured, image, dimensions, interpretation, persisted);
  if (run.Request != nullptr) {
    if (auto v = tool::OptionalBoolInput(run.Request->Input, "dangerouslyDisableSandbox")) {
      structured.Set("dangerouslyDisableSandbox", *v);
    }
  }
  if (!finalCwd.empty()) structured.Set("finalCwd", finalCwd);

  std::string failureAnnotation;
  if (isError) {
    const tool::Request noRequest;
    const tool::Request& request = run.Request != nullptr ? *run.Request : noRequest;
    namespace sx = sandboxexec;
    // Searches hintless, not output, which may by now be just the notice with a preview; a message
    // deep in a large output is still found.
    auto detected = sx::ViolationEvents(run.Command, hintless + "\n" + stderrText, run.Sandboxed,
                                        run.WorkingDirectory, run.SandboxConfig, request, platform::Now());
    std::vector<sx::ViolationEvent> stored;
    if (run.Sandboxed) stored = sx::StoredViolationsForRequest(run.Command, run.WorkingDirectory, request);
    auto merged = sx::MergeViolationEvents(stored, detected);
    if (!merged.empty()) {
      // Only the events that are new against the stored ones are saved and reported to the
      // handler, while the payloads and the annotation below use the merged list.
      if (auto novel = sx::NovelViolationEvents(detected, stored); !novel.empty()) {
        auto [path, err] = sx::PersistViolations(run.WorkingDirectory, novel);
        // A failed save is noted in the structured output and does not stop the handler call or
        // the result.
        if (err) {
          structured.Set("sandboxViolationStoreError", err->message());
        } else if (!path.empty()) {
          structured.Set("sandboxViolationStorePath", path);
        }
        sx::NotifyViolations(ctx, run.ViolationHandler, novel);
      }
      structured.Set("sandboxViolations", sx::ViolationPayloads(merged));
      if (auto annotation = sx::ViolationAnnotation(merged); !annotation.empty()) {
        stderrText = std::string(platform::TrimTrailingNewlines(stderrText)) + "\n" + annotation;
        // Set a second time because the first value was stored before the annotation was added.
        // The text and the metadata read stderrText later and so include it.
        structured.Set("stderr", stderrText);
      }
    }
    // Also asked when no violation was found, since it is given the command and the sandbox
    // configuration as well.
    failureAnnotation = sx::FailureAnnotationFromEvents(run.Command, merged, run.SandboxConfig);
    if (!failureAnnotation.empty()) {
      auto failures = jsonvalue::List::New();
      failures.Append(failureAnnotation);
      structured.Set("sandboxFailures", failures);
    }
  }

  std::string unavailableReason;
  // The first reason that is not blank wins: {" ", " helper missing "} gives "helper missing".
  for (const auto& r : run.UnavailableReasons) {
    if (!platform::IsBlank(r)) {
      unavailableReason = platform::TrimSpace(r);
      break;
    }
  }
  if (!unavailableReason.empty()) structured.Set("sandboxUnavailableReason", unavailableReason);
  if (!run.SandboxConfig.SandboxWarnings.empty()) {
    auto warnings = jsonvalue::List::New();
    for (const auto& w : run.SandboxConfig.SandboxWarnings) warnings.Append(w);
    structured.Set("sandboxWarnings", warnings);
  }

  // The parts are joined by newlines in the order they are added. Output "a", stderr "b\n" and an
  // error with code 2 give "a\nb\nExit code: 2".
  std::vector<std::string> lines;
  if (!output.empty() && !image) lines.push_back(output);
  if (!stderrText.empty()) lines.push_back(std::string(platform::TrimTrailingNewlines(stderrText)));
  if (lines.empty()) lines.emplace_back("Command completed with no output");
  if (isError) {
    if (!failureAnnotation.empty()) lines.push_back(failureAnnotation);
    if (status.Interrupted) {
      // An interruption has two causes: a cancelled call context means an abort, and everything
      // else, an expired deadline included, is reported as a timeout.
      if (ctx.Done() && ctx.Err() && ctx.Err()->Is(platform::Canceled())) {
        lines.emplace_back("Command was aborted before completion");
      } else {
        lines.push_back("Command timed out after " + platform::FormatDuration(platform::Duration(run.Timeout)));
      }
    }
    lines.push_back(fmt::format("Exit code: {}", status.ExitCode));
  }
  if (!unavailableReason.empty()) lines.push_back(sandboxUnavailableAnnotation(unavailableReason));
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += '\n';
    text += l;
  }

  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  // On success the image block takes the place of the text block. It is parsed from output again,
  // which by now holds the resized URL.
  if (image && !isError) {
    if (auto block = imageOutputBlock(output)) result.Content[0] = std::move(*block);
  }
  result.IsError = isError;
  auto metadata = jsonvalue::Object::New();
  metadata.Set("command", run.Command);
  metadata.Set("cwd", run.WorkingDirectory);
  metadata.Set("exit_code", status.ExitCode);
  metadata.Set("stderr", stderrText);
  // An image is named by a placeholder and text is cut to the preview size, so the metadata does
  // not repeat a large stdout.
  metadata.Set("stdout", image ? std::string("[image output]") : bashMetadataOutput(output));
  metadata.Set("no_output_expected", noOutputExpected);
  if (!finalCwd.empty()) metadata.Set("final_cwd", finalCwd);
  result.Metadata = std::move(metadata);
  result.StructuredOutput = std::move(structured);
  return result;
}

}  // namespace quarn::bash
