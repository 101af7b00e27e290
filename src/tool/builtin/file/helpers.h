#pragma once

// What the three file tools share besides the codec: environment switches,
// path tests, the missing-file message, the whole-file patch, the read
// budget, and the change event and git diff after a write.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::file {

inline constexpr std::string_view kSimpleEnv = "QUARN_SIMPLE";
inline constexpr std::string_view kGitDiffEnv = "QUARN_FILE_GIT_DIFF";
inline constexpr std::string_view kBaseRefEnv = "QUARN_BASE_REF";

// The largest file any file tool reads or edits.
inline constexpr int64_t kMaxFileBytes = 1'073'741'824;

// Truthy in the process environment (never a session's map).
bool fileEnvTruthy(std::initializer_list<std::string_view> names);

// From the last "." after the last "/" to the end; "" when none.
std::string fileExtension(std::string_view path);

bool IsBlockedDevicePath(std::string_view path);
bool isMediaReadPath(std::string_view path);
bool hasUnsupportedBinaryExtension(std::string_view path);
bool IsMarkdownPath(std::string_view path);
// The other spelling of a screenshot name (space or U+202F before AM/PM),
// or "" when there is none.
std::string AlternateScreenshotPath(std::string_view path);
// Spaces and tabs at every line end removed; line breaks kept as they are.
std::string StripTrailingWhitespace(std::string_view text);

std::string MissingFileMessage(std::string_view path, std::string_view workingDirectory);

// One hunk covering both whole texts (shared by the hunk, never copied), or
// none when they are equal.
jsonvalue::List StructuredPatchForContents(const tool::SharedText& oldText, const tool::SharedText& newText);

// The token budget of one Read result; the counter is asked only when the
// rough estimate is above a quarter of |maxTokens|.
platform::Result<void> validateReadTokenBudget(const platform::Context& ctx, std::string_view text,
                                               std::string_view extension, int64_t maxTokens,
                                               const TokenCounter& counter);

void recordReadFileState(std::string_view path, const tool::SharedText& content, bool partial, int64_t offset,
                         int64_t limit, bool hasLimit, const FileEnv& env);

// What a writing tool hands to recordFileChange: the fields of one change
// event; the contents are shared with the event, never copied (a large
// file's are tens of megabytes).
struct FileChange {
  std::string_view Action;  // "create" or "update"
  std::string_view Encoding;
  bool Existed = false;
  std::string_view LineEnding;
  tool::SharedText OriginalContent;
  std::string_view Path;
  int64_t Replacements = 0;
  tool::SharedText UpdatedContent;
};

void recordFileChange(const platform::Context& ctx, const FileEnv& env, const tool::Request& request,
                      const FileChange& change);

// The provider's diff as the tools' result object; null without a provider
// or when it produced none.
platform::Result<jsonvalue::Object> gitDiffOutput(const platform::Context& ctx, std::string_view path,
                                                  std::string_view toolName, const FileEnv& env);

// The error answer of a file tool: one text block.
tool::Result errorResult(std::string text);
// A text block.
protocol::ResultContentBlock textBlock(std::string text);

// The mode a new file gets, and its new parent directories.
mode_t newFileMode();
mode_t newDirectoryMode();

// Writes |bytes| crash-safely: a symbolic link is written at its target and
// stays; an existing file keeps its mode exactly, a new one gets |newMode|.
// A file its user may not write is refused and stays as it is; a file with
// several names is written in place, so that every name sees the new text.
// Our own temporaries that a killed writer left in the directory (older than
// a minute, held by nobody) are removed first.
platform::Result<void> writeFileKeepingMode(const std::string& path, std::string_view bytes, mode_t newMode);
// The same for bytes given as pieces, written one after another.
platform::Result<void> writeFileKeepingMode(const std::string& path, std::span<const std::string_view> pieces,
                                            mode_t newMode);

}  // namespace quarn::file
