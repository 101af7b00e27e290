/*
 * Supplies the text a summary starts from, tells whether a summary has moved past it, and shortens
 * long sections for compaction. TruncateForCompact works on whole lines: a line starting with "# "
 * opens a section, each section is measured by itself, and the kept lines are joined again with
 * newlines.
 */
#include "memory/summary/text.h"

#include <vector>

#include "platform/text/text.h"

namespace quarn::summary {

namespace {

constexpr std::string_view kBuiltinTemplate = R"(
# Session Title
_A short, distinctive, information-dense title of 5 to 10 words_

# Current State
_What is being worked on right now, the pending tasks and the immediate next steps_

# Task specification
_What the user asked to build, the design decisions and the context that explains them_

# Files and Functions
_The important files, what they contain and why they matter_

# Workflow
_The shell commands usually run, in which order, and how to read their output_

# Errors & Corrections
_Errors met and how they were fixed, the user's corrections, failed approaches not to try again_

# Codebase and System Documentation
_The important system components and how they fit together_

# Learnings
_What worked, what did not and what to avoid, without repeating the other sections_

# Key results
_The exact result the user asked for (an answer, a table, a document), repeated in full_

# Worklog
_A very terse step-by-step record of what was attempted and done_
)";

// Yields one piece more than there are newlines: "a\n" gives "a" and "". Joining the pieces with
// "\n" therefore restores an uncut text exactly, final newline included. The views point into the
// given text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string_view BuiltinTemplate() { return kBuiltinTemplate; }

bool IsEmpty(std::string_view content, std::string_view templateText) {
  if (templateText.empty()) templateText = kBuiltinTemplate;
  // Only outer whitespace is ignored; one changed character inside, even in a guidance line, makes
  // the summary count as filled.
  return platform::TrimSpaceView(content) == platform::TrimSpaceView(templateText);
}

platform::TruncatedText TruncateForCompact(std::string_view content) {
  const std::vector<std::string_view> lines = splitLines(content);
  std::vector<std::string> out;
  bool truncated = false;
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("# ")) out.emplace_back(lines[i++]);
  while (i < lines.size()) {
    const std::string_view header = lines[i++];
    std::vector<std::string_view> body;
    while (i < lines.size() && !lines[i].starts_with("# ")) body.push_back(lines[i++]);
    size_t bodyLength = 0;
    // Newlines count between lines but not after the last: lines of 3 and 4 bytes make 8.
    for (size_t b = 0; b < body.size(); ++b) bodyLength += body[b].size() + (b ? 1 : 0);
    out.emplace_back(header);
    if (bodyLength <= kCompactSectionLimitBytes) {
      for (auto line : body) out.emplace_back(line);
      continue;
    }
    size_t running = 0;
    for (auto line : body) {
      // Here every kept line is charged a newline. With lines of 5000 and 3500 bytes only the
      // first stays, as 5001 + 3501 exceeds 8000. A first line over 7999 bytes leaves just the
      // header and the marker.
      if (running + line.size() + 1 > kCompactSectionLimitBytes) break;
      running += line.size() + 1;
      out.emplace_back(line);
    }
    // The marker begins with a newline of its own, so the join leaves an empty line above it.
    out.emplace_back(kSectionTruncatedMarker);
    truncated = true;
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) joined += "\n";
    joined += out[k];
  }
  return {std::move(joined), truncated};
}

}  // namespace quarn::summary
