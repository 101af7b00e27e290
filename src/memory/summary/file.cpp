/*
 * Keeps one notes file per session and builds the prompt that has the model update it. The file's
 * path is derived from the configuration directory, the working directory and the session id, and
 * both reading and creating go through that derivation, so an invalid id fails before any notes
 * file is touched. A missing file starts from a template which, like the prompt, a file in the
 * configuration directory can replace. The prompt takes in the current notes and their path, and
 * ends with reminders when those notes have grown too large. Nothing is cached between calls.
 */
#include "memory/summary/file.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "memory/summary/internal.h"
#include "memory/summary/text.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/paths.h"

namespace quarn::summary {

namespace {

constexpr std::string_view kSummaryDir = "session-memory";
constexpr std::string_view kSummaryFile = "summary.md";

// `{{notesPath}}` and `{{currentNotes}}` are filled in by BuildUpdatePrompt. The rules on headers
// matter to sectionSizes as well, which finds sections by their "# " lines.
constexpr std::string_view kBuiltinUpdatePrompt =
    R"(IMPORTANT: This message and these instructions are NOT part of the actual user conversation. Do NOT mention note-taking, session notes extraction or these update instructions anywhere in the notes content.

Based on the conversation above (leaving out this instruction message, the system prompt, any AGENTS.md entries and any earlier session summaries), update the session notes file.

The file {{notesPath}} has already been read for you. Here are its current contents:
<current_notes_content>
{{currentNotes}}
</current_notes_content>

Your ONLY task is to use the Edit tool to update the notes file, then stop. You may make several edits (update every section that needs it), and all Edit tool calls must be made in parallel in a single message. Do not call any other tool, and edit no file other than the notes file.

CRITICAL RULES FOR EDITING:
- The file must keep its exact structure, with every section, header and italic description intact.
-- NEVER change, delete or add section header lines (the lines that start with '#').
-- NEVER change or delete the italic _section description_ lines (the lines right after each header, between underscores).
-- The italic descriptions are template instructions that MUST be kept exactly as written; they say what belongs in each section.
-- ONLY change the actual content that comes BELOW the italic description line of each existing section.
-- Do NOT add new sections, summaries or any text outside the existing sections.
- Do NOT mention this note-taking process or these instructions anywhere in the notes.
- It is fine to leave a section untouched when there is nothing substantial to add. Do not fill it with placeholder text such as "No info yet"; leave it blank or unchanged.
- Write DETAILED, INFORMATION-DENSE content for each section: file paths, function names, error messages, exact commands, technical details and the like.
- For "Key results", put the complete, exact output the user asked for (a full table, the whole answer, the entire document) and nothing less.
- Leave out information that the AGENTS.md files already hold.
- Keep each section under about 2000 tokens (words); when a section nears that limit, condense it by cycling out the less important details while keeping the most critical information.
- Focus on actionable, specific information that would help someone understand or recreate the work discussed in the conversation.
- ALWAYS bring "Current State" up to date to reflect the most recent work; this is critical for continuity after compaction.

Use the Edit tool with file_path: {{notesPath}}

STRUCTURE PRESERVATION REMINDER:
Each section has TWO parts that must be kept exactly as they appear in the current file:
1. The section header (the line starting with #)
2. The italic description line (the _italicized text_ right after the header; it is a template instruction)

Only update the actual content that comes AFTER these two kept lines. The italic description lines starting and ending with underscores belong to the template structure, NOT to the content to be edited.

REMEMBER: Use the Edit tool in parallel and stop. Do not continue after the edits. Only include insights from the actual user conversation, never from these note-taking instructions. Do not delete or change section headers or italic descriptions.)";

// An override file's content; none when it cannot be read for any reason.
std::optional<std::string> readOverride(std::string_view configDir, std::string_view name) {
  // Overrides sit in session-memory/config under the configuration directory, so they apply to
  // every session that uses it.
  const std::string path = platform::Join(config::Resolve(configDir), kSummaryDir, "config", name);
  auto content = platform::ReadRegularFile(path, 1 << 20);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Tests ASCII ranges directly, so the result does not depend on the locale. A name with a space or
// hyphen is no placeholder.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Each "{{name}}" with a known name replaced; the values are not scanned.
std::string substitutePlaceholders(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // Copies the text in stretches from |at| to the next "{{"; when there is none, the append
    // after the loop takes the rest.
    const size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t end = open + 2;
    while (end < text.size() && wordChar(text[end])) ++end;
    // Needs at least one word character and then "}}" at once, so "{{}}" and "{{a b}}" are
    // ordinary text.
    const bool closed = end > open + 2 && text.substr(end, 2) == "}}";
    if (!closed) {
      // Gives up only the first brace, since the second may open a real placeholder. In
      // "{{{notesPath}}}" the scan fails at 0, copies one brace, matches at 1, and the result is
      // the path between single braces.
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at));
    const std::string_view name = text.substr(open + 2, end - open - 2);
    if (auto found = values.find(name); found != values.end()) {
      out += found->second;
    } else {
      // An unknown name keeps its braces, so a typo in an override prompt stays visible instead of
      // vanishing.
      out.append(text.substr(open, end + 2 - open));
    }
    // Continues behind the placeholder in the source, not in the output: notes that themselves
    // contain "{{notesPath}}" are passed on unchanged.
    at = end + 2;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

struct SectionSize {
  std::string Section;
  int64_t Tokens = 0;
};

// Splits the notes at lines that start with "# " and estimates the tokens of each body. A "## "
// line does not match, so subsections count towards the section above them, and text before the
// first header belongs to no section.
std::vector<SectionSize> sectionSizes(std::string_view notes) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = notes.find('\n', start);
    // The last piece is kept even when empty, so a final newline yields one more empty line.
    lines.push_back(notes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Keyed by the whole header line, "# " included, which orders the result by header. When a
  // header repeats, the later body that has lines replaces the earlier count.
  std::map<std::string, int64_t, std::less<>> sizes;
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("# ")) ++i;
  while (i < lines.size()) {
    const std::string header(lines[i++]);
    std::string body;
    // Separate from |body| being empty: a first line that is blank must still get its newline
    // before the second.
    bool any = false;
    while (i < lines.size() && !lines[i].starts_with("# ")) {
      if (any) body += "\n";
      body += lines[i++];
      any = true;
    }
    // A header followed directly by another header or by the end of the notes has no entry at all.
    if (!any) continue;
    // Trimmed, so blank lines around a body do not count; the italic description line does.
    sizes[header] = roughTokenCount(platform::TrimSpaceView(body));
  }
  std::vector<SectionSize> out;
  for (auto& [section, tokens] : sizes) out.push_back({section, tokens});
  return out;
}

// Errors that Read treats as "no notes" instead of a failure: nothing at the path, or no
// permission to reach it.
bool permissionOrMissing(const platform::Error& err) {
  const int code = platform::ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM;
}

}  // namespace

platform::Result<std::string> Path(std::string_view configDir, std::string_view cwd, std::string_view sessionID) {
  // Checked before the id becomes part of a path. Read and EnsureFile both come through here and
  // inherit the check.
  if (auto valid = session::ValidateSessionID(sessionID); !valid) {
    return platform::Fail(platform::Error::Wrap("summary: ", valid.error()));
  }
  return platform::Join(session::SessionArtifactsDir(configDir, cwd, sessionID), kSummaryDir, kSummaryFile);
}

// Three outcomes: an error, an empty optional when there are no readable notes, or the content. An
// existing empty file gives an engaged optional holding "".
platform::Result<std::optional<std::string>> Read(std::string_view configDir, std::string_view cwd,
                                                  std::string_view sessionID) {
  auto path = Path(configDir, cwd, sessionID);
  if (!path) return std::unexpected(path.error());
  auto content = platform::ReadFile(*path);
  if (!content) {
    if (permissionOrMissing(content.error())) return std::optional<std::string>();
    return platform::Fail(platform::Error::Wrap("summary: ", content.error()));
  }
  return std::optional<std::string>(std::move(*content));
}

// Returns the path and the content together, so the caller can build the prompt without reading
// again. Content already present is returned untouched; the template is used only when Read finds
// nothing.
platform::Result<std::pair<std::string, std::string>> EnsureFile(std::string_view configDir, std::string_view cwd,
                                                                 std::string_view sessionID) {
  auto path = Path(configDir, cwd, sessionID);
  if (!path) return std::unexpected(path.error());
  auto read = Read(configDir, cwd, sessionID);
  if (!read) return std::unexpected(read.error());
  // Tests that the optional is engaged, not that the text is non-empty, so notes emptied on
  // purpose are not refilled from the template.
  if (*read) return std::pair<std::string, std::string>{*path, std::move(**read)};
  std::string templateText = LoadTemplate(configDir);
  // Must come before the create, which needs the parent directory; on a session's first use that
  // is usually still missing.
  if (auto made = platform::MkdirAll(platform::Dir(*path), filesystem::PrivateDirectoryMode()); !made) {
    return platform::Fail(platform::Error::Wrap("summary: ", made.error()));
  }
  if (auto written = platform::CreateExclusive(*path, templateText, filesystem::PrivateFileMode()); !written) {
    // Another writer created it first: its content stands.
    if (platform::ErrnoOf(written.error()) == EEXIST) {
      // The second read can come back empty, for instance when the file exists but may not be
      // read. Then the original creation error is reported.
      auto again = Read(configDir, cwd, sessionID);
      if (again && *again) return std::pair<std::string, std::string>{*path, std::move(**again)};
    }
    return platform::Fail(platform::Error::Wrap("summary: ", written.error()));
  }
  return std::pair<std::string, std::string>{*path, std::move(templateText)};
}

// An override that reads successfully wins even when it is empty, in which case new notes start
// blank.
std::string LoadTemplate(std::string_view configDir) {
  if (auto override = readOverride(configDir, "template.md")) return std::move(*override);
  return std::string(BuiltinTemplate());
}

std::string loadPrompt(std::string_view configDir) {
  if (auto override = readOverride(configDir, "prompt.md")) return std::move(*override);
  return std::string(kBuiltinUpdatePrompt);
}

std::string_view BuiltinUpdatePrompt() { return kBuiltinUpdatePrompt; }

// Estimates one token per four UTF-16 code units, rounded to the nearest with halves going up: 5
// units give 7 / 4 = 1, 6 give 8 / 4 = 2, and a single unit gives 0.
int64_t roughTokenCount(std::string_view text) {
  const auto units = static_cast<int64_t>(platform::UTF16Length(text));
  return (units + 2) / 4;
}

// Two independent checks, the whole file and each section, go into one text that is empty when
// both pass. Either can fail alone: many moderate sections may exceed the total, and one long
// section may exceed its own limit in a small file.
std::string sizeReminders(std::string_view notes) {
  const int64_t total = roughTokenCount(notes);
  std::vector<SectionSize> oversized;
  for (SectionSize& s : sectionSizes(notes)) {
    // Strictly greater, so a section exactly at the limit draws no reminder. Moving |s| is fine
    // because the vector it comes from is a temporary of this loop.
    if (s.Tokens > kMaxSectionTokens) oversized.push_back(std::move(s));
  }
  // Largest first, so the model sees the most rewarding cuts at the top. Being stable, the sort
  // keeps equal sizes in header order and the prompt text repeatable.
  std::stable_sort(oversized.begin(), oversized.end(),
                   [](const SectionSize& a, const SectionSize& b) { return a.Tokens > b.Tokens; });
  const bool overTotal = total > kMaxSummaryTokens;
  if (!overTotal && oversized.empty()) return "";
  std::string out;
  if (overTotal) {
    out += "\n\nCRITICAL: The session summary file is currently ~" + std::to_string(total) +
           " tokens, which exceeds the maximum of " + std::to_string(kMaxSummaryTokens) +
           " tokens. You MUST condense the file to fit within this budget: shorten the oversized sections, merge "
           "related items and summarise older entries, while keeping \"Current State\" and \"Errors & Corrections\" "
           "accurate and detailed.";
  }
  if (!oversized.empty()) {
    out += "\n\n";
    // After the file-wide warning a plain heading is enough; without it this line has to carry the
    // demand itself.
    out += overTotal ? "Oversized sections to condense"
                     : "IMPORTANT: The following sections exceed the per-section limit and MUST be condensed";
    out += ":\n";
    for (size_t i = 0; i < oversized.size(); ++i) {
      // Newlines go between the entries only, leaving none at the end of the prompt.
      if (i) out += "\n";
      out += "- \"" + oversized[i].Section + "\" is ~" + std::to_string(oversized[i].Tokens) + " tokens (limit: " +
             std::to_string(kMaxSectionTokens) + ")";
    }
  }
  return out;
}

std::string BuildUpdatePrompt(std::string_view configDir, std::string_view currentNotes, std::string_view notesPath) {
  const std::string prompt = loadPrompt(configDir);
  // An override prompt need not use both names: one that omits `{{currentNotes}}` simply does not
  // show the notes.
  std::string out = substitutePlaceholders(
      prompt, {{"currentNotes", std::string(currentNotes)}, {"notesPath", std::string(notesPath)}});
  // Measured on the notes alone, not on the finished prompt, and appended after the substitution,
  // so header text quoted in a reminder is not scanned for placeholders.
  return out + sizeReminders(currentNotes);
}

}  // namespace quarn::summary
