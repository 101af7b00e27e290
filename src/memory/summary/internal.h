#pragma once

// What the files of this module share beyond its public headers.

#include "memory/summary/file.h"

namespace quarn::summary {

// "session-memory/config/prompt.md" likewise, else the built-in prompt.
std::string loadPrompt(std::string_view configDir);
// The reminders alone: "" while the notes are within both budgets.
std::string sizeReminders(std::string_view notes);
// UTF-16 code units times 0.25, rounded half away from zero.
int64_t roughTokenCount(std::string_view text);

}  // namespace quarn::summary
