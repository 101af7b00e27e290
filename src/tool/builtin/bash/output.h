#pragma once

// The shaping of a finished Bash command into its tool result: the output
// limit and persisted oversized output, image output, the text, the
// structured output and the metadata.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::bash {

class ParsedCommand;

inline constexpr int64_t kDefaultMaxOutputLength = 30000;
inline constexpr int64_t kMaxOutputLengthCap = 150000;
inline constexpr size_t kBashOutputPreviewBytes = 2000;

// BASH_MAX_OUTPUT_LENGTH, else QUARN_BASH_MAX_OUTPUT_LENGTH: 30000 by
// default, at most 150000. Read on every call.
int64_t bashMaxOutputLength();
bool isImageOutput(std::string_view output);
std::optional<protocol::ResultContentBlock> imageOutputBlock(std::string_view output);

struct ResizedImage {
  std::string Output;
  jsonvalue::Object Dimensions;  // null when none
};
// Downscales a data-URL image through |processor|; a payload over 20 MiB fails.
platform::Result<ResizedImage> resizeShellImageOutput(const platform::Context& ctx,
                                                      std::string_view output,
                                                      const file::ImageProcessor& processor);

struct PersistedOutput {
  std::string Path;
  int64_t Size = 0;
  std::string Notice;
};
// The structured output's keys for what a shell's output became, as every
// shell tool writes them: an image and its dimensions, a reading of the exit
// code that is no error, the file a large output went to.
void setShellOutputFormKeys(jsonvalue::Object& structured, bool image, const jsonvalue::Object& dimensions,
                            const CommandInterpretation& interpretation,
                            const std::optional<PersistedOutput>& persisted);
// Writes the output (at most 64 MiB) to .quarn/tool-results/<id>.txt under
// the working directory, never over an existing file; a blank id gives the
// name "<prefix>-<Unix time in nanoseconds>".
platform::Result<PersistedOutput> persistLargeBashOutput(std::string_view output,
                                                         std::string_view workingDirectory,
                                                         std::string_view toolUseID,
                                                         std::string_view prefix = "bash");
// ASCII letters, digits, "-" and "_" kept; every other code point is "_".
std::string sanitizeToolResultFileName(std::string_view name);

// What a finished run left behind, besides its completion status.
struct CompletedRun {
  std::string Command;  // as the model gave it
  const ParsedCommand* Parsed = nullptr;  // its split, when the call made one
  std::string WorkingDirectory;
  std::chrono::milliseconds Timeout{0};
  std::string Stdout;
  std::string Stderr;
  const tool::Request* Request = nullptr;
  file::ImageProcessor ImageProcessor;
  tool::SandboxViolationHandler ViolationHandler;
  bool Sandboxed = false;
  sandboxexec::RuntimeConfig SandboxConfig;
  std::vector<std::string> UnavailableReasons;
};

struct CompletionStatus {
  int ExitCode = 0;
  bool Interrupted = false;
  bool Failed = false;
};

}  // namespace quarn::bash
