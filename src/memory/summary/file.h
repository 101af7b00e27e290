#pragma once

// Where a session's summary lives, how it is read and created from its
// template, and the prompt that asks a subagent to bring it up to date.
// Paths are host paths; the configuration directory is resolved as the
// configuration module resolves it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error/error.h"

namespace quarn::summary {

// Beyond these the update prompt asks for the summary to be condensed.
inline constexpr int64_t kMaxSummaryTokens = 12000;
inline constexpr int64_t kMaxSectionTokens = 2000;

// "session-memory/summary.md" of the session's artefacts directory; a blank
// id stands for "default". An id that could leave that directory (not a
// UUID and not a plain name of [A-Za-z0-9._-] without a leading ".") is
// refused before any path is built.
platform::Result<std::string> Path(std::string_view configDir, std::string_view cwd, std::string_view sessionID);
// The content: a missing file, or one we may not read, is none without an
// error; an existing empty file is "".
platform::Result<std::optional<std::string>> Read(std::string_view configDir, std::string_view cwd,
                                                  std::string_view sessionID);
// (path, content): the file as it is, or, when absent, created from the
// template (directory 0700, file 0600; 0770 and 0660 when managed).
platform::Result<std::pair<std::string, std::string>> EnsureFile(std::string_view configDir, std::string_view cwd,
                                                                 std::string_view sessionID);
// "session-memory/config/template.md" of the configuration directory when
// it can be read (even empty), else the built-in template.
std::string LoadTemplate(std::string_view configDir);
std::string_view BuiltinUpdatePrompt();
// The prompt with "{{currentNotes}}" and "{{notesPath}}" filled in (other
// placeholders kept as written), then the size reminders of the notes.
std::string BuildUpdatePrompt(std::string_view configDir, std::string_view currentNotes, std::string_view notesPath);

}  // namespace quarn::summary
