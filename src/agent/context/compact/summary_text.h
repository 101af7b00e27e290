#pragma once

// The text of a compaction summary: the model's summary cleaned, and the
// summary user message that follows a compact boundary.

#include <string>
#include <string_view>

namespace quarn::compact {

inline constexpr std::string_view kRecentMessagesPreserved = "Recent messages are preserved verbatim.";

// Drops the first <analysis> block, turns the first <summary> block into
// "Summary:\n" and its trimmed text, collapses runs of blank lines and trims.
std::string FormatCompactSummary(std::string_view summary);
// The opening paragraph and the formatted summary, then a pointer to the
// transcript when a path is given, the preserved-messages note and the
// instruction to carry on without questions when asked.
std::string BuildCompactUserSummaryMessage(std::string_view summary, bool suppressFollowUpQuestions,
                                           std::string_view transcriptPath,
                                           bool recentMessagesPreserved);

}  // namespace quarn::compact
