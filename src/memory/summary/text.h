#pragma once

// The text of a session summary: the built-in template every summary starts
// from, whether a summary still says nothing beyond it, and the cut that
// keeps each section short when a summary stands in for a compacted context.

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace quarn::summary {

// Sections longer than this many bytes are cut by TruncateForCompact.
inline constexpr size_t kCompactSectionLimitBytes = 8000;
inline constexpr std::string_view kSectionTruncatedMarker = "\n[... section truncated for length ...]";

// A newline, then ten "# " sections, each with one italic guidance line.
std::string_view BuiltinTemplate();
// The content, trimmed, equals the template, trimmed; an empty template
// stands for the built-in one.
bool IsEmpty(std::string_view content, std::string_view templateText = "");
// Every "# " section whose body exceeds 8000 bytes cut at a whole line and
// marked; lines before the first section kept.
platform::TruncatedText TruncateForCompact(std::string_view content);

}  // namespace quarn::summary
