/*
 * Turns a shell command line into a short caution by text matching alone, without parsing quotes.
 * The trimmed command first goes through a git-clean check that works piece by piece, because a
 * dry-run option has to cancel the note only for its own piece. If that yields nothing, an ordered
 * table of regexes is tried against the whole text and the first match supplies the note. The
 * table is built on first use and then shared by later calls.
 */
#include "tool/builtin/bash/safety/destructive_warning.h"

#include <array>
#include <utility>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/destructive_warning_internal.h"

namespace quarn::bash {
namespace {

constexpr std::string_view kGitCleanNote = "Note: may permanently delete untracked files";

struct DestructiveRow {
  platform::Regex Pattern;
  // A view, not a copy: the table fills it from string literals, which outlive the rows. Text from
  // a temporary string would dangle here.
  std::string_view Note;
};

const std::vector<DestructiveRow>& destructiveRows() {
  static const std::vector<DestructiveRow> rows = [] {
    // Order matters because the first match wins: "rm -rf x" fits all three rm rows, so the
    // combined one must precede the plain -r and -f rows. The class [^;&|\n]* keeps a match from
    // running on into the next command.
    const std::array<std::pair<std::string_view, std::string_view>, 15> table = {{
        {R"(\bgit\s+reset\s+--hard\b)", "Note: may discard uncommitted changes"},
        {R"(\bgit\s+push\b[^;&|\n]*[ \t](--force|--force-with-lease|-f)\b)", "Note: may overwrite remote history"},
        {R"(\bgit\s+checkout\s+(--\s+)?\.[ \t]*($|[;&|\n]))", "Note: may discard all working tree changes"},
        {R"(\bgit\s+restore\s+(--\s+)?\.[ \t]*($|[;&|\n]))", "Note: may discard all working tree changes"},
        {R"(\bgit\s+stash[ \t]+(drop|clear)\b)", "Note: may permanently remove stashed changes"},
        {R"(\bgit\s+branch\s+(-D[ \t]|--delete\s+--force|--force\s+--delete)\b)", "Note: may force-delete a branch"},
        {R"(\bgit\s+(commit|push|merge)\b[^;&|\n]*--no-verify\b)", "Note: may skip safety hooks"},
        {R"(\bgit\s+commit\b[^;&|\n]*--amend\b)", "Note: may rewrite the last commit"},
        {R"((^|[;&|\n]\s*)rm\s+-[A-Za-z]*[rR][A-Za-z]*f|(^|[;&|\n]\s*)rm\s+-[A-Za-z]*f[A-Za-z]*[rR])",
         "Note: may recursively force-remove files"},
        {R"((^|[;&|\n]\s*)rm\s+-[A-Za-z]*[rR])", "Note: may recursively remove files"},
        {R"((^|[;&|\n]\s*)rm\s+-[A-Za-z]*f)", "Note: may force-remove files"},
        {R"((?i)\b(DROP|TRUNCATE)\s+(TABLE|DATABASE|SCHEMA)\b)", "Note: may drop or truncate database objects"},
        {R"((?i)\bDELETE\s+FROM\s+\w+[ \t]*(;|"|'|\n|$))", "Note: may delete all rows from a database table"},
        {R"(\bkubectl\s+delete\b)", "Note: may delete Kubernetes resources"},
        {R"(\bterraform\s+destroy\b)", "Note: may destroy Terraform infrastructure"},
    }};
    std::vector<DestructiveRow> out;
    for (const auto& [pattern, note] : table) out.push_back({platform::Regex::MustCompile(pattern), note});
    return out;
  }();
  return rows;
}

std::string gitCleanWarning(std::string_view command) {
  static const platform::Regex gitClean = platform::Regex::MustCompile(R"(\bgit\s+clean\b[^;&|\n]*-[A-Za-z]*f)");
  for (const std::string& piece : commandSegments(command)) {
    if (piece.find("git clean") == std::string::npos) continue;
    // Judged per piece: in "git clean -n; git clean -fd" the first piece is skipped and the second
    // still gives the note.
    if (piece.find("--dry-run") != std::string::npos || gitCleanHasDryRunShortFlag(piece)) continue;
    if (gitClean.Match(piece)) return std::string(kGitCleanNote);
  }
  return "";
}

}  // namespace

std::vector<std::string> commandSegments(std::string_view command) {
  std::vector<std::string> out;
  std::string current;
  for (char c : command) {
    if (c == '&' || c == ';' || c == '|' || c == '\n') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece has no separator after it to push it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool gitCleanHasDryRunShortFlag(std::string_view segment) {
  size_t i = 0;
  while (i < segment.size()) {
    while (i < segment.size() && platform::IsSpace(static_cast<unsigned char>(segment[i]))) ++i;
    size_t start = i;
    while (i < segment.size() && !platform::IsSpace(static_cast<unsigned char>(segment[i]))) ++i;
    const std::string_view word = segment.substr(start, i - start);
    // Long options are excluded because many contain an "n", such as "--interactive"; "-fdn"
    // counts. Trailing blanks yield an empty word, which fails the first test.
    if (word.starts_with("-") && !word.starts_with("--") && word.find('n') != std::string_view::npos) return true;
  }
  return false;
}

std::string DestructiveCommandWarning(std::string_view command) {
  const std::string trimmed = platform::TrimSpace(command);
  if (trimmed.empty()) return "";
  // Runs before the table, so "git reset --hard; git clean -f" reports the clean.
  if (!gitCleanWarning(trimmed).empty()) return std::string(kGitCleanNote);
  for (const DestructiveRow& row : destructiveRows()) {
    if (row.Pattern.Match(trimmed)) return std::string(row.Note);
  }
  return "";
}

}  // namespace quarn::bash
