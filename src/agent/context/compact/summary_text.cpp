/*
 * Turns the raw summary text of a compaction into the user message that carries the conversation
 * on. BuildCompactUserSummaryMessage puts a fixed opening first, then the output of
 * FormatCompactSummary, then the optional parts. The formatter works by regular expressions shared
 * by all calls, and text without the expected tags passes through with only its whitespace tidied.
 */
#include "agent/context/compact/summary_text.h"

#include "platform/regex/regex.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

constexpr std::string_view kSummaryOpening =
    "This session continues an earlier conversation that ran out of context. The summary below "
    "covers the earlier part of that conversation.";
constexpr std::string_view kTranscriptPointer =
    "If you need specific details from before the compaction (such as exact code snippets, error "
    "messages or content you produced), read the full transcript at: ";
constexpr std::string_view kContinueWithoutQuestions =
    "Continue the conversation from where it left off without asking the user any further "
    "questions. Resume directly: do not acknowledge the summary, do not recap what was happening "
    "and do not open with a phrase about continuing. Pick up the last task as if the break never "
    "happened.";

// Compiled once, at first use, and only read afterwards.
struct Patterns {
  platform::Regex Analysis = platform::Regex::MustCompile("(?s)<analysis>.*?</analysis>");
  platform::Regex Summary = platform::Regex::MustCompile("(?s)<summary>(.*?)</summary>");
  platform::Regex NewlineRun = platform::Regex::MustCompile("\n\n+");
};

// A function-local static is initialised once even when several threads make the first call
// together.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string FormatCompactSummary(std::string_view summary) {
  const Patterns& p = patterns();
  std::string text(summary);
  // The analysis goes first, so that a <summary> tag quoted inside it cannot be taken for the real
  // one. An unclosed block does not match and stays.
  if (auto span = p.Analysis.FindStringIndex(text)) {
    text.erase(span->first, span->second - span->first);
  }
  std::vector<ptrdiff_t> m = p.Summary.FindStringSubmatchIndex(text);
  if (m.size() >= 4) {
    // m holds offset pairs: 0 and 1 span the tags, 2 and 3 the text between them. The inner text
    // is copied before the replace changes the buffer it comes from.
    std::string inner = platform::TrimSpace(
        std::string_view(text).substr(static_cast<size_t>(m[2]), static_cast<size_t>(m[3] - m[2])));
    text.replace(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0]), "Summary:\n" + inner);
  }
  // Runs after both edits because removing a block can join the newlines around it: "a\n\n\n\nb"
  // becomes "a\n\nb".
  return platform::TrimSpace(p.NewlineRun.ReplaceAllLiteral(text, "\n\n"));
}

std::string BuildCompactUserSummaryMessage(std::string_view summary, bool suppressFollowUpQuestions,
                                           std::string_view transcriptPath,
                                           bool recentMessagesPreserved) {
  std::string out(kSummaryOpening);
  out += "\n\n";
  out += FormatCompactSummary(summary);
  std::string_view path = platform::TrimSpaceView(transcriptPath);
  if (!path.empty()) {
    out += "\n\n";
    out += kTranscriptPointer;
    out += path;
  }
  if (recentMessagesPreserved) {
    out += "\n\n";
    out += kRecentMessagesPreserved;
  }
  if (suppressFollowUpQuestions) {
    out += '\n';
    out += kContinueWithoutQuestions;
  }
  return out;
}

}  // namespace quarn::compact
