#pragma once

// The steps of one Grep call, visible to the module's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::grep {

inline constexpr std::string_view kModeContent = "content";
inline constexpr std::string_view kModeFiles = "files_with_matches";
inline constexpr std::string_view kModeCount = "count";

// One call's options, with their defaults.
struct GrepOptions {
  int64_t After = 0;
  int64_t Before = 0;
  bool CaseInsensitive = false;
  std::string Glob;
  bool HasPath = false;
  int64_t HeadLimit = 0;
  bool Multiline = false;
  int64_t Offset = 0;
  std::string OutputMode = std::string(kModeFiles);
  std::string Path;
  std::string Pattern;
  bool LineNumbers = true;
  std::string Type;
};

// |defaultHeadLimit| of 0 or less stands for 250.
platform::Result<GrepOptions> parseGrepInput(const jsonvalue::Object& input, int64_t defaultHeadLimit);

// ripgrep's arguments before the search path.
std::vector<std::string> grepRipgrepArgs(const GrepOptions& options,
                                         const std::vector<std::string>& ignorePatterns);

// The glob option split at blanks; a piece with both braces whole, any
// other split at commas.
std::vector<std::string> splitGrepGlobPatterns(std::string_view glob);

// The window of |items| that |offset| and |headLimit| keep, and the head
// limit that counts as applied (0 when it cut nothing).
struct Window {
  std::vector<std::string> Items;
  int64_t AppliedLimit = 0;
};
Window applyGrepHeadLimit(const std::vector<std::string>& items, int64_t headLimit, int64_t offset);

// "limit: N" and/or "offset: N", joined with ", ".
std::string formatGrepLimitInfo(int64_t appliedLimit, int64_t offset);

}  // namespace quarn::grep
