#pragma once

// Helpers of the runtime's accessors: the two expressions the read-state
// rebuild uses, compiled once, and the runtime's file read.

#include <string>
#include <string_view>

#include "agent/runtime/bootstrap/state.h"
#include "platform/error/error.h"
#include "platform/regex/regex.h"

namespace quarn::runtime {

// A numbered line: optional blanks, digits, then "→" or a tab; group 1 is
// the rest of the line.
const platform::Regex& NumberedLineRegex();
// One system-reminder block, across lines, shortest match.
const platform::Regex& SystemReminderRegex();

// Through the bootstrap state, which records slow reads, when there is one.
platform::Result<std::string> ReadRuntimeFile(std::string_view path, bootstrap::State* bootstrap);

}  // namespace quarn::runtime
